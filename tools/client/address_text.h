// Reading the driver's own address texts, so that what the driver prints a
// person can type back:
//
//   T00012:0:3     tag bit form     TAG:ITEM:BIT
//   T00012:0       tag word form    TAG:ITEM
//   LEVEL:0:3      the same with a configured tag name
//   5:LP0020:1:0   device bit form  STATION:AREA:ITEM:BIT
//   5:LP0020:1     device word form STATION:AREA:ITEM
//
// TAG is T and a number (T00012, T12) or a configured tag name; STATION a
// number from -32768 to 65535 (the driver prints stations as signed 16-bit
// numbers, so -5 is station 65531); AREA a prefix and an address (LP0020,
// lp20), the prefixes LP SD SU DI DO SW TM CT CO CI AN standing for unit
// types 1..11; ITEM an item number 0..127 or a configured item name (PV,
// FLOW); BIT a bit number 0..255.  The word form of an area adds 16 to its
// unit type.
//
// The driver prints "?" for the unit types 12..15 alike (28..31 in word
// form); read back, "?" stands for 12 (28).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "names.h"

namespace zarpelt::client {

// The five parts of an address, as the DCB's UnitType and Addr carry them.
struct AddressParts {
    int type = 0;          // T: 0 tag bits, 16 tag words, 1..15 device bits, 17..31 device words
    uint16_t number = 0;   // N: station or tag number
    int item = 0;          // X: 0..127
    uint16_t address = 0;  // A: device address
    uint8_t bit = 0;       // B: first bit of the bit forms

    bool is_tag() const { return type == 0 || type == 16; }
    bool word_form() const { return type >= 16; }
    bool operator==(const AddressParts& o) const
    {
        return type == o.type && number == o.number && item == o.item && address == o.address && bit == o.bit;
    }
};

// Reads one address; false with a message that names the faulty part.
bool parse_address(std::string_view text, const Names& names, AddressParts& parts, std::string& error);

// The prefix of a device unit type (1 and 17 give "LP", 12..15 "?"), or ""
// for tags and types beyond 31.
const char* area_prefix(int type);

}  // namespace zarpelt::client
