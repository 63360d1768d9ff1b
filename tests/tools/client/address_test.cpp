// Address texts as a person types them back: every form the driver prints,
// names in place of numbers, and a message that names the faulty part.
#include <gtest/gtest.h>

#include <map>

#include "address_text.h"

namespace zarpelt::client {
namespace {

// The lambda stands in for a config file, with an empty string for a key that is absent. DT200
// lies past 127, the highest item an address may hold, so that LEVEL:FAR fails for its range and
// not as an unknown name.
Names plant_names()
{
    std::map<std::string, std::string> keys = {
        {"DT1", "SP:N"}, {"DT3", "MODE:S"}, {"DT200", "FAR:N"}, {"T12", "LEVEL"}, {"T20", "A:B"}, {"T30", "7UP"},
    };
    Names names;
    names.load([&](const std::string& key) {
        auto found = keys.find(key);
        return found == keys.end() ? std::string() : found->second;
    });
    return names;
}

// The parts a text must give. Without a bit the type is 16 higher: 5:LP0020:1:0 gives 1,
// 5:LP0020:1 gives 17. For a tag, number is the tag and address stays 0; otherwise number is the
// station.
struct Good {
    const char* text;
    int type;
    uint16_t number;
    int item;
    uint16_t address;
    uint8_t bit;
};

// GoogleTest finds this by argument-dependent lookup and prints the text instead of the struct's
// bytes.
void PrintTo(const Good& g, std::ostream* os) { *os << g.text; }

class ParsesAddress : public testing::TestWithParam<Good> {};

TEST_P(ParsesAddress, IntoItsParts)
{
    const Good& g = GetParam();
    AddressParts parts;
    std::string error;
    ASSERT_TRUE(parse_address(g.text, plant_names(), parts, error)) << error;
    EXPECT_EQ(parts.type, g.type);
    EXPECT_EQ(parts.number, g.number);
    EXPECT_EQ(parts.item, g.item);
    EXPECT_EQ(parts.address, g.address);
    EXPECT_EQ(parts.bit, g.bit);
}

// A:B:0 could also split into tag A, item B and bit 0, but must give tag 20, item 0 and no bit.
// T-0005 wraps in 16 bits: 65536 - 5 = 65531.
INSTANTIATE_TEST_SUITE_P(Forms, ParsesAddress, testing::Values(
    Good{"T00012:0:3", 0, 12, 0, 0, 3},
    Good{"T00012:0", 16, 12, 0, 0, 0},
    Good{"T12:1", 16, 12, 1, 0, 0},
    Good{"LEVEL:0:3", 0, 12, 0, 0, 3},
    Good{"level:SP", 16, 12, 1, 0, 0},
    Good{"A:B:0", 16, 20, 0, 0, 0},          // a tag name that holds ':'
    Good{"7UP:0", 16, 30, 0, 0, 0},          // a tag name that starts with a digit
    Good{"T-0005:0", 16, 65531, 0, 0, 0},    // the driver prints numbers from 32768 negative
    Good{"5:LP0020:1:0", 1, 5, 1, 20, 0},
    Good{"5:LP0020:1", 17, 5, 1, 20, 0},
    Good{"5:lp20:sp", 17, 5, 1, 20, 0},
    Good{"3:AN65535:0:255", 11, 3, 0, 65535, 255},
    Good{"-5:DO0001:MODE", 21, 65531, 3, 1, 0},
    Good{"0:?0000:0", 28, 0, 0, 0, 0},
    Good{" 1:DI0000:0:7 ", 4, 1, 0, 0, 7}));

struct Bad {
    const char* text;
    const char* message;  // a part of the message
};

void PrintTo(const Bad& b, std::ostream* os) { *os << "'" << b.text << "'"; }

class RefusesAddress : public testing::TestWithParam<Bad> {};

TEST_P(RefusesAddress, NamingTheFaultyPart)
{
    AddressParts parts;
    // No text in the table holds 77, so a station stored before a later part is found faulty, such
    // as the 5 of 5:LP0020:128, shows in the last check.
    parts.number = 77;
    std::string error;
    EXPECT_FALSE(parse_address(GetParam().text, plant_names(), parts, error));
    EXPECT_NE(error.find(GetParam().message), std::string::npos) << error;
    EXPECT_EQ(parts.number, 77) << "parts untouched on failure";
}

INSTANTIATE_TEST_SUITE_P(Faults, RefusesAddress, testing::Values(
    Bad{"", "empty"},
    Bad{"5:XX0020:0", "unknown prefix 'XX'"},
    Bad{"5:T0020:0", "T is the prefix of tags"},
    Bad{"5:LP:0", "no address after its prefix"},
    Bad{"5:LP65536:0", "not a number from 0 to 65535"},
    Bad{"70000:LP0020:0", "station '70000'"},
    Bad{"5x:LP0020:0", "station '5x'"},
    Bad{"5:LP0020:0:256", "bit '256'"},
    Bad{"5:LP0020:128", "item '128' is not a number from 0 to 127"},
    Bad{"5:LP0020:FLOW", "unknown item name 'FLOW'"},
    Bad{"LEVEL:FAR", "beyond the 0 to 127"},
    Bad{"TANK:0", "tag 'TANK'"},
    Bad{"5:LP0020", "3 or 4 parts"},
    Bad{"LEVEL", "2 or 3 parts"},
    Bad{"5::0", "the area is missing"}));

TEST(AreaPrefix, OfEveryUnitType)
{
    // Types 1 and 17 differ only in having a bit or not, so they share a prefix; the tag types 0
    // and 16 have none.
    EXPECT_STREQ(area_prefix(1), "LP");
    EXPECT_STREQ(area_prefix(17), "LP");
    EXPECT_STREQ(area_prefix(11), "AN");
    EXPECT_STREQ(area_prefix(15), "?");
    EXPECT_STREQ(area_prefix(0), "");
    EXPECT_STREQ(area_prefix(16), "");
    EXPECT_STREQ(area_prefix(32), "");
}

}  // namespace
}  // namespace zarpelt::client
