#include "values.h"

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "numbers.h"
#include "visible_text.h"

namespace zarpelt::client {
namespace {

struct TypeRow {
    ValueType type;
    const char* name;
    int8_t raw;
    int16_t width;
};
constexpr TypeRow type_rows[] = {
    {ValueType::bit, "bit", 0, 1},
    {ValueType::integer, "int", 1, 16},
    {ValueType::long_integer, "long", 4, 32},
    {ValueType::real, "real", 2, 32},
    {ValueType::text, "str", 7, 200},
};

const TypeRow& row_of(ValueType type)
{
    for (const TypeRow& r : type_rows)
        if (r.type == type) return r;
    return type_rows[0];
}

template <typename T>
void put(std::vector<uint8_t>& data, T value)
{
    uint8_t bytes[sizeof(T)];
    std::memcpy(bytes, &value, sizeof value);
    data.insert(data.end(), bytes, bytes + sizeof bytes);
}

template <typename T>
T get(const std::vector<uint8_t>& data, size_t offset)
{
    T value{};
    if (offset + sizeof(T) <= data.size()) std::memcpy(&value, data.data() + offset, sizeof value);
    return value;
}

}  // namespace

std::optional<ValueType> parse_value_type(std::string_view name)
{
    std::string lower(name);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const TypeRow& r : type_rows)
        if (lower == r.name) return r.type;
    return std::nullopt;
}

std::optional<IntFormat> parse_int_format(std::string_view name)
{
    std::string lower(name);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower == "decimal") return IntFormat::decimal;
    if (lower == "hex") return IntFormat::hex;
    if (lower == "signed") return IntFormat::signed_value;
    return std::nullopt;
}

const char* type_name(ValueType type) { return row_of(type).name; }
int8_t raw_code(ValueType type) { return row_of(type).raw; }
int16_t default_width(ValueType type) { return row_of(type).width; }

ValueType default_type(const AddressParts& address, const Names& names)
{
    if (!address.word_form()) return ValueType::bit;
    switch (names.item(address.item).type) {
    case ItemType::text: return ValueType::text;
    case ItemType::number: return ValueType::real;
    case ItemType::integer: return ValueType::long_integer;
    default: return ValueType::integer;
    }
}

std::string real_text(float value)
{
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    char buffer[64];
    auto fixed = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
    if (fixed.ec == std::errc() && fixed.ptr - buffer <= 16) return std::string(buffer, fixed.ptr);
    auto general = std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, general.ptr);
}

std::string Value::plain(IntFormat format) const
{
    switch (type) {
    case ValueType::real: return real_text(real);
    case ValueType::text: return text;
    case ValueType::bit: return std::to_string(integer);
    default: break;
    }
    const bool word = type == ValueType::integer;
    if (format == IntFormat::hex) {
        char hex[16];
        std::snprintf(hex, sizeof hex, word ? "0x%04X" : "0x%08X",
                      static_cast<unsigned>(word ? static_cast<uint16_t>(integer) : static_cast<uint32_t>(integer)));
        return hex;
    }
    if (format == IntFormat::signed_value && word) return std::to_string(static_cast<int16_t>(integer));
    return std::to_string(integer);
}

std::string Value::shown(IntFormat format) const
{
    return type == ValueType::text ? "\"" + text + "\"" : plain(format);
}

std::vector<Value> decode_values(ValueType type, const std::vector<uint8_t>& data, int count, int16_t width)
{
    std::vector<Value> values;
    for (int k = 0; k < count; ++k) {
        Value v;
        v.type = type;
        switch (type) {
        case ValueType::bit: {
            size_t byte = static_cast<size_t>(k) / 8;
            v.integer = byte < data.size() ? (data[byte] >> (k % 8)) & 1 : 0;
            break;
        }
        case ValueType::integer: v.integer = get<uint16_t>(data, 2 * static_cast<size_t>(k)); break;
        case ValueType::long_integer: v.integer = get<int32_t>(data, 4 * static_cast<size_t>(k)); break;
        case ValueType::real: v.real = get<float>(data, 4 * static_cast<size_t>(k)); break;
        case ValueType::text: {
            size_t size = static_cast<size_t>(width > 0 ? width / 8 : 0);
            size_t start = size * static_cast<size_t>(k);
            if (start < data.size()) {
                const char* begin = reinterpret_cast<const char*>(data.data()) + start;
                v.text.assign(begin, strnlen(begin, std::min(size, data.size() - start)));
            }
            break;
        }
        }
        values.push_back(v);
    }
    return values;
}

bool merge_bits(uint32_t& word, int first, const std::vector<uint8_t>& bits, int count, std::string& why)
{
    if (word >> 30) {
        why = "the word " + std::to_string(word) + " has bits above 29 set, which a write cannot carry";
        return false;
    }
    for (int k = 0; k < count; ++k) {
        uint32_t bit = 1u << (first + k);
        word = (bits[static_cast<size_t>(k / 8)] >> (k % 8)) & 1 ? word | bit : word & ~bit;
    }
    return true;
}

