// The names the driver reads from [QUANDEL], as the tool and the gateway
// need them to read addresses typed by a person: item names and types
// (DTn = NAME:TYPE), the state texts of bits (Sn = ON:OFF) and tag names (Tn = NAME).
//
// They are read by the driver's own loader (driver/config/tables.cpp, in
// the library zar_pelt_rules), so that a name the driver prints is a name
// the tool reads back: its rules (the 80-character cut, the type letters,
// the 4000-byte pool, entries with a control character left out) are
// written there alone.
#pragma once

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zarpelt::client {

enum class ItemType { none = -1, integer = 1, number = 2, text = 3 };

struct ItemName {
    std::optional<std::string> name;  // none: not configured (or lost to the pool)
    ItemType type = ItemType::none;
};

struct StateTexts {
    std::optional<std::string> on;
    std::optional<std::string> off;
};

class Names {
public:
    static constexpr int item_count = 256;
    static constexpr int state_count = 256;
    static constexpr int tag_count = 1024;

    Names();  // item 0 is PV; nothing else

    // Fills the tables from a look-up of the section's keys ("DT1", "S0",
    // "T12"), as the driver does; lookup gives "" for an absent key.
    void load(const std::function<std::string(const std::string& key)>& lookup);

    const ItemName& item(int number) const;  // a none entry outside 0..255
    const StateTexts& state(int bit) const;
    const std::optional<std::string>& tag(int number) const;

    // The number of an item or tag of that name: an exact match first, then
    // one that differs only in case.
    std::optional<int> find_item(std::string_view name) const;
    std::optional<int> find_tag(std::string_view name) const;

    // The configured item names, in number order, for messages.
    std::string item_list() const;

    // The entries the driver does not load: "T13: repeats the name of T12,
    // not loaded".
    const std::vector<std::string>& refused() const { return refused_; }

private:
    std::array<ItemName, item_count> items_;
    std::array<StateTexts, state_count> states_;
    std::array<std::optional<std::string>, tag_count> tags_;
    std::vector<std::string> refused_;
};

}  // namespace zarpelt::client
