// zarpelt-station run as a child of a test: ready once it has printed the
// line it listens on, ended with SIGTERM at the end (a station the test
// stopped with SIGSTOP is let go on first).
#pragma once

#include <signal.h>

#include <string>
#include <vector>

#include "child_process.h"

namespace zarpelt {

class StationChild {
public:
    // program: the station, or a program that execs it (setsid); args end
    // with the line ("pty", "tcp:127.0.0.1:0").
    StationChild(const char* program, const std::vector<std::string>& args)
        : process_(program, args), port_(station_listening(process_).value_or(""))
    {
    }
    ~StationChild()
    {
        process_.signal(SIGCONT);
        process_.finish(SIGTERM);
    }
    StationChild(const StationChild&) = delete;
    StationChild& operator=(const StationChild&) = delete;

    // The line it listens on, as the driver's host names it; "" when it
    // never said (process().err() tells why).
    const std::string& port() const { return port_; }
    void signal(int sig) { process_.signal(sig); }
    ChildProcess& process() { return process_; }

private:
    ChildProcess process_;
    std::string port_;
};

}  // namespace zarpelt
