/*
 * Turns one request line into a Reply, reading and changing the plant it owns. handle() checks the
 * frame, takes off the request word and passes the remaining operands to one handler per word,
 * which consumes them from left to right. Requests that cannot be parsed, or that name an unknown
 * station, end in silence(); those understood but not servable end in refuse(), and the rest in
 * answer(). A write stores nothing until its checks have passed. The string views point into the
 * caller's line and are used only during the call, and plant_ has no lock, so calls must not
 * overlap.
 */
#include "engine.h"

#include "protocol.h"

namespace station {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Only the space character separates; a tab or a stray CR stays part of a word.
std::string_view skip_spaces(std::string_view text)
{
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    return text;
}

std::string_view trim_spaces(std::string_view text)
{
    text = skip_spaces(text);
    while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
    return text;
}

// The next run of non-space characters; text moves past it.
std::string_view next_word(std::string_view& text)
{
    // Gives an empty word when nothing is left, which callers then reject as a missing number or
    // word.
    text = skip_spaces(text);
    std::size_t end = text.find(' ');
    std::string_view word = text.substr(0, end);
    // The space after the word stays in text: " 1 T00012,X" yields "1" and leaves " T00012,X".
    text.remove_prefix(word.size());
    return word;
}

// The text stays empty, so nothing goes onto the line; outcome and reason are for the caller
// alone.
Reply silence(Outcome outcome, int station, std::string reason)
{
    Reply reply;
    reply.outcome = outcome;
    reply.station = station;
    reply.reason = std::move(reason);
    return reply;
}

// The sequence number is echoed as text, so a leading zero survives: "07" with the body "SP ON"
// gives "A07 SP ON" and CR LF.
Reply answer(std::string_view seq, int station, const std::string& body)
{
    Reply reply;
    reply.outcome = Outcome::answered;
    reply.station = station;
    reply.text = "A" + std::string(seq) + " " + body + "\r\n";
    return reply;
}

// The longest configured item name at the start of text that ends there or,
// when values may follow, at a space.  Returns the item and its length.
std::pair<int, std::size_t> match_item(const Plant& plant, std::string_view text, bool values_follow)
{
    // Stays -1, with length 0, when no name fits.
    int best = -1;
    std::size_t best_length = 0;
    for (int n = 0; n < Plant::kItems; ++n) {
        const std::string& name = plant.items[n].name;
        // Empty names are skipped because they would match any text with length 0. Of names
        // equally long, the first one wins.
        if (name.empty() || (best >= 0 && name.size() <= best_length)) continue;
        if (text.compare(0, name.size(), name) != 0) continue;
        // The name must be a whole one, so "AB" does not match "ABC". With "AB" and "AB C" both
        // configured, "AB C 5" picks "AB C" and leaves " 5" as the value.
        bool ends = text.size() == name.size() || (values_follow && text[name.size()] == ' ');
        if (!ends) continue;
        best = n;
        best_length = name.size();
    }
    return {best, best_length};
}

// A tag by its reference: a configured tag name, else T and five digits.
std::optional<int> tag_number(const Plant& plant, std::string_view ref)
{
    // Configured names come first, so a tag that is itself named like T00012 is found by that name
    // and not by its digits.
    if (std::optional<int> named = plant.find_tag_name(ref)) return named;
    // T00012 gives 12. Whether such a tag exists is not checked here; the caller asks has_tag().
    if (ref.size() == 6 && ref[0] == 'T') {
        if (std::optional<long> n = parse_unsigned(ref.substr(1), Plant::kMaxNumber))
            return static_cast<int>(*n);
    }
    return std::nullopt;
}

// tag_request() turns malformed into silence, and no_tag and no_item into the refusals TAG and
// ITEM.
enum class Found { target, no_tag, no_item, malformed };

// TAGREF,ITEM[ VALUE].  Tag names may hold commas and spaces, so every comma
// is tried in turn; the first split with a known tag and a known item wins.
Found find_tag_target(const Plant& plant, std::string_view text, bool values_follow, TagTarget& target,
                      std::string& reason)
{
    bool comma = false;
    bool known_tag = false;
    // For "A,B,X" the first split tries tag "A" with item "B,X", the second tag "A,B" with item
    // "X".
    for (std::size_t c = text.find(','); c != std::string_view::npos; c = text.find(',', c + 1)) {
        comma = true;
        std::optional<int> tag = tag_number(plant, text.substr(0, c));
        if (!tag || !plant.has_tag(*tag)) continue;
        std::string_view after = text.substr(c + 1);
        auto [item, length] = match_item(plant, after, values_follow);
        if (item < 0) {
            // Keeps the reason from the first split with a known tag; later splits do not
            // overwrite it.
            if (!known_tag) reason = "no item " + std::string(after.substr(0, after.find(' ')));
            known_tag = true;
            continue;
        }
        target.tag = *tag;
        target.item = item;
        // Either empty or starting with the space that ended the item name.
        target.values = after.substr(length);
        return Found::target;
    }
    if (!comma) {
        reason = "no comma between tag and item";
        return Found::malformed;
    }
    // Once some split had a known tag, the item is reported as the problem, although other splits
    // found no tag.
    if (known_tag) return Found::no_item;
    reason = "no tag " + std::string(text.substr(0, text.find(',')));
    return Found::no_tag;
}

// The prefix is a copy, but rest is a view into the request line and must not outlive it.
struct DeviceRef {
    std::string prefix;
    long address = 0;
    std::string_view rest;  // item name and what follows it
};

// PPAAAAITEM: the prefix, four or more digits, then the item name, which
// therefore has to start with a character that is not a digit.
bool parse_device_ref(std::string_view text, DeviceRef& ref)
{
    std::size_t letters = 0;
    // A question mark is a prefix of one character; any other prefix is the whole run of capital
    // letters.
    if (!text.empty() && text[0] == '?') {
        letters = 1;
    } else {
        while (letters < text.size() && text[letters] >= 'A' && text[letters] <= 'Z') ++letters;
    }
    ref.prefix = std::string(text.substr(0, letters));
    if (!is_device_prefix(ref.prefix)) return false;
    std::size_t digits = letters;
    while (digits < text.size() && is_digit(text[digits])) ++digits;
    // Fewer than four digits make the reference malformed, so the request gets no answer instead
    // of a refusal.
    if (digits - letters < 4) return false;
    // Leading zeros beyond the four printed ones still make one address.
    std::string_view d = text.substr(letters, digits - letters);
    while (d.size() > 5 && d.front() == '0') d.remove_prefix(1);
    // The digits 0000123 arrive here as 00123 and give 123. Only zeros are dropped, so a number
    // with six significant digits stays six digits long.
    std::optional<long> address = parse_unsigned(d, Plant::kMaxNumber);
    if (!address) return false;
    ref.address = *address;
    ref.rest = text.substr(digits);
    // A reference without an item name is malformed as well.
    return !ref.rest.empty();
}

}  // namespace

