// Channel lifecycle: open, reset, cancel, stop and close.
#include "fixture/driver_host.h"

namespace {
// Runs a channel's life through commands sent as DCBs and checks the driver status, the host
// status and the number of completions of each. The usual path is Open, UnitUp, reads left in the
// request queue, RunTransmit to put them on the line, then the command under test and a late
// answer through Feed. Counting completions tells a request that ended from one that was withdrawn
// silently. Deleted timers keep their entry in the fixture's list, so leaks are found by
// LiveTimers and not by the size of that list.
class ChannelLife : public DriverHost {
protected:
    DCB* Command(int8_t code, Channel& channel)
    {
        DCB* dcb = NewDcb(code, channel.index);
        Send(dcb);
        return dcb;
    }
    int LiveTimers()
    {
        int live = 0;
        for (const Timer& t : timers) live += t.deleted ? 0 : 1;
        return live;
    }
    // A read queued for a unit that is up; it waits in the queue until the
    // transmit timer runs.
    DCB* QueuedRead(Channel& channel, int16_t lu)
    {
        DCB* dcb = IoDcb(channel, 4, lu, UnitTypeWord(0, 1, 0), 0, 1, 1, 16);
        Send(dcb);
        return dcb;
    }
};

TEST_F(ChannelLife, OpenTakesTheLowestEntryWithItsPortAndSeventeenTimers)
{
    Channel& first = Open("COM1");
    Channel& second = Open("/dev/ttyS1");
    EXPECT_EQ(first.index, 0);
    EXPECT_EQ(second.index, 1);
    EXPECT_EQ(second.port().name, "/dev/ttyS1");
    EXPECT_EQ(second.data()->unitCount, 8);
    // Two channels of 16 response timers and one transmit timer each: 2 * 17 = 34.
    ASSERT_EQ(timers.size(), 34u);
    // Slot k of channel c: identifier c | k << 12, routine TimeOut; the
    // transmit timer carries the channel index.
    for (int k = 0; k < 16; ++k)
        EXPECT_EQ(TimerOf(second.data()->slots[k].respTimer).identifier, static_cast<int16_t>(1 | (k << 12)));
    // Slot 0 of this channel also has identifier 1 (1 | 0 << 12), so the identifier alone does not
    // tell its response timer from the transmit timer.
    EXPECT_EQ(TimerOf(second.data()->txTimer).identifier, 1);
    EXPECT_EQ(second.port().channel, 1);
    EXPECT_NE(second.port().routine, nullptr);
    EXPECT_EQ(first.openDcb->hostStatus, 0);
}

TEST_F(ChannelLife, AThirtyThirdOpenFailsWith17)
{
    // Indexes 0 to 31 fill the channel table. The last argument leaves out the channel reset,
    // which an entry does not need to count as taken.
    for (int i = 0; i < 32; ++i) Open("COM" + std::to_string(i), 2, false);
    Channel extra;
    DCB* dcb = OpenDcb(extra, "COMX", 2);
    Send(dcb);
    EXPECT_EQ(dcb->driverStatus, 17);
    EXPECT_EQ(dcb->hostStatus, 8200);
    ASSERT_EQ(FakeMv()->boxes.size(), 1u);
    // The box shows the driver status in hexadecimal: 17 is 0x11.
    EXPECT_EQ(FakeMv()->boxes[0], "Error 0x11 on opening 'COMX'");
}

// One fault and what the open must report for it. A nonzero portOpen or setReceiver is the failure
// that the fake port returns; failFrom is the index of the first timer creation that fails, or -1
// for none. The box repeats status in hexadecimal, so 33 goes with 0x21.
struct FailedOpen {
    const char* name;
    int16_t portOpen;
    int failFrom;
    int16_t setReceiver;
    int32_t status;
    const char* box;
};
// GoogleTest finds this overload by argument-dependent lookup and prints the case's name instead
// of the bytes of the struct.
void PrintTo(const FailedOpen& c, std::ostream* os) { *os << c.name; }

class FailedOpens : public ChannelLife, public testing::WithParamInterface<FailedOpen> {};

TEST_P(FailedOpens, GiveBackWhatTheyObtained)
{
    const FailedOpen& c = GetParam();
    FakeMv()->portOpenResult = c.portOpen;
    FakeMv()->setReceiverResult = c.setReceiver;
    failTimerCreateFrom = c.failFrom;
    Channel channel;
    // The open is repeated on the same record, so a timer or table entry kept by one failure would
    // add up or change the status of the next attempt.
    for (int attempt = 0; attempt < 3; ++attempt) {
        DCB* dcb = OpenDcb(channel, "COM9", 2);
        Send(dcb);
        EXPECT_EQ(dcb->driverStatus, c.status);
        EXPECT_EQ(Completions(dcb), 1);
    }
    EXPECT_EQ(LiveTimers(), 0) << "timers leak across failed opens";
    // A failed creation does not cut the loop short: each open asks for all 17 timers and then has
    // to delete those it did get. With failFrom 16 the first open holds 16 timers when the last
    // one fails.
    if (c.failFrom >= 0) {
        EXPECT_EQ(timerCreateAttempts, 3 * 17) << "every creation is tried";
    }
    // The list would still show timers created and deleted again, so an empty one proves that the
    // port is opened before any timer is created.
    if (c.portOpen) {
        EXPECT_TRUE(timers.empty());
    }
    EXPECT_EQ(FakeMv()->boxes.back(), c.box);
    // The entry stayed empty: a command for it is refused.
    DCB* probe = NewDcb(14, 0);
    Send(probe);
    EXPECT_EQ(probe->driverStatus, 18);
}

INSTANTIATE_TEST_SUITE_P(Faults, FailedOpens,
                         testing::Values(FailedOpen{"port does not open", 5, -1, 0, 33, "Error 0x21 on opening 'COM9'"},
                                         FailedOpen{"no timer at all", 0, 0, 0, 16, "Error 0x10 on opening 'COM9'"},
                                         FailedOpen{"transmit timer fails", 0, 16, 0, 16, "Error 0x10 on opening 'COM9'"},
                                         FailedOpen{"receiver refused", 0, -1, 3, 34, "Error 0x22 on opening 'COM9'"}),
                         CaseName());

TEST_F(ChannelLife, WithoutAServiceRoutineTheOpenFailsWith16)
{
    // Command 0 with zeroed parameters takes the service routine away again. The open then ends
    // with the same status, 16, as one whose timers cannot be created.
    InitParams params{0, 0};
    DCB* init = NewDcb(0);
    init->data = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&params));
    Send(init);
    Channel channel;
    DCB* dcb = OpenDcb(channel, "COM1", 2);
    Send(dcb);
    EXPECT_EQ(dcb->driverStatus, 16);
    EXPECT_EQ(FakeMv()->boxes.back(), "Error 0x10 on opening 'COM1'");
}

