// The tool reads [QUANDEL] by the driver's rules, so that a name the driver
// prints is a name the tool reads back.
#include <gtest/gtest.h>

#include <map>

#include "driver_names.h"
#include "names.h"

namespace zarpelt::client {
namespace {

Names load(const std::map<std::string, std::string>& keys)
{
    Names names;
    names.load([&](const std::string& key) {
        auto found = keys.find(key);
        return found == keys.end() ? std::string() : found->second;
    });
    return names;
}

TEST(Names, ItemEntriesNeedAColonAndATypeLetter)
{
    Names n = load({{"DT0", "XX:N"}, {"DT1", "FLOW:n"}, {"DT2", "RATE:Int"}, {"DT3", "MODE:s"},
                    {"DT4", "BAD:x"}, {"DT5", "BAD:"}, {"DT6", "BAD"}});
    EXPECT_EQ(n.item(0).name, "PV") << "DT0 is ignored";
    EXPECT_EQ(n.item(1).type, ItemType::number);
    EXPECT_EQ(n.item(2).type, ItemType::integer);
    EXPECT_EQ(n.item(3).type, ItemType::text);
    for (int x : {4, 5, 6}) {
        EXPECT_FALSE(n.item(x).name) << x;
        EXPECT_EQ(n.item(x).type, ItemType::none) << x;
    }
    EXPECT_FALSE(n.item(256).name);
}

TEST(Names, StateTextsAndTagNames)
{
    Names n = load({{"S3", "RUN:STOP"}, {"S4", "GO"}, {"S5", "HALT:"}, {"T7", "A:B"}});
    EXPECT_EQ(n.state(3).on, "RUN");
    EXPECT_EQ(n.state(3).off, "STOP");
    EXPECT_FALSE(n.state(4).off);
    ASSERT_TRUE(n.state(5).off);
    EXPECT_EQ(*n.state(5).off, "") << "an empty off text is not the same as none";
    EXPECT_EQ(n.tag(7), "A:B");
}

TEST(Names, FindsByExactNameBeforeCase)
{
    Names n = load({{"DT1", "flow:N"}, {"DT2", "FLOW:N"}, {"T3", "Level"}});
    EXPECT_EQ(n.find_item("FLOW"), 2);
    EXPECT_EQ(n.find_item("flow"), 1);
    EXPECT_EQ(n.find_item("Flow"), 1);
    EXPECT_EQ(n.find_tag("LEVEL"), 3);
    EXPECT_FALSE(n.find_tag("TANK"));
}

TEST(Names, EntriesWithAControlCharacterAreNotLoaded)
{
    // What follows an item's type letter is never sent, so it may hold one.
    Names n = load({{"DT1", "FL\tOW:N"}, {"DT2", "FLOW:N\x01"}, {"S0", "RUN:ST\x7fOP"}, {"T1", "TANK\r"},
                    {"T2", "TANK"}});
    EXPECT_FALSE(n.item(1).name);
    EXPECT_EQ(n.item(1).type, ItemType::none);
    EXPECT_EQ(n.item(2).name, "FLOW");
    EXPECT_FALSE(n.state(0).on);
    EXPECT_FALSE(n.tag(1));
    EXPECT_EQ(n.tag(2), "TANK");
}

TEST(Names, LineOptionsAreOffOnlyFor0AsTheDriverReadsThem)
{
    // UnitShare has no key: on, as every option without one.
    const std::map<std::string, std::string> keys = {{"DemoteSilent", "0"}, {"RetryGarbled", "yes"}, {"AdaptiveTimeout", "10"}};
    const uint32_t on = read_line_options([&](const std::string& key) {
        auto found = keys.find(key);
        return found == keys.end() ? std::string() : found->second;
    });
    EXPECT_EQ(on, static_cast<uint32_t>(OPT_RETRY_GARBLED | OPT_ADAPTIVE_TIMEOUT | OPT_UNIT_SHARE));
}

TEST(Names, ValuesAreCutAfter80Characters)
{
    Names n = load({{"T1", std::string(100, 'x')}});
    EXPECT_EQ(n.tag(1)->size(), 80u);
}

TEST(Names, TextsBeyondThePoolAreAbsentAsInTheDriver)
{
    // PV takes 3 bytes and LATE 5 (items are read before tags); 49 names of
    // 80 characters and their NULs take 3969, so 23 bytes remain: a text of
    // 22 characters fills the pool exactly and the next one is absent.
    std::map<std::string, std::string> keys;
    for (int t = 0; t < 49; ++t) keys["T" + std::to_string(t)] = std::string(78, static_cast<char>('a' + t % 26)) + std::to_string(10 + t);
    keys["T49"] = std::string(22, 'z');
    keys["T50"] = "Z";
    keys["DT9"] = "LATE:N";
    Names n = load(keys);
    EXPECT_EQ(n.item(9).name, "LATE");
    EXPECT_TRUE(n.tag(49));
    EXPECT_FALSE(n.tag(50));
}

TEST(Names, AnItemLostToThePoolKeepsItsType)
{
    // 3 + 56 * 71 = 3979 bytes: the 57th name of 70 characters does not fit.
    std::map<std::string, std::string> keys;
    for (int x = 1; x <= 56; ++x) keys["DT" + std::to_string(x)] = std::string(68, 'i') + std::to_string(10 + x) + ":N";
    keys["DT57"] = std::string(70, 'j') + ":S";
    Names n = load(keys);
    EXPECT_TRUE(n.item(56).name);
    EXPECT_FALSE(n.item(57).name);
    EXPECT_EQ(n.item(57).type, ItemType::text);
}

}  // namespace
}  // namespace zarpelt::client