Engine::Engine(Plant plant, ErrorPolicy errors) : plant_(std::move(plant)), errors_(errors) {}

// The outcome is refused under both policies; with silent only the text stays empty. The line
// carries just the short word, as in "A07 ER TAG", while the longer reason stays in the Reply.
Reply Engine::refuse(std::string_view seq, int station, std::string_view what, std::string reason)
{
    Reply reply;
    reply.outcome = Outcome::refused;
    reply.station = station;
    reply.reason = std::move(reason);
    if (errors_ == ErrorPolicy::answer) reply.text = "A" + std::string(seq) + " ER " + std::string(what) + "\r\n";
    return reply;
}

Reply Engine::handle(std::string_view line)
{
    // The length is tested first, which keeps the four index accesses within the line.
    if (line.size() < 4 || line[0] != 'G' || !is_digit(line[1]) || !is_digit(line[2]) || line[3] != ' ')
        return silence(Outcome::not_understood, -1, "no G, two-digit sequence number and space");
    std::string_view seq = line.substr(1, 2);
    std::string_view operands = line.substr(3);
    std::string_view word = next_word(operands);
    // Request words are compared exactly, so lower case is not understood.
    if (word == "TG") return tag_read(seq, operands);
    if (word == "TS") return tag_write(seq, operands);
    if (word == "DG") return device_read(seq, operands);
    if (word == "DS") return device_write(seq, operands);
    if (word == "SP") return unit_start(seq, operands);
    return silence(Outcome::not_understood, -1, "unknown request word");
}

