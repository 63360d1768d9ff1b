/*
 * Turns one typed address into the numbers of an AddressParts, or into a message that names the
 * faulty part. parse_address trims the text, cuts it at its colons, decides from the first field
 * whether a device or a tag is meant, and picks the row of forms with that number of fields. The
 * row says which reader takes which field; each reader either fills its own members of a local
 * AddressParts or sets error. The caller's parts change only once the whole text has been read.
 */
#include "address_text.h"

#include <array>
#include <cctype>
#include <optional>
#include <vector>

#include "unit_prefixes.h"

namespace zarpelt::client {
namespace {

enum class Field { station, area, tag, item, bit };

// The address forms: which fields stand where.
struct Form {
    bool device;
    bool word;
    // The shorter forms leave the rest of this array at Field::station, so loops must stop at
    // count and not at the array's size.
    std::array<Field, 4> fields;
    size_t count;
};
// Each pair of device and count occurs once, so the kind of the first field and the number of
// fields settle the form: 5:LP0020:1 is a device with 3 fields, hence the word form.
constexpr Form forms[] = {
    {true, false, {Field::station, Field::area, Field::item, Field::bit}, 4},
    {true, true, {Field::station, Field::area, Field::item}, 3},
    {false, false, {Field::tag, Field::item, Field::bit}, 3},
    {false, true, {Field::tag, Field::item}, 2},
};

const char* const device_shapes = "STATION:AREA:ITEM or STATION:AREA:ITEM:BIT, as 5:LP0020:1 or 5:LP0020:1:0";
const char* const tag_shapes = "TAG:ITEM or TAG:ITEM:BIT, as T00012:0 or T00012:0:3";

std::string quoted(std::string_view text) { return "'" + std::string(text) + "'"; }

// A decimal number within min..max; a sign only where min is negative.
std::optional<long> number(std::string_view text, long min, long max)
{
    size_t i = 0;
    bool negative = false;
    if (!text.empty() && text[0] == '-' && min < 0) {
        negative = true;
        i = 1;
    }
    // Six digits at most keep the value below 1000000, so the sum below cannot overflow. Leading
    // zeros count too: 000012 is read, 0000012 is not. An empty text and a lone '-' also end here.
    if (i >= text.size() || text.size() - i > 6) return std::nullopt;
    long value = 0;
    for (; i < text.size(); ++i) {
        if (!std::isdigit(static_cast<unsigned char>(text[i]))) return std::nullopt;
        value = value * 10 + (text[i] - '0');
    }
    if (negative) value = -value;
    if (value < min || value > max) return std::nullopt;
    return value;
}

bool read_station(std::string_view text, const Names&, AddressParts& parts, std::string& error)
{
    std::optional<long> n = number(text, -32768, 65535);
    if (!n) {
        error = "station " + quoted(text) + " is not a number from -32768 to 65535";
        return false;
    }
    // The cast wraps negative numbers modulo 65536, so -32768 and 32768 name the same station.
    parts.number = static_cast<uint16_t>(*n);
    return true;
}

bool read_area(std::string_view text, const Names&, AddressParts& parts, std::string& error)
{
    size_t split = 0;
    // '?' counts as a prefix character because the driver prints it for some unit types. The casts
    // keep characters above 127 from reaching isalpha as negative values.
    while (split < text.size() && (std::isalpha(static_cast<unsigned char>(text[split])) || text[split] == '?'))
        ++split;
    std::string prefix(text.substr(0, split));
    for (char& c : prefix) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::string_view digits = text.substr(split);
    if (prefix.empty()) {
        error = "area " + quoted(text) + " has no prefix (as LP in LP0020)";
        return false;
    }
    const int prefix_number = device_prefix_number(prefix);
    if (prefix_number == 0) {
        error = "area " + quoted(text) + ": " +
                (prefix == "T" ? std::string("T is the prefix of tags (T00012:0), not of a device area")
                               : "unknown prefix " + quoted(prefix)) +
                "; the area prefixes are " + device_prefix_list();
        return false;
    }
    // Checked after the prefix lookup, because the message builds its example from the prefix that
    // was found.
    if (digits.empty()) {
        error = "area " + quoted(text) + " has no address after its prefix (as in " + unit_prefix(prefix_number) + "0020)";
        return false;
    }
    std::optional<long> a = number(digits, 0, 65535);
    if (!a) {
        error = "area " + quoted(text) + ": address " + quoted(digits) + " is not a number from 0 to 65535";
        return false;
    }
    // This is the type of the bit form; parse_address raises it when the form turns out to be a
    // word form.
    parts.type = prefix_number;
    parts.address = static_cast<uint16_t>(*a);
    return true;
}

bool read_tag(std::string_view text, const Names& names, AddressParts& parts, std::string& error)
{
    // Configured names come first, so a name that looks like T and a number stands for the tag it
    // is configured for.
    if (std::optional<int> n = names.find_tag(text)) {
        parts.number = static_cast<uint16_t>(*n);
        return true;
    }
    if (!text.empty() && (text[0] == 'T' || text[0] == 't')) {
        if (std::optional<long> n = number(text.substr(1), -32768, 65535)) {
            parts.number = static_cast<uint16_t>(*n);
            return true;
        }
    }
    error = "tag " + quoted(text) + " is neither T and a tag number from 0 to 65535 (T00012) nor a configured tag name";
    return false;
}

bool read_item(std::string_view text, const Names& names, AddressParts& parts, std::string& error)
{
    // A text of digits only is taken as a number and never looked up as a name, so 200 is out of
    // range even if an item were named so. A text such as -1 goes to the name lookup.
    bool digits = !text.empty();
    for (char c : text) digits = digits && std::isdigit(static_cast<unsigned char>(c));
    if (digits) {
        std::optional<long> x = number(text, 0, 127);
        if (!x) {
            error = "item " + quoted(text) + " is not a number from 0 to 127";
            return false;
        }
        parts.item = static_cast<int>(*x);
        return true;
    }
    std::optional<int> x = names.find_item(text);
    if (!x) {
        error = "unknown item name " + quoted(text) + " (configured items: " + names.item_list() + ")";
        return false;
    }
    if (*x > 127) {
        error = "item " + quoted(text) + " is configured as item " + std::to_string(*x) +
                ", beyond the 0 to 127 that an address can carry";
        return false;
    }
    parts.item = *x;
    return true;
}

bool read_bit(std::string_view text, const Names&, AddressParts& parts, std::string& error)
{
    std::optional<long> b = number(text, 0, 255);
    if (!b) {
        error = "bit " + quoted(text) + " is not a number from 0 to 255";
        return false;
    }
    parts.bit = static_cast<uint8_t>(*b);
    return true;
}

using Reader = bool (*)(std::string_view, const Names&, AddressParts&, std::string&);
struct FieldReader {
    Field field;
    const char* what;
    Reader read;
};
constexpr FieldReader readers[] = {
    {Field::station, "station", read_station}, {Field::area, "area", read_area}, {Field::tag, "tag", read_tag},
    {Field::item, "item", read_item},          {Field::bit, "bit", read_bit},
};

// Finds the row by its field, so the order of readers is free. Each Field has a row; the last
// return only gives the function a value on every path.
const FieldReader& reader_of(Field field)
{
    for (const FieldReader& r : readers)
        if (r.field == field) return r;
    return readers[0];
}

// Empty fields are kept, so "T1::3" gives "T1", "" and "3", and the result holds at least one
// field even for an empty text. The views point into the caller's text.
std::vector<std::string_view> split(std::string_view text)
{
    std::vector<std::string_view> fields;
    for (;;) {
        size_t colon = text.find(':');
        fields.push_back(text.substr(0, colon));
        if (colon == std::string_view::npos) return fields;
        text.remove_prefix(colon + 1);
    }
}

// The fields of a text; a configured tag name may itself hold ':'.
std::vector<std::string_view> fields_of(std::string_view text, const Names& names)
{
    // The longest matching name wins when one configured name is the beginning of another. With a
    // tag named A:B, the text A:B:0:3 gives the fields A:B, 0 and 3. A name without ':' needs no
    // search, as split cuts it correctly.
    size_t longest = 0;
    for (int n = 0; n < Names::tag_count; ++n) {
        const std::optional<std::string>& name = names.tag(n);
        if (!name || name->find(':') == std::string::npos || name->size() <= longest) continue;
        if (text.size() > name->size() && text.compare(0, name->size(), *name) == 0 && text[name->size()] == ':')
            longest = name->size();
    }
    if (longest == 0) return split(text);
    std::vector<std::string_view> fields{text.substr(0, longest)};
    for (std::string_view f : split(text.substr(longest + 1))) fields.push_back(f);
    return fields;
}

}  // namespace

const char* area_prefix(int type)
{
    const char* prefix = IsTag(type) ? nullptr : UnitPrefix(type);
    return prefix ? prefix : "";
}

bool parse_address(std::string_view text, const Names& names, AddressParts& parts, std::string& error)
{
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
    if (text.empty()) {
        error = "the address is empty";
        return false;
    }
    std::vector<std::string_view> fields = fields_of(text, names);
    // A leading station number makes a device address, then a configured
    // tag name a tag; of the rest, what starts like a number is a faulty
    // station and anything else a faulty tag.
    bool device = number(fields[0], -32768, 65535).has_value() ||
                  (!names.find_tag(fields[0]) && !fields[0].empty() &&
                   (std::isdigit(static_cast<unsigned char>(fields[0][0])) || fields[0][0] == '-'));
    // Stays null when the number of fields fits no form of this kind, which is reported before any
    // field is read.
    const Form* form = nullptr;
    for (const Form& f : forms)
        if (f.device == device && f.count == fields.size()) form = &f;
    if (!form) {
        error = std::string(device ? "a device address" : "a tag address") + " has " +
                (device ? "3 or 4" : "2 or 3") + " parts separated by ':' (" +
                (device ? device_shapes : tag_shapes) + "), not " + std::to_string(fields.size());
        return false;
    }
    // Readers write here, so a text whose last field is faulty leaves the caller's parts as they
    // were.
    AddressParts read;
    for (size_t i = 0; i < form->count; ++i) {
        const FieldReader& r = reader_of(form->fields[i]);
        if (fields[i].empty()) {
            error = std::string("the ") + r.what + " is missing (part " + std::to_string(i + 1) + " of " +
                    (device ? device_shapes : tag_shapes) + ")";
            return false;
        }
        if (!r.read(fields[i], names, read, error)) return false;
    }
    // Lifts a bit type to its word type: a tag goes from 0 to 16, an LP area from 1 to 17.
    if (form->word) read.type += 16;
    parts = read;
    return true;
}

}  // namespace zarpelt::client
