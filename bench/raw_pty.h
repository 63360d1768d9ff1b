// A pseudo-terminal pair whose terminal side is raw (no echo, no line
// editing, no CR/LF translation), for peers that the benchmarks run in this
// process.
#pragma once

#include <pty.h>
#include <termios.h>

#include <stdexcept>
#include <string>

namespace bench {

struct RawPty {
    int master = -1;
    int slave = -1;
    std::string name;  // the terminal side's path
};

inline RawPty open_raw_pty()
{
    RawPty pty;
    char name[128];
    if (::openpty(&pty.master, &pty.slave, name, nullptr, nullptr) != 0) throw std::runtime_error("openpty failed");
    termios raw{};
    ::tcgetattr(pty.slave, &raw);
    ::cfmakeraw(&raw);
    ::tcsetattr(pty.slave, TCSANOW, &raw);
    pty.name = name;
    return pty;
}

}  // namespace bench