// The head of TG and TS: " 1 TAG,ITEM..." read and found.  Returns the
// reply when the request cannot be served, with target filled otherwise.
std::optional<Reply> Engine::tag_request(std::string_view word, std::string_view seq, std::string_view operands,
                                         bool write, TagTarget& target)
{
    const int station = plant_.tag_station;
    // The limit lies far above 1 so that a count such as 2 still parses and is refused with COUNT,
    // instead of being met with silence.
    std::optional<long> count = parse_unsigned(next_word(operands), 99999);
    std::string_view ref = trim_spaces(operands);
    if (!count || ref.empty())
        return silence(Outcome::not_understood, -1, std::string(word) + " without count and tag");
    if (*count != 1)
        return refuse(seq, station, "COUNT", std::string(word) + (write ? " writes one tag" : " reads one tag"));
    std::string reason;
    // The write flag decides whether text may follow the item name; on a read the name has to
    // reach the end of the operands.
    switch (find_tag_target(plant_, ref, write, target, reason)) {
    case Found::target: return std::nullopt;
    case Found::malformed: return silence(Outcome::not_understood, -1, reason);
    case Found::no_tag: return refuse(seq, station, "TAG", reason);
    case Found::no_item: return refuse(seq, station, "ITEM", reason);
    }
    return silence(Outcome::not_understood, -1, reason);
}

Reply Engine::tag_read(std::string_view seq, std::string_view operands)
{
    TagTarget target;
    if (std::optional<Reply> failed = tag_request("TG", seq, operands, false, target)) return *failed;
    return answer(seq, plant_.tag_station, "TG 1 " + plant_.tag_value(target.tag, target.item));
}

Reply Engine::tag_write(std::string_view seq, std::string_view operands)
{
    const int station = plant_.tag_station;
    TagTarget target;
    if (std::optional<Reply> failed = tag_request("TS", seq, operands, true, target)) return *failed;
    // All that follows the item is one value, so spaces inside it are kept and only the outer ones
    // dropped.
    std::string_view text = trim_spaces(target.values);
    if (text.empty()) return refuse(seq, station, "VALUE", "TS without a value");
    // What gets stored is the text accept_value() returns, not the text from the line.
    std::optional<std::string> value = plant_.accept_value(target.item, text);
    if (!value)
        return refuse(seq, station, "VALUE",
                      "'" + std::string(text) + "' is not a value of " + plant_.items[target.item].name);
    plant_.set_tag_value(target.tag, target.item, *value);
    return answer(seq, station, "TS 1");
}

Reply Engine::device_read(std::string_view seq, std::string_view operands)
{
    std::optional<long> number = parse_unsigned(next_word(operands), Plant::kMaxNumber);
    std::string_view counted = next_word(operands);
    std::string_view ref_text = trim_spaces(operands);
    std::optional<long> count;
    // A read's count needs the "#" and at least one character after it; otherwise count stays
    // empty and the request is not understood.
    if (counted.size() > 1 && counted[0] == '#') count = parse_unsigned(counted.substr(1), 99999);
    DeviceRef ref;
    if (!number || !count || !parse_device_ref(ref_text, ref))
        return silence(Outcome::not_understood, -1, "DG without station, #count and device reference");
    const int station = static_cast<int>(*number);
    auto s = plant_.stations.find(station);
    // No simulated station is there to refuse, so the line stays silent and the reply names
    // station -1.
    if (s == plant_.stations.end())
        return silence(Outcome::unknown_station, -1, "station " + std::to_string(station) + " is not simulated");
    // Checked before the addresses, so the sum below and the loop over the elements stay small.
    if (*count < 1 || *count > kMaxElements)
        return refuse(seq, station, "COUNT", "count outside 1.." + std::to_string(kMaxElements));
    int item = plant_.find_item(ref.rest);
    if (item < 0) return refuse(seq, station, "ITEM", "no item " + std::string(ref.rest));
    auto a = s->second.areas.find(ref.prefix);
    // Addresses count from 0. In an area of size 100, address 98 with count 2 reaches 100 and
    // passes, while count 3 gives 101 and is refused.
    if (a == s->second.areas.end() || ref.address + *count > a->second.size)
        return refuse(seq, station, "ADDR", "no " + ref.prefix + " area or addresses beyond its end");
    std::string body = "DG " + std::to_string(station) + " #" + std::to_string(*count);
    for (long k = 0; k < *count; ++k) {
        // The area holds only values that have been stored; an address without one answers with
        // the item's default.
        auto v = a->second.values.find({static_cast<int>(ref.address + k), item});
        body += ' ';
        body += v == a->second.values.end() ? plant_.default_value(item) : v->second;
    }
    return answer(seq, station, body);
}

