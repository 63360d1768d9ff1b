// The protocol's area prefixes by prefix number, the low four bits of a unit
// type: 0 ("T") names tags, 1..11 the device areas, and 12..15 all print as
// "?".  The station reads them in requests, the tool in address texts.
#pragma once

#include <string_view>

namespace zarpelt {

inline constexpr const char* unit_prefixes[16] = {
    "T", "LP", "SD", "SU", "DI", "DO", "SW", "TM", "CT", "CO", "CI", "AN", "?", "?", "?", "?",
};

// The prefix number of a device area's prefix (LP 1 ... AN 11, "?" 12), or
// 0 when the text is none.
inline int device_prefix_number(std::string_view prefix)
{
    for (int n = 1; n <= 12; ++n)
        if (prefix == unit_prefixes[n]) return n;
    return 0;
}

}  // namespace zarpelt
