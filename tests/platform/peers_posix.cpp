/*
 * Supplies the far ends on POSIX: the master side of a pseudo-terminal, or a TCP connection taken
 * from a loopback listener. Both move characters through send_all and receive_from, whose stream
 * flag picks socket calls or plain file calls. A descriptor of -1 marks an end that is away, which
 * makes sends fail at once. The constructors already bring a peer up; a pseudo-terminal can then
 * be used straight away, while a TCP peer carries nothing until accept has taken the runtime's
 * connection.
 */
#include "peers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace testing_support {
namespace {

// A time-out (0) and a failed poll (-1) both give false, and so does a hang-up reported without
// POLLIN.
bool wait_readable(int fd, int timeout_ms)
{
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, timeout_ms) > 0 && (p.revents & POLLIN);
}

std::string receive_from(int fd, size_t want, int timeout_ms, bool stream)
{
    std::string got;
    // The deadline is fixed once, so characters that trickle in cannot stretch the wait; each
    // round polls only for what is left of it.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (got.size() < want) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !wait_readable(fd, static_cast<int>(left.count()))) break;
        char buffer[512];
        // Asks for no more than is missing, so later characters stay queued for the next receive:
        // with want 18 and 6 already here, it asks for 12.
        size_t ask = std::min(sizeof buffer, want - got.size());
        ssize_t n = stream ? ::recv(fd, buffer, ask, 0) : ::read(fd, buffer, ask);
        // End of stream and errors end the wait early, and the caller gets what came before them.
        if (n <= 0) break;
        got.append(buffer, static_cast<size_t>(n));
    }
    return got;
}

bool send_all(int fd, const std::string& text, bool stream)
{
    size_t done = 0;
    while (done < text.size()) {
        // MSG_NOSIGNAL turns a send to a closed connection into an error return; a SIGPIPE would
        // end the whole test program.
        ssize_t n = stream ? ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL)
                           : ::write(fd, text.data() + done, text.size() - done);
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

class PtyPeer : public Peer {
public:
    PtyPeer()
    {
        char pattern[] = "/tmp/zp_pty_XXXXXX";
        // mkdtemp fills in the X's in place, so pattern has to be a writable array. Each peer gets
        // its own directory, and link names cannot collide.
        directory_ = ::mkdtemp(pattern);
        link_ = directory_ + "/station";
        come_back();
    }
    ~PtyPeer() override
    {
        // Runs first because rmdir removes only an empty directory, and the link is still in it.
        go_away();
        ::rmdir(directory_.c_str());
    }

    std::string port_name() const override { return link_; }
    bool send(const std::string& text) override { return master_ >= 0 && send_all(master_, text, false); }
    std::string receive(size_t want, int timeout_ms) override
    {
        if (master_ < 0) {
            ::poll(nullptr, 0, timeout_ms);
            return std::string();
        }
        return receive_from(master_, want, timeout_ms, false);
    }
    // The link goes with the terminal, as udev's and socat's do: left behind,
    // it would lead to whichever terminal gets the number next, another
    // test's perhaps.
    void go_away() override
    {
        if (master_ >= 0) ::close(master_);
        master_ = -1;
        ::unlink(link_.c_str());
    }
    bool come_back() override
    {
        int slave = -1;
        if (::openpty(&master_, &slave, nullptr, nullptr, nullptr) != 0) return false;
        // Copied into a string while slave is still open: ttyname needs the open descriptor and
        // returns a pointer to storage that it reuses.
        std::string path = ::ttyname(slave);
        ::close(slave);
        // The link moves in one step, as udev's do.
        std::string fresh = link_ + ".new";
        ::unlink(fresh.c_str());
        // symlink refuses a name that exists, hence the new name beside the old one and the unlink
        // before it; the rename then replaces link_.
        if (::symlink(path.c_str(), fresh.c_str()) != 0) return false;
        return ::rename(fresh.c_str(), link_.c_str()) == 0;
    }
    const char* kind() const override { return "pty"; }

private:
    std::string directory_, link_;
    int master_ = -1;
};

// A socket on 127.0.0.1 that may share its port with the listener (both
// with SO_REUSEPORT): bound to port 0, it takes a fresh number.
int loopback_socket(int port)
{
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    ::setsockopt(s, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(s);
        return -1;
    }
    return s;
}

// Reads back the number the system chose for a socket bound to port 0.
int port_of(int s)
{
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

class TcpPeer : public Peer {
public:
    // The holder keeps the number while the listener is away.
    TcpPeer() : holder_(loopback_socket(0))
    {
        // A port_ of 0 records that no number was obtained, and listen_again then refuses to
        // start.
        port_ = holder_ >= 0 ? port_of(holder_) : 0;
        listen_again();
    }
    ~TcpPeer() override
    {
        go_away();
        if (holder_ >= 0) ::close(holder_);
    }

    std::string port_name() const override { return "tcp:127.0.0.1:" + std::to_string(port_); }
    bool accept() override
    {
        // The system completes connections into the listen queue by itself, so the runtime's open
        // can succeed before this call, even on the same thread.
        if (listener_ < 0 || !wait_readable(listener_, 20000)) return false;
        connection_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        return connection_ >= 0;
    }
    bool send(const std::string& text) override { return connection_ >= 0 && send_all(connection_, text, true); }
    std::string receive(size_t want, int timeout_ms) override
    {
        if (connection_ < 0) {
            ::poll(nullptr, 0, timeout_ms);
            return std::string();
        }
        return receive_from(connection_, want, timeout_ms, true);
    }
    // Leaves holder_ open: it is bound but never listens, so connects are refused until come_back
    // makes a new listener on the same number.
    void go_away() override
    {
        if (connection_ >= 0) ::close(connection_);
        connection_ = -1;
        if (listener_ >= 0) ::close(listener_);
        listener_ = -1;
    }
    bool come_back() override { return listen_again() && accept(); }
    const char* kind() const override { return "tcp"; }

private:
    bool listen_again()
    {
        if (port_ == 0) return false;
        listener_ = loopback_socket(port_);
        return listener_ >= 0 && ::listen(listener_, 4) == 0;
    }

    int holder_ = -1;
    int listener_ = -1;
    int connection_ = -1;
    int port_ = 0;
};

}  // namespace

std::unique_ptr<Peer> make_pty_peer() { return std::make_unique<PtyPeer>(); }
std::unique_ptr<Peer> make_tcp_peer() { return std::make_unique<TcpPeer>(); }

const std::vector<const char*>& peer_kinds()
{
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid.
    static const std::vector<const char*> kinds{"pty", "tcp"};
    return kinds;
}

void unset_environment(const char* name) { ::unsetenv(name); }

ClosedTcpPort::ClosedTcpPort() : socket_(loopback_socket(0))
{
    port_ = socket_ >= 0 ? port_of(static_cast<int>(socket_)) : 0;
}

ClosedTcpPort::~ClosedTcpPort()
{
    // A failed bind left -1 here, which the signed intptr_t keeps, so there is nothing to close.
    if (socket_ >= 0) ::close(static_cast<int>(socket_));
}

}  // namespace testing_support
