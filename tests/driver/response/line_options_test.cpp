// The line options, each through Driver with the timers fired by hand:
// DemoteSilent keeps one request of a unit past the offline rule on the line
// and ends its other reads and writes at once.
#include "fixture/library.h"
#include "fixture/line_fixture.h"

namespace {

class DemoteSilent : public LineHost {
protected:
    std::map<std::string, std::string> Keys() override { return {{"DemoteSilent", "1"}}; }

    void SetUp() override
    {
        LineHost::SetUp();
        healthy = UnitUp(*line, 5);
        Writes(*line).clear();
    }
    DCB* DeviceRead(int16_t unit, int station) { return IoDcb(*line, 4, unit, UnitTypeWord(17, station, 0), 20, 1, 1, 16); }
    DCB* DeviceWrite(int16_t unit, int station)
    {
        DCB* dcb = IoDcb(*line, 5, unit, UnitTypeWord(17, station, 0), 20, 1, 1, 16);
        *DataOf<uint16_t>(dcb) = 7;
        return dcb;
    }
    DCB* StatusRequest(int16_t unit)
    {
        DCB* dcb = NewDcb(17);
        dcb->LU = unit;
        return dcb;
    }
    // Five no-responses in a row of station 3: the offline rule fires.
    void Silence()
    {
        for (int i = 0; i < 5; ++i) {
            DCB* read = Send1(DeviceRead(lu, 3));
            for (int e = 0; e < 10 && Completions(read) == 0; ++e) Expire(*line, 0);
            ASSERT_EQ(read->driverStatus, i < 4 ? 21 : 23);
        }
        Writes(*line).clear();
        completionOrder.clear();
    }
    // Runs the transmit timer until it stops re-arming itself.
    void Drain()
    {
        for (int runs = 0; runs < 50 && RunTransmit(*line); ++runs) {
        }
    }
    int WritesWith(const std::string& part)
    {
        int n = 0;
        for (const std::string& w : Writes(*line)) n += w.find(part) != std::string::npos;
        return n;
    }

