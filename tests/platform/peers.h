// The far ends of a port for the runtime's tests: a pseudo-terminal whose
// slave is reached through a symbolic link (so that it can go away and come
// back under the same name, as a USB adapter does), and a TCP listener on
// 127.0.0.1 standing in for a serial device server.  Pseudo-terminals exist
// on POSIX systems only (peers_posix.cpp); Windows has the TCP peer
// (peers_win32.cpp).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace testing_support {

class Peer {
public:
    virtual ~Peer() = default;
    virtual std::string port_name() const = 0;
    // Call after PortOpen: a TCP peer takes the connection here.
    virtual bool accept() { return true; }
    virtual bool send(const std::string& text) = 0;
    // Whatever arrives within the time-out, up to want characters.  A peer
    // that is away waits out the time-out and returns nothing.
    virtual std::string receive(size_t want, int timeout_ms = 20000) = 0;
    virtual void go_away() = 0;
    // Back under the same name; for TCP it waits for the runtime to reconnect.
    // A TCP peer keeps its port number while it is away (bound, not
    // listening), so that no other test is given it meanwhile.
    virtual bool come_back() = 0;
    virtual const char* kind() const = 0;
};

std::unique_ptr<Peer> make_pty_peer();  // nullptr where the system has none
std::unique_ptr<Peer> make_tcp_peer();
inline std::unique_ptr<Peer> make_peer(const std::string& kind)
{
    return kind == "pty" ? make_pty_peer() : make_tcp_peer();
}

// The kinds of peer this system has: "pty" (where there are
// pseudo-terminals) and "tcp".
const std::vector<const char*>& peer_kinds();

// Removes a variable from the environment.
void unset_environment(const char* name);

// A TCP port on 127.0.0.1 where nothing listens, kept for this object's
// life: its socket is bound but does not listen, so connections to it are
// refused and no other test can be given the number meanwhile.
class ClosedTcpPort {
public:
    ClosedTcpPort();
    ~ClosedTcpPort();
    ClosedTcpPort(const ClosedTcpPort&) = delete;
    ClosedTcpPort& operator=(const ClosedTcpPort&) = delete;
    int number() const { return port_; }
    std::string name() const { return "tcp:127.0.0.1:" + std::to_string(port_); }

private:
    intptr_t socket_;
    int port_ = 0;
};

}  // namespace testing_support
