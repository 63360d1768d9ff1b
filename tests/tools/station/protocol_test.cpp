// Text rules of the station's answers and the framing of requests.
#include <gtest/gtest.h>

#include "framer.h"
#include "protocol.h"

namespace station {
namespace {

// Checks how text is split into fields, how numbers are written and read, and how incoming
// characters are cut into lines. The field rules run as a table, each row giving a text, its
// expected fields and whether it may serve as one text value. The framer tests own a LineFramer
// and pass it to the helper frame, so an unfinished line carries over from one call to the next
// until an LF or a reset.
struct FieldCase {
    const char* name;
    const char* text;
    std::vector<std::string> fields;
    bool single;  // an acceptable text value
};

void PrintTo(const FieldCase& c, std::ostream* os) { *os << c.name; }


class StationFields : public ::testing::TestWithParam<FieldCase> {};

// The two functions are checked together because they can disagree: a text of twenty characters
// still splits into one field but is not accepted as a single value.
TEST_P(StationFields, SplitsAsTheDriverReads)
{
    const FieldCase& c = GetParam();
    EXPECT_EQ(split_fields(c.text), c.fields);
    EXPECT_EQ(is_single_field(c.text), c.single);
}

// RUN or STOP joins the word before it only in upper case, after exactly one space, and only once:
// MAN STOP RUN gives MAN STOP and RUN.
INSTANTIATE_TEST_SUITE_P(
    Table, StationFields,
    ::testing::Values(
        FieldCase{"OneWord", "AUTO", {"AUTO"}, true},
        FieldCase{"WordAndKeyword", "AUTO RUN", {"AUTO RUN"}, true},
        FieldCase{"KeywordNeedsOneSpace", "AUTO  RUN", {"AUTO", "RUN"}, false},
        FieldCase{"KeywordCaseMatters", "AUTO run", {"AUTO", "run"}, false},
        FieldCase{"TwoPlainWords", "AUTO MAN", {"AUTO", "MAN"}, false},
        FieldCase{"OnlyOneKeywordJoins", "MAN STOP RUN", {"MAN STOP", "RUN"}, false},
        FieldCase{"NineteenCharacters", "ABCDEFGHIJKLMNOPQRS", {"ABCDEFGHIJKLMNOPQRS"}, true},
        FieldCase{"TwentyCharactersReadAsTwo", "ABCDEFGHIJKLMNOPQRST", {"ABCDEFGHIJKLMNOPQRST"}, false},
        FieldCase{"LeadingSpace", " AUTO", {"AUTO"}, false},
        FieldCase{"Empty", "", {}, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StationNumbers, RealsCarryNineDigitsWithoutTrailingZeros)
{
    EXPECT_EQ(format_real(25.5), "25.5");
    EXPECT_EQ(format_real(150), "150");
    EXPECT_EQ(format_real(-3.25), "-3.25");
    EXPECT_EQ(format_real(0.1), "0.1");
    EXPECT_EQ(format_real(1234.5678), "1234.5678");
    // Minus zero loses its sign, which plain printf formatting would keep.
    EXPECT_EQ(format_real(-0.0), "0");
    // A value with more than nine digits before the point goes over to exponent form.
    EXPECT_EQ(format_real(1e10), "1e+10");
}

TEST(StationNumbers, ParsersTakeWholeDecimalTextsOnly)
{
    EXPECT_EQ(parse_real("1e2"), 100.0);
    EXPECT_EQ(parse_real("-0.5"), -0.5);
    // strtod would accept 0x10, inf and nan, so the parser has to rule them out itself.
    for (const char* bad : {"", "1x", "0x10", "inf", "nan", "1 2"}) EXPECT_FALSE(parse_real(bad)) << bad;
    EXPECT_EQ(parse_integer("-5"), -5);
    for (const char* bad : {"", "-", "5.0", "1e3", " 5"}) EXPECT_FALSE(parse_integer(bad)) << bad;
    // Leading zeros do not mean octal: 0020 is 20, not 16.
    EXPECT_EQ(parse_unsigned("0020", 65535), 20);
    EXPECT_FALSE(parse_unsigned("65536", 65535));
}

TEST(StationNumbers, VisibleShowsControlCharacters)
{
    // The opening bracket is itself written as a code, so a real one cannot be mistaken for the
    // start of an escape.
    EXPECT_EQ(visible(std::string("A07 <x>\r\n\x01\xff", 11)), "A07 <3C>x><CR><LF><01><FF>");
}

// Feeds text one character at a time; returns the lines and whether each was overlong.
std::vector<std::pair<std::string, bool>> frame(LineFramer& framer, const std::string& text)
{
    std::vector<std::pair<std::string, bool>> lines;
    for (char c : text)
        if (framer.push(c)) lines.emplace_back(framer.line(), framer.overlong());
    return lines;
}

TEST(StationFramer, CutsLinesAtLfAndDropsOneCr)
{
    LineFramer framer;
    auto lines = frame(framer, "G07 TG 1 T00012,PV\r\nG08 SP ON \nG09 X\r\r\n");
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].first, "G07 TG 1 T00012,PV");
    EXPECT_EQ(lines[1].first, "G08 SP ON ");
    // Of the two CRs before the LF only the last is dropped; the other stays in the line.
    EXPECT_EQ(lines[2].first, "G09 X\r");
    EXPECT_TRUE(frame(framer, "G10 partial").empty());
    lines = frame(framer, " rest\r\n");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].first, "G10 partial rest");
}

TEST(StationFramer, OverlongLineIsFlaggedAndTheNextIsClean)
{
    LineFramer framer;
    // The excess characters are discarded up to the LF and do not come out as a line of their own,
    // so two lines are expected and not three.
    auto lines = frame(framer, std::string(LineFramer::kMaxLine + 500, 'x') + "\r\nG01 SP ON\r\n");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(lines[0].second);
    EXPECT_EQ(lines[0].first.size(), LineFramer::kMaxLine);
    EXPECT_FALSE(lines[1].second);
    EXPECT_EQ(lines[1].first, "G01 SP ON");
}

TEST(StationFramer, ResetForgetsThePartialLine)
{
    LineFramer framer;
    // Nothing is returned here, as no LF has come. Without the reset, the next line would read G01
    // TG 1 T000G02 SP ON.
    frame(framer, "G01 TG 1 T000");
    framer.reset();
    auto lines = frame(framer, "G02 SP ON\r\n");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].first, "G02 SP ON");
}

}  // namespace
}  // namespace station
