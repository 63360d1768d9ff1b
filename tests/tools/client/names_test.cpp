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

// The rules themselves are the driver's reader's, tested with it
// (tests/driver/config/names_test.cpp); the names of the tool and the
// gateway read the section through it: names, types, state texts and the
// entries left out come out as the driver has them.
TEST(Names, AreTheDriversReading)
{
    Names n = load({{"DT1", "FLOW:n"}, {"DT2", "FL\tOW:S"}, {"S3", "RUN:STOP"}, {"S5", "HALT:"}, {"T7", "A:B"},
                    {"T8", "A:B"}});
    EXPECT_EQ(n.item(0).name, "PV");
    EXPECT_EQ(n.item(1).name, "FLOW");
    EXPECT_EQ(n.item(1).type, ItemType::number);
    EXPECT_FALSE(n.item(2).name);
    EXPECT_EQ(n.item(2).type, ItemType::none);
    EXPECT_EQ(n.state(3).on, "RUN");
    EXPECT_EQ(n.state(3).off, "STOP");
    ASSERT_TRUE(n.state(5).off);
    EXPECT_EQ(*n.state(5).off, "") << "an empty off text is not the same as none";
    EXPECT_EQ(n.tag(7), "A:B");
    EXPECT_FALSE(n.tag(8));
    EXPECT_EQ(n.refused(), (std::vector<std::string>{"DT2: holds a control character (0x09), not loaded",
                                                     "T8: repeats the name of T7, not loaded"}));
    EXPECT_FALSE(n.item(256).name);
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

}  // namespace
}  // namespace zarpelt::client
