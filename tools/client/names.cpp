/*
 * Keeps the item, state and tag tables in fixed arrays and answers look-ups by number or by name.
 * A new object knows just item 0 until load() replaces every entry with what the driver's reader
 * returns. Number look-ups give a reference to the table's own entry, so a later load() changes
 * what that reference shows. Both name searches share one template.
 */
#include "names.h"

#include <cctype>

#include "driver_names.h"

namespace zarpelt::client {

// The driver's table sizes and type codes, which names.h spells for the tool.
static_assert(Names::item_count == ITEM_COUNT && Names::state_count == STATE_COUNT && Names::tag_count == TAG_COUNT);
// load() casts the driver's type code straight to ItemType, so the values must agree.
static_assert(ITEM_NONE == int(ItemType::none) && ITEM_INTEGER == int(ItemType::integer) &&
              ITEM_NUMBER == int(ItemType::number) && ITEM_TEXT == int(ItemType::text));

namespace {

bool same_ignoring_case(std::string_view a, std::string_view b)
{
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

template <typename Table, typename NameOf>
std::optional<int> find_name(const Table& table, std::string_view name, NameOf name_of)
{
    // The whole table is searched for an exact match before case is ignored: with "Ab" at 3 and
    // "AB" at 7, "AB" gives 7 and "ab" gives 3. Among equal matches the lowest number wins;
    // entries without a name are skipped.
    for (size_t i = 0; i < table.size(); ++i)
        if (const auto& n = name_of(table[i]); n && *n == name) return static_cast<int>(i);
    for (size_t i = 0; i < table.size(); ++i)
        if (const auto& n = name_of(table[i]); n && same_ignoring_case(*n, name)) return static_cast<int>(i);
    return std::nullopt;
}

}  // namespace

Names::Names()
{
    items_[0].name = "PV";
    items_[0].type = ItemType::number;
}

void Names::load(const std::function<std::string(const std::string& key)>& lookup)
{
    const DriverNames read = read_driver_names(lookup);
    for (int n = 0; n < item_count; ++n) items_[n] = {read.items[n].name, static_cast<ItemType>(read.items[n].type)};
    for (int n = 0; n < state_count; ++n) states_[n] = {read.states[n].on, read.states[n].off};
    for (int n = 0; n < tag_count; ++n) tags_[n] = read.tags[n];
    refused_ = read.refused;
}

const ItemName& Names::item(int number) const
{
    // Static, because the caller gets a reference that must outlive the call.
    static const ItemName none;
    return number >= 0 && number < item_count ? items_[number] : none;
}

const StateTexts& Names::state(int bit) const
{
    static const StateTexts none;
    return bit >= 0 && bit < state_count ? states_[bit] : none;
}

const std::optional<std::string>& Names::tag(int number) const
{
    static const std::optional<std::string> none;
    return number >= 0 && number < tag_count ? tags_[number] : none;
}

std::optional<int> Names::find_item(std::string_view name) const
{
    return find_name(items_, name, [](const ItemName& i) -> const std::optional<std::string>& { return i.name; });
}

std::optional<int> Names::find_tag(std::string_view name) const
{
    // The spelled-out return type keeps this a reference; a deduced one would copy each string.
    return find_name(tags_, name, [](const std::optional<std::string>& t) -> const std::optional<std::string>& { return t; });
}

std::string Names::item_list() const
{
    std::string list;
    for (const ItemName& i : items_) {
        if (!i.name) continue;
        if (!list.empty()) list += ' ';
        list += *i.name;
    }
    return list;
}

}  // namespace zarpelt::client
