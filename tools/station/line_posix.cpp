#include "line.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pty.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "protocol.h"

namespace station {

namespace {

std::string system_error(const std::string& what)
{
    return what + ": " + std::strerror(errno);
}

struct SpeedCode {
    long speed;
    speed_t code;
};

const SpeedCode kSpeeds[] = {
    {50, B50}, {75, B75}, {110, B110}, {134, B134}, {150, B150}, {200, B200}, {300, B300},
    {600, B600}, {1200, B1200}, {1800, B1800}, {2400, B2400}, {4800, B4800}, {9600, B9600},
    {19200, B19200}, {38400, B38400}, {57600, B57600}, {115200, B115200}, {230400, B230400},
    {460800, B460800}, {500000, B500000}, {576000, B576000}, {921600, B921600},
    {1000000, B1000000}, {1152000, B1152000}, {1500000, B1500000}, {2000000, B2000000},
    {2500000, B2500000}, {3000000, B3000000}, {3500000, B3500000}, {4000000, B4000000},
};

bool speed_code(long speed, speed_t& code)
{
    for (const SpeedCode& s : kSpeeds)
        if (s.speed == speed) {
            code = s.code;
            return true;
        }
    return false;
}

bool set_nonblocking(int fd)
{
    int flags = fcntl(fd, F_GETFL);
    return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

}  // namespace

namespace {

bool all_digits(std::string_view text)
{
    if (text.empty()) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

// BAUD, BAUD,FORMAT or FORMAT, FORMAT being data bits (5..8), parity (N, E,
// O, M or S, any case) and stop bits (1 or 2), as the driver's host reads
// port names.
bool read_settings(std::string_view text, LineSpec& spec)
{
    std::string_view speed = text;
    std::string_view format;
    std::size_t comma = text.find(',');
    if (comma != std::string_view::npos) {
        speed = text.substr(0, comma);
        format = text.substr(comma + 1);
    } else if (!all_digits(text)) {
        speed = {};
        format = text;
    }
    if (!speed.empty() && (!all_digits(speed) || speed.size() > 8)) return false;
    if (comma != std::string_view::npos && (speed.empty() || format.empty())) return false;
    if (!format.empty()) {
        char parity = static_cast<char>(std::toupper(static_cast<unsigned char>(format.size() == 3 ? format[1] : 0)));
        if (format.size() != 3 || format[0] < '5' || format[0] > '8' || !parity || !std::strchr("NEOMS", parity) ||
            (format[2] != '1' && format[2] != '2'))
            return false;
        spec.data_bits = format[0] - '0';
        spec.parity = parity;
        spec.stop_bits = format[2] - '0';
    }
    if (!speed.empty()) spec.speed = std::stol(std::string(speed));
    return true;
}

}  // namespace

bool parse_line_spec(std::string_view text, LineSpec& spec, std::string& error)
{
    spec = LineSpec();
    if (text.empty() || text == "pty") return true;
    if (text.compare(0, 4, "tcp:") == 0) {
        std::string_view rest = text.substr(4);
        std::size_t colon = rest.rfind(':');
        std::optional<long> port;
        if (colon != std::string_view::npos) port = parse_unsigned(rest.substr(colon + 1), 65535);
        if (colon == std::string_view::npos || colon == 0 || !port) {
            error = "'" + std::string(text) + "' is not tcp:HOST:PORT (port 0 picks a free one)";
            return false;
        }
        spec.kind = LineSpec::Kind::tcp;
        spec.host = std::string(rest.substr(0, colon));
        spec.port = static_cast<int>(*port);
        return true;
    }
    spec.kind = LineSpec::Kind::serial;
    spec.device = std::string(text);
    // A device path may hold colons itself: what follows the last one counts
    // as settings only when it reads as settings.
    std::size_t colon = text.rfind(':');
    LineSpec with_settings = spec;
    if (colon != std::string_view::npos && colon > 0 && read_settings(text.substr(colon + 1), with_settings)) {
        spec = with_settings;
        spec.device = std::string(text.substr(0, colon));
    }
    speed_t code;
    if (!speed_code(spec.speed, code)) {
        error = "'" + std::string(text) + "': " + std::to_string(spec.speed) +
                " baud is not a standard speed (50 .. 4000000)";
        return false;
    }
    return true;
}

std::unique_ptr<Line> Line::open(const LineSpec& spec, std::string& error)
{
    std::unique_ptr<Line> line(new Line);
    line->kind_ = spec.kind;
    switch (spec.kind) {
    case LineSpec::Kind::pty: {
        int master = -1, slave = -1;
        char name[256];
        if (openpty(&master, &slave, name, nullptr, nullptr) != 0) {
            error = system_error("cannot open a pseudo-terminal");
            return nullptr;
        }
        line->data_fd_ = master;
        line->pty_slave_fd_ = slave;
        line->name_ = name;
        fcntl(master, F_SETFD, FD_CLOEXEC);
        fcntl(slave, F_SETFD, FD_CLOEXEC);
        // Raw on the terminal side: no echo, no CR/LF translation.
        struct termios raw;
        if (tcgetattr(slave, &raw) != 0) {
            error = system_error("cannot read the pseudo-terminal's settings");
            return nullptr;
        }
        cfmakeraw(&raw);
        if (tcsetattr(slave, TCSANOW, &raw) != 0 || !set_nonblocking(master)) {
            error = system_error("cannot set up the pseudo-terminal");
            return nullptr;
        }
        return line;
    }
    case LineSpec::Kind::serial: {
        int fd = ::open(spec.device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            error = system_error("cannot open " + spec.device);
            return nullptr;
        }
        line->data_fd_ = fd;
        line->name_ = spec.device;
        if (!isatty(fd)) {
            error = spec.device + " is not a serial device";
            return nullptr;
        }
        if (tcgetattr(fd, &line->saved_termios_) != 0) {
            error = system_error("cannot read the settings of " + spec.device);
            return nullptr;
        }
        line->restore_termios_ = true;
        struct termios tio = line->saved_termios_;
        cfmakeraw(&tio);
        tio.c_cflag |= CLOCAL | CREAD;
        tio.c_cflag &= ~(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS);
        tio.c_cflag |= spec.data_bits == 5 ? CS5 : spec.data_bits == 6 ? CS6 : spec.data_bits == 7 ? CS7 : CS8;
        if (spec.parity != 'N') tio.c_cflag |= PARENB;
        if (spec.parity == 'O' || spec.parity == 'M') tio.c_cflag |= PARODD;
        if (spec.parity == 'M' || spec.parity == 'S') tio.c_cflag |= CMSPAR;
        if (spec.stop_bits == 2) tio.c_cflag |= CSTOPB;
        tio.c_iflag &= ~(IXON | IXOFF | IXANY);
        tio.c_cc[VMIN] = 1;
        tio.c_cc[VTIME] = 0;
        speed_t code = B9600;
        speed_code(spec.speed, code);
        if (cfsetispeed(&tio, code) != 0 || cfsetospeed(&tio, code) != 0 || tcsetattr(fd, TCSANOW, &tio) != 0) {
            error = system_error("cannot set " + spec.device + " to " + std::to_string(spec.speed) + " baud");
            return nullptr;
        }
        tcflush(fd, TCIOFLUSH);
        return line;
    }
    case LineSpec::Kind::tcp: {
        struct addrinfo hints {};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_flags = AI_PASSIVE;
        struct addrinfo* found = nullptr;
        int status = getaddrinfo(spec.host.c_str(), std::to_string(spec.port).c_str(), &hints, &found);
        if (status != 0) {
            error = "cannot listen on " + spec.host + ": " + gai_strerror(status);
            return nullptr;
        }
        int fd = socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, found->ai_protocol);
        int one = 1;
        if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
            bind(fd, found->ai_addr, found->ai_addrlen) != 0 || listen(fd, 4) != 0) {
            error = system_error("cannot listen on " + spec.host + ":" + std::to_string(spec.port));
            if (fd >= 0) ::close(fd);
            freeaddrinfo(found);
            return nullptr;
        }
        freeaddrinfo(found);
        line->listen_fd_ = fd;
        struct sockaddr_storage bound {};
        socklen_t length = sizeof bound;
        getsockname(fd, reinterpret_cast<struct sockaddr*>(&bound), &length);
        char port[16] = "?";
        char host[NI_MAXHOST] = "?";
        getnameinfo(reinterpret_cast<struct sockaddr*>(&bound), length, host, sizeof host, port, sizeof port,
                    NI_NUMERICHOST | NI_NUMERICSERV);
        line->name_ = "tcp:" + spec.host + ":" + port;
        return line;
    }
    }
    error = "unknown kind of line";
    return nullptr;
}

bool Line::accept_client(std::string& peer)
{
    struct sockaddr_storage from {};
    socklen_t length = sizeof from;
    int fd = accept4(listen_fd_, reinterpret_cast<struct sockaddr*>(&from), &length, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) return false;
    int one = 1;
    // Pieces of a split answer must leave as written.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    char host[NI_MAXHOST] = "?";
    char port[16] = "?";
    getnameinfo(reinterpret_cast<struct sockaddr*>(&from), length, host, sizeof host, port, sizeof port,
                NI_NUMERICHOST | NI_NUMERICSERV);
    peer = std::string(host) + ":" + port;
    data_fd_ = fd;
    return true;
}

void Line::drop_client()
{
    if (kind_ == LineSpec::Kind::tcp && data_fd_ >= 0) {
        ::close(data_fd_);
        data_fd_ = -1;
    }
}

Line::~Line()
{
    if (restore_termios_) tcsetattr(data_fd_, TCSANOW, &saved_termios_);
    if (data_fd_ >= 0) ::close(data_fd_);
    if (pty_slave_fd_ >= 0) ::close(pty_slave_fd_);
    if (listen_fd_ >= 0) ::close(listen_fd_);
}

}  // namespace station
