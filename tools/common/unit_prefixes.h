// The protocol's area prefixes as the driver writes them (UnitPrefix in
// driver/request/address.cpp, which the tools link as zar_pelt_rules):
// prefix number 0 ("T") names tags, 1..11 the device areas, and 12..15 all
// print as "?".  The station reads them in requests, the tool in address
// texts.
#pragma once

#include <string>
#include <string_view>

#include "request/address.h"

namespace zarpelt {

// The prefix of a prefix number, the low four bits of a unit type.
inline const char* unit_prefix(int number) { return UnitPrefix(number & 15); }

// The prefix number of a device area's prefix (LP 1 ... AN 11, "?" 12), or
// 0 when the text is none.
inline int device_prefix_number(std::string_view prefix)
{
    for (int n = 1; n < 16; ++n)
        if (prefix == UnitPrefix(n)) return n;
    return 0;
}

// The device areas' prefixes, each once, in number order: "LP SD ... AN ?".
inline std::string device_prefix_list()
{
    std::string list;
    for (int n = 1; n < 16; ++n)
        if (device_prefix_number(UnitPrefix(n)) == n) list += std::string(list.empty() ? "" : " ") + UnitPrefix(n);
    return list;
}

}  // namespace zarpelt