TEST_F(ChannelLife, PollReceiveRegistersNoRoutineAndCommand8Reads)
{
    // This has to be set before the open, which is where the receive routine is registered.
    Info()->pollReceive = 1;
    Channel& channel = Open("COM1");
    EXPECT_EQ(channel.port().routine, nullptr);
    DCB* unit = InitUnitDcb(channel, "4");
    RunTransmit(channel);
    channel.port().input = "A00 SP ON\r\n";
    // With no routine registered the answer stays in the port's input until this command reads it.
    // The completion belongs to the unit's request; the poll itself only returns with busy
    // cleared.
    DCB* poll = Command(8, channel);
    EXPECT_EQ(poll->busy, 0);
    EXPECT_EQ(Completions(poll), 0);
    EXPECT_EQ(Completions(unit), 1);
    EXPECT_EQ(channel.units[0].online, 1);
}

TEST_F(ChannelLife, InitChannelPutsTheTransmissionFieldsInTheirStartingState)
{
    Channel& channel = Open("COM1", 8, false);
    ChannelData* data = channel.data();
    // Until the reset the slots hold what the host's memory held.
    EXPECT_EQ(static_cast<uint32_t>(data->slots[3].msgStatus), 0xA5A5A5A5u);
    EXPECT_EQ(InitChannelCmd(channel), 0);
    for (const MessageSlot& slot : data->slots) EXPECT_EQ(slot.msgStatus, IDLE);
    EXPECT_EQ(data->nextSeq, 0);
    EXPECT_EQ(data->uLen, 0);
    EXPECT_EQ(data->respBuf[0], 0);
    EXPECT_EQ(data->respStatus, 0);
    EXPECT_EQ(data->txArmed, 0);
    EXPECT_EQ(static_cast<uint32_t>(data->stats.timeoutCount), 0xA5A5A5A5u);  // stats are the host's
}

