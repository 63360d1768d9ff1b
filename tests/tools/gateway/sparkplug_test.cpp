// Sparkplug B commands are untrusted bytes from the broker: the decoder
// takes what a host application sends, and refuses what is no payload, too
// long, or too many metrics, without crashing (the asan preset runs this).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sparkplug_payload.h"

namespace {

using namespace zarpelt::gateway::sparkplug;

// Sends one metric of each of five data types through encode and reads the bytes back with
// decode_command, so the two must agree on the wire form. Some metrics carry a name, some an
// alias, one both.
TEST(SparkplugCommand, TakesTheValuesOfEachTypeAsTheirDataTypeReadsThem)
{
    std::vector<Metric> sent(5);
    sent[0] = {"block/0", 7, 1, UInt16, false, 65535, 0, "", {}};
    sent[1] = {"count", 0, 0, Int32, false, -5, 0, "", {}};
    sent[2] = {"", 9, 0, Float, false, 0, 12.5, "", {}};
    sent[3] = {"mode", 0, 0, String, false, 0, 0, "AUTO", {}};
    sent[4] = {"valve", 0, 0, Boolean, false, 1, 0, "", quality_good};
    std::string bytes = encode(1700000000000ULL, 3, sent);
    std::vector<CommandMetric> got;
    std::string why;
    ASSERT_TRUE(decode_command(bytes.data(), bytes.size(), got, why)) << why;
    // Stops the test here on a wrong count, because the lines below index got[0] to got[4]
    // unchecked.
    ASSERT_EQ(got.size(), 5u);
    EXPECT_EQ(got[0].name, "block/0");
    EXPECT_EQ(got[0].alias, 7u);
    EXPECT_EQ(got[0].value, 65535);
    EXPECT_EQ(got[1].value, -5) << "an Int32 travels as its two's complement";
    EXPECT_EQ(got[2].name, "");
    EXPECT_EQ(got[2].alias, 9u);
    EXPECT_EQ(got[2].value, 12.5);
    EXPECT_EQ(got[3].value, "AUTO");
    EXPECT_EQ(got[4].value, true);
}

struct Refused {
    const char* name;
    // A std::string with its own length, since a payload may hold zero bytes that would end a C
    // string early.
    std::string bytes;
    const char* why;  // part of the message; "" : decoded, nothing taken
};

class SparkplugCommandRefused : public testing::TestWithParam<Refused> {};

TEST_P(SparkplugCommandRefused, WithAMessage)
{
    const Refused& c = GetParam();
    std::vector<CommandMetric> got;
    std::string why;
    bool ok = decode_command(c.bytes.data(), c.bytes.size(), got, why);
    // An entry with a message must fail and name its reason. One without is held only to the empty
    // result below.
    if (*c.why) {
        EXPECT_FALSE(ok);
        EXPECT_NE(why.find(c.why), std::string::npos) << why;
    }
    // Holds for every entry: a refusal must not leave metrics behind that a caller could act on.
    EXPECT_TRUE(got.empty());
}

std::string many_metrics(size_t n)
{
    return encode(1, 0, std::vector<Metric>(n, Metric{"x", 0, 0, Int32, false, 1, 0, "", {}}));
}

// The two limit entries go one past the constant, the smallest input that must fail. In
// TextNotUtf8, 0xC3 opens a two-byte sequence and 0x28 cannot continue it.
INSTANTIATE_TEST_SUITE_P(
    Table, SparkplugCommandRefused,
    testing::Values(Refused{"NoProtobuf", "\xff\xff\xff\xff\xff not protobuf", "not a Sparkplug B payload"},
                    Refused{"Truncated", many_metrics(3).substr(0, 9), "not a Sparkplug B payload"},
                    Refused{"TooLong", std::string(most_command_bytes + 1, '\0'), "bytes"},
                    Refused{"TooManyMetrics", many_metrics(most_command_metrics + 1), "metrics"},
                    Refused{"TextNotUtf8", encode(1, 0, {Metric{"m", 0, 0, String, false, 0, 0, "\xc3\x28", {}}}), ""},
                    Refused{"NullValue", encode(1, 0, {Metric{"m", 0, 0, Int32, true, 0, 0, "", {}}}), ""}),
    [](const testing::TestParamInfo<Refused>& info) { return info.param.name; });

}  // namespace
