// The command line: options before or after the command, help for every
// command, durations and numbers.
#include <gtest/gtest.h>

#include "numbers.h"
#include "options.h"

namespace zarpelt::cli {
namespace {

using namespace client;

// Feeds literal argument lists to parse_command_line and checks the Parsed it returns: its kind
// (run, help, version or error), its text and the fields of its line. Values such as the station,
// period and count come back as strings as typed. Turning text into durations or bounded integers
// is a separate step, tested at the end through parse_duration and parse_number.
Parsed parse(std::vector<const char*> args)
{
    // The parser gets its arguments as main does, program name first, so an empty list still
    // arrives as a count of 1. args is a copy, so the caller's list stays unchanged.
    args.insert(args.begin(), "zarpelt");
    return parse_command_line(static_cast<int>(args.size()), args.data());
}

TEST(CommandLine, OptionsStandBeforeOrAfterTheCommand)
{
    // The port and the addresses contain colons and commas of their own and must come through
    // whole.
    Parsed before = parse({"--port", "/dev/ttyUSB0:19200,8E1", "--station", "3", "read", "LEVEL:0", "5:LP0020:0"});
    ASSERT_EQ(before.kind, Parsed::Kind::run) << before.text;
    EXPECT_EQ(before.line.command, "read");
    EXPECT_EQ(before.line.port, "/dev/ttyUSB0:19200,8E1");
    EXPECT_EQ(before.line.station, "3");
    EXPECT_EQ(before.line.words, (std::vector<std::string>{"LEVEL:0", "5:LP0020:0"}));

    Parsed after = parse({"poll", "LEVEL:0", "--every", "2s", "--json", "--port", "tcp:10.0.0.1:4001", "--count", "3"});
    ASSERT_EQ(after.kind, Parsed::Kind::run) << after.text;
    EXPECT_EQ(after.line.port, "tcp:10.0.0.1:4001");
    EXPECT_EQ(after.line.every, "2s");
    EXPECT_EQ(after.line.count, "3");
    EXPECT_TRUE(after.line.json);
}

TEST(CommandLine, NegativeValuesAreValuesNotOptions)
{
    // A dash before a digit does not make an option, so negative numbers need no "--" in front.
    Parsed p = parse({"write", "--type", "long", "LEVEL:4", "-5", "-17"});
    ASSERT_EQ(p.kind, Parsed::Kind::run) << p.text;
    EXPECT_EQ(p.line.words, (std::vector<std::string>{"LEVEL:4", "-5", "-17"}));
}

TEST(CommandLine, TwoDashesEndTheOptions)
{
    // The "--" itself is dropped from the words. After it even --port, a real option that would
    // otherwise want a value, is a plain word, which is why the port stays empty.
    Parsed p = parse({"write", "T00012:4", "-t", "long", "--", "-1", "--port"});
    ASSERT_EQ(p.kind, Parsed::Kind::run) << p.text;
    EXPECT_EQ(p.line.type, "long");
    EXPECT_EQ(p.line.words, (std::vector<std::string>{"T00012:4", "-1", "--port"}));
    EXPECT_TRUE(p.line.port.empty());
}

TEST(CommandLine, AnErrorShowsTheControlCharactersOfWhatWasTyped)
{
    // Printed raw, a carriage return would move the cursor back and let the X overwrite the start
    // of the message.
    Parsed p = parse({"read", "--bogus\rX"});
    EXPECT_EQ(p.kind, Parsed::Kind::error);
    EXPECT_EQ(p.text.find('\r'), std::string::npos) << p.text;
    EXPECT_NE(p.text.find("<CR>"), std::string::npos) << p.text;
}

TEST(CommandLine, HelpForEveryCommand)
{
    for (const char* command : {"read", "write", "poll", "scan", "addr"}) {
        Parsed asked = parse({"help", command});
        Parsed flag = parse({command, "--help"});
        ASSERT_EQ(asked.kind, Parsed::Kind::help) << command;
        ASSERT_EQ(flag.kind, Parsed::Kind::help) << command;
        EXPECT_EQ(asked.text, flag.text) << command;
        // rfind from position 0 can match only at the start, so this is a prefix test.
        EXPECT_EQ(asked.text.rfind(std::string("Usage: zarpelt ") + command, 0), 0u) << asked.text;
        EXPECT_NE(asked.text.find("Exit status"), std::string::npos);
        // Every area the driver takes, "?" too (it was left out).
        EXPECT_NE(asked.text.find("Areas: LP SD SU DI DO SW TM CT CO CI AN ? "), std::string::npos) << command;
    }
    // The CSV layouts and the bit write's word.
    Parsed wide = parse({"poll", "LEVEL:0", "--csv=wide"});
    ASSERT_EQ(wide.kind, Parsed::Kind::run) << wide.text;
    EXPECT_EQ(wide.line.csv, "wide");
    // --csv without "=" means the long layout.
    EXPECT_EQ(parse({"read", "LEVEL:0", "--csv"}).line.csv, "long");
    EXPECT_TRUE(parse({"write", "1:DO0001:0:0", "1", "--whole-word"}).line.whole_word);
    EXPECT_EQ(parse({"scan", "0-63", "--read", "DI0000"}).line.read, "DI0000");
    EXPECT_EQ(parse({"--help"}).kind, Parsed::Kind::help);
    EXPECT_EQ(parse({"help"}).kind, Parsed::Kind::help);
}

TEST(CommandLine, VersionBeforeOrAfterTheCommand)
{
    // The second list is a complete read command, yet --version wins. The size printed on failure
    // (1 or 3) tells which list it was.
    for (std::vector<const char*> args : {std::vector<const char*>{"--version"}, {"read", "LEVEL:0", "--version"}})
        EXPECT_EQ(parse(args).kind, Parsed::Kind::version) << args.size();
}

TEST(CommandLine, ErrorsNameWhatIsWrong)
{
    Parsed none = parse({});
    EXPECT_EQ(none.kind, Parsed::Kind::error);
    EXPECT_NE(none.text.find("no command"), std::string::npos);
    Parsed unknown = parse({"help", "fly"});
    EXPECT_EQ(unknown.kind, Parsed::Kind::error);
    EXPECT_NE(unknown.text.find("'fly'"), std::string::npos);
    Parsed option = parse({"read", "--colour", "LEVEL:0"});
    EXPECT_EQ(option.kind, Parsed::Kind::error);
    EXPECT_NE(option.text.find("--colour"), std::string::npos) << option.text;
}

TEST(Durations, InMillisecondsOrSeconds)
{
    EXPECT_EQ(parse_duration("500ms"), std::chrono::milliseconds(500));
    EXPECT_EQ(parse_duration("2s"), std::chrono::milliseconds(2000));
    EXPECT_EQ(parse_duration("1.5s"), std::chrono::milliseconds(1500));
    // A bare number counts as milliseconds.
    EXPECT_EQ(parse_duration("250"), std::chrono::milliseconds(250));
    // Zero and negative durations are refused like malformed ones, and so are an unknown unit (5m)
    // and a space before the unit.
    for (const char* bad : {"", "ms", "0", "-5ms", "5m", "2 s", "1e9s", "abc"})
        EXPECT_FALSE(parse_duration(bad)) << bad;
}

TEST(Numbers, DecimalOrHexWithinTheirRange)
{
    EXPECT_EQ(parse_number("0xFE", 0, 0xFFFFFFFFLL), 0xFE);
    // The upper bound is inclusive: 4294967295 equals 0xFFFFFFFF and passes, one more fails.
    EXPECT_EQ(parse_number("4294967295", 0, 0xFFFFFFFFLL), 0xFFFFFFFFLL);
    EXPECT_FALSE(parse_number("4294967296", 0, 0xFFFFFFFFLL));
    // The whole text must be the number: empty text, trailing letters and a leading space all
    // fail.
    EXPECT_FALSE(parse_number("", 0, 10));
    EXPECT_FALSE(parse_number("3x", 0, 10));
    EXPECT_FALSE(parse_number(" 3", 0, 10));
}

}  // namespace
}  // namespace zarpelt::cli
