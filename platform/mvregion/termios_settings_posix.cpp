// Line settings as termios flags: the speed table and the raw mode, for the
// runtime's devices and for the station simulator's.
#include "mvregion/termios_settings.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <utility>

namespace mvregion {
namespace {

const std::pair<long, speed_t> speeds[] = {
    {50, B50},         {75, B75},         {110, B110},       {134, B134},
    {150, B150},       {200, B200},       {300, B300},       {600, B600},
    {1200, B1200},     {1800, B1800},     {2400, B2400},     {4800, B4800},
    {9600, B9600},     {19200, B19200},   {38400, B38400},   {57600, B57600},
    {115200, B115200}, {230400, B230400}, {460800, B460800}, {500000, B500000},
    {576000, B576000}, {921600, B921600}, {1000000, B1000000}, {1152000, B1152000},
    {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000},
    {3500000, B3500000}, {4000000, B4000000},
};

// Only an exact match counts, so 9601 finds nothing. On false, code is left as it was.
bool speed_code(long baud, speed_t& code)
{
    for (const auto& entry : speeds)
        if (entry.first == baud) {
            code = entry.second;
            return true;
        }
    return false;
}

// Unix 98 pseudo-terminals: masters on majors 128..135, slaves on 136..143.
bool pseudo_terminal(int fd)
{
    struct stat device {};
    // Anything that is not a character device, or that fstat fails on, counts as no
    // pseudo-terminal, so set_termios then asks for the settings unchanged.
    if (::fstat(fd, &device) != 0 || !S_ISCHR(device.st_mode)) return false;
    const unsigned m = major(device.st_rdev);
    return m >= 128 && m <= 143;
}

}  // namespace

bool set_termios(int fd, const termios& raw)
{
    termios asked = raw;
    if (pseudo_terminal(fd)) {
        asked.c_cflag &= ~(CSIZE | PARENB | PARODD | CMSPAR);
        asked.c_cflag |= CS8;
    }
    return ::tcsetattr(fd, TCSANOW, &asked) == 0;
}

bool raw_termios(const LineSettings& settings, const termios& base, termios& raw, std::string& error)
{
    speed_t speed;
    // Both checks come before raw is first written, so a refusal leaves the caller's raw
    // untouched.
    if (!speed_code(settings.baud, speed)) {
        error = "speed " + std::to_string(settings.baud) + " is not one this system supports";
        return false;
    }
    // This range also guards the index into sizes below: 7 data bits give sizes[2], CS7.
    if (settings.data_bits < 5 || settings.data_bits > 8) {
        error = "data bits " + std::to_string(settings.data_bits) + " are not 5 to 8";
        return false;
    }
    raw = base;
    ::cfmakeraw(&raw);
    raw.c_cflag |= CLOCAL | CREAD;
    // CSIZE is a field of several bits and cfmakeraw has just put CS8 in it; without clearing it,
    // OR-ing in CS7 would still read as CS8.
    raw.c_cflag &= ~(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS);
    static const tcflag_t sizes[] = {CS5, CS6, CS7, CS8};
    raw.c_cflag |= sizes[settings.data_bits - 5];
    switch (settings.parity) {
    case 'E': raw.c_cflag |= PARENB; break;
    case 'O': raw.c_cflag |= PARENB | PARODD; break;
    // With CMSPAR the parity bit is constant: PARODD makes it mark (1), its absence space (0).
    case 'M': raw.c_cflag |= PARENB | PARODD | CMSPAR; break;
    case 'S': raw.c_cflag |= PARENB | CMSPAR; break;
    // Every other letter means no parity, since PARENB was cleared above.
    default: break;
    }
    if (settings.stop_bits == 2) raw.c_cflag |= CSTOPB;
    raw.c_iflag &= ~(IXON | IXOFF | IXANY);
    // With both at zero, read returns at once with whatever has arrived, possibly nothing;
    // cfmakeraw alone may leave VMIN at 1, which blocks.
    raw.c_cc[VMIN] = 0;
    raw.c_cc[VTIME] = 0;
    ::cfsetispeed(&raw, speed);
    ::cfsetospeed(&raw, speed);
    return true;
}

}  // namespace mvregion
