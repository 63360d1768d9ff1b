// Request texts, byte for byte as they go out on the line.
#include <limits>

#include "fixture/driver_host.h"

namespace {
// Checks the request texts the driver writes for host reads, writes and status requests, and what
// a refused request leaves behind. SetUp gives the driver its names for tags, items and states,
// then opens one channel and brings up a unit on it. A test makes a DCB with Read, Write or
// TextWrite and hands it to Build, which numbers and transmits it, then compares the text and the
// message slot. Answer has to follow a Build that sent something before the next one relies on
// slot 0. A refused request holds no slot and needs no answer.
class Requests : public DriverHost {
protected:
    void SetUp() override
    {
        DriverHost::SetUp();
        // The :S makes item 5 take state texts instead of numbers. The state entries below give
        // the on text, then the off text after the colon: a 1 written to state 3 goes out as AUT,
        // a 0 as MAN. State 4 has no off text, which the refusal cases rely on.
        FakeMv()->config["DT5"] = "MODE:S";
        FakeMv()->config["DT6"] = "FLOW:N";
        FakeMv()->config["S3"] = "AUT:MAN";
        FakeMv()->config["S4"] = "RUN";
        FakeMv()->config["T20"] = "LEVEL";
        // The count takes in the space after the sequence number: 6 characters of " TG 1 ", 42 of
        // the name and 3 of ",PV" make 51.
        FakeMv()->config["T21"] = std::string(42, 'L');  // a body of exactly 51 characters
        FakeMv()->config["T22"] = std::string(43, 'L');  // one more
        line = &Open("COM1");
        lu = UnitUp(*line, 3);
    }

    // Queues dcb with the channel's next sequence number set to seq, runs
    // the transmit timer once and returns what was written (empty if nothing).
    std::string Build(DCB* dcb, int seq)
    {
        line->data()->nextSeq = static_cast<int16_t>(seq);
        // The number of writes is compared because LastWrite alone would hand back the previous
        // request when this one is refused.
        size_t before = Writes(*line).size();
        Send(dcb);
        RunTransmit(*line);
        return Writes(*line).size() > before ? LastWrite(*line) : std::string();
    }
    DCB* Read(int32_t unitType, int32_t addr, int16_t numElts, int8_t rawType = 1)
    {
        return IoDcb(*line, 4, lu, unitType, addr, numElts, rawType, 16);
    }
    template <class T>
    DCB* Write(int32_t unitType, int32_t addr, std::vector<T> values, int8_t rawType)
    {
        // NumElts becomes the number of values, which is wrong for bits, where one value carries
        // several of them. Such callers set NumElts themselves before Build.
        DCB* dcb = IoDcb(*line, 5, lu, unitType, addr, static_cast<int16_t>(values.size()), rawType, 16,
                         sizeof(T) * values.size() + 8);
        // An empty vector may have a null data pointer, which memcpy must not be given even for
        // zero bytes.
        if (!values.empty()) memcpy(DataOf<void>(dcb), values.data(), sizeof(T) * values.size());
        return dcb;
    }
    DCB* TextWrite(int32_t unitType, int32_t addr, const std::string& text, int16_t numElts = 1)
    {
        // Elements of 80 bits are 10 bytes each. The buffer follows the text instead and includes
        // its NUL, so a longer text is there in full for the driver to cut.
        DCB* dcb = IoDcb(*line, 5, lu, unitType, addr, numElts, 7, 80, text.size() + 1);
        memcpy(DataOf<void>(dcb), text.c_str(), text.size() + 1);
        return dcb;
    }
    MessageSlot& Slot0() { return line->data()->slots[0]; }
    // The slot of the latest request: slot 0, since each answer frees it.
    void Answer()
    {
        Feed(*line, FittingAnswer(LastWrite(*line)));
        // A failed ASSERT leaves this helper but not the calling test, so later cases may then
        // fail merely because slot 0 is still taken.
        ASSERT_EQ(Slot0().msgStatus, IDLE) << "the answer fits " << LastWrite(*line);
    }

