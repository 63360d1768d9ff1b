/*
 * Reads a plant file into a Plant and answers lookups on the result. The text is first checked
 * line by line, then the INI parser gathers it into sections with case-insensitive names, and
 * Builder turns those into items, stations and tags. Item types come first because they decide how
 * each later value is split, checked and stored. Everything is built in a fresh Plant that
 * replaces the caller's only on success; the first error ends the work with a message naming the
 * source and the section or line.
 */
#include "plant.h"

#include <ini.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "driver_names.h"
#include "protocol.h"
#include "text_file/text_file.h"
#include "unit_prefixes.h"

namespace station {

namespace {

// The driver's table sizes and type codes, which plant.h spells for the
// station.
static_assert(Plant::kItems == ITEM_COUNT && Plant::kStates == STATE_COUNT && Plant::kTagNames == TAG_COUNT);
// load_configuration() casts the driver's type numbers straight to ItemType, so a mismatch here
// would quietly change how values are read.
static_assert(ITEM_NONE == int(ItemType::none) && ITEM_INTEGER == int(ItemType::integer) &&
              ITEM_NUMBER == int(ItemType::number) && ITEM_TEXT == int(ItemType::text));

// The cast to unsigned char is needed because std::tolower is undefined for a negative char, which
// a non-ASCII byte can be.
std::string lower(std::string_view text)
{
    std::string result(text);
    for (char& c : result) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return result;
}

std::string upper(std::string_view text)
{
    std::string result(text);
    for (char& c : result) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return result;
}

// The result points into the caller's characters and is valid only as long as they are.
std::string_view trim(std::string_view text)
{
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
    return text;
}

struct Entry {
    // Kept beside the lower-case map key so that error messages show the user's own spelling.
    std::string key;  // as written
    std::string value;
};

struct Section {
    std::string name;                     // as first written
    std::map<std::string, Entry> entries;  // by lower-case key; the last value counts
};

using Sections = std::map<std::string, Section>;  // by lower-case name

// Called by the INI parser for each key. Sections that differ only in case, or that appear twice,
// merge into one, and a repeated key takes the later value. A return of 0 would be reported as an
// error on that line.
int collect(void* user, const char* section, const char* name, const char* value)
{
    Sections& sections = *static_cast<Sections*>(user);
    Section& s = sections[lower(section)];
    if (s.name.empty()) s.name = section;
    s.entries[lower(name)] = Entry{name, value};
    return 1;
}

// Sections of the form "WORD N" (any case, N a decimal number up to
// Plant::kMaxNumber).  named tells whether the section has the form "WORD
// something" at all; number is empty when the something is no such number.
struct NumberedSection {
    bool named = false;
    std::string rest;  // the something, as written
    std::optional<long> number;
};

// "Station 7" gives named and number 7. "station x" gives named without a number, which build()
// reports as an error. "stations 7" and a bare "station" are not named, so build() passes over
// them. word must be in lower case, because only name is folded before the comparison.
NumberedSection numbered_section(const std::string& name, std::string_view word)
{
    NumberedSection found;
    if (lower(name).compare(0, word.size(), word) != 0) return found;
    std::string_view rest(name);
    rest.remove_prefix(word.size());
    if (rest.empty() || rest.front() != ' ') return found;
    found.named = true;
    found.rest = std::string(trim(rest));
    found.number = parse_unsigned(found.rest, Plant::kMaxNumber);
    return found;
}

// Used for a single build. It holds references to the plant, the source name and the error string,
// so all three must outlive it.
class Builder {
public:
    Builder(Plant& plant, const std::string& source, std::string& error)
        : plant_(plant), source_(source), error_(error) {}

    bool build(const Sections& sections);

private:
    void load_configuration(const Section& section);
    bool load_simulator(const Section& section);
    bool load_station(long number, const Section& section);
    bool load_tag(long number, const Section& section);
    int item_for_key(std::string_view name) const;
    bool fail(const Section& section, const std::string& key, const std::string& message);

