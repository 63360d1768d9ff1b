// The [QUANDEL] names and line options as the driver's reader takes them
// (driver/config/tables.cpp, the code the tool, the simulator and the
// gateway link as zar_pelt_rules): the whole table of its rules.  The
// programs that read the section through it have one test each that they
// do; config_test.cpp shows the names where the driver uses them.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "config/config.h"
#include "config/line_options.h"
#include "fixture/driver_host.h"

namespace {

using Keys = std::map<std::string, std::string>;

// Reads keys as the host's store would hand them over, and notes which the
// reader asked for.
struct Store {
    // Held by reference: the map must outlive the Store, and the pointers read() returns point
    // into its strings.
    const Keys& keys;
    // Takes absent keys too, so "asked T1024" answering no proves that the reader never looked
    // that key up.
    std::set<std::string> asked;
    std::vector<std::string> refused;

    // Static, with the Store passed through context, because the reader takes plain function
    // pointers. An absent key reads as "", so it cannot be told from a key with an empty value.
    static const char* read(const char* key, void* context)
    {
        Store& store = *static_cast<Store*>(context);
        store.asked.insert(key);
        auto found = store.keys.find(key);
        return found == store.keys.end() ? "" : found->second.c_str();
    }
    // A non-null earlier means a repeated name, and c is then left out of the entry; otherwise c
    // is the offending character. T1 with a carriage return is noted as "T1 0x0D", DT2 after DT1
    // as "DT2 repeats DT1".
    static void refuse(const char* key, int c, const char* earlier, void* context)
    {
        char why[48];
        if (earlier)
            std::snprintf(why, sizeof why, " repeats %s", earlier);
        else
            std::snprintf(why, sizeof why, " 0x%02X", c);
        static_cast<Store*>(context)->refused.push_back(key + std::string(why));
    }
};

// Stands for a null pointer, which must stay distinct from an empty text: "GO" has no off text and
// gives NONE, while "HALT:" has an empty one and gives "".
constexpr const char* NONE = "(none)";

struct NamesCase {
    const char* name;
    Keys keys;
    // What the tables hold afterwards, by probe: "item N", "type N" (I, N,
    // S), "on N", "off N", "tag N" (NONE: absent), "asked KEY" (yes, no),
    // and "refused" (the entries left out, in order, one word each).
    std::vector<std::pair<std::string, std::string>> holds;
};
void PrintTo(const NamesCase& c, std::ostream* os) { *os << c.name; }

// Building a std::string from null is undefined, so null is replaced before the comparison.
std::string Text(const char* text) { return text ? text : NONE; }

class Names : public testing::TestWithParam<NamesCase> {
protected:
    // Splits the probe at its first space. "refused" has none: find gives npos, and substr(0,
    // npos) is the whole word. It has to be answered before arg is cut, since npos + 1 wraps to 0
    // and arg would be the word again.
    std::string Probe(const Store& store, const std::string& probe)
    {
        const size_t space = probe.find(' ');
        const std::string what = probe.substr(0, space);
        if (what == "refused") {
            std::string all;
            for (const std::string& r : store.refused) all += (all.empty() ? "" : ", ") + r;
            return all;
        }
        const std::string arg = probe.substr(space + 1);
        if (what == "asked") return store.asked.count(arg) ? "yes" : "no";
        // Comes after "asked", whose argument is a key such as DT0; stoi would throw on it.
        const int n = std::stoi(arg);
        if (what == "item") return Text(ItemName(n));
        if (what == "on") return Text(OnText(n));
        if (what == "off") return Text(OffText(n));
        if (what == "tag") return Text(TagName(n));
        if (what == "type") {
            switch (ItemTypeOf(n)) {
            case ITEM_INTEGER: return "I";
            case ITEM_NUMBER: return "N";
            case ITEM_TEXT: return "S";
            default: return NONE;
            }
        }
        // ADD_FAILURE marks the test failed but does not leave the function, so a value is still
        // returned.
        ADD_FAILURE() << "no probe " << probe;
        return "";
    }
};

// The accessors take no table argument: they show what the latest LoadNames left. Cases run in one
// process therefore also rely on each load dropping the names of the case before, or the NONE
// probes would find them.
TEST_P(Names, AreReadByTheDriversRules)
{
    const NamesCase& c = GetParam();
    Store store{c.keys, {}, {}};
    LoadNames(&Store::read, &Store::refuse, &store);
    for (const auto& [probe, held] : c.holds) EXPECT_EQ(Probe(store, probe), held) << probe;
}

// A pool of 4000 bytes: "PV" takes 3, and each of 49 tag names of 80
// characters 81, 3969 in all, which leaves 28.
Keys FullPool(Keys more)
{
    // The letters repeat after 26 tags (T0 and T26 both use 'a'), so the number at the end keeps
    // the names distinct; a repeated name would be refused and take no room. 10 + t runs from 10
    // to 58, two digits throughout, which keeps each name at 78 + 2 = 80 characters. Keys T0 to
    // T48 in more are overwritten.
    for (int t = 0; t < 49; ++t)
        more["T" + std::to_string(t)] = std::string(78, static_cast<char>('a' + t % 26)) + std::to_string(10 + t);
    return more;
}

// 3 + 56 * 71 = 3979 bytes of item names: the 57th of 70 characters does not fit.
Keys ItemsFillingThePool()
{
    Keys keys;
    // 10 + x runs from 11 to 66, so each name is 68 + 2 = 70 characters, 71 bytes with its
    // terminator. The ":N" is not part of the stored name.
    for (int x = 1; x <= 56; ++x) keys["DT" + std::to_string(x)] = std::string(68, 'i') + std::to_string(10 + x) + ":N";
    // Needs 71 bytes where 4000 - 3979 = 21 are left. Its type S differs from the N of the others,
    // so the type probe shows that this entry's own letter was kept.
    keys["DT57"] = std::string(70, 'j') + ":S";
    return keys;
}

// In the control character case DT2 still loads, because its \x01 stands after the type letter,
// while S0 loses both texts to one in its off text. In the pool cases 28 bytes are left: 27 z's
// and a terminator fill them exactly, so "Z" finds no room. With DT9, "LATE" takes 5 of the 28
// first, and 22 z's and a terminator fill the other 23.
INSTANTIATE_TEST_SUITE_P(
    Quandel, Names,
    testing::Values(
        NamesCase{"without keys only item 0 is named", {},
                  {{"item 0", "PV"}, {"type 0", "N"}, {"item 1", NONE}, {"on 0", NONE}, {"tag 0", NONE}, {"asked DT0", "no"}}},
        NamesCase{"item entries need a colon and a type letter",
                  {{"DT0", "OTHER:I"}, {"DT1", "FLOW:n"}, {"DT2", "RATE:Int"}, {"DT3", "MODE:s"}, {"DT4", "BAD:x"},
                   {"DT5", "BAD:"}, {"DT6", "BAD"}},
                  {{"item 0", "PV"}, {"type 0", "N"}, {"item 1", "FLOW"}, {"type 1", "N"}, {"item 2", "RATE"},
                   {"type 2", "I"}, {"type 3", "S"}, {"item 4", NONE}, {"type 4", NONE}, {"item 5", NONE},
                   {"type 5", NONE}, {"item 6", NONE}, {"type 6", NONE}}},
        NamesCase{"a state text without a colon has no off text",
                  {{"S3", "RUN:STOP"}, {"S4", "GO"}, {"S5", "HALT:"}},
                  {{"on 3", "RUN"}, {"off 3", "STOP"}, {"on 4", "GO"}, {"off 4", NONE}, {"on 5", "HALT"}, {"off 5", ""}}},
        NamesCase{"a tag name is the whole value up to its 80th character",
                  {{"T7", "A:B"}, {"T9", std::string(100, 'N')}, {"T1023", "LAST"}, {"T1024", "NOT"}},
                  {{"tag 7", "A:B"}, {"tag 9", std::string(80, 'N')}, {"tag 1023", "LAST"}, {"asked T1024", "no"}}},
        NamesCase{"a control character keeps an entry out",
                  {{"DT1", "FL\tOW:N"}, {"DT2", "FLOW:N\x01"}, {"S0", "RUN:ST\x7fOP"}, {"T1", "TANK\r"}, {"T2", "TANK"}},
                  {{"item 1", NONE}, {"type 1", NONE}, {"item 2", "FLOW"}, {"on 0", NONE}, {"off 0", NONE},
                   {"tag 1", NONE}, {"tag 2", "TANK"}, {"refused", "DT1 0x09, S0 0x7F, T1 0x0D"}}},
        NamesCase{"a name already loaded is not loaded again",
                  {{"DT1", "FLOW:N"}, {"DT2", "FLOW:I"}, {"DT3", "PV:N"}, {"S0", "OPEN:SHUT"}, {"S1", "OPEN:CLOSED"},
                   {"S2", "SAME:SAME"}, {"T12", "LEVEL"}, {"T13", "LEVEL"}},
                  {{"item 2", NONE}, {"item 3", NONE}, {"on 1", NONE}, {"on 2", NONE}, {"tag 13", NONE},
                   {"refused", "DT2 repeats DT1, DT3 repeats DT0, S1 repeats S0, S2 repeats S2, T13 repeats T12"}}},
        NamesCase{"texts beyond the pool are absent",
                  FullPool({{"T49", std::string(27, 'z')}, {"T50", "Z"}}),
                  {{"tag 48", std::string(78, 'w') + "58"}, {"tag 49", std::string(27, 'z')}, {"tag 50", NONE}}},
        NamesCase{"items go into the pool before the tags",
                  FullPool({{"DT9", "LATE:N"}, {"T49", std::string(22, 'z')}, {"T50", "Z"}}),
                  {{"item 9", "LATE"}, {"tag 49", std::string(22, 'z')}, {"tag 50", NONE}}},
        NamesCase{"an item lost to the pool keeps its type", ItemsFillingThePool(),
                  {{"type 56", "N"}, {"item 57", NONE}, {"type 57", "S"}}}),
    CaseName());

struct OptionsCase {
    const char* name;
    Keys keys;
    // The whole expected mask, compared for equality, so an extra bit fails as well as a missing
    // one.
    uint32_t on;
};
void PrintTo(const OptionsCase& c, std::ostream* os) { *os << c.name; }

class LineOptions : public testing::TestWithParam<OptionsCase> {};

TEST_P(LineOptions, AreOnUnlessTheirKeySays0)
{
    const OptionsCase& c = GetParam();
    Store store{c.keys, {}, {}};
    EXPECT_EQ(ReadLineOptions(&Store::read, &store), c.on);
    // Checks the lookups apart from the mask: with every option on by default, a key that was
    // never read would go unnoticed in the first case.
    for (const LineOptionKey& k : LINE_OPTION_KEYS) EXPECT_TRUE(store.asked.count(k.key)) << k.key;
}

// Written out by hand instead of being built from LINE_OPTION_KEYS, so the expectation does not
// follow a change to that table.
constexpr uint32_t ALL_OPTIONS = OPT_DEMOTE_SILENT | OPT_RETRY_GARBLED | OPT_ADAPTIVE_TIMEOUT | OPT_UNIT_SHARE;

// The second case shows that the whole value counts: "10" contains a 0 and "yes" is no number, yet
// both leave their option on. UnitShare is absent there and stays on too.
INSTANTIATE_TEST_SUITE_P(
    Quandel, LineOptions,
    testing::Values(OptionsCase{"without keys every option is on", {}, ALL_OPTIONS},
                    OptionsCase{"only 0 turns an option off",
                                {{"DemoteSilent", "0"}, {"RetryGarbled", "yes"}, {"AdaptiveTimeout", "10"}},
                                OPT_RETRY_GARBLED | OPT_ADAPTIVE_TIMEOUT | OPT_UNIT_SHARE},
                    OptionsCase{"every key 0",
                                {{"DemoteSilent", "0"}, {"RetryGarbled", "0"}, {"AdaptiveTimeout", "0"}, {"UnitShare", "0"}},
                                0}),
    CaseName());
}  // namespace
