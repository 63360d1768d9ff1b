// Slot allocation, sequence numbers and transmission.
#include "fixture/driver_host.h"

namespace {
// Drives the transmit timer by hand and checks what reaches the port, the slots and the timers.
// SetUp opens a channel with one unit started at station 3 and brings numbering and recorded
// writes back to zero. A test queues DCBs, fires RunTransmit to turn them into requests, then
// feeds an answer carrying the request's number, which completes the DCB and frees its slot for a
// later run. Slots, the sequence counter and the timer state live in the channel data, so the
// order of these steps decides which slot and number a request gets.
class Transmission : public DriverHost {
protected:
    void SetUp() override
    {
        DriverHost::SetUp();
        line = &Open("COM1");
        lu = UnitUp(*line, 3);
        // Must follow UnitUp: with the counter at 0 and the write list emptied, tests can expect
        // number 00 first and count only their own writes.
        line->data()->nextSeq = 0;
        Writes(*line).clear();
    }
    // Only queues the read; nothing is written until RunTransmit. The number n comes out in the
    // request text, so QueueRead(7) is recognisable as T00007.
    DCB* QueueRead(int n = 1)
    {
        DCB* dcb = IoDcb(*line, 4, lu, UnitTypeWord(0, n, 0), 0, 1, 1, 16);
        Send(dcb);
        return dcb;
    }
    std::string Seq(const std::string& request) { return request.substr(1, 2); }
    // An answer is matched by its two digits alone, so seq must be a number still held by a
    // waiting slot.
    void AnswerTag(const std::string& seq, const std::string& value = "1") { Feed(*line, "A" + seq + " TG 1 " + value + "\r\n"); }
    ChannelData* data() { return line->data(); }

    Channel* line = nullptr;
    int16_t lu = 0;
};

TEST_F(Transmission, OneRunFillsSixteenSlotsAndTheSeventeenthWaitsForAFreeOne)
{
    std::vector<DCB*> reads;
    for (int i = 0; i < 17; ++i) reads.push_back(QueueRead(i));
    EXPECT_TRUE(RunTransmit(*line));
    ASSERT_EQ(Writes(*line).size(), 16u);
    for (int k = 0; k < 16; ++k) {
        char expected[32];
        snprintf(expected, sizeof expected, "G%02d TG 1 T%05d,PV\r\n", k, k);
        EXPECT_EQ(Writes(*line)[k], expected);
        EXPECT_EQ(data()->slots[k].msgStatus, RECV_PENDING);
        EXPECT_EQ(data()->slots[k].seq, k);
        EXPECT_TRUE(TimerOf(data()->slots[k].respTimer).armed);
        EXPECT_EQ(TimerOf(data()->slots[k].respTimer).period, 6000);
    }
    // With no slot free the run ends unarmed, leaving the seventeenth read queued; the answer
    // below is what arms the timer again.
    EXPECT_EQ(data()->txArmed, 0);
    EXPECT_FALSE(TimerOf(data()->txTimer).armed);
    EXPECT_EQ(FakeMv()->queues[data()->requestQueue].size(), 1u);

    AnswerTag("05");
    EXPECT_EQ(Completions(reads[5]), 1);
    EXPECT_EQ(data()->txArmed, 1);
    EXPECT_TRUE(RunTransmit(*line));
    EXPECT_EQ(LastWrite(*line), "G16 TG 1 T00016,PV\r\n");
    // Slot and number part here: slot 5 was freed, but the counter had moved on to 16.
    EXPECT_EQ(data()->slots[5].seq, 16);
    EXPECT_EQ(data()->slots[5].slotDcb, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(reads[16])));
}

TEST_F(Transmission, TheLowestFreeSlotIsTaken)
{
    QueueRead(), QueueRead(), QueueRead();
    RunTransmit(*line);
    // Slots 0 and 2 stay busy, so slot 1 is the only gap below slot 3.
    AnswerTag("01");
    QueueRead(7);
    RunTransmit(*line);
    EXPECT_EQ(data()->slots[1].msgStatus, RECV_PENDING);
    EXPECT_EQ(data()->slots[1].seq, 3);
    EXPECT_EQ(LastWrite(*line), "G03 TG 1 T00007,PV\r\n");
}

TEST_F(Transmission, SequenceNumbersWrapFrom99To00)
{
    data()->nextSeq = 98;
    for (const char* expected : {"98", "99", "00", "01"}) {
        QueueRead();
        RunTransmit(*line);
        EXPECT_EQ(Seq(LastWrite(*line)), expected);
        // Frees the slot and its number before the next pass.
        AnswerTag(expected);
    }
}

TEST_F(Transmission, ANumberHeldInFlightIsNeverGivenToASecondRequest)
{
    DCB* held = QueueRead(1);
    RunTransmit(*line);  // slot 0 keeps number 00 while the station stays silent
    std::vector<std::string> numbers;
    // 150 passes exceed the 100 numbers, so the counter must meet the held 00: indexes 0 to 98 get
    // 01 to 99, index 99 gets 01.
    for (int i = 0; i < 150; ++i) {
        QueueRead(2);
        RunTransmit(*line);
        std::string seq = Seq(LastWrite(*line));
        ASSERT_NE(seq, "00") << "build " << i;
        numbers.push_back(seq);
        AnswerTag(seq, "2");
    }
    EXPECT_EQ(numbers[0], "01");
    EXPECT_EQ(numbers[98], "99");
    EXPECT_EQ(numbers[99], "01");  // 00 skipped
    // The held request's answer still reaches its own DCB.
    AnswerTag("00", "77");
    EXPECT_EQ(Completions(held), 1);
    EXPECT_EQ(*DataOf<uint16_t>(held), 77);
}