    int16_t healthy = 0;
};

TEST_F(DemoteSilent, OneProbeOnTheLineTheOthersEndAtOnceInOrderAndOtherUnitsGoOn)
{
    Mask() = 0x10;
    Silence();
    EXPECT_EQ(std::count(Trace().begin(), Trace().end(), "ReceiveResponse: Setting unit demoted (LU = 0, timeouts = 5)\n\r"), 1);
    const uint32_t demotedBefore = data()->stats.demotedCount;

    DCB* probe = DeviceRead(lu, 3);
    DCB* second = DeviceRead(lu, 3);
    DCB* other1 = DeviceRead(healthy, 5);
    DCB* write = DeviceWrite(lu, 3);
    DCB* status = StatusRequest(lu);
    DCB* other2 = DeviceRead(healthy, 5);
    for (DCB* dcb : {probe, second, other1, write, status, other2}) Send(dcb);
    Drain();

    ASSERT_EQ(Writes(*line).size(), 4u) << "the probe, the status request and the other unit's two reads";
    EXPECT_NE(Writes(*line)[0].find(" DG 3 #1 LP0020PV"), std::string::npos) << Writes(*line)[0];
    EXPECT_NE(Writes(*line)[1].find(" DG 5 #1 LP0020PV"), std::string::npos) << Writes(*line)[1];
    EXPECT_NE(Writes(*line)[2].find(" SP ON "), std::string::npos) << "command 17 is always sent";
    EXPECT_NE(Writes(*line)[3].find(" DG 5 #1 LP0020PV"), std::string::npos) << Writes(*line)[3];
    EXPECT_EQ(completionOrder, (std::vector<DCB*>{second, write})) << "ended at once, in queue order";
    EXPECT_EQ(second->driverStatus, 23);
    EXPECT_EQ(write->driverStatus, 23);
    EXPECT_EQ(write->hostStatus, 8200);
    for (DCB* dcb : {probe, other1, status, other2}) EXPECT_EQ(Completions(dcb), 0);
    EXPECT_EQ(data()->stats.demotedCount, demotedBefore + 2);

    // An InitUnit of the unit is sent as well, probe or not.
    DCB* start = InitUnitDcb(*line, "3");
    Drain();
    EXPECT_EQ(Completions(start), 0);
    EXPECT_EQ(WritesWith(" SP ON "), 2);
}

TEST_F(DemoteSilent, TheFirstAnswerEndsTheDemotionAndTheUnitsRequestsFlowAgain)
{
    Mask() = 0x10;
    Silence();
    DCB* probe = Send1(DeviceRead(lu, 3));
    DCB* kept = DeviceRead(lu, 3);
    Send(kept);
    Drain();
    EXPECT_EQ(kept->driverStatus, 23);
    Feed(*line, "A" + SeqOf(0) + " DG 3 #1 150\r\n");
    EXPECT_EQ(probe->driverStatus, 0);
    EXPECT_EQ(line->units[lu].noRespCount, 0);
    EXPECT_TRUE(TraceHas("ReceiveResponse: Setting unit recovered (LU = 0, timeouts = 5)\n\r"));

    Writes(*line).clear();
    DCB* a = DeviceRead(lu, 3);
    DCB* b = DeviceWrite(lu, 3);
    Send(a);
    Send(b);
    Drain();
    EXPECT_EQ(Writes(*line).size(), 2u) << "both on the line at once";
    EXPECT_EQ(Completions(a) + Completions(b), 0);
}

// A probe that fails as well ends with 23 after its retries; the next read
// of the unit is then the probe.
TEST_F(DemoteSilent, AFailedProbeHandsTheProbeToTheNextRequest)
{
    Silence();
    DCB* probe = Send1(DeviceRead(lu, 3));
    for (int e = 0; e < 10 && Completions(probe) == 0; ++e) Expire(*line, 0);
    EXPECT_EQ(probe->driverStatus, 23);
    Writes(*line).clear();
    DCB* next = DeviceRead(lu, 3);
    Send(next);
    Drain();
    EXPECT_EQ(Writes(*line).size(), 1u);
    EXPECT_EQ(Completions(next), 0);
}

class DemoteSilentOff : public DemoteSilent {
protected:
    std::map<std::string, std::string> Keys() override { return {{"DemoteSilent", "0"}}; }  // only "0" turns it off
};

TEST_F(DemoteSilentOff, EveryRequestOfASilentUnitIsSent)
{
    Mask() = 0x10;
    Silence();
    const uint32_t demotedBefore = data()->stats.demotedCount;
    for (int i = 0; i < 3; ++i) Send(DeviceRead(lu, 3));
    Drain();
    EXPECT_EQ(Writes(*line).size(), 3u);
    EXPECT_TRUE(completionOrder.empty());
    EXPECT_EQ(data()->stats.demotedCount, demotedBefore);
    EXPECT_FALSE(TraceHas("ReceiveResponse: Setting unit demoted (LU = 0, timeouts = 5)\n\r"));
}

}  // namespace

// RetryGarbled: the station did answer, only the line damaged the answer;
// the request is resent at once as one of its retries.
class RetryGarbled : public LineHost {
protected:
    std::map<std::string, std::string> Keys() override { return {{"RetryGarbled", "1"}}; }
};

TEST_F(RetryGarbled, AGarbledAnswerResendsAtOnceAndAGoodAnswerToTheResendCompletes)
{
    Mask() = 0x10;
    DCB* read = TagRead();
    const uint32_t retries = data()->stats.retryCount, timeouts = data()->stats.timeoutCount;
    const int starts = TimerOf(data()->slots[0].respTimer).starts;
    Feed(*line, "A" + SeqOf(0) + " TG 2 5\r\n");  // two elements where one was asked for
    ASSERT_EQ(Writes(*line).size(), 2u) << "resent without waiting for the timer";
    EXPECT_EQ(Writes(*line)[1], Writes(*line)[0]) << "the same text, the same number";
    EXPECT_EQ(data()->stats.retryCount, retries + 1);
    EXPECT_EQ(data()->stats.timeoutCount, timeouts) << "no expiry";
    EXPECT_EQ(TimerOf(data()->slots[0].respTimer).starts, starts + 1) << "the response timer restarted";
    EXPECT_TRUE(TraceHas("Cpu: Doing Retry Chan 0, slot 0 RespLn 12\n\r")) << "the garbled answer still waiting";
    EXPECT_EQ(Completions(read), 0);
    Feed(*line, "A" + SeqOf(0) + " TG 1 5\r\n");
    EXPECT_EQ(read->driverStatus, 0);
    EXPECT_EQ(*DataOf<uint16_t>(read), 5);
}

