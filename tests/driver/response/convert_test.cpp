// Response checks and value conversion, end to end: a read goes out, the
// station's answer comes back, the values land in the host's buffer.
#include "fixture/line_fixture.h"

namespace {
class Convert : public LineHost {
protected:
    std::map<std::string, std::string> Keys() override
    {
        return {{"DT5", "MODE:S"}, {"S5", "AUT"}, {"S6", "MAN"}, {"S7", "CAS"}, {"S9", "ON:OFF"}};
    }
    // Sends the read, answers it with body (after "Axx ") and returns it.
    DCB* ReadAnswered(DCB* dcb, const std::string& body, size_t guard = 0)
    {
        // Fill the buffer beyond what the read may hold with a guard pattern.
        uint8_t* bytes = DataOf<uint8_t>(dcb);
        memset(bytes, 0xEE, 64);
        if (guard) memset(bytes, 0, guard);
        Send(dcb);
        RunTransmit(*line);
        std::string seq = LastWrite(*line).substr(1, 2);
        Feed(*line, "A" + seq + " " + body + "\r\n");
        return dcb;
    }
    DCB* Read(int32_t unitType, int32_t addr, int16_t numElts, int8_t rawType, int16_t bw = 16)
    {
        return IoDcb(*line, 4, lu, unitType, addr, numElts, rawType, bw);
    }
    void ExpectGuard(DCB* dcb, size_t from)
    {
        const uint8_t* bytes = DataOf<uint8_t>(dcb);
        for (size_t i = from; i < 64; ++i) ASSERT_EQ(bytes[i], 0xEE) << "byte " << i << " written past the values";
    }
};

TEST_F(Convert, NumbersIntoEveryNumericType)
{
    DCB* real = ReadAnswered(Read(UnitTypeWord(0, 12, 0), 0, 1, 2), "TG 1 25.5");
    EXPECT_EQ(*DataOf<float>(real), 25.5f);
    ExpectGuard(real, 4);
    DCB* asLong = ReadAnswered(Read(UnitTypeWord(0, 12, 0), 0, 1, 4), "TG 1 25.5");
    EXPECT_EQ(*DataOf<int32_t>(asLong), 25) << "the decimal conversion stops at the point";
    DCB* ints = ReadAnswered(Read(UnitTypeWord(17, 3, 0), 20, 2, 1), "DG 3 #2 150 70001");
    EXPECT_EQ(DataOf<uint16_t>(ints)[0], 150);
    EXPECT_EQ(DataOf<uint16_t>(ints)[1], 70001 & 0xFFFF);
    ExpectGuard(ints, 4);
    DCB* longs = ReadAnswered(Read(UnitTypeWord(17, 3, 0), 20, 2, 4), "DG 3 #2 -7 +2147483647");
    EXPECT_EQ(DataOf<int32_t>(longs)[0], -7);
    EXPECT_EQ(DataOf<int32_t>(longs)[1], 2147483647);
    DCB* exponent = ReadAnswered(Read(UnitTypeWord(0, 12, 0), 0, 1, 2), "TG 1 -1.5e2");
    EXPECT_EQ(*DataOf<float>(exponent), -150.0f);
    for (DCB* dcb : {real, asLong, ints, longs, exponent}) EXPECT_EQ(dcb->driverStatus, 0);
}

// The values are where the checks found them, however the words in front of
// them are spaced: a second walk that counted spaces took a count or a '#'
// for the first value, or found no values at all and ended the read good
// and empty.
TEST_F(Convert, ValuesStartWhereTheChecksEndedThem)
{
    struct Case { const char* body; int32_t unitType, addr; int16_t numElts; std::vector<int32_t> values; } cases[] = {
        {"TG  1 25", UnitTypeWord(0, 12, 0), 0, 1, {25}},
        {"TG 1   25", UnitTypeWord(0, 12, 0), 0, 1, {25}},
        {"TGx1 25", UnitTypeWord(0, 12, 0), 0, 1, {25}},  // the separator after the id is not examined
        {"DG  3 #2 150 151", UnitTypeWord(17, 3, 0), 20, 2, {150, 151}},
        {"DG 3  #2 150 151", UnitTypeWord(17, 3, 0), 20, 2, {150, 151}},
        {"DG 3 # 2 150 151", UnitTypeWord(17, 3, 0), 20, 2, {150, 151}},
        {"DGx3 #1 150", UnitTypeWord(17, 3, 0), 20, 1, {150}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        DCB* dcb = ReadAnswered(Read(c.unitType, c.addr, c.numElts, 4), c.body);
        ASSERT_EQ(Completions(dcb), 1);
        EXPECT_EQ(dcb->driverStatus, 0);
        for (size_t k = 0; k < c.values.size(); ++k) EXPECT_EQ(DataOf<int32_t>(dcb)[k], c.values[k]) << "value " << k;
        ExpectGuard(dcb, 4 * c.values.size());
    }
}

// A value without a number in front is no value (it was read as 0 and
// reported good): the answer is garbled and the read stays outstanding.
TEST_F(Convert, RealsAreOnlyDecimalNumbers)
{
    // A field is wholly a number or no value: "0x10" was read as 0 and
    // "-1.5e2x" as -150, both reported good.
    for (const char* field : {"inf", "nan", "abc", "0x10", "-1.5e2x"}) {
        SCOPED_TRACE(field);
        DCB* dcb = ReadAnswered(Read(UnitTypeWord(0, 12, 0), 0, 1, 2), std::string("TG 1 ") + field);
        EXPECT_EQ(Completions(dcb), 0);
        EXPECT_EQ(line->data()->respStatus, 44);
        ExpectGuard(dcb, 0);
        Expire(*line, 0);
        Expire(*line, 0);
        Expire(*line, 0);
        EXPECT_EQ(Completions(dcb), 1);
    }
}

TEST_F(Convert, TextsKeepAtMostTheirElementSizeLessOne)
{
    struct Case { const char* body; int16_t bw; std::vector<std::string> texts; } cases[] = {
        {"TG 1 ABCDEFG", 32, {"ABC"}},
        {"TG 1 ABCD", 32, {"ABC"}},
        {"TG 1 AB", 32, {"AB"}},
        {"TG 1 AUTO RUN", 80, {"AUTO RUN"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        DCB* dcb = ReadAnswered(Read(UnitTypeWord(0, 12, 0), 0, 1, 7, c.bw), c.body);
        EXPECT_EQ(std::string(DataOf<char>(dcb)), c.texts[0]);
        ExpectGuard(dcb, c.bw / 8);
    }
    DCB* two = ReadAnswered(Read(UnitTypeWord(17, 3, 0), 20, 2, 7, 80), "DG 3 #2 HOLD STOP MANUALMODE");
    EXPECT_EQ(two->driverStatus, 0);
    EXPECT_EQ(std::string(DataOf<char>(two)), "HOLD STOP");  // joined: STOP is a mode keyword
    EXPECT_EQ(std::string(DataOf<char>(two) + 10), "MANUALMOD");
    ExpectGuard(two, 20);
}

TEST_F(Convert, AWordAndAModeKeywordAreOneFieldForTheChecksButTwoNumbers)
{
    DCB* asLong = ReadAnswered(Read(UnitTypeWord(0, 12, 0), 0, 2, 4), "TG 1 5 RUN");
    EXPECT_EQ(asLong->driverStatus, 0);
    EXPECT_EQ(DataOf<int32_t>(asLong)[0], 5);
    EXPECT_EQ(DataOf<int32_t>(asLong)[1], 0);
    ExpectGuard(asLong, 8);
    // Not a keyword: lower case, or longer than four letters.
    for (const char* body : {"TG 1 5 run", "TG 1 5 RUNS"}) {
        SCOPED_TRACE(body);
        DCB* dcb = ReadAnswered(Read(UnitTypeWord(0, 12, 0), 0, 1, 4), body);
        EXPECT_EQ(Completions(dcb), 0) << "two fields for one: garbled";
        EXPECT_EQ(data()->respStatus, 44);
        Expire(*line, 0), Expire(*line, 0), Expire(*line, 0);
    }
}

TEST_F(Convert, BitsFromNumbersStartAtB)
{
    // B = 3, four bits, field 40: 40 >> 3 = 5 gives 1, 0, 1, 0.
    DCB* dcb = ReadAnswered(Read(UnitTypeWord(4, 3, 0), BitAddr(1, 3), 4, 0), "DG 3 #1 40", 1);
    EXPECT_EQ(DataOf<uint8_t>(dcb)[0], 0x05);
    ExpectGuard(dcb, 1);
    // Bit 31 is a number's last bit.
    DCB* top = ReadAnswered(Read(UnitTypeWord(4, 3, 0), BitAddr(1, 31), 1, 0), "DG 3 #1 -2147483648", 1);
    EXPECT_EQ(DataOf<uint8_t>(top)[0], 0x01);
    ExpectGuard(top, 1);
}

// A number has bits 0..31: a read that starts at bit 32 or beyond names no
// bit of the value and is refused (it once shifted by the bit number
// modulo 32 and returned other bits as ok).  One of elements is refused
// before it is sent; one of no element here, at its answer.
TEST_F(Convert, BitsOfANumberBeyondBit31AreRefused)
{
    for (int bit : {32, 33, 200, 250}) {
        SCOPED_TRACE(bit);
        DCB* dcb = ReadAnswered(Read(UnitTypeWord(4, 3, 0), BitAddr(2, bit), 0, 0), "DG 3 #1 4294967295");
        EXPECT_EQ(dcb->driverStatus, 43);
        EXPECT_EQ(dcb->hostStatus, 8221);
        ExpectGuard(dcb, 0);
    }
    // State texts go on up to bit number 255.
    DCB* text = ReadAnswered(Read(UnitTypeWord(4, 3, 5), BitAddr(2, 5), 3, 0), "DG 3 #1 MAN", 1);
    EXPECT_EQ(text->driverStatus, 0);
    EXPECT_EQ(DataOf<uint8_t>(text)[0], 0x02);
}

TEST_F(Convert, BitsFromStateTexts)
{
    DCB* dcb = ReadAnswered(Read(UnitTypeWord(0, 12, 5), 5, 3, 0), "TG 1 MAN", 1);
    EXPECT_EQ(DataOf<uint8_t>(dcb)[0], 0x02);
    ExpectGuard(dcb, 1);
}

TEST_F(Convert, RefusalsLeaveTheBufferUntouched)
{
    struct Case { const char* name; DCB* dcb; const char* body; int32_t status; int16_t hostStatus; } cases[] = {
        {"bits of a word area", Read(UnitTypeWord(17, 3, 0), 20, 8, 0), "DG 3 #8 1 2 3 4 5 6 7 8", 43, 8221},
        {"integer of a text item", Read(UnitTypeWord(0, 12, 5), 0, 1, 1), "TG 1 AUT", 43, 8221},
        {"long of a text item", Read(UnitTypeWord(0, 12, 5), 0, 1, 4), "TG 1 AUT", 43, 8221},
        {"raw type 3", Read(UnitTypeWord(0, 12, 0), 0, 1, 3), "TG 1 5", 43, 8221},
        {"raw type -1", Read(UnitTypeWord(0, 12, 0), 0, 1, -1), "TG 1 5", 43, 8221},
        {"state without on text", Read(UnitTypeWord(0, 12, 5), 8, 1, 0), "TG 1 AUT", 40, 8193},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        ReadAnswered(c.dcb, c.body);
        EXPECT_EQ(c.dcb->driverStatus, c.status);
        EXPECT_EQ(c.dcb->hostStatus, c.hostStatus);
        ExpectGuard(c.dcb, 0);
    }
}

TEST_F(Convert, NothingIsStoredBeyondNumElts)
{
    // A bit-form area read of 0 elements still asks for one value.
    DCB* none = ReadAnswered(Read(UnitTypeWord(4, 3, 0), BitAddr(1, 0), 0, 4), "DG 3 #1 77");
    EXPECT_EQ(none->driverStatus, 0);
    ExpectGuard(none, 0);
    // Three bits leave the other bits of their byte as they were.
    DCB* three = ReadAnswered(Read(UnitTypeWord(4, 3, 0), BitAddr(1, 0), 3, 0), "DG 3 #1 5");
    EXPECT_EQ(DataOf<uint8_t>(three)[0], 0xED);
    ExpectGuard(three, 1);
}

TEST_F(Convert, AnswersWithoutValuesEndNoReadAndStoreNothing)
{
    DCB* sp = ReadAnswered(Read(UnitTypeWord(0, 12, 0), 0, 1, 1), "SP");
    DCB* ds = ReadAnswered(Read(UnitTypeWord(17, 3, 0), 20, 1, 1), "DS 3 1");
    for (DCB* dcb : {sp, ds}) {
        EXPECT_EQ(Completions(dcb), 0);
        ExpectGuard(dcb, 0);
    }
    EXPECT_EQ(data()->respStatus, 44);
}

struct Body {
    const char* name;
    int32_t unitType, addr;
    int16_t numElts;
    const char* body;
    bool accepted;
};
void PrintTo(const Body& c, std::ostream* os) { *os << c.name; }

class BodyAgainstTheSlot : public Convert, public testing::WithParamInterface<Body> {};

TEST_P(BodyAgainstTheSlot, IsChecked)
{
    const Body& c = GetParam();
    ReadAnswered(Read(c.unitType, c.addr, c.numElts, 1), c.body);
    EXPECT_EQ(completions.size(), c.accepted ? 1u : 0u);
    EXPECT_EQ(data()->respStatus, c.accepted ? 0 : 44);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, BodyAgainstTheSlot,
    testing::Values(Body{"TG with count 2", UnitTypeWord(0, 12, 0), 0, 1, "TG 2 5", false},
                    Body{"TG with two fields", UnitTypeWord(0, 12, 0), 0, 1, "TG 1 5 6", false},
                    Body{"TG without fields", UnitTypeWord(0, 12, 0), 0, 1, "TG 1", false},
                    Body{"TG with count 01", UnitTypeWord(0, 12, 0), 0, 1, "TG 01 5", true},
                    Body{"DG good", UnitTypeWord(17, 3, 0), 20, 2, "DG 3 #2 150 151", true},
                    Body{"DG other station", UnitTypeWord(17, 4, 0), 20, 2, "DG 3 #2 150 151", false},
                    Body{"DG without #", UnitTypeWord(17, 3, 0), 20, 2, "DG 3 2 150 151", false},
                    Body{"DG one field short", UnitTypeWord(17, 3, 0), 20, 2, "DG 3 #2 150", false},
                    Body{"DS other count", UnitTypeWord(17, 3, 0), 20, 2, "DS 3 1", false},
                    Body{"TS for a read", UnitTypeWord(0, 12, 0), 0, 1, "TS 1", false},
                    Body{"TG for a device read", UnitTypeWord(17, 3, 0), 20, 1, "TG 1 5", false},
                    Body{"unknown id", UnitTypeWord(0, 12, 0), 0, 1, "XX 1 5", false}),
    CaseName());
}  // namespace
