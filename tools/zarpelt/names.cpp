/*
 * Fills tables of item names, state texts and tag names from keyed text values, then answers
 * queries by number or by name. load() starts from an empty table, fetches each key through the
 * caller's lookup function and charges each text to a Pool, so a text that would overflow the
 * driver's string memory stays unset. The accessors give an empty entry for a number out of range,
 * and the find functions give nullopt for an unknown name.
 */
#include "names.h"

#include <cctype>

namespace zarpelt::cli {
namespace {

constexpr size_t value_limit = 80;   // characters of a value the driver keeps
constexpr size_t pool_size = 4000;   // bytes of the driver's string pool

bool same_ignoring_case(std::string_view a, std::string_view b)
{
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// The driver's pool: a text takes its length and a NUL, or is left out.
class Pool {
public:
    // An exact fit is accepted: with 3990 bytes used, a text of 9 characters ends at 4000 and goes
    // in, while one of 10 is refused. A refusal leaves used_ alone, so a shorter text added later
    // can still fit.
    std::optional<std::string> add(const std::string& text)
    {
        if (used_ + text.size() + 1 > pool_size) return std::nullopt;
        used_ += text.size() + 1;
        return text;
    }

private:
    size_t used_ = 0;
};

// An exact match anywhere beats one that differs in case: with level in slot 1 and LEVEL in slot
// 2, LEVEL finds 2 and Level finds 1. Within a pass the lowest index wins, and unset slots are
// skipped.
template <typename Table, typename NameOf>
std::optional<int> find_name(const Table& table, std::string_view name, NameOf name_of)
{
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
    // The cut comes before the text is split, so a colon past the 80th character is not seen.
    auto value = [&](const std::string& key) { return lookup(key).substr(0, value_limit); };
    Pool pool;
    *this = Names();
    // PV is not looked up, but its 3 bytes come off the pool first. After it, loading order
    // decides which texts still fit: items, then states, then tags.
    pool.add("PV");

    for (int n = 1; n < item_count; ++n) {
        std::string text = value("DT" + std::to_string(n));
        size_t colon = text.find(':');
        // LEVEL:N names the item LEVEL with type number; without a colon, or with nothing after
        // it, the item stays unnamed.
        if (colon == std::string::npos || colon + 1 >= text.size()) continue;
        ItemType type;
        switch (std::toupper(static_cast<unsigned char>(text[colon + 1]))) {
        case 'I': type = ItemType::integer; break;
        case 'N': type = ItemType::number; break;
        case 'S': type = ItemType::text; break;
        default: continue;
        }
        items_[n].name = pool.add(text.substr(0, colon));
        items_[n].type = type;
    }
    for (int n = 0; n < state_count; ++n) {
        std::string text = value("S" + std::to_string(n));
        if (text.empty()) continue;
        size_t colon = text.find(':');
        if (colon == std::string::npos) {
            states_[n].on = pool.add(text);
        } else {
            states_[n].on = pool.add(text.substr(0, colon));
            states_[n].off = pool.add(text.substr(colon + 1));
        }
    }
    for (int n = 0; n < tag_count; ++n) {
        std::string text = value("T" + std::to_string(n));
        if (!text.empty()) tags_[n] = pool.add(text);
    }
}

const ItemName& Names::item(int number) const
{
    // Static because the caller receives a reference that must outlive this call.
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

}  // namespace zarpelt::cli
