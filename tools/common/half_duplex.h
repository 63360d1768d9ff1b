// Whether a port name asks for an RS-485 adapter's half-duplex switching:
// its last ",rs485" (any case), as the runtime reads it.  On such a
// two-wire bus pipelined requests collide, so the tools send one request
// at a time on it unless told otherwise.
#pragma once

#include <cctype>
#include <string>

namespace zarpelt::tools {

inline bool names_rs485(const std::string& port)
{
    static const std::string mark = ",rs485";
    if (port.size() < mark.size()) return false;
    for (size_t i = 0; i < mark.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(port[port.size() - mark.size() + i])) != mark[i]) return false;
    return true;
}

}  // namespace zarpelt::tools
