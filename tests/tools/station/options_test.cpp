// The command line: every flag reaches its setting, and bad arguments are
// named.
#include <gtest/gtest.h>

#include "options.h"

namespace station {
namespace {

// Feeds argument lists to parse_options and line names to parse_line_spec, then compares the
// filled Options or LineSpec field by field. Both functions return a bool and put the reason for a
// refusal in the error string, so the success checks are ASSERTs that stop before fields of a
// failed parse are read. The later table runs the opposite way: each row must be refused, with its
// own words in the error.
TEST(StationOptions, EveryFlagReachesItsSetting)
{
    Options o;
    std::string error;
    ASSERT_TRUE(parse_options({"--plant", "p.ini", "--delay", "2.5", "--jitter=1", "--drop", "0.1", "--garble",
                               "0.2", "--noise", "0.3", "--split", "3", "--split-gap", "4", "--reorder",
                               "--reorder-hold", "7", "--silent", "2", "--silent=5", "--baud", "19200", "--seed",
                               "99", "--errors", "silent", "--outage", "3:2:6", "-v", "--version", "tcp:127.0.0.1:0"},
                              o, error))
        << error;
    EXPECT_EQ(o.plant_path, "p.ini");
    // Times are given in milliseconds and may have a fraction: 2.5 becomes 2500 microseconds, so
    // the setting must be finer than a whole millisecond.
    EXPECT_EQ(o.link.delay, std::chrono::microseconds(2500));
    EXPECT_EQ(o.link.jitter, std::chrono::milliseconds(1));
    // Exact comparison works because the text 0.1 and the literal 0.1 both become the nearest
    // double.
    EXPECT_EQ(o.link.drop, 0.1);
    EXPECT_EQ(o.link.garble, 0.2);
    EXPECT_EQ(o.link.noise, 0.3);
    EXPECT_EQ(o.link.split, 3);
    EXPECT_EQ(o.link.split_gap, std::chrono::milliseconds(4));
    EXPECT_TRUE(o.link.reorder);
    EXPECT_EQ(o.link.reorder_hold, std::chrono::milliseconds(7));
    // A repeated --silent adds to the set instead of replacing it, and both spellings, "--silent
    // 2" and "--silent=5", count.
    EXPECT_EQ(o.link.silent, (std::set<int>{2, 5}));
    ASSERT_EQ(o.link.outages.size(), 1u);
    // 3:2:6 is read in the order station, first, count.
    EXPECT_EQ(o.link.outages[0].station, 3);
    EXPECT_EQ(o.link.outages[0].first, 2u);
    EXPECT_EQ(o.link.outages[0].count, 6u);
    EXPECT_EQ(o.link.baud, 19200);
    EXPECT_EQ(o.link.seed, 99u);
    EXPECT_EQ(o.errors, ErrorPolicy::silent);
    EXPECT_TRUE(o.verbose);
    EXPECT_TRUE(o.version);
    EXPECT_EQ(o.line.kind, LineSpec::Kind::tcp);
    EXPECT_EQ(o.line.host, "127.0.0.1");
    EXPECT_EQ(o.line.port, 0);
}

// A character's bits on the line: --baud's format, else the serial
// device's, else 8N1.
TEST(StationOptions, ThePaceTakesTheCharactersBitsFromTheFormat)
{
    // The bits are one start bit plus data, parity and stop bits: 8N1 is 1+8+0+1 = 10, 8E1 is
    // 1+8+1+1 = 11, 7N1 is 1+7+0+1 = 9. In the last row both places name a format, and --baud's
    // 8N1 wins over the device's 8E1, giving 10.
    struct Case { std::vector<std::string> args; long baud; int bits; } cases[] = {
        {{"--baud", "19200"}, 19200, 10},
        {{"--baud", "19200,8E1"}, 19200, 11},
        {{"--baud", "1200,7N1"}, 1200, 9},
        {{"--baud", "19200", "/dev/ttyS1:19200,8N2"}, 19200, 11},
        {{"--baud", "19200", "/dev/ttyS1:8O1"}, 19200, 11},
        {{"--baud", "19200,8N1", "/dev/ttyS1:19200,8E1"}, 19200, 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.back());
        // A new Options for each row, so that no bits are carried over from the row before.
        Options o;
        std::string error;
        ASSERT_TRUE(parse_options(c.args, o, error)) << error;
        EXPECT_EQ(o.link.baud, c.baud);
        EXPECT_EQ(o.link.char_bits, c.bits);
    }
}

TEST(StationOptions, LineForms)
{
    // One LineSpec serves all the forms in turn, so each parse must also clear what the one before
    // it left.
    LineSpec wanted;
    std::string error;
    ASSERT_TRUE(parse_line_spec("pty", wanted, error));
    EXPECT_EQ(wanted.kind, LineSpec::Kind::pty);
    ASSERT_TRUE(parse_line_spec("/dev/ttyUSB0", wanted, error));
    EXPECT_EQ(wanted.kind, LineSpec::Kind::serial);
    EXPECT_EQ(wanted.device, "/dev/ttyUSB0");
    // A device without settings gets 9600 baud.
    EXPECT_EQ(wanted.settings.baud, 9600);
    ASSERT_TRUE(parse_line_spec("/dev/ttyS1:19200,7e2", wanted, error)) << error;
    EXPECT_EQ(wanted.device, "/dev/ttyS1");
    EXPECT_EQ(wanted.settings.baud, 19200);
    EXPECT_EQ(wanted.settings.data_bits, 7);
    // The parity letter may be written small; it is stored as a capital.
    EXPECT_EQ(wanted.settings.parity, 'E');
    EXPECT_EQ(wanted.settings.stop_bits, 2);
    ASSERT_TRUE(parse_line_spec("/dev/ttyS1:8o1", wanted, error)) << error;
    // The speed left out here is 9600 again, not the 19200 still in the LineSpec from the parse
    // before.
    EXPECT_EQ(wanted.settings.baud, 9600);
    EXPECT_EQ(wanted.settings.parity, 'O');
    // Colons inside a device path are not taken for settings.
    ASSERT_TRUE(parse_line_spec("/dev/serial/by-path/pci-0:1.0-port0", wanted, error)) << error;
    EXPECT_EQ(wanted.device, "/dev/serial/by-path/pci-0:1.0-port0");
    ASSERT_TRUE(parse_line_spec("tcp:localhost:4711", wanted, error));
    EXPECT_EQ(wanted.host, "localhost");
    EXPECT_EQ(wanted.port, 4711);
    ASSERT_TRUE(parse_line_spec("tcp:[::1]:0", wanted, error)) << error;
    // The brackets keep an IPv6 address's own colons apart from the one before the port, and are
    // dropped from the host.
    EXPECT_EQ(wanted.host, "::1");
    EXPECT_EQ(wanted.port, 0);
}

struct BadArguments {
    const char* name;
    std::vector<std::string> args;
    // Only a part of the error, so the wording around it may change.
    const char* message;
};

// GoogleTest finds this by the argument's type and prints the row's name in place of the struct's
// raw bytes.
void PrintTo(const BadArguments& c, std::ostream* os) { *os << c.name; }


class StationBadArguments : public ::testing::TestWithParam<BadArguments> {};

TEST_P(StationBadArguments, AreNamed)
{
    Options o;
    std::string error;
    EXPECT_FALSE(parse_options(GetParam().args, o, error));
    EXPECT_NE(error.find(GetParam().message), std::string::npos) << error;
}

// The last argument makes each row's name the test's suffix, so names must be unique and made of
// letters, digits and underscores. OutageFromZero shows that FIRST counts from 1: 3:0:2 is refused
// with the same message as a missing count.
INSTANTIATE_TEST_SUITE_P(
    Table, StationBadArguments,
    ::testing::Values(
        BadArguments{"UnknownFlag", {"--fast"}, "not expected: --fast"},
        BadArguments{"MissingValue", {"--drop"}, "--drop: 1 required P missing"},
        BadArguments{"ProbabilityAboveOne", {"--drop", "1.5"}, "'1.5' is not a probability"},
        BadArguments{"NegativeDelay", {"--delay", "-1"}, "'-1' is not a time"},
        BadArguments{"SplitZero", {"--split", "0"}, "(1 or more)"},
        BadArguments{"BaudNotANumber", {"--baud", "fast"}, "'fast' is not a baud rate"},
        BadArguments{"BaudWithABadFormat", {"--baud", "19200,8X1"}, "'19200,8X1' is not a baud rate"},
        BadArguments{"StationTooHigh", {"--silent", "70000"}, "not a station number"},
        BadArguments{"ErrorsPolicy", {"--errors", "loud"}, "answer or silent"},
        BadArguments{"OutageWithoutCount", {"--outage", "3:2"}, "is not STATION:FIRST:COUNT"},
        BadArguments{"OutageFromZero", {"--outage", "3:0:2"}, "is not STATION:FIRST:COUNT"},
        BadArguments{"FlagTakesNoValue", {"--reorder=1"}, "reorder was given a disallowed flag override"},
        BadArguments{"TwoLines", {"pty", "tcp:127.0.0.1:0"}, "more than one line"},
        BadArguments{"TcpWithoutPort", {"tcp:127.0.0.1"}, "not tcp:HOST:PORT"},
        BadArguments{"Rs485", {"/dev/ttyS0:19200,8E1,rs485"}, "does not switch an RS-485 transmitter"},
        BadArguments{"OddSerialSpeed", {"/dev/ttyS0:12345,8N1"}, "speed 12345 is not one this system supports"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace station