TEST_F(RetryGarbled, WithNoRetriesLeftTheRequestEndsAtOnceWith44)
{
    DCB* read = TagRead();
    Expire(*line, 0);  // one retry used by the timer
    Feed(*line, "A" + SeqOf(0) + " XX 1 5\r\n");
    EXPECT_EQ(Writes(*line).size(), 3u) << "the last retry, for the garbled answer";
    EXPECT_EQ(Completions(read), 0);
    Feed(*line, "A" + SeqOf(0) + " TG 1\r\n");
    EXPECT_EQ(Writes(*line).size(), 3u) << "none left: nothing more is written";
    ASSERT_EQ(Completions(read), 1);
    EXPECT_EQ(read->driverStatus, 44);
    EXPECT_EQ(data()->slots[0].msgStatus, IDLE);
    EXPECT_FALSE(TimerOf(data()->slots[0].respTimer).armed);
    EXPECT_EQ(line->units[lu].noRespCount, 0) << "the station answered: not a no-response";
    EXPECT_FALSE(Expire(*line, 0)) << "no expiry left to end it a second time";
}

TEST_F(RetryGarbled, AGarbledMessageThatMatchesNoRequestResendsNothing)
{
    DCB* read = TagRead();
    const std::string other = SeqOf(0) == "77" ? "78" : "77";
    for (const std::string& text : {"A" + other + " TG 2 5\r\n", "#" + SeqOf(0) + " TG 1 5\r\n", "A" + SeqOf(0) + " TG 1 5\rx"}) {
        SCOPED_TRACE(text);
        Feed(*line, text);
        EXPECT_EQ(Writes(*line).size(), 1u);
    }
    EXPECT_EQ(Completions(read), 0);
}

// AdaptiveTimeout: the response timer of a unit's requests follows its
// AdaptiveTimeout: the response timer of a unit's requests follows its
// answer times per kind of request, between a floor from the port's speed
// and responseTimeout, and never shortens a request's whole wait.  The
// driver's clock is set by hand through its seam.
class AdaptiveTimeout : public LineHost {
protected:
    std::map<std::string, std::string> Keys() override { return {{"AdaptiveTimeout", "1"}}; }
    void SetUp() override
    {
        LineHost::SetUp();
        clock = static_cast<int64_t*>(LibrarySymbol(library, "ManualClockMicros"));
        ASSERT_NE(clock, nullptr);
        *clock = 1000000;
        // The unit started again on the hand-set clock: its unit start is its
        // first request, without a measurement, answered after 300 ms.
        DCB* start = InitUnitDcb(*line, "3");
        RunTransmit(*line);
        firstPeriod = TimerOf(data()->slots[0].respTimer).period;
        *clock += 300000;
        Feed(*line, "A" + SeqOf(0) + " SP ON\r\n");
        ASSERT_EQ(start->driverStatus, 0);
    }
    void TearDown() override
    {
        if (clock) *clock = -1;
        LineHost::TearDown();
    }
    DCB* DeviceRead(int16_t count = 2) { return Send1(IoDcb(*line, 4, lu, UnitTypeWord(17, 3, 0), 20, count, 1, 16)); }
    // A read answered after ms milliseconds; returns the period its
    // response timer was started with.
    int32_t AnsweredAfter(double ms, DCB* read = nullptr)
    {
        if (!read) read = TagRead();
        int k = SlotOf(read);
        int32_t period = TimerOf(data()->slots[k].respTimer).period;
        *clock += static_cast<int64_t>(ms * 1000);
        std::string request(data()->slots[k].reqText, data()->slots[k].reqLen);
        Feed(*line, FittingAnswer(request));
        EXPECT_EQ(read->driverStatus, 0);
        return period;
    }
    int SlotOf(DCB* dcb)
    {
        for (int k = 0; k < 16; ++k)
            if (data()->slots[k].msgStatus != IDLE && data()->slots[k].slotDcb == PtrToAddr(dcb)) return k;
        return -1;
    }
    int64_t* clock = nullptr;
    int32_t firstPeriod = 0;
};

