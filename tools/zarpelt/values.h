// Value types of reads and writes, and the values in the data buffer of a
// DCB: how the tool reads them from the command line and shows them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "address_text.h"
#include "names.h"

namespace zarpelt::cli {

enum class ValueType { bit, integer, long_integer, real, text };

// "bit", "int", "long", "real", "str".
std::optional<ValueType> parse_value_type(std::string_view name);
const char* type_name(ValueType type);
// The DCB's RawType code of a type.
int8_t raw_code(ValueType type);
// Bits per element the tool asks for when --width is not given: 1, 16, 32,
// 32, and 200 for texts: 25 bytes, room for the longest field the driver
// reads (19 characters, a space and a 4-letter mode keyword) and its NUL.
int16_t default_width(ValueType type);

// The type a read or write takes when none is given: bits for the bit forms;
// for the word forms by the item's configured type: a text for S, a real for
// N, a long for I, else a 16-bit integer.
ValueType default_type(const AddressParts& address, const Names& names);

// One value read.
struct Value {
    ValueType type = ValueType::integer;
    int64_t integer = 0;  // bit, integer, long_integer
    float real = 0;
    std::string text;

    std::string shown() const;  // as the table shows it (texts in quotes)
    std::string plain() const;  // the bare value
};

// The values of a data buffer: count elements (bits for ValueType::bit) of
// width bits each for texts.
std::vector<Value> decode_values(ValueType type, const std::vector<uint8_t>& data, int count, int16_t width);

// The data buffer of a write and its element count; false with a message
// naming the first value that does not fit the type.
bool encode_values(ValueType type, const std::vector<std::string>& texts, std::vector<uint8_t>& data,
                   int16_t& count, std::string& error);

// Shortest text that reads back as the same 32-bit real.
std::string real_text(float value);

}  // namespace zarpelt::cli
