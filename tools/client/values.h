// Value types of reads and writes, and the values in the data buffer of a
// DCB: how the tool and the gateway read them as typed and show them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "address_text.h"
#include "names.h"

namespace zarpelt::client {

enum class ValueType { bit, integer, long_integer, real, text };

// "bit", "int", "long", "real", "str", in any case.
std::optional<ValueType> parse_value_type(std::string_view name);

// How integers are shown: 150, 0x0096, and for int the 16 bits as signed.
enum class IntFormat { decimal, hex, signed_value };
// "decimal", "hex", "signed", in any case.
std::optional<IntFormat> parse_int_format(std::string_view name);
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

    std::string shown(IntFormat format = IntFormat::decimal) const;  // as the table shows it (texts in quotes)
    std::string plain(IntFormat format = IntFormat::decimal) const;  // the bare value
};

// The values of a data buffer: count elements (bits for ValueType::bit) of
// width bits each for texts.
std::vector<Value> decode_values(ValueType type, const std::vector<uint8_t>& data, int count, int16_t width);

// A bit write that keeps the other bits of its word (the protocol has no
// masked write): word, as read, takes count bits (packed, as encode_values
// gives them) from bit first on.  False with the reason, the word
// unchanged, when it has bits above 29 set, which no write can carry; the
// word then goes from bit 0 as 30 bits (word_data).
bool merge_bits(uint32_t& word, int first, const std::vector<uint8_t>& bits, int count, std::string& why);
std::vector<uint8_t> word_data(uint32_t word);

// The data buffer of a write and its element count; false with a message
// naming the first value that does not fit the type.
bool encode_values(ValueType type, const std::vector<std::string>& texts, std::vector<uint8_t>& data,
                   int16_t& count, std::string& error);

// The value texts of a write request as the driver built it
// ("G04 TS 1 LEVEL,PV 12.699999\r\n" gives "12.699999"): everything after
// the operands, CR LF taken off; none for a text that is no write.
std::optional<std::string> written_values(const std::string& request);

// Whether the value texts that went on the line stand for other values
// than those typed (compared as the type: 12.7 as a real is 12.699999 no
// more, 1.50 is 1.5 still).
bool values_differ(ValueType type, const std::vector<std::string>& typed, const std::string& sent);

// Shortest text that reads back as the same 32-bit real.
std::string real_text(float value);

// A value as JSON: a number (reals by their shortest text), or a string.
nlohmann::ordered_json value_json(const Value& value);

}  // namespace zarpelt::client