TEST_F(AdaptiveTimeout, FollowsTheUnitsAnswerTimesFromTheFirstMeasurementOn)
{
    EXPECT_EQ(firstPeriod, 6000) << "no measurement yet: responseTimeout";
    EXPECT_EQ(AnsweredAfter(300), 6000) << "the unit start measured its own kind, not the tag reads";
    // One answer after 300 ms: srtt 300 ms, rttvar 150 ms, 300 + 4 * 150.
    EXPECT_EQ(AnsweredAfter(300), 900);
    Mask() = 0x40;
    AnsweredAfter(300);
    // The third answer after 300 ms: srtt unchanged, rttvar (3/4)^2 * 150 ms.
    EXPECT_TRUE(TraceHas("AdaptiveTimeout: Unit time-out LU = 0 station 3 kind 0: 638 ms (srtt 300000 us, rttvar 84375 us)\n\r"));
    for (int i = 0; i < 40; ++i) AnsweredAfter(300);
    EXPECT_EQ(AnsweredAfter(300), 400) << "steady answers: the smoothed round trip and the least margin of 100 ms";
    for (int i = 0; i < 40; ++i) AnsweredAfter(1200);
    int32_t slower = AnsweredAfter(1200);
    EXPECT_GE(slower, 1250);
    EXPECT_LE(slower, 1400);
}

// A tag read and a device read of one station are measured apart: a
// hundredfold slower device read keeps its own wait.
TEST_F(AdaptiveTimeout, EachKindOfRequestHasAMeasurementOfItsOwn)
{
    for (int i = 0; i < 40; ++i) AnsweredAfter(10);
    EXPECT_EQ(AnsweredAfter(1500, DeviceRead()), 6000) << "no device read measured yet";
    for (int i = 0; i < 40; ++i) AnsweredAfter(1500, DeviceRead());
    EXPECT_EQ(AnsweredAfter(1500, DeviceRead()), 1600);
    EXPECT_EQ(AnsweredAfter(10), 110) << "the tag reads keep theirs";
}

TEST_F(AdaptiveTimeout, TheFloorCoversTheCharactersAtThePortsSpeedAndResponseTimeoutIsTheCeiling)
{
    // COM1 names no speed: 9600 baud, 10 bits, 1042 us a character, for the
    // request, 16 characters and 12 per element of the answer, plus 20 ms:
    // above the least margin for a read of 20 words.
    for (int i = 0; i < 40; ++i) AnsweredAfter(1, DeviceRead(20));
    DCB* read = DeviceRead(20);
    const int chars = data()->slots[SlotOf(read)].reqLen + 16 + 12 * 20;
    EXPECT_EQ(AnsweredAfter(1, read), (chars * 1042 + 999) / 1000 + 20);

    Channel& fast = Open("COM2:1200,8E1");
    int16_t unit = UnitUp(fast, 4);
    for (int i = 0; i < 40; ++i) {
        Send(IoDcb(fast, 4, unit, UnitTypeWord(0, 12, 0), 0, 1, 1, 16));
        RunTransmit(fast);
        *clock += 1000;
        std::string request = LastWrite(fast);
        Feed(fast, "A" + request.substr(1, 2) + " TG 1 5\r\n");
    }
    Send(IoDcb(fast, 4, unit, UnitTypeWord(0, 12, 0), 0, 1, 1, 16));
    RunTransmit(fast);
    // 11 bits a character at 1200 baud: 9167 us.
    const int slowChars = fast.data()->slots[0].reqLen + 16 + 12;
    EXPECT_EQ(TimerOf(fast.data()->slots[0].respTimer).period, (slowChars * 9167 + 999) / 1000 + 20);

    for (int i = 0; i < 5; ++i) AnsweredAfter(5000);
    EXPECT_EQ(AnsweredAfter(5000), 6000) << "never above responseTimeout";
    Info()->responseTimeout = 3000;
    EXPECT_EQ(AnsweredAfter(5000), 3000) << "read at each use";
}