TEST_F(Transmission, AFailedBuildCompletesAtOnceAndTheNextRunGoesOn)
{
    DCB* bad = IoDcb(*line, 4, lu, UnitTypeWord(0, 1, 9), 0, 1, 1, 16);  // item 9 has no name
    Send(bad);
    DCB* good = QueueRead(4);
    Timer& tx = TimerOf(data()->txTimer);
    int starts = tx.starts;
    RunTransmit(*line);
    EXPECT_EQ(Completions(bad), 1);
    EXPECT_EQ(bad->driverStatus, 41);
    EXPECT_TRUE(Writes(*line).empty()) << "the failed build ends the run";
    EXPECT_EQ(tx.starts, starts + 1);
    RunTransmit(*line);
    // Still number 00: the failed build used none up.
    EXPECT_EQ(LastWrite(*line), "G00 TG 1 T00004,PV\r\n");
    EXPECT_EQ(Completions(good), 0);
    // An empty queue stops the cycle without restarting the timer.
    starts = tx.starts;
    RunTransmit(*line);
    EXPECT_EQ(data()->txArmed, 0);
    EXPECT_EQ(tx.starts, starts);
}

TEST_F(Transmission, QueuedDcbsThatNoRequestServesComplete15)
{
    for (int8_t command : {int8_t(20), int8_t(21)}) {
        DCB* dcb = IoDcb(*line, command, lu, UnitTypeWord(0, 1, 0), 0, 1, 1, 16);
        Send(dcb);
        RunTransmit(*line);
        EXPECT_EQ(dcb->driverStatus, 15);
        EXPECT_EQ(Completions(dcb), 1);
    }
    EXPECT_TRUE(Writes(*line).empty());
}

TEST_F(Transmission, AUnitStartChecksThePortFirst)
{
    line->port().checkResult = 3;
    DCB* init = InitUnitDcb(*line, "9");
    RunTransmit(*line);
    EXPECT_EQ(init->driverStatus, 11);
    EXPECT_EQ(Completions(init), 1);
    EXPECT_TRUE(Writes(*line).empty());
}

TEST_F(Transmission, AShortWriteLeavesTheSlotWaitingWith10UntilTheNextCompleteWrite)
{
    // Only 5 of the request's 20 characters go out; the armed response timer still covers the
    // slot.
    line->port().writeLimit = 5;
    QueueRead(1);
    RunTransmit(*line);
    EXPECT_EQ(data()->respStatus, 10);
    EXPECT_EQ(data()->slots[0].msgStatus, RECV_PENDING);
    EXPECT_TRUE(TimerOf(data()->slots[0].respTimer).armed);
    line->port().writeLimit = -1;
    QueueRead(2);
    RunTransmit(*line);
    EXPECT_EQ(data()->respStatus, 0);
}

TEST_F(Transmission, EverySendLoadsTheRetriesAndUsesTheCurrentTimeout)
{
    // Starts at 0 so that the reload to 5 shows.
    data()->retriesLeft = 0;
    Info()->retryLimit = 5;
    Info()->responseTimeout = 300;
    QueueRead();
    RunTransmit(*line);
    EXPECT_EQ(data()->retriesLeft, 5);
    EXPECT_EQ(TimerOf(data()->slots[0].respTimer).period, 300);
}

TEST_F(Transmission, TheMonitorSeesRequestsByItsMode)
{
    SetMonitor(*line, 0);
    QueueRead(1);
    RunTransmit(*line);
    ASSERT_EQ(monitor.size(), 1u);
    EXPECT_EQ(monitor[0].text, "Request");
    EXPECT_EQ(monitor[0].data, "G00 TG 1 T00001,PV\r\n");

    SetMonitor(*line, 1);
    monitor.clear();
    QueueRead(2);
    RunTransmit(*line);
    EXPECT_TRUE(monitor.empty()) << "a read is left out while the channel is well";
    DCB* write = IoDcb(*line, 5, lu, UnitTypeWord(0, 1, 0), 0, 1, 1, 16);
    Send(write);
    RunTransmit(*line);
    ASSERT_EQ(monitor.size(), 1u);
    // Number 02, because the read hidden from the monitor was still sent as 01.
    EXPECT_EQ(monitor[0].data, "G02 TS 1 T00001,PV 0\r\n");
    EXPECT_EQ(Mask(), 0u);
}

TEST_F(Transmission, ATimerForAClosedChannelIsIgnored)
{
    QueueRead();
    // Taken before the close, so the timer routine can be called afterwards like a late expiry.
    int16_t handle = data()->txTimer;
    DCB* close = NewDcb(12, line->index);
    Send(close);
    TimerOf(handle).routine(TimerOf(handle).identifier);
    EXPECT_TRUE(Writes(*line).empty());
}
}  // namespace
