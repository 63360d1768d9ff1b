// Sequence numbers and late answers: a number whose earlier holder may
// still be answered is kept out of use, so a late answer never completes
// another request.
#include "fixture/library.h"
#include "fixture/line_fixture.h"

namespace {
class Numbering : public LineHost {
protected:
    // A read of the real value of tag n; its request goes out at once.
    DCB* RealRead(int n) { return Send1(IoDcb(*line, 4, lu, UnitTypeWord(0, n, 0), 0, 1, 2, 32)); }
    std::string LastSeq() { return LastWrite(*line).substr(1, 2); }
    // True while the number is kept out: a read sent with every other number
    // free does not take it.
    bool SeqKeptOutAt(const std::string& seq)
    {
        data()->nextSeq = static_cast<int16_t>(std::stoi(seq));
        DCB* probe = RealRead(7);
        bool kept = LastSeq() != seq;
        AnswerTag(LastSeq(), "1");
        EXPECT_EQ(Completions(probe), 1);
        return kept;
    }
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

TEST_F(Numbering, KeptOutNumbersBelongToThePortNotTheEntry)
{
    // COM1 on entry 0 sends 00 and 01; both lines close and open again in
    // the other order, so COM2 takes entry 0 and COM1 entry 1.
    Channel& com2 = Open("COM2");
    RealRead(12);
    RealRead(7);
    ASSERT_EQ(LastSeq(), "01");
    Send(NewDcb(12, line->index));
    Send(NewDcb(12, com2.index));

    Channel& again2 = Open("COM2");
    ASSERT_EQ(again2.index, 0);
    line = &Open("COM1");
    ASSERT_EQ(line->index, 1);
    UnitUp(again2, 3);
    EXPECT_EQ(LastWrite(again2).substr(0, 3), "G00") << "a port keeps no other port's numbers";
    lu = UnitUp(*line, 3);
    DCB* temp = RealRead(20);
    EXPECT_NE(LastSeq(), "00");
    EXPECT_NE(LastSeq(), "01") << "COM1's 01 may still be answered";
    ExpectOrphan("01", "100");
    EXPECT_EQ(Completions(temp), 0);
    AnswerOwn(temp, 0, "-3.25", -3.25f);
}

class NumberingInTime : public Numbering {
protected:
    void SetUp() override
    {
        Numbering::SetUp();
        clock = static_cast<int64_t*>(LibrarySymbol(library, "ManualClockMicros"));
        ASSERT_NE(clock, nullptr);
        *clock = 0;
    }
    void TearDown() override
    {
        *clock = -1;
        Numbering::TearDown();
    }
    void At(int64_t ms) { *clock = ms * 1000; }
    // The least keeping-out: a few times the time-out times the sends.
    int64_t HoldMs() { return 4LL * Info()->responseTimeout * (Info()->retryLimit + 1); }
    int64_t* clock = nullptr;
};

TEST_F(NumberingInTime, AStationLaterThanEveryTimeOutNeverAnswersAnotherRequest)
{
    // Every request is given up and kept out, all 100 numbers.
    for (int i = 0; i < 100; ++i) {
        DCB* dcb = RealRead(7);
        ASSERT_EQ(std::stoi(LastSeq()), i);
        for (int e = 0; e < 10 && Completions(dcb) == 0; ++e) Expire(*line, 0);
        ASSERT_EQ(Completions(dcb), 1);  // 21, then 23 once the unit is offline
    }
    Writes(*line).clear();
    const uint32_t waitsBefore = data()->stats.seqWaitCount;  // host memory: it starts as the host left it
    DCB* temp = Send1(IoDcb(*line, 4, lu, UnitTypeWord(0, 20, 0), 0, 1, 2, 32));
    EXPECT_TRUE(Writes(*line).empty()) << "a kept-out number was handed out: " << LastWrite(*line);
    EXPECT_EQ(data()->stats.seqWaitCount, waitsBefore + 1);
    EXPECT_TRUE(TimerOf(data()->txTimer).armed) << "the waiting queue must move on by itself";
    EXPECT_EQ(TimerOf(data()->txTimer).period, std::min<int64_t>(HoldMs(), 32767)) << "the timer's longest period";

    // The late answers come; each is an orphan and lengthens the keeping-out.
    At(10000);
    ExpectOrphan("00", "100");
    At(HoldMs() - 1);
    EXPECT_TRUE(RunTransmit(*line));
    EXPECT_TRUE(Writes(*line).empty());
    EXPECT_EQ(TimerOf(data()->txTimer).period, 1) << "released at the hold's end";

    At(HoldMs());
    EXPECT_TRUE(RunTransmit(*line));
    ASSERT_EQ(Writes(*line).size(), 1u);
    EXPECT_EQ(LastSeq(), "01") << "00 was answered at 10 s: kept out until 10 s + the hold";
    AnswerOwn(temp, 0, "-3.25", -3.25f);
}

TEST_F(NumberingInTime, TheLongestLateAnswerSeenLengthensTheHold)
{
    DCB* level = RealRead(12);
    GiveUp(level, 0);
    // Answered 200 s after it was given up, far beyond the least hold.
    At(200000);
    ExpectOrphan("00", "25.5");
    DCB* other = RealRead(7);
    ASSERT_EQ(LastSeq(), "01");
    GiveUp(other, 0);
    // 01 stays kept out for four times the longest late answer.
    At(200000 + 4 * 200000 - 1);
    EXPECT_TRUE(SeqKeptOutAt("01"));
    At(200000 + 4 * 200000);
    EXPECT_FALSE(SeqKeptOutAt("01"));
}

TEST_F(NumberingInTime, ALateAnswerCountsUpToSixteenTimesTheSends)
{
    // A stray "answer" an hour after the keeping-out.
    GiveUp(RealRead(12), 0);
    At(3600000);
    ExpectOrphan("00", "25.5");
    DCB* other = RealRead(7);
    ASSERT_EQ(LastSeq(), "01");
    GiveUp(other, 0);
    const int64_t least = HoldMs();  // the longest hold is 16 times the least
    At(3600000 + 16 * least - 1);
    EXPECT_TRUE(SeqKeptOutAt("01"));
    At(3600000 + 16 * least);
    EXPECT_FALSE(SeqKeptOutAt("01"));
}

TEST_F(NumberingInTime, KeptOutNumbersComeBackInTheOrderTheirHoldsEnd)
{
    // Six resets one second apart with 16 requests in flight keep 00..95 out.
    for (int round = 0; round < 6; ++round) {
        At(1000 * round);
        for (int k = 0; k < 16; ++k) {
            RealRead(7);
            ASSERT_EQ(std::stoi(LastSeq()), round * 16 + k);
        }
        InitChannelCmd(*line);
    }
    // 96..99 are free; the other twelve requests wait.
    Writes(*line).clear();
    std::vector<DCB*> reads;
    for (int k = 0; k < 16; ++k) reads.push_back(RealRead(7));
    EXPECT_EQ(Writes(*line).size(), 4u);
    EXPECT_EQ(LastSeq(), "99");
    // The first round's numbers come back first.
    At(HoldMs() + 500);
    EXPECT_TRUE(RunTransmit(*line));
    std::vector<std::string> numbers;
    for (size_t i = 4; i < Writes(*line).size(); ++i) numbers.push_back(Writes(*line)[i].substr(1, 2));
    EXPECT_EQ(numbers, (std::vector<std::string>{"00", "01", "02", "03", "04", "05", "06", "07", "08", "09", "10",
                                                 "11"}));
}
}  // namespace