    Channel* line = nullptr;
    int16_t lu = 0;
};

TEST_F(Requests, ReadsOfTagsAndDeviceAreas)
{
    // In the first argument of UnitTypeWord, 16 marks the word form and the rest picks the prefix:
    // 1 and 17 both give LP. The counts expected for bit areas match (bit + bits) / 256 + 1, so 16
    // bits from bit 5 need 1, while 256 bits from bit 0 already need 2. Tags expect station -1,
    // and so does station 65535, since that is its value in an int16_t.
    struct Case {
        const char* name;
        int32_t unitType, addr;
        int16_t numElts;
        int seq;
        const char* text;
        int16_t expCount, expStation;
    } cases[] = {
        {"tag", UnitTypeWord(0, 12, 0), 0, 1, 7, "G07 TG 1 T00012,PV\r\n", 1, -1},
        {"named tag", UnitTypeWord(0, 20, 0), 0, 1, 7, "G07 TG 1 LEVEL,PV\r\n", 1, -1},
        {"word tag, item 6", UnitTypeWord(16, 12, 6), 0, 1, 5, "G05 TG 1 T00012,FLOW\r\n", 1, -1},
        {"word area", UnitTypeWord(17, 3, 0), 20, 2, 8, "G08 DG 3 #2 LP0020PV\r\n", 2, 3},
        {"bit area, 16 bits from bit 5", UnitTypeWord(1, 3, 0), BitAddr(20, 5), 16, 9, "G09 DG 3 #1 LP0020PV\r\n", 1, 3},
        {"bit area, 256 bits", UnitTypeWord(1, 3, 0), BitAddr(20, 0), 256, 9, "G09 DG 3 #2 LP0020PV\r\n", 2, 3},
        {"bit area, 16 bits from bit 250", UnitTypeWord(4, 3, 0), BitAddr(1, 250), 16, 10, "G10 DG 3 #2 DI0001PV\r\n", 2, 3},
        {"address 65535", UnitTypeWord(17, 3, 0), 65535, 1, 0, "G00 DG 3 #1 LP65535PV\r\n", 1, 3},
        {"bit 21 of UnitType ignored", UnitTypeWord(17, 3, 0) | (1 << 21), 20, 1, 1, "G01 DG 3 #1 LP0020PV\r\n", 1, 3},
        {"prefix 11", UnitTypeWord(27, 65535, 0), 7, 1, 2, "G02 DG 65535 #1 AN0007PV\r\n", 1, -1},
        {"prefix 12", UnitTypeWord(28, 3, 0), 7, 1, 3, "G03 DG 3 #1 ?0007PV\r\n", 1, 3},
        {"prefix 15, bit form", UnitTypeWord(15, 3, 0), BitAddr(7, 0), 1, 4, "G04 DG 3 #1 ?0007PV\r\n", 1, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Build(Read(c.unitType, c.addr, c.numElts), c.seq), c.text);
        // The stored length includes the closing CR LF.
        EXPECT_EQ(Slot0().reqLen, strlen(c.text));
        EXPECT_EQ(Slot0().expCount, c.expCount);
        EXPECT_EQ(Slot0().expStation, c.expStation);
        Answer();
    }
}

TEST_F(Requests, WritesOfEveryRawType)
{
    // The DCBs are made while the table is initialised, before the first one is sent. For the bit
    // case, 0x05 starting at bit 3 is 5 << 3 = 40.
    struct Case {
        const char* name;
        DCB* dcb;
        const char* text;
        int16_t expCount;
    } cases[] = {
        {"real to tag", Write<float>(UnitTypeWord(0, 12, 0), 0, {25.5f}, 2), "G10 TS 1 T00012,PV 25.5\r\n", 1},
        {"ints to word area", Write<uint16_t>(UnitTypeWord(17, 3, 0), 20, {150, 151}, 1), "G10 DS 3 2 LP0020PV 150 151\r\n", 2},
        {"int with all bits set", Write<uint16_t>(UnitTypeWord(16, 1, 0), 0, {0xFFFF}, 1), "G10 TS 1 T00001,PV 65535\r\n", 1},
        {"negative long", Write<int32_t>(UnitTypeWord(17, 3, 0), 20, {-5}, 4), "G10 DS 3 1 LP0020PV -5\r\n", 1},
        {"bits into a word", Write<uint8_t>(UnitTypeWord(5, 3, 0), BitAddr(1, 3), {0x05}, 0), "G10 DS 3 1 DO0001PV 40\r\n", 1},
        {"text cut to 9", TextWrite(UnitTypeWord(0, 12, 0), 0, "HELLO WORLD"), "G10 TS 1 T00012,PV HELLO WOR\r\n", 1},
        {"text loses leading spaces", TextWrite(UnitTypeWord(0, 12, 0), 0, "  AB"), "G10 TS 1 T00012,PV AB\r\n", 1},
        {"state text for 1", Write<uint8_t>(UnitTypeWord(0, 12, 5), 3, {0x01}, 0), "G10 TS 1 T00012,MODE AUT\r\n", 1},
        {"state text for 0", Write<uint8_t>(UnitTypeWord(0, 12, 5), 3, {0x00}, 0), "G10 TS 1 T00012,MODE MAN\r\n", 1},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Write set NumElts to 1 for the single byte, but that byte holds four bits. The name is
        // compared as a std::string because == on two char pointers would compare addresses.
        c.dcb->NumElts = c.name == std::string("bits into a word") ? 4 : c.dcb->NumElts;
        EXPECT_EQ(Build(c.dcb, 10), c.text);
        EXPECT_EQ(Slot0().expCount, c.expCount);
        Answer();
    }
}

TEST_F(Requests, TheBitWordHoldsPositionsBUpTo29Only)
{
    // Two bits from bit 28 fill positions 28 and 29, the last ones the word has.
    DCB* fromBit28 = Write<uint32_t>(UnitTypeWord(5, 3, 0), BitAddr(1, 28), {0x3}, 0);
    fromBit28->NumElts = 2;
    // 0x3 << 28 is 805306368, nine digits, so it also fits the width of a field.
    EXPECT_EQ(Build(fromBit28, 0), "G00 DS 3 1 DO0001PV 805306368\r\n");
    Answer();
    // A bit beyond position 29 would go out as 0: the write is refused,
    // nothing is sent and no number is used (it once sent positions 28 and
    // 29 of four bits and reported the write ok).
    struct Case {
        // Each pair runs past position 29: 31 bits from bit 0 end at 30, and 2 bits from bit 29 do
        // so too.
        int bit;
        int16_t bits;
    } cases[] = {{28, 3}, {28, 32}, {0, 31}, {29, 2}, {30, 1}, {255, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.bits << " bits from bit " << c.bit);
        DCB* dcb = Write<uint32_t>(UnitTypeWord(5, 3, 0), BitAddr(1, c.bit), {0xFFFFFFFF}, 0);
        dcb->NumElts = c.bits;
        EXPECT_EQ(Build(dcb, 1), "");
        EXPECT_EQ(dcb->driverStatus, 27);
        EXPECT_EQ(dcb->hostStatus, 8200);
        EXPECT_EQ(line->data()->nextSeq, 1);
    }
    // Text-valued items take a state number of any bit number.
    DCB* state = Write<uint8_t>(UnitTypeWord(0, 12, 5), 3, {0x01}, 0);
    // Four elements still send a single text, that of the state the address names: the lowest bit
    // is 1 and state 3 gives AUT.
    state->NumElts = 4;
    EXPECT_EQ(Build(state, 2), "G02 TS 1 T00012,MODE AUT\r\n");
}

TEST_F(Requests, UnitStartsAreTheSameForInitAndStatus)
{
    DCB* status = IoDcb(*line, 17, lu, 0, 0, 0, 0, 0);
    EXPECT_EQ(Build(status, 14), "G14 SP ON \r\n");
    // The 12 characters include the space after ON and the CR LF.
    EXPECT_EQ(Slot0().reqLen, 12);
    FakePort& port = line->port();
    port.checkResult = 1;  // the unit start of a status request does not check the port
    Answer();
    EXPECT_EQ(Build(IoDcb(*line, 17, lu, 0, 0, 0, 0, 0), 15), "G15 SP ON \r\n");
}

TEST_F(Requests, FailedBuildsSendNothingAndUseNoNumber)
{
    // A numeric field holds nine characters, sign included, so 1000000000 and -100000000 are both
    // one too long. For reads of number bits, first bit plus count may not exceed 32: 25 bits from
    // bit 8 would end at bit 32, one past the last.
    struct Case {
        const char* name;
        DCB* dcb;
        int32_t status;
        int16_t hostStatus;
    } cases[] = {
        {"write of raw type 3", Write<uint16_t>(UnitTypeWord(0, 12, 0), 0, {1}, 3), 24, 8200},
        {"write of raw type -1", Write<uint16_t>(UnitTypeWord(0, 12, 0), 0, {1}, -1), 24, 8200},
        {"read of an unnamed item", Read(UnitTypeWord(0, 12, 9), 0, 1), 41, 8193},
        {"write of an unnamed item", Write<uint16_t>(UnitTypeWord(17, 3, 9), 0, {1}, 1), 41, 8193},
        {"state 4 has no off text", Write<uint8_t>(UnitTypeWord(0, 12, 5), 4, {0x00}, 0), 42, 8193},
        {"state 7 has no on text", Write<uint8_t>(UnitTypeWord(0, 12, 5), 7, {0x01}, 0), 40, 8193},
        {"tag body of 52 characters", Read(UnitTypeWord(0, 22, 0), 0, 1), 25, 8200},
        {"too many fields for the request", Write<int32_t>(UnitTypeWord(17, 3, 0), 20, std::vector<int32_t>(60, -12345678), 4), 25, 8200},
        {"long of 10 digits", Write<int32_t>(UnitTypeWord(0, 12, 0), 0, {1000000000}, 4), 27, 8200},
        {"negative long of 10 characters", Write<int32_t>(UnitTypeWord(0, 12, 0), 0, {-100000000}, 4), 27, 8200},
        {"bit word of 10 digits", Write<uint32_t>(UnitTypeWord(5, 3, 0), BitAddr(1, 0), {0x3FFFFFFF}, 0), 27, 8200},
        {"real of 1e9", Write<float>(UnitTypeWord(0, 12, 0), 0, {1e9f}, 2), 27, 8200},
        // A control character in a text would end or forge a request on the line.
        {"text with CR LF", TextWrite(UnitTypeWord(0, 12, 0), 0, "AB\r\nG99 SP ON"), 27, 8200},
        {"text with a tab", TextWrite(UnitTypeWord(17, 3, 0), 20, "A\tB"), 27, 8200},
        {"text with ESC", TextWrite(UnitTypeWord(0, 12, 0), 0, "\x1b[2J"), 27, 8200},
        {"text with DEL", TextWrite(UnitTypeWord(0, 12, 0), 0, "AB\x7f"), 27, 8200},
        // A write of no element read its first element all the same, past its buffer.
        {"tag write of no element", Write<uint16_t>(UnitTypeWord(0, 12, 0), 0, {}, 1), 28, 8200},
        {"bit write of no element", Write<uint8_t>(UnitTypeWord(0, 12, 5), 7, {}, 0), 28, 8200},
        {"device write of no element", Write<int32_t>(UnitTypeWord(17, 3, 0), 20, {}, 4), 28, 8200},
        // A number has bits 0..31: bits past bit 31 were sent for and came
        // back as 0, reported good.
        {"64 bits of a number from bit 0", Read(UnitTypeWord(4, 3, 0), BitAddr(1, 0), 64, 0), 43, 8221},
        {"25 bits of a number from bit 8", Read(UnitTypeWord(4, 3, 0), BitAddr(2, 8), 25, 0), 43, 8221},
        {"2 bits of a number from bit 31", Read(UnitTypeWord(4, 3, 0), BitAddr(2, 31), 2, 0), 43, 8221},
        {"bits of a number from bit 32", Read(UnitTypeWord(4, 3, 0), BitAddr(2, 32), 1, 0), 43, 8221},
        {"33 bits of a tag's number", Read(UnitTypeWord(0, 12, 6), 0, 33, 0), 43, 8221},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Thirty bits from bit 0 end at position 29 and pass the position limit, so it is the
        // width that refuses this case: 0x3FFFFFFF is 1073741823, ten digits.
        if (c.dcb->RawType == 0 && c.dcb->UnitType == UnitTypeWord(5, 3, 0)) c.dcb->NumElts = 30;
        size_t writes = Writes(*line).size();
        Build(c.dcb, 42);
        EXPECT_EQ(Writes(*line).size(), writes);
        EXPECT_EQ(c.dcb->driverStatus, c.status);
        EXPECT_EQ(c.dcb->hostStatus, c.hostStatus);
        // A refused request must still be completed, and just once, or the host would wait for it
        // or see it end twice.
        EXPECT_EQ(Completions(c.dcb), 1);
        EXPECT_EQ(line->data()->nextSeq, 42);
        // A slot left busy by a failed build would be lost to later requests, so the whole array
        // is checked.
        for (const MessageSlot& slot : line->data()->slots) EXPECT_EQ(slot.msgStatus, IDLE);
    }
    // Limits that still fit.
    EXPECT_EQ(Build(Read(UnitTypeWord(0, 21, 0), 0, 1), 1), "G01 TG 1 " + std::string(42, 'L') + ",PV\r\n");
    Answer();
    EXPECT_EQ(Build(Write<int32_t>(UnitTypeWord(0, 12, 0), 0, {999999999}, 4), 2), "G02 TS 1 T00012,PV 999999999\r\n");
    Answer();
    EXPECT_EQ(Build(Write<int32_t>(UnitTypeWord(0, 12, 0), 0, {-99999999}, 4), 3), "G03 TS 1 T00012,PV -99999999\r\n");
    Answer();
    // Bits 0..31 of a number, and state texts of any bit number.
    EXPECT_EQ(Build(Read(UnitTypeWord(4, 3, 0), BitAddr(1, 0), 32, 0), 5), "G05 DG 3 #1 DI0001PV\r\n");
    Answer();
    EXPECT_EQ(Build(Read(UnitTypeWord(4, 3, 0), BitAddr(1, 31), 1, 0), 6), "G06 DG 3 #1 DI0001PV\r\n");
    Answer();
    // Bits 200 to 255 go far beyond bit 31, which is allowed because item 5 has state texts. The
    // count is 2 since 200 + 56 reaches 256.
    EXPECT_EQ(Build(Read(UnitTypeWord(4, 3, 5), BitAddr(1, 200), 56, 0), 7), "G07 DG 3 #2 DI0001MODE\r\n");
    Answer();
    std::string fourteen = Build(Write<int32_t>(UnitTypeWord(17, 3, 0), 20, std::vector<int32_t>(14, -12345678), 4), 4);
    // The 22 characters are "G04 DS 3 14 LP0020PV" and CR LF; each value adds a space and nine
    // characters, 162 in total.
    EXPECT_EQ(fourteen.size(), 22 + 14 * 10u);
}

// The text of a write is its element's BW / 8 bytes: a text that fills
// them without a NUL, or leading spaces to the end, was read on past them.
TEST_F(Requests, ATextWriteReadsNothingPastItsElement)
{
    // The DCB is made directly because TextWrite would add a NUL. Here 40 bits are 5 bytes, and
    // ABCDE fills them.
    DCB* full = IoDcb(*line, 5, lu, UnitTypeWord(0, 12, 0), 0, 1, 7, 40, 5);
    memcpy(DataOf<void>(full), "ABCDE", 5);
    EXPECT_EQ(Build(full, 1), "G01 TS 1 T00012,PV ABCDE\r\n");
    Answer();
    DCB* spaces = IoDcb(*line, 5, lu, UnitTypeWord(0, 12, 0), 0, 1, 7, 24, 3);
    memcpy(DataOf<void>(spaces), "   ", 3);
    // With the three spaces dropped the text is empty, and just the separator after PV remains.
    EXPECT_EQ(Build(spaces, 2), "G02 TS 1 T00012,PV \r\n");
}

TEST_F(Requests, ATextWriteToAWordAreaAnnouncesOneElement)
{
    // The three elements asked for do not show in the request: the text is one field, so both the
    // announced and the expected count are 1.
    EXPECT_EQ(Build(TextWrite(UnitTypeWord(17, 3, 0), 20, "HELLO", 3), 0), "G00 DS 3 1 LP0020PV HELLO\r\n");
    EXPECT_EQ(Slot0().expCount, 1);
    Answer();
    // What is cut off is not sent, so it is not looked at either.
    EXPECT_EQ(Build(TextWrite(UnitTypeWord(0, 12, 0), 0, "HELLO WORLD\r\n"), 1), "G01 TS 1 T00012,PV HELLO WOR\r\n");
}

TEST_F(Requests, RealTexts)
{
    // Texts have at most seven decimals and no trailing zeros, so 1e-9 becomes 0. Some digits
    // differ from the literal because a float cannot hold it: near 123456789 floats are 8 apart,
    // and the nearest is 123456792.
    struct Case {
        float value;
        const char* text;
    } cases[] = {
        {25.5f, "25.5"}, {100.0f, "100"}, {0.0f, "0"}, {-3.25f, "-3.25"}, {25.1f, "25.1"},
        {0.1f, "0.1"}, {3.14159265f, "3.1415927"}, {1234.5678f, "1234.5677"},
        {1e8f, "100000000"}, {-1e7f, "-10000000"}, {123456789.0f, "123456792"}, {-99999992.0f, "-99999992"},
        {0.05f, "0.05"}, {-0.001f, "-0.001"}, {0.0123456789f, "0.0123457"}, {1e-9f, "0"},
    };
    int seq = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Sequence numbers go out as two digits, so those below 10 need a leading zero here.
        EXPECT_EQ(Build(Write<float>(UnitTypeWord(0, 12, 0), 0, {c.value}, 2), seq),
                  "G" + std::string(seq < 10 ? "0" : "") + std::to_string(seq) + " TS 1 T00012,PV " + c.text + "\r\n");
        ++seq;
        Answer();
    }
}

TEST_F(Requests, NonFiniteRealsAreRefused)
{
    // -1e8 is finite but needs ten characters with its sign. The next float towards zero,
    // -99999992, has nine and is sent in RealTexts.
    for (float value : {std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN(), -1e8f}) {
        DCB* dcb = Write<float>(UnitTypeWord(0, 12, 0), 0, {value}, 2);
        EXPECT_EQ(Build(dcb, 0), "");
        EXPECT_EQ(dcb->driverStatus, 27);
    }
}
}  // namespace
