// Time-outs, retries, the offline rule and the exactly-once ending of every
// DCB whatever the order of answers and expiries.
#include "fixture/line_fixture.h"

namespace {
// Plays out requests on one simulated line by hand: a test sends DCBs, then decides itself when a
// slot's response timer expires and when answer text arrives. The order of those calls is the
// whole scenario. ExpireUntilDone carries an unanswered request to its end. The outcome is read
// from the DCB's completion count and statuses, from the unit's no-response count and online flag,
// and from the channel's slots and counters.
class Timeouts : public LineHost {
protected:
    // Expires slot k until its DCB completes; returns the number of expiries.
    int ExpireUntilDone(DCB* dcb, int slot)
    {
        // The loop ends when the DCB completes, when Expire returns false, or after ten expiries,
        // so a request that never completes cannot hang the test.
        int expiries = 0;
        while (Completions(dcb) == 0 && Expire(*line, slot) && expiries < 10) ++expiries;
        return expiries;
    }
};

// Expiries 1 and 2 resend and expiry 3 completes the request, which makes three writes, three
// time-outs and two retries. The unit's no-response count rises by one per failed request, not per
// expiry.
TEST_F(Timeouts, TwoRetriesOfTheSameTextThenNoResponse)
{
    Mask() = 0x10;
    DCB* read = TagRead();
    uint32_t timeouts = data()->stats.timeoutCount, retries = data()->stats.retryCount;
    EXPECT_EQ(ExpireUntilDone(read, 0), 3);
    ASSERT_EQ(Writes(*line).size(), 3u);
    EXPECT_EQ(Writes(*line)[1], Writes(*line)[0]);
    EXPECT_EQ(Writes(*line)[2], Writes(*line)[0]);
    EXPECT_EQ(read->driverStatus, 21);
    EXPECT_EQ(read->hostStatus, 8200);
    EXPECT_EQ(data()->stats.timeoutCount, timeouts + 3);
    EXPECT_EQ(data()->stats.retryCount, retries + 2);
    EXPECT_EQ(data()->slots[0].msgStatus, IDLE);
    EXPECT_EQ(line->units[lu].noRespCount, 1);
    EXPECT_TRUE(TraceHas("TimeOut: Doing Retry Chan 0, slot 0 RespLn 0\n\r"));
    EXPECT_TRUE(TraceHas("TimeOut: NoResponse Chan 0 slot 0 RespLn 0\n\r"));
    EXPECT_EQ(data()->txArmed, 1) << "a completion restarts transmission";
}

TEST_F(Timeouts, EverySlotHasRetriesOfItsOwn)
{
    DCB* a = TagRead();
    DCB* b = TagRead();
    // Slots 0 and 1 have now used one retry apiece. Two more expiries finish slot 1, while slot 0
    // must still hold its one remaining retry.
    Expire(*line, 0);
    Expire(*line, 1);
    EXPECT_EQ(data()->retriesLeft, 1) << "those of the request just resent";
    Expire(*line, 1);
    Expire(*line, 1);
    EXPECT_EQ(Completions(b), 1);
    EXPECT_EQ(b->driverStatus, 21);
    TagRead();  // a new send on another slot gives slot 0 no more retries
    EXPECT_EQ(data()->retriesLeft, 2);
    // This expiry spends slot 0's second retry and the next one completes it. Had the new send's
    // count of 2 applied to slot 0, the read would still be open after both.
    Expire(*line, 0);
    EXPECT_EQ(Completions(a), 0);
    Expire(*line, 0);
    EXPECT_EQ(Completions(a), 1);
}

TEST_F(Timeouts, AGarbledAnswerThenAFullRetryThenAGoodAnswer)
{
    DCB* read = TagRead();
    Feed(*line, "A00 TG 2 5\r\n");
    EXPECT_EQ(data()->respStatus, 44);
    // The resend clears the recorded 44. Otherwise the failure of the first answer could still be
    // there when the good one arrives.
    Expire(*line, 0);
    EXPECT_EQ(data()->respStatus, 0);
    Feed(*line, "A00 TG 1 5\r\n");
    EXPECT_EQ(read->driverStatus, 0);
    EXPECT_EQ(*DataOf<uint16_t>(read), 5);
}

TEST_F(Timeouts, AFailureRecordedAfterTheLastRetryIsWhatCompletes)
{
    DCB* read = TagRead();
    // Both retries are used up here, so the next expiry must complete the request. The garbled
    // answer fed in between leaves 44 behind, and that is reported in place of 21.
    Expire(*line, 0), Expire(*line, 0);
    Feed(*line, "A00 TG 2 5\r\n");
    Expire(*line, 0);
    EXPECT_EQ(Completions(read), 1);
    EXPECT_EQ(read->driverStatus, 44);
    EXPECT_EQ(line->units[lu].noRespCount, 0) << "not a no-response";

    line->port().writeLimit = 3;  // every retry is written short
    // The limit is set before this read, so its first send is cut short as well. It still takes
    // all three expiries to end, with 10 rather than 21.
    DCB* shortWrites = TagRead();
    EXPECT_EQ(ExpireUntilDone(shortWrites, 0), 3);
    EXPECT_EQ(shortWrites->driverStatus, 10);
}

TEST_F(Timeouts, TheFifthNoResponseInARowTakesTheStationOffline)
{
    Mask() = 0x10;
    std::vector<int32_t> statuses;
    // Six reads go unanswered: the first four end with 21, the fifth takes the unit offline and
    // ends with 23, and the sixth shows that later failures also give 23 and keep counting.
    for (int i = 0; i < 6; ++i) {
        DCB* read = TagRead();
        ExpireUntilDone(read, 0);
        statuses.push_back(read->driverStatus);
        if (i == 3) {
            EXPECT_EQ(line->units[lu].online, 1) << "the fourth leaves online alone";
        }
    }
    EXPECT_EQ(statuses, (std::vector<int32_t>{21, 21, 21, 21, 23, 23}));
    EXPECT_EQ(line->units[lu].online, 0);
    EXPECT_EQ(line->units[lu].noRespCount, 6);
    EXPECT_TRUE(TraceHas("ReceiveResponse: Setting driver offline (LU = 0, timeouts = 5)\n\r"));

    // Requests still go out while the unit is offline. A good answer resets the no-response count
    // but not the online flag.
    DCB* good = TagRead();
    // Earlier reads have moved the sequence number on, so the answer takes it from slot 0 instead
    // of a fixed 00.
    Feed(*line, "A" + SeqOf(0) + " TG 1 1\r\n");
    EXPECT_EQ(good->driverStatus, 0);
    EXPECT_EQ(line->units[lu].noRespCount, 0);
    EXPECT_EQ(line->units[lu].online, 0) << "only a unit start brings it back";
    DCB* status = Send1(IoDcb(*line, 17, lu, 0, 0, 0, 0, 0));
    Feed(*line, "A" + SeqOf(0) + " SP ON\r\n");
    EXPECT_EQ(status->driverStatus, 0);
    EXPECT_EQ(line->units[lu].online, 1);
}

TEST_F(Timeouts, StatusNumbersMapToHostCodes)
{
    // A port read error code is carried into the completion unchanged.
    Info()->retryLimit = 0;
    // Codes 47 and 5 map to 8200 and are also reported to the host; the other codes complete the
    // DCB without a report.
    struct Case { int16_t code; int16_t host; bool reported; } cases[] = {
        {47, 8200, true}, {40, 8193, false}, {42, 8193, false}, {43, 8221, false},
        {44, 8198, false}, {46, 8198, false}, {5, 8200, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        DCB* read = TagRead();
        size_t reports = FakeMv()->reported.size();
        // The error is active just for this empty feed, which makes the driver read the port and
        // record the code. With a retry limit of 0, the single expiry below then completes the
        // request with it.
        line->port().readError = c.code;
        Feed(*line, "");
        line->port().readError = 0;
        Expire(*line, 0);
        EXPECT_EQ(read->driverStatus, c.code);
        EXPECT_EQ(read->hostStatus, c.host);
        EXPECT_EQ(FakeMv()->reported.size(), reports + (c.reported ? 1 : 0));
    }
}

// The interleavings in which a DCB could end twice or never.
TEST_F(Timeouts, AnExpiryAfterTheAnswerDoesNothing)
{
    DCB* read = TagRead();
    int16_t handle = data()->slots[0].respTimer;
    Feed(*line, "A00 TG 1 5\r\n");
    EXPECT_FALSE(TimerOf(handle).armed) << "the answer stopped the timer";
    // The host delivers the expiry anyway, as a timer already running would.
    TimerOf(handle).routine(TimerOf(handle).identifier);
    EXPECT_EQ(Completions(read), 1);
    EXPECT_EQ(Writes(*line).size(), 1u) << "no retry of a finished request";
}

TEST_F(Timeouts, ALateAnswerAfterTheLastExpiryIsDropped)
{
    // After the last expiry the slot no longer waits for an answer, so the late text matches no
    // request: it sets 46 and leaves the completion count at 1.
    DCB* read = TagRead();
    ExpireUntilDone(read, 0);
    Feed(*line, "A00 TG 1 5\r\n");
    EXPECT_EQ(Completions(read), 1);
    EXPECT_EQ(data()->respStatus, 46);
}

TEST_F(Timeouts, AnAnswerToTheFirstSendDuringARetryCompletesAndTheSecondIsDropped)
{
    DCB* read = TagRead();
    Expire(*line, 0);
    // A retry repeats the same text, sequence number included, so an answer to the first send fits
    // the resent request equally well. The second copy finds nothing waiting and sets 46.
    Feed(*line, "A00 TG 1 5\r\n");
    EXPECT_EQ(Completions(read), 1);
    EXPECT_EQ(read->driverStatus, 0);
    Feed(*line, "A00 TG 1 5\r\n");
    EXPECT_EQ(Completions(read), 1);
    EXPECT_EQ(data()->respStatus, 46);
}

TEST_F(Timeouts, AStaleExpiryForAReusedSlotActsOnlyOnTheRequestInIt)
{
    DCB* first = TagRead();
    int16_t handle = data()->slots[0].respTimer;
    Feed(*line, "A00 TG 1 5\r\n");
    // The second read takes over the freed slot and its timer. The late expiry can therefore cost
    // it a retry, but must neither complete it nor complete the first DCB again.
    DCB* second = TagRead();
    TimerOf(handle).routine(TimerOf(handle).identifier);  // the first one's expiry, late
    EXPECT_EQ(Completions(first), 1);
    EXPECT_EQ(Completions(second), 0) << "at most an early retry of the new request";
    Feed(*line, "A01 TG 1 6\r\n");
    EXPECT_EQ(Completions(second), 1);
    EXPECT_EQ(*DataOf<uint16_t>(second), 6);
}
}  // namespace