TEST_F(ChannelLife, CharactersBeforeTheFirstResetAreDroppedWhateverTheRecordHolds)
{
    Channel& channel = Open("COM1", 8, false);
    // The record is host memory with arbitrary contents before the reset. A receive path that
    // trusted this length would store characters outside respBuf.
    channel.data()->uLen = 0xA5A5;  // far beyond the buffer
    Feed(channel, "A00 SP ON\r\nA01 TG 1 5\r\n");
    EXPECT_TRUE(channel.port().input.empty());
    EXPECT_EQ(completions.size(), 1u);  // the open only
    InitChannelCmd(channel);
    DCB* unit = InitUnitDcb(channel, "1");
    RunTransmit(channel);
    Feed(channel, "A00 SP ON\r\n");
    EXPECT_EQ(Completions(unit), 1);
}

TEST_F(ChannelLife, CancelWithdrawsQueuedAndSentDcbsWithoutCompletion)
{
    Channel& channel = Open("COM1");
    int16_t lu = UnitUp(channel, 1);
    DCB* sent = QueuedRead(channel, lu);
    RunTransmit(channel);
    DCB* queued = QueuedRead(channel, lu);

    // A cancel is the request's own DCB sent again with command 7, not a second DCB that refers to
    // it.
    DCB* cancelQueued = queued;
    cancelQueued->command = 7;
    Send(cancelQueued);
    EXPECT_EQ(cancelQueued->busy, 0);
    EXPECT_EQ(cancelQueued->driverStatus, 0);
    EXPECT_TRUE(FakeMv()->queues[channel.data()->requestQueue].empty());

    // A DCB on the line is withdrawn too; its answer ends as an orphan.
    sent->command = 7;
    // The slot stays taken after this, because the answer is still to come. The read has number
    // 01, as bringing the unit up used 00.
    Send(sent);
    EXPECT_EQ(sent->driverStatus, 0);
    EXPECT_EQ(sent->busy, 0);
    Feed(channel, "A01 TG 1 5\r\n");
    EXPECT_EQ(Completions(sent) + Completions(queued), 0);

    // One the driver does not hold is not there to withdraw.
    sent->command = 7;
    Send(sent);
    EXPECT_EQ(sent->driverStatus, 19);
}

TEST_F(ChannelLife, StopChannelHandsQueuedDcbsBackWithoutCompletion)
{
    Channel& channel = Open("COM1");
    int16_t lu = UnitUp(channel, 1);
    DCB* queued[3] = {QueuedRead(channel, lu), QueuedRead(channel, lu), QueuedRead(channel, lu)};
    // The third read is moved from the end of the request queue to the auxiliary queue, so the
    // stop has to empty both.
    FakeMv()->queues[channel.data()->auxQueue].push_back(queued[2]);
    FakeMv()->queues[channel.data()->requestQueue].pop_back();
    DCB* stop = Command(11, channel);
    EXPECT_EQ(stop->driverStatus, 0);
    EXPECT_EQ(Completions(stop), 1);
    for (DCB* dcb : queued) {
        EXPECT_EQ(dcb->busy, 0);
        // No completion is called for these, so this status is how the host learns that it has the
        // DCB back.
        EXPECT_EQ(dcb->hostStatus, 8194);
        EXPECT_EQ(Completions(dcb), 0);
    }
    EXPECT_TRUE(FakeMv()->queues[channel.data()->requestQueue].empty());
    EXPECT_TRUE(FakeMv()->queues[channel.data()->auxQueue].empty());
}

TEST_F(ChannelLife, ResetWithRequestsInFlightEndsEachOfThemOnce)
{
    Channel& channel = Open("COM1");
    int16_t lu = UnitUp(channel, 1);
    DCB* inFlight[2] = {QueuedRead(channel, lu), QueuedRead(channel, lu)};
    RunTransmit(channel);
    // Queued after the transmit run, this read has no slot. The reset ends the two requests on the
    // line but must leave this one queued, to be sent afterwards.
    DCB* waiting = QueuedRead(channel, lu);
    EXPECT_EQ(InitChannelCmd(channel), 0);
    for (DCB* dcb : inFlight) {
        EXPECT_EQ(Completions(dcb), 1);
        EXPECT_EQ(dcb->driverStatus, 20);
        EXPECT_EQ(dcb->hostStatus, 8200);
    }
    // Their timers were stopped; a late answer finds no slot.
    EXPECT_FALSE(Expire(channel, 0));
    Feed(channel, "A01 TG 1 5\r\n");
    // The sum is still 2, so the late answer completed neither request a second time.
    EXPECT_EQ(Completions(inFlight[0]) + Completions(inFlight[1]), 2);
    // The queue moves on with the numbering started afresh.
    EXPECT_TRUE(RunTransmit(channel));
    EXPECT_EQ(LastWrite(channel), "G00 TG 1 T00001,PV\r\n");
    Feed(channel, "A00 TG 1 9\r\n");
    EXPECT_EQ(Completions(waiting), 1);
    EXPECT_EQ(waiting->driverStatus, 0);
}