Reply Engine::device_write(std::string_view seq, std::string_view operands)
{
    std::optional<long> number = parse_unsigned(next_word(operands), Plant::kMaxNumber);
    // Unlike in a read, the count of a write has no "#".
    std::optional<long> count = parse_unsigned(next_word(operands), 99999);
    // Only leading spaces go; trailing ones remain, as they may matter to split_fields() for a
    // text item.
    std::string_view rest = skip_spaces(operands);
    DeviceRef ref;
    if (!number || !count || !parse_device_ref(rest, ref))
        return silence(Outcome::not_understood, -1, "DS without station, count and device reference");
    const int station = static_cast<int>(*number);
    auto s = plant_.stations.find(station);
    if (s == plant_.stations.end())
        return silence(Outcome::unknown_station, -1, "station " + std::to_string(station) + " is not simulated");
    if (*count < 1 || *count > kMaxElements)
        return refuse(seq, station, "COUNT", "count outside 1.." + std::to_string(kMaxElements));
    // Values follow the item here, so the longest name that ends at a space is taken, where a read
    // looks up the entire rest.
    auto [item, length] = match_item(plant_, ref.rest, true);
    if (item < 0)
        return refuse(seq, station, "ITEM", "no item " + std::string(ref.rest.substr(0, ref.rest.find(' '))));
    auto a = s->second.areas.find(ref.prefix);
    if (a == s->second.areas.end() || ref.address + *count > a->second.size)
        return refuse(seq, station, "ADDR", "no " + ref.prefix + " area or addresses beyond its end");
    std::string_view values_text = ref.rest.substr(length);
    std::vector<std::string> fields;
    // Text values go to split_fields() with their spacing untouched; values of other types are
    // plain words between spaces.
    if (plant_.items[item].type == ItemType::text) {
        fields = split_fields(values_text);
    } else {
        while (!skip_spaces(values_text).empty()) fields.emplace_back(next_word(values_text));
    }
    // Too few or too many values refuse the whole request, and the store loop below relies on
    // exactly one value per address.
    if (static_cast<long>(fields.size()) != *count)
        return refuse(seq, station, "VALUE",
                      std::to_string(fields.size()) + " values for a count of " + std::to_string(*count));
    // Every value is checked before the first is stored, so a bad third value does not leave the
    // first two written.
    std::vector<std::string> accepted;
    for (const std::string& field : fields) {
        std::optional<std::string> value = plant_.accept_value(item, field);
        if (!value)
            return refuse(seq, station, "VALUE", "'" + field + "' is not a value of " + plant_.items[item].name);
        accepted.push_back(*value);
    }
    // Consecutive addresses take the values in order: address 10 with count 3 fills 10, 11 and 12,
    // replacing what was stored there for this item.
    for (long k = 0; k < *count; ++k)
        a->second.values[{static_cast<int>(ref.address + k), item}] = accepted[k];
    return answer(seq, station, "DS " + std::to_string(station) + " " + std::to_string(*count));
}

// Only acknowledges; the plant is not changed, and anything after ON is ignored.
Reply Engine::unit_start(std::string_view seq, std::string_view operands)
{
    if (next_word(operands) != "ON") return silence(Outcome::not_understood, -1, "SP without ON");
    // The request names no station: the tag station answers for the line.
    return answer(seq, plant_.tag_station, "SP ON");
}

}  // namespace station
