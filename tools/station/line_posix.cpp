/*
 * Turns the text that names a line into a LineSpec and opens the pseudo-terminal, serial device or
 * TCP listener it describes. A pty or serial line has its data descriptor as soon as open returns.
 * A TCP line starts with only a listening socket: accept_client stores a client's descriptor and
 * drop_client brings the line back to waiting. Once a descriptor is stored in the Line, the
 * destructor owns its closing, also when open gives up halfway.
 */
#include "line.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pty.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "mvregion/termios_settings.h"

namespace station {

namespace {

// Reads errno as the failed call left it, so it has to run before any cleanup; the TCP branch
// builds its message before ::close for that reason.
std::string system_error(const std::string& what)
{
    return what + ": " + std::strerror(errno);
}

// Adds O_NONBLOCK to the flags already set. Only the pty master needs this, since the serial
// device and the sockets get the flag when they are created.
bool set_nonblocking(int fd)
{
    int flags = fcntl(fd, F_GETFL);
    return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

}  // namespace

// Empty text and "pty" both give the default spec. After a false return spec may be partly filled,
// so only error is meaningful then.
bool parse_line_spec(std::string_view text, LineSpec& spec, std::string& error)
{
    spec = LineSpec();
    if (text.empty() || text == "pty") return true;
    mvregion::PortName name;
    if (!mvregion::parse_port_name(std::string(text), name, error, true)) {
        if (text.compare(0, 4, "tcp:") == 0) error += " (port 0 picks a free one)";
        return false;
    }
    if (name.kind == mvregion::PortName::Kind::tcp) {
        spec.kind = LineSpec::Kind::tcp;
        spec.host = name.host;
        spec.port = name.tcp_port;
        return true;
    }
    spec.kind = LineSpec::Kind::serial;
    spec.device = name.path;
    if (name.settings) spec.settings = *name.settings;
    if (spec.settings.rs485) {
        error = "'" + std::string(text) + "': the station does not switch an RS-485 transmitter (leave ,rs485 off)";
        return false;
    }
    // A trial run on a blank termios whose result is thrown away: settings that cannot be
    // expressed are refused here, while the text is at hand for the message, and not only when the
    // device is opened.
    termios probe{}, raw;
    if (!mvregion::raw_termios(spec.settings, probe, raw, error)) {
        error = "'" + std::string(text) + "': " + error;
        return false;
    }
    return true;
}

std::unique_ptr<Line> Line::open(const LineSpec& spec, std::string& error)
{
    // The constructor is private, so std::make_unique cannot reach it. An early return below
    // destroys this Line and closes what it holds by then.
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
        // Stored before the steps that can fail, so that their early returns leak neither end.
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
        // O_NOCTTY keeps the device from becoming the controlling terminal, and O_NONBLOCK also
        // keeps open from waiting for a carrier signal.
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
        // Set only once saved_termios_ holds real settings, and before they are changed: the
        // destructor then never writes back a blank structure, yet undoes a change that failed
        // halfway.
        line->restore_termios_ = true;
        struct termios tio;
        if (!mvregion::raw_termios(spec.settings, line->saved_termios_, tio, error)) {
            error = spec.device + ": " + error;
            return nullptr;
        }
        // The event loop reads until EAGAIN: a read that would wait for one
        // character (VMIN 1) gives that on a non-blocking descriptor, where
        // one that never waits (VMIN 0) gives 0, which reads as a hang-up.
        tio.c_cc[VMIN] = 1;
        if (!mvregion::set_termios(fd, tio)) {
            error = system_error("cannot set " + spec.device + " to " + spec.settings.text());
            return nullptr;
        }
        // Drops characters that came in before the new settings applied; they would otherwise be
        // read as the beginning of the first request.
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
        // Only the first address found is used, so a host name with several addresses listens on
        // one of them.
        int fd = socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, found->ai_protocol);
        int one = 1;
        // SO_REUSEADDR has to precede bind; it lets a restarted station take its port again while
        // old connections are still in TIME_WAIT.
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
        const bool bracketed = spec.host.find(':') != std::string::npos;  // an IPv6 address
        line->name_ = "tcp:" + (bracketed ? "[" + spec.host + "]" : spec.host) + ":" + port;
        return line;
    }
    }
    error = "unknown kind of line";
    return nullptr;
}

// Call it only while there is no client: data_fd_ is overwritten without closing what it held. The
// listening socket is non-blocking, so the call returns at once when nobody waits.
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
    // The kind test keeps a pty or serial descriptor open, as nothing would reopen it; the -1
    // makes a second call do nothing.
    if (kind_ == LineSpec::Kind::tcp && data_fd_ >= 0) {
        ::close(data_fd_);
        data_fd_ = -1;
    }
}

Line::~Line()
{
    // Has to come before the close, since it needs the open descriptor.
    if (restore_termios_) tcsetattr(data_fd_, TCSANOW, &saved_termios_);
    if (data_fd_ >= 0) ::close(data_fd_);
    if (pty_slave_fd_ >= 0) ::close(pty_slave_fd_);
    if (listen_fd_ >= 0) ::close(listen_fd_);
}

}  // namespace station