TEST_F(ChannelLife, CloseEndsWhatTheChannelStillHolds)
{
    Channel& channel = Open("COM1");
    int16_t lu = UnitUp(channel, 1);
    DCB* inFlight = QueuedRead(channel, lu);
    RunTransmit(channel);
    DCB* queued = QueuedRead(channel, lu);
    DCB* close = Command(12, channel);
    EXPECT_EQ(close->driverStatus, 0);
    EXPECT_EQ(Completions(inFlight), 1);
    EXPECT_EQ(inFlight->driverStatus, 20);
    EXPECT_EQ(queued->busy, 0);
    // A request on the line completes with status 20, while a queued one is handed back with 8194,
    // as after a stop.
    EXPECT_EQ(queued->hostStatus, 8194);
    EXPECT_EQ(LiveTimers(), 0);
    EXPECT_EQ(channel.port().routine, nullptr);
    EXPECT_EQ(Command(14, channel)->driverStatus, 18);
    // A timer that fires after the close is ignored.
    timers[0].routine(timers[0].identifier);
    // Entry 16 is the transmit timer, created after the 16 response timers. Calling the routine
    // directly imitates an expiry that was already under way when the close deleted the timer.
    timers[16].routine(timers[16].identifier);
    EXPECT_EQ(Completions(inFlight), 1);
}
TEST_F(ChannelLife, ACancelAfterAStopKeepsTheHandBack)
{
    // The order a host thread's cancel can meet a stop on another thread:
    // the stop has handed the DCB back already.
    Channel& channel = Open("COM1");
    int16_t lu = UnitUp(channel, 1);
    DCB* queued = QueuedRead(channel, lu);
    Command(11, channel);
    ASSERT_EQ(queued->hostStatus, 8194);
    queued->command = 7;
    Send(queued);
    EXPECT_EQ(queued->busy, 0);
    // The stop emptied the queue, so the cancel finds nothing and reports 19. It must not touch
    // hostStatus, which still tells the host why the DCB came back.
    EXPECT_EQ(queued->driverStatus, 19);
    EXPECT_EQ(queued->hostStatus, 8194) << "the hand-back mark was erased";
    EXPECT_EQ(Completions(queued), 0);
}

TEST_F(ChannelLife, AResetAfterEverySlotWasWithdrawnMovesTheQueueOn)
{
    Channel& channel = Open("COM1");
    int16_t lu = UnitUp(channel, 1);
    std::vector<DCB*> sent;
    for (int k = 0; k < 16; ++k) sent.push_back(QueuedRead(channel, lu));
    DCB* waiting = QueuedRead(channel, lu);
    // Sixteen reads take the sixteen slots. With none left for the seventeenth, the timer is not
    // armed again; normally an answer that frees a slot would restart it.
    RunTransmit(channel);  // finds no seventeenth slot: the timer rests
    ASSERT_FALSE(TimerOf(channel.data()->txTimer).armed);
    for (DCB* dcb : sent) {
        dcb->command = 7;
        Send(dcb);
        ASSERT_EQ(dcb->driverStatus, 0);
    }
    Writes(channel).clear();
    // The withdrawn reads still hold their slots, and once the reset frees them no answer will
    // restart transmission. The reset must therefore arm the transmit timer itself, or the waiting
    // read would stay queued.
    InitChannelCmd(channel);
    EXPECT_TRUE(RunTransmit(channel)) << "the reset freed every slot and armed nothing";
    ASSERT_EQ(Writes(channel).size(), 1u);
    Feed(channel, FittingAnswer(LastWrite(channel)));
    EXPECT_EQ(Completions(waiting), 1);
    EXPECT_EQ(waiting->driverStatus, 0);
}

}  // namespace
