// What a line carried, made readable for a person and exact to read back:
// CR as <CR>, LF as <LF>, every other control or non-ASCII character and
// '<' itself as <xx> in hex.  The station's traffic log and the tool's
// monitor lines show the line this way.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace zarpelt {

inline std::string visible(std::string_view text)
{
    std::string out;
    for (char c : text) {
        unsigned char u = static_cast<unsigned char>(c);
        if (u == '\r') {
            out += "<CR>";
        } else if (u == '\n') {
            out += "<LF>";
        } else if (u < 0x20 || u >= 0x7F || u == '<') {
            char hex[8];
            std::snprintf(hex, sizeof hex, "<%02X>", u);
            out += hex;
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace zarpelt