std::vector<uint8_t> word_data(uint32_t word)
{
    std::vector<uint8_t> data(sizeof word, 0);
    std::memcpy(data.data(), &word, sizeof word);
    return data;
}

bool encode_values(ValueType type, const std::vector<std::string>& texts, std::vector<uint8_t>& data,
                   int16_t& count, std::string& error)
{
    data.clear();
    if (texts.empty()) {
        error = "no value given";
        return false;
    }
    if (texts.size() > 4096) {
        error = "too many values (" + std::to_string(texts.size()) + ")";
        return false;
    }
    count = static_cast<int16_t>(texts.size());
    auto bad = [&](const std::string& text, const char* expected) {
        error = "value '" + visible(text) + "' is not " + expected;
        return false;
    };
    switch (type) {
    case ValueType::bit:
        data.assign((texts.size() + 7) / 8, 0);
        for (size_t k = 0; k < texts.size(); ++k) {
            if (texts[k] == "1") data[k / 8] = static_cast<uint8_t>(data[k / 8] | (1u << (k % 8)));
            else if (texts[k] != "0") return bad(texts[k], "a bit (0 or 1)");
        }
        return true;
    case ValueType::integer:
        for (const std::string& t : texts) {
            std::optional<long long> v = parse_number(t, 0, 65535, 10);
            if (!v)
                return bad(t, "an int from 0 to 65535 (use --type long for signed values)");
            put<uint16_t>(data, static_cast<uint16_t>(*v));
        }
        return true;
    case ValueType::long_integer:
        for (const std::string& t : texts) {
            std::optional<long long> v =
                parse_number(t, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max(), 10);
            if (!v)
                return bad(t, "a long from -2147483648 to 2147483647");
            put<int32_t>(data, static_cast<int32_t>(*v));
        }
        return true;
    case ValueType::real:
        for (const std::string& t : texts) {
            errno = 0;
            char* end = nullptr;
            double v = t.empty() ? 0 : std::strtod(t.c_str(), &end);
            if (t.empty() || *end != '\0' || errno == ERANGE || !std::isfinite(v) ||
                std::fabs(v) > std::numeric_limits<float>::max())
                return bad(t, "a real number");
            if (v != 0 && static_cast<float>(v) == 0)
                return bad(t, "a real the element can hold (too small: it would be written as 0)");
            put<float>(data, static_cast<float>(v));
        }
        return true;
    case ValueType::text:
        if (texts.size() != 1) {
            error = "a text write takes one value, not " + std::to_string(texts.size()) +
                    " (quote a text that holds spaces)";
            return false;
        }
        if (texts[0].empty()) {
            error = "an empty text cannot be written (the station takes at least one character)";
            return false;
        }
        for (char c : texts[0])
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
                error = "value '" + visible(texts[0]) + "' holds a control character (" +
                        (c == 0 ? std::string("NUL") : visible(std::string(1, c))) + "), which a text cannot carry";
                return false;
            }
        data.assign(texts[0].begin(), texts[0].end());
        data.push_back(0);
        count = 1;
        return true;
    }
    return false;
}

std::optional<std::string> written_values(const std::string& request)
{
    std::string text = request;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    // G04 TS 1 REF,ITEM VALUES / G04 DS STATION COUNT AREAITEM VALUES
    size_t operands;
    if (text.compare(3, 4, " TS ") == 0) operands = 4;
    else if (text.compare(3, 4, " DS ") == 0) operands = 5;
    else return std::nullopt;
    size_t at = 0;
    for (size_t k = 0; k < operands; ++k) {
        at = text.find(' ', at);
        if (at == std::string::npos) return std::nullopt;
        ++at;
    }
    return text.substr(at);
}

bool values_differ(ValueType type, const std::vector<std::string>& typed, const std::string& sent)
{
    if (type == ValueType::text) return typed.size() != 1 || typed[0] != sent;
    std::vector<std::string> fields;
    for (size_t at = 0; at <= sent.size();) {
        size_t end = sent.find(' ', at);
        if (end == std::string::npos) end = sent.size();
        if (end > at) fields.push_back(sent.substr(at, end - at));
        at = end + 1;
    }
    if (fields.size() != typed.size()) return true;
    for (size_t k = 0; k < fields.size(); ++k) {
        if (type == ValueType::real) {
            if (static_cast<float>(std::strtod(fields[k].c_str(), nullptr)) !=
                static_cast<float>(std::strtod(typed[k].c_str(), nullptr)))
                return true;
        } else if (std::strtoll(fields[k].c_str(), nullptr, 10) != std::strtoll(typed[k].c_str(), nullptr, 10)) {
            return true;
        }
    }
    return false;
}

nlohmann::ordered_json value_json(const Value& value)
{
    switch (value.type) {
    case ValueType::text: return value.text;
    case ValueType::real: {
        // By the shortest text of the 32-bit value, so that 25.1 stays 25.1.
        std::string text = real_text(value.real);
        char* end = nullptr;
        double d = std::strtod(text.c_str(), &end);
        if (*end != '\0') return text;  // nan, inf: JSON has no number for them
        return d;
    }
    default: return value.integer;
    }
}

}  // namespace zarpelt::client
