// The few things the tool and the gateway need from the operating system,
// one file per system (system_posix.cpp, system_win32.cpp).
#pragma once

#include <cstdio>
#include <string>

namespace zarpelt::client {

// Whether the stream goes to a terminal that takes the cursor controls of
// the live view (ESC [H, ESC [J); on Windows the console is switched to
// them where it can be.
bool can_redraw(std::FILE* stream);

// The folder that holds the running program's own file, or "" when the
// system does not tell.
std::string program_directory();

// A TCP socket listening on 127.0.0.1 that nobody answers on: the address
// commands open the driver's channel on it when no port is given, since
// the driver answers DataBase only for an open channel.  The runtime's
// connect completes against the listen queue; nothing is ever sent.
class Loopback {
public:
    Loopback();
    ~Loopback();
    Loopback(const Loopback&) = delete;
    Loopback& operator=(const Loopback&) = delete;
    // "tcp:127.0.0.1:PORT", or "" when no socket could be made.
    std::string port_name() const { return name_; }

private:
    long long socket_ = -1;
    std::string name_;
};

}  // namespace zarpelt::client
