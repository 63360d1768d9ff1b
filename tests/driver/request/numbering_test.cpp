// Sequence numbers and late answers: a number whose earlier holder may
// still be answered is kept out of use, so a late answer never completes
// another request.
#include "fixture/line_fixture.h"

namespace {
class Numbering : public LineHost {
protected:
    // A read of the real value of tag n; its request goes out at once.
    DCB* RealRead(int n) { return Send1(IoDcb(*line, 4, lu, UnitTypeWord(0, n, 0), 0, 1, 2, 32)); }
    std::string LastSeq() { return LastWrite(*line).substr(1, 2); }
    void AnswerTag(const std::string& seq, const std::string& value)
    {
        Feed(*line, "A" + seq + " TG 1 " + value + "\r\n");
    }
    // Expires the slot until its DCB has been given up.
    void GiveUp(DCB* dcb, int slot)
    {
        for (int i = 0; i < 10 && Completions(dcb) == 0; ++i) Expire(*line, slot);
        ASSERT_EQ(dcb->driverStatus, 21);
    }
    // A late answer arrives for a number no request waits for: nothing
    // completes, the answer is counted as an orphan and traced.
    void ExpectOrphan(const std::string& seq, const std::string& value)
    {
        size_t completed = completionOrder.size();
        uint32_t orphans = data()->stats.orphanCount;
        Mask() = 0x10;
        AnswerTag(seq, value);
        Mask() = 0;
        EXPECT_EQ(completionOrder.size(), completed) << "the late answer completed a request";
        EXPECT_EQ(data()->stats.orphanCount, orphans + 1);
        EXPECT_TRUE(TraceHas("Cpu: Response had unknown sequence number " + std::to_string(std::stoi(seq)) + "\n\r"));
        EXPECT_EQ(data()->uLen, 0);
    }
    // The request in slot k gets its own answer.
    void AnswerOwn(DCB* dcb, int slot, const std::string& value, float expected)
    {
        AnswerTag(SeqOf(slot), value);
        ASSERT_EQ(Completions(dcb), 1);
        EXPECT_EQ(dcb->driverStatus, 0);
        EXPECT_FLOAT_EQ(*DataOf<float>(dcb), expected);
    }
};

TEST_F(Numbering, ALateAnswerAfterAResetFindsNoRequestWithItsNumber)
{
    DCB* level = RealRead(12);
    ASSERT_EQ(LastSeq(), "00");
    InitChannelCmd(*line);
    EXPECT_EQ(level->driverStatus, 20);

    DCB* temp = RealRead(20);
    EXPECT_EQ(LastSeq(), "01") << "00 is kept out: its answer may still come";
    ExpectOrphan("00", "25.5");
    EXPECT_EQ(Completions(temp), 0);
    AnswerOwn(temp, 0, "-3.25", -3.25f);
}

TEST_F(Numbering, ALateAnswerAfterACloseAndReopenFindsNoRequestWithItsNumber)
{
    DCB* level = RealRead(12);
    ASSERT_EQ(LastSeq(), "00");
    Send(NewDcb(12, line->index));
    EXPECT_EQ(level->driverStatus, 20);

    line = &Open("COM1");
    ASSERT_EQ(line->index, 0);
    lu = UnitUp(*line, 3);
    EXPECT_EQ(LastWrite(*line).substr(0, 3), "G01") << "the unit start steps over 00";
    DCB* temp = RealRead(20);
    EXPECT_EQ(LastSeq(), "02");
    ExpectOrphan("00", "25.5");
    EXPECT_EQ(Completions(temp), 0);
    AnswerOwn(temp, 0, "-3.25", -3.25f);
}

TEST_F(Numbering, ARequestGivenUpKeepsItsNumberOutOfUseWhileOthersAreFree)
{
    DCB* level = RealRead(12);
    GiveUp(level, 0);
    for (int i = 1; i <= 99; ++i) {
        RealRead(7);
        ASSERT_EQ(std::stoi(LastSeq()), i);
        AnswerTag(LastSeq(), "100");
    }
    DCB* temp = RealRead(20);
    EXPECT_EQ(LastSeq(), "01") << "after 99 comes 00, which is kept out";
    ExpectOrphan("00", "25.5");
    AnswerOwn(temp, 0, "-3.25", -3.25f);

    // An answer to a kept-out number does not end the keeping-out: a retried
    // request may be answered once per send.
    for (int i = 0; i < 120; ++i) {
        RealRead(7);
        ASSERT_NE(LastSeq(), "00") << "request " << i;
        AnswerTag(LastSeq(), "100");
    }
}

TEST_F(Numbering, ARequestAnsweredAfterARetryKeepsItsNumberOut)
{
    RealRead(12);
    Expire(*line, 0);  // sent twice: two answers may come
    AnswerTag("00", "25.5");
    for (int i = 1; i <= 99; ++i) {
        RealRead(7);
        AnswerTag(LastSeq(), "100");
    }
    DCB* temp = RealRead(20);
    EXPECT_EQ(LastSeq(), "01");
    ExpectOrphan("00", "25.5");  // the answer to the retry
    AnswerOwn(temp, 0, "-3.25", -3.25f);
}

TEST_F(Numbering, KeptOutNumbersComeBackOnlyWhenNoOtherIsFreeLongestKeptFirst)
{
    // Six resets with 16 requests in flight keep 00..95 out.
    for (int round = 0; round < 6; ++round) {
        for (int k = 0; k < 16; ++k) {
            RealRead(7);
            ASSERT_EQ(std::stoi(LastSeq()), round * 16 + k);
        }
        InitChannelCmd(*line);
    }
    // Then 96..99 are the free ones, and the numbers kept out longest follow.
    std::vector<std::string> numbers;
    for (int k = 0; k < 16; ++k) {
        RealRead(7);
        numbers.push_back(LastSeq());
    }
    EXPECT_EQ(numbers, (std::vector<std::string>{"96", "97", "98", "99", "00", "01", "02", "03", "04", "05", "06",
                                                 "07", "08", "09", "10", "11"}));
    // A number given out again is an ordinary number: its answer completes.
    AnswerTag("00", "100");
    EXPECT_EQ(data()->slots[4].msgStatus, IDLE);
}

TEST_F(Numbering, TheOrderOfKeepingOutCountsNotTheNumber)
{
    data()->nextSeq = 50;
    DCB* fifty = RealRead(7);
    data()->nextSeq = 30;
    DCB* thirty = RealRead(7);
    GiveUp(fifty, 0);
    GiveUp(thirty, 1);
    // Seven resets with 14 requests in flight keep the 98 other numbers out.
    for (int round = 0; round < 7; ++round) {
        for (int k = 0; k < 14; ++k) RealRead(7);
        InitChannelCmd(*line);
    }
    std::vector<std::string> numbers;
    for (int k = 0; k < 3; ++k) {
        RealRead(7);
        numbers.push_back(LastSeq());
    }
    EXPECT_EQ(numbers, (std::vector<std::string>{"50", "30", "31"}));
}
}  // namespace