    Plant& plant_;
    const std::string& source_;
    std::string& error_;
    // Held back until build() has read all sections: the sections come in name order, so
    // [simulator] is handled before any [station N] exists to check against.
    std::optional<long> configured_tag_station_;
};

// Returns false for use in a return statement. An empty key leaves the key out, giving "SOURCE:
// [station x]: message".
bool Builder::fail(const Section& section, const std::string& key, const std::string& message)
{
    error_ = source_ + ": [" + section.name + "]" + (key.empty() ? "" : " " + key) + ": " + message;
    return false;
}

// Read by the driver's own loader, so that both see the same items, state
// texts and tag names.
void Builder::load_configuration(const Section& section)
{
    // Gives the driver's loader the values by key, ignoring case. A missing key reads as an empty
    // string.
    const zarpelt::DriverNames names = zarpelt::read_driver_names([&](const std::string& key) {
        auto found = section.entries.find(lower(key));
        return found == section.entries.end() ? std::string() : found->second.value;
    });
    // Starts at 1 because item 0 is the PV that the Plant constructor sets up; it is not
    // configurable here. Items without a type keep their initial state.
    for (int n = 1; n < Plant::kItems; ++n)
        if (names.items[n].type != ITEM_NONE)
            plant_.items[n] = Item{names.items[n].name.value_or(""), static_cast<ItemType>(names.items[n].type)};
    for (int n = 0; n < Plant::kStates; ++n) plant_.states[n] = {names.states[n].on, names.states[n].off};
    for (int n = 0; n < Plant::kTagNames; ++n) plant_.tag_names[n] = names.tags[n].value_or("");
    // What the driver's loader refuses becomes a warning and does not fail the load; main() prints
    // these to stderr.
    for (const std::string& refused : names.refused)
        plant_.warnings.push_back(source_ + ": [" + section.name + "] " + refused);
}

bool Builder::load_simulator(const Section& section)
{
    for (const auto& [key, entry] : section.entries) {
        if (key == "tag_station") {
            std::optional<long> n = parse_unsigned(trim(entry.value), Plant::kMaxNumber);
            if (!n) return fail(section, entry.key, "'" + entry.value + "' is not a station number");
            configured_tag_station_ = *n;
        } else {
            return fail(section, entry.key, "unknown key (the only key here is tag_station)");
        }
    }
    return true;
}

// The exact spelling is tried first, so when two item names differ only in case each can still be
// reached. Unnamed items are skipped. Returns -1 when nothing matches.
int Builder::item_for_key(std::string_view name) const
{
    int item = plant_.find_item(name);
    if (item >= 0) return item;
    for (int n = 0; n < Plant::kItems; ++n)
        if (!plant_.items[n].name.empty() && lower(plant_.items[n].name) == lower(name)) return n;
    return -1;
}

// Each key is a prefix followed either by ".size" or by an address and perhaps an item. With
// address 100 and the value "1, 2 3" it sets addresses 100, 101 and 102 and makes the area at
// least 103 long.
bool Builder::load_station(long number, const Section& section)
{
    Station& station = plant_.stations[number];
    // Catches clashes that the map of keys cannot see, because the keys differ: a list that runs
    // into another key's address, or address 100 written once plain and once with PV, which both
    // mean item 0.
    std::map<std::pair<std::string, std::pair<int, int>>, std::string> owner;  // who set a value
    for (const auto& [key, entry] : section.entries) {
        std::string_view k(entry.key);
        std::size_t letters = 0;
        // '?' is not a letter, so the loop below would find an empty prefix for it.
        if (!k.empty() && k[0] == '?') {
            letters = 1;
        } else {
            while (letters < k.size() && std::isalpha(static_cast<unsigned char>(k[letters]))) ++letters;
        }
        std::string prefix = upper(k.substr(0, letters));
        if (!is_device_prefix(prefix))
            return fail(section, entry.key,
                        "not an area key: PREFIX.size or PREFIX + address [+ item], with PREFIX one of " +
                            zarpelt::device_prefix_list());
        Area& area = station.areas[prefix];
        std::string_view rest = k.substr(letters);
        if (lower(rest) == ".size") {
            // A size is one more than the highest address, hence the limit of kMaxNumber + 1.
            std::optional<long> size = parse_unsigned(trim(entry.value), Plant::kMaxNumber + 1);
            if (!size) return fail(section, entry.key, "'" + entry.value + "' is not an area size");
            // The larger of the stated size and the extent of the values wins, so a .size that is
            // too small never cuts off a value and the order of the keys does not matter.
            area.size = std::max(area.size, static_cast<int>(*size));
            continue;
        }
        std::size_t digits = 0;
        while (digits < rest.size() && std::isdigit(static_cast<unsigned char>(rest[digits]))) ++digits;
        std::optional<long> address = parse_unsigned(rest.substr(0, digits), Plant::kMaxNumber);
        if (!address) return fail(section, entry.key, "the key needs an address after the prefix");
        // A key without an item name sets item 0, the PV.
        int item = 0;
        if (digits < rest.size()) {
            item = item_for_key(rest.substr(digits));
            if (item < 0)
                return fail(section, entry.key,
                            "item '" + std::string(rest.substr(digits)) + "' has no DT entry in [QUANDEL]");
        }
        // A text value may hold a blank before its mode keyword, so text lists are split at commas
        // only. Numbers are split at commas, blanks and tabs alike.
        bool text = plant_.items[item].type == ItemType::text;
        std::vector<std::string> values;
        std::string_view list(entry.value);
        while (!list.empty()) {
            std::size_t end = text ? list.find(',') : list.find_first_of(", \t");
            std::string_view one = trim(list.substr(0, end));
            // Empty pieces between numbers come from separators such as ", " and are dropped.
            // Between text values an empty piece keeps its place, so that the values behind it do
            // not slide to lower addresses.
            if (!one.empty() || text) values.emplace_back(one);
            if (end == std::string_view::npos) break;
            list.remove_prefix(end + 1);
        }
        if (values.empty()) return fail(section, entry.key, "no values");
        for (std::size_t i = 0; i < values.size(); ++i) {
            long at = *address + static_cast<long>(i);
            // Checked for each value, because the start address may be in range while a long list
            // runs past the end.
            if (at > Plant::kMaxNumber) return fail(section, entry.key, "values run past address 65535");
            std::optional<std::string> value = plant_.accept_value(item, values[i]);
            if (!value)
                return fail(section, entry.key,
                            "'" + values[i] + "' is not a value of item " + plant_.items[item].name +
                                (text ? " (one word, optionally followed by a mode keyword such as RUN)"
                                      : plant_.items[item].type == ItemType::integer ? " (an integer)"
                                                                                      : " (a number)"));
            auto slot = std::make_pair(prefix, std::make_pair(static_cast<int>(at), item));
            auto [previous, fresh] = owner.emplace(slot, entry.key);
            if (!fresh)
                return fail(section, entry.key,
                            "address " + std::to_string(at) + " is also set by " + previous->second);
            // Stores the text that accept_value() returned, not the spelling in the file.
            area.values[{static_cast<int>(at), item}] = *value;
            area.size = std::max(area.size, static_cast<int>(at) + 1);
        }
    }
    return true;
}

bool Builder::load_tag(long number, const Section& section)
{
    Tag& tag = plant_.tags[number];
    for (const auto& [key, entry] : section.entries) {
        // The whole key is the item name here; a tag has no address part.
        int item = item_for_key(entry.key);
        if (item < 0) return fail(section, entry.key, "item has no DT entry in [QUANDEL]");
        std::optional<std::string> value = plant_.accept_value(item, trim(entry.value));
        if (!value)
            return fail(section, entry.key, "'" + entry.value + "' is not a value of item " +
                                                plant_.items[item].name);
        tag.values[item] = *value;
    }
    return true;
}

// Returns false at the first bad section. The checks across sections come last, once every station
// is known.
bool Builder::build(const Sections& sections)
{
    // Item types decide how values read, so [QUANDEL] goes first wherever it is.
    auto quandel = sections.find("quandel");
    if (quandel != sections.end()) load_configuration(quandel->second);
    for (const auto& [name, section] : sections) {
        if (name == "simulator") {
            if (!load_simulator(section)) return false;
        } else if (NumberedSection s = numbered_section(section.name, "station"); s.named) {
            if (!s.number) return fail(section, "", "'" + s.rest + "' is not a station number (0 to 65535)");
            if (!load_station(*s.number, section)) return false;
        } else if (NumberedSection t = numbered_section(section.name, "tag"); t.named) {
            if (!t.number) return fail(section, "", "'" + t.rest + "' is not a tag number (0 to 65535)");
            if (!load_tag(*t.number, section)) return false;
        }
        // Other sections belong to the driver's host and are not ours.
    }
    if (plant_.stations.empty()) {
        error_ = source_ + ": no [station N] section: the line needs at least one station";
        return false;
    }
    // A configured tag station must be one that the file defines. Without the setting, the first
    // entry of the stations map serves the tags.
    if (configured_tag_station_) {
        if (!plant_.stations.count(static_cast<int>(*configured_tag_station_))) {
            error_ = source_ + ": [simulator] tag_station: station " +
                     std::to_string(*configured_tag_station_) + " has no [station N] section";
            return false;
        }
        plant_.tag_station = static_cast<int>(*configured_tag_station_);
    } else {
        plant_.tag_station = plant_.stations.begin()->first;
    }
    return true;
}

bool parse_sections(const std::string& text, Sections& sections, const std::string& source,
                    std::string& error)
{
    // Comes before the INI parser so that a line this check objects to is reported with its own
    // problem text.
    text_file::LineProblem bad = text_file::check_lines(text);
    if (bad.line > 0) {
        error = source + ":" + std::to_string(bad.line) + ": " + bad.problem;
        return false;
    }
    int status = ini_parse_string(text.c_str(), collect, &sections);
    // A positive result is the number of the first line the parser could not read, so the message
    // starts like "plant.ini:12:".
    if (status != 0) {
        error = source + ":" + std::to_string(status) +
                ": not a [section], a key = value line or a comment";
        return false;
    }
    return true;
}

}  // namespace

// The tables get their full size at once, so the loops and lookups can index them without checking
// whether an entry was configured.
Plant::Plant()
    : items(kItems), states(kStates), tag_names(kTagNames)
{
    items[0] = Item{"PV", ItemType::number};
}

// Compares case exactly, and the lowest index wins if a name occurs twice. The empty name is
// refused first because it would match any unnamed item.
int Plant::find_item(std::string_view name) const
{
    if (name.empty()) return -1;
    for (int n = 0; n < kItems; ++n)
        if (items[n].name == name) return n;
    return -1;
}

// A tag exists if it has stored values or just a name. In the second case tag_value() falls back
// to the defaults. The range test must come before the indexing.
bool Plant::has_tag(int number) const
{
    if (tags.count(number)) return true;
    return number >= 0 && number < kTagNames && !tag_names[number].empty();
}

std::optional<int> Plant::find_tag_name(std::string_view name) const
{
    if (name.empty()) return std::nullopt;
    for (int n = 0; n < kTagNames; ++n)
        if (tag_names[n] == name) return n;
    return std::nullopt;
}

// item must be a valid index; it is not checked. A text item starts as the first "on" state text
// that is a single field, or "-" if there is none. Other types start at "0".
std::string Plant::default_value(int item) const
{
    if (items[item].type != ItemType::text) return "0";
    for (const StateText& state : states)
        if (state.on && is_single_field(*state.on)) return *state.on;
    return "-";
}

// Checks a value against the item's type and returns the text to store, or nothing if it does not
// fit. Numbers are parsed and formatted again, so different spellings of a number need not be kept
// apart.
std::optional<std::string> Plant::accept_value(int item, std::string_view text) const
{
    switch (items[item].type) {
    case ItemType::integer: {
        std::optional<long long> value = parse_integer(text);
        // Wide enough for every integer the driver sends, signed or unsigned.
        if (!value || *value < -2147483648LL || *value > 4294967295LL) return std::nullopt;
        // Both -1 and 4294967295 pass and remain different texts; they are not folded into one
        // 32-bit pattern.
        return format_integer(*value);
    }
    case ItemType::number: {
        std::optional<double> value = parse_real(text);
        if (!value) return std::nullopt;
        return format_real(*value);
    }
    case ItemType::text:
        if (!is_single_field(text)) return std::nullopt;
        return std::string(text);
    // An item without a type accepts no value.
    case ItemType::none:
        break;
    }
    return std::nullopt;
}

// Falls back to the default both for an unknown tag and for a known tag without this item. Looking
// up with find() keeps a mere read from creating a tag.
std::string Plant::tag_value(int tag, int item) const
{
    auto t = tags.find(tag);
    if (t != tags.end()) {
        auto v = t->second.values.find(item);
        if (v != t->second.values.end()) return v->second;
    }
    return default_value(item);
}

// Creates the tag if it is new, after which has_tag() reports it. The value is stored unchecked,
// so it should come from accept_value().
void Plant::set_tag_value(int tag, int item, std::string value)
{
    tags[tag].values[item] = std::move(value);
}

// plant is assigned only after a complete build, so on failure the caller keeps what it had.
bool parse_plant(const std::string& text, const std::string& source, Plant& plant, std::string& error)
{
    Sections sections;
    if (!parse_sections(text, sections, source, error)) return false;
    Plant built;
    if (!Builder(built, source, error).build(sections)) return false;
    plant = std::move(built);
    return true;
}

bool load_plant(const std::string& path, Plant& plant, std::string& error)
{
    std::string text;
    text_file::ReadResult read = text_file::read(path, text);
    if (!read.ok) {
        error = "cannot open plant file " + path + ": " +
                (read.problem.empty() ? std::string(std::strerror(read.error)) : read.problem);
        // A problem text from the reader takes precedence; otherwise the system's message for the
        // error number is used.
        return false;
    }
    return parse_plant(text, path, plant, error);
}

// Goes through the same parser as a file, so the built-in plant obeys the same rules.
Plant default_plant()
{
    Plant plant;
    std::string error;
    // The built-in text is tested; failing here is a build defect.
    if (!parse_plant(kDefaultPlantText, "built-in plant", plant, error)) {
        std::fprintf(stderr, "zarpelt-station: %s\n", error.c_str());
        std::abort();
    }
    return plant;
}

}  // namespace station
