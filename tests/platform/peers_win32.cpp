// The TCP peer on Windows, through Winsock.  Windows has no pseudo-terminals.
#include "peers.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>

namespace testing_support {
namespace {

// The static's initializer runs once, at the first call, and its result is kept for the process.
// loopback_socket asks here first, because Winsock calls fail until WSAStartup has succeeded.
bool winsock_ready()
{
    static const bool ready = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    return ready;
}

bool wait_readable(SOCKET s, int timeout_ms)
{
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(s, &readable);
    // A timeval takes seconds and microseconds, so 1500 ms becomes 1 s and 500000 us.
    timeval limit{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
    // Winsock ignores the first argument of select. A time-out (0) and an error (negative) both
    // come out as false. A connection closed by the far end counts as readable, and recv then
    // returns 0.
    return ::select(0, &readable, nullptr, nullptr, &limit) > 0;
}

// A socket on 127.0.0.1 that may share its port with the listener (both
// with SO_REUSEADDR): bound to port 0, it takes a fresh number.
SOCKET loopback_socket(int port)
{
    if (!winsock_ready()) return INVALID_SOCKET;
    SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    BOOL on = TRUE;
    ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&on), sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<u_short>(port));
    // A failed socket() ends here too, since bind refuses an invalid handle.
    if (::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::closesocket(s);
        return INVALID_SOCKET;
    }
    return s;
}

int port_of(SOCKET s)
{
    sockaddr_in address{};
    int length = sizeof address;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

// INVALID_SOCKET marks each of the three sockets as absent. holder_ is bound but never listens,
// while listener_ and connection_ are closed and made anew as the peer goes and comes back.
class TcpPeer : public Peer {
public:
    // The holder keeps the number while the listener is away.
    TcpPeer() : holder_(loopback_socket(0))
    {
        // Port 0 stands for a failed holder: listen_again then does nothing, and accept returns
        // false.
        port_ = holder_ != INVALID_SOCKET ? port_of(holder_) : 0;
        listen_again();
    }
    ~TcpPeer() override
    {
        go_away();
        if (holder_ != INVALID_SOCKET) ::closesocket(holder_);
    }

    std::string port_name() const override { return "tcp:127.0.0.1:" + std::to_string(port_); }
    bool accept() override
    {
        if (listener_ == INVALID_SOCKET || !wait_readable(listener_, 20000)) return false;
        connection_ = ::accept(listener_, nullptr, nullptr);
        return connection_ != INVALID_SOCKET;
    }
    bool send(const std::string& text) override
    {
        size_t done = 0;
        // One send may take only part of the text, so the loop goes on from what was taken. Empty
        // text just reports whether there is a connection.
        while (connection_ != INVALID_SOCKET && done < text.size()) {
            int n = ::send(connection_, text.data() + done, static_cast<int>(text.size() - done), 0);
            if (n <= 0) return false;
            done += static_cast<size_t>(n);
        }
        return connection_ != INVALID_SOCKET;
    }
    std::string receive(size_t want, int timeout_ms) override
    {
        std::string got;
        // Sleeping out the time-out keeps a caller that polls in a loop, as ScriptedStation::run
        // does, from spinning while the peer is away.
        if (connection_ == INVALID_SOCKET) {
            ::Sleep(static_cast<DWORD>(timeout_ms));
            return got;
        }
        // All pieces share this one deadline, so data that trickles in cannot stretch the wait.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (got.size() < want) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !wait_readable(connection_, static_cast<int>(left.count()))) break;
            char buffer[512];
            // Asks for no more than is still wanted, so extra bytes stay in the socket for the
            // next call: with want 12 and 5 received, it asks for 7.
            int ask = static_cast<int>(std::min(sizeof buffer, want - got.size()));
            int n = ::recv(connection_, buffer, ask, 0);
            if (n <= 0) break;
            got.append(buffer, static_cast<size_t>(n));
        }
        return got;
    }
    // The listener closes as well, so a reconnect fails until come_back. Resetting both handles
    // lets the destructor call this again without closing a socket twice.
    void go_away() override
    {
        if (connection_ != INVALID_SOCKET) ::closesocket(connection_);
        connection_ = INVALID_SOCKET;
        if (listener_ != INVALID_SOCKET) ::closesocket(listener_);
        listener_ = INVALID_SOCKET;
    }
    bool come_back() override { return listen_again() && accept(); }
    const char* kind() const override { return "tcp"; }

private:
    bool listen_again()
    {
        if (port_ == 0) return false;
        listener_ = loopback_socket(port_);
        return listener_ != INVALID_SOCKET && ::listen(listener_, 4) == 0;
    }

    SOCKET holder_ = INVALID_SOCKET;
    SOCKET listener_ = INVALID_SOCKET;
    SOCKET connection_ = INVALID_SOCKET;
    int port_ = 0;
};

}  // namespace

// Null tells the caller that this kind does not exist here, which is why peer_kinds lists only
// "tcp".
std::unique_ptr<Peer> make_pty_peer() { return nullptr; }
std::unique_ptr<Peer> make_tcp_peer() { return std::make_unique<TcpPeer>(); }

const std::vector<const char*>& peer_kinds()
{
    static const std::vector<const char*> kinds{"tcp"};
    return kinds;
}

// In the Microsoft runtime, "NAME=" with nothing after it removes the variable.
void unset_environment(const char* name) { ::_putenv((std::string(name) + "=").c_str()); }

// Bound but never listening: connections to the number are refused, and the number stays taken
// until the destructor closes the socket.
ClosedTcpPort::ClosedTcpPort() : socket_(static_cast<intptr_t>(loopback_socket(0)))
{
    port_ = static_cast<SOCKET>(socket_) != INVALID_SOCKET ? port_of(static_cast<SOCKET>(socket_)) : 0;
}

ClosedTcpPort::~ClosedTcpPort()
{
    if (static_cast<SOCKET>(socket_) != INVALID_SOCKET) ::closesocket(static_cast<SOCKET>(socket_));
}

}  // namespace testing_support