// An expiry doubles the kind's time-out; an answer to a resent request is
// no measurement (it may answer either write); the next first-send answer is.
TEST_F(AdaptiveTimeout, AnExpiryBacksOffAndOnlyFirstSendAnswersMeasure)
{
    Mask() = 0x40;
    for (int i = 0; i < 40; ++i) AnsweredAfter(300);
    ASSERT_EQ(AnsweredAfter(300), 400);
    DCB* read = TagRead();
    *clock += 400000;
    Expire(*line, 0);
    EXPECT_EQ(TimerOf(data()->slots[0].respTimer).period, 800) << "the resend waits twice as long";
    *clock += 700000;
    Feed(*line, "A" + SeqOf(0) + " TG 1 5\r\n");
    EXPECT_EQ(read->driverStatus, 0);
    EXPECT_EQ(AnsweredAfter(300), 800) << "1100 ms after the first write, answering the resend: not measured";
    EXPECT_LT(AnsweredAfter(300), 800);
}

// Shortened waits, never a shorter whole: a request is given up only once
// its sends have waited responseTimeout each, so a slow answer that the
// plain driver would have taken still completes its request.
TEST_F(AdaptiveTimeout, ShortenedWaitsNeverGiveUpBeforeResponseTimeoutForEachSend)
{
    Info()->responseTimeout = 1000;
    for (int i = 0; i < 40; ++i) AnsweredAfter(10, DeviceRead());
    clockFollowsTimers = true;
    for (int slow = 0; slow < 2; ++slow) {
        SCOPED_TRACE(slow);
        DCB* read = DeviceRead();
        const int64_t sent = *clock;
        for (int e = 0; e < 3; ++e) ASSERT_TRUE(Expire(*line, 0));  // the first send and both retries
        EXPECT_EQ(Completions(read), 0);
        EXPECT_EQ(*clock - sent + TimerOf(data()->slots[0].respTimer).period * 1000, 3000000)
            << "the last send waits on for what the whole is owed";
        if (slow == 0) {
            *clock = sent + 1500000;
            Feed(*line, "A" + SeqOf(0) + " DG 3 #2 150 151\r\n");
            EXPECT_EQ(read->driverStatus, 0) << "an answer after 1500 ms completes it";
        } else {
            Expire(*line, 0);
            EXPECT_EQ(read->driverStatus, 21);
            EXPECT_EQ(*clock - sent, 3000000) << "given up after 3 x responseTimeout";
        }
    }
}

TEST_F(AdaptiveTimeout, AUnitPastTheOfflineRuleUsesResponseTimeout)
{
    for (int i = 0; i < 40; ++i) AnsweredAfter(300);
    clockFollowsTimers = true;
    for (int i = 0; i < 5; ++i) {
        DCB* read = TagRead();
        for (int e = 0; e < 10 && Completions(read) == 0; ++e) Expire(*line, 0);
    }
    clockFollowsTimers = false;
    ASSERT_EQ(line->units[lu].noRespCount, 5);
    EXPECT_EQ(AnsweredAfter(300), 6000);
    EXPECT_EQ(line->units[lu].noRespCount, 0) << "answered";
    EXPECT_LT(AnsweredAfter(300), 6000) << "measured again from its answers";
}

// A request given up after adaptive expiries: its late answer ends nothing
// else, even a request sent after it.
TEST_F(AdaptiveTimeout, ALateAnswerAfterAnAdaptiveExpiryIsNeverMatchedToANewerRequest)
{
    for (int i = 0; i < 40; ++i) AnsweredAfter(300);
    clockFollowsTimers = true;
    DCB* late = TagRead();
    const std::string number = SeqOf(0);
    for (int e = 0; e < 10 && Completions(late) == 0; ++e) Expire(*line, 0);
    ASSERT_EQ(late->driverStatus, 21);
    DCB* newer = TagRead();
    const uint32_t orphans = data()->stats.orphanCount;
    Feed(*line, "A" + number + " TG 1 99\r\n");
    EXPECT_EQ(Completions(newer), 0);
    EXPECT_EQ(*DataOf<uint16_t>(newer), 0);
    EXPECT_EQ(data()->stats.orphanCount, orphans + 1) << "the late answer is an orphan";
    Feed(*line, "A" + SeqOf(SlotOf(newer)) + " TG 1 5\r\n");
    EXPECT_EQ(newer->driverStatus, 0) << "its own outcome, whatever the late answer left behind";
    EXPECT_EQ(*DataOf<uint16_t>(newer), 5);
}
