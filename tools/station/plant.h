// The simulated plant: the item, state-text and tag-name tables that the
// driver also reads from [QUANDEL], and the data of every station and tag.
//
// Values are kept as the text that the station answers with, already in the
// form of their item's type (integers in decimal, reals with up to 9
// significant digits, texts as one field), so a read copies them out as they
// are and a write has them checked and brought into that form first.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace station {

enum class ItemType {
    none = -1,    // no entry in [QUANDEL]
    integer = 1,  // letter I
    number = 2,   // letter N
    text = 3,     // letter S
};

struct Item {
    std::string name;  // empty when the item has no entry
    ItemType type = ItemType::none;
};

struct StateText {
    std::optional<std::string> on;   // Sn = ON:OFF
    std::optional<std::string> off;  // may be present and empty
};

// One device area of a station (LP, DI, ...): addresses 0 .. size-1.
struct Area {
    int size = 0;
    std::map<std::pair<int, int>, std::string> values;  // (address, item) -> value
};

struct Station {
    std::map<std::string, Area> areas;  // by prefix
};

struct Tag {
    std::map<int, std::string> values;  // item -> value
};

struct Plant {
    static constexpr int kItems = 256;
    static constexpr int kStates = 256;
    static constexpr int kTagNames = 1024;
    static constexpr int kMaxNumber = 65535;  // highest station and tag number

    Plant();  // item 0 is PV, numeric; nothing else

    std::vector<Item> items;             // kItems entries
    std::vector<StateText> states;       // kStates entries
    std::vector<std::string> tag_names;  // kTagNames entries, empty = none
    std::map<int, Tag> tags;             // tags with a [tag N] section
    std::map<int, Station> stations;
    int tag_station = -1;                // the station that answers TG, TS and SP
    // What of the file the driver leaves out ("FILE: [QUANDEL] T13: repeats
    // the name of T12, not loaded"), told at start.
    std::vector<std::string> warnings;

    // The configured item of that exact name, or -1.
    int find_item(std::string_view name) const;

    // A tag that the station knows: one with a [tag N] section or a name.
    bool has_tag(int number) const;

    // The number of the tag configured with that name.
    std::optional<int> find_tag_name(std::string_view name) const;

    // What an item reads as where the plant sets no value: 0 for numbers, the
    // first configured on text (or "-") for texts.
    std::string default_value(int item) const;

    // text brought into the form of the item's type, or nothing when the item
    // cannot take it (not a number, not one field, or out of range).
    std::optional<std::string> accept_value(int item, std::string_view text) const;

    std::string tag_value(int tag, int item) const;
    void set_tag_value(int tag, int item, std::string value);
};

// Builds a plant from INI text.  On failure returns false and puts a message
// naming the section and key into error.  source names the text in messages.
bool parse_plant(const std::string& text, const std::string& source, Plant& plant,
                 std::string& error);

// Reads a plant file; a message names the file when it cannot be read.
bool load_plant(const std::string& path, Plant& plant, std::string& error);

// The plant that the station runs when it is given no file; it is the text of
// examples/plant.ini, built in.
Plant default_plant();
extern const char* const kDefaultPlantText;

}  // namespace station
