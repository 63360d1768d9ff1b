// Units and request queueing.
#include "fixture/driver_host.h"

namespace {
class Units : public DriverHost {
protected:
    // Requests the driver has accepted but not sent; a refused one must not show up here.
    std::deque<DCB*>& Queue(Channel& channel) { return FakeMv()->queues[channel.data()->requestQueue]; }
};

TEST_F(Units, InitUnitClaimsTheFirstFreeEntryOrTheOneWithItsStation)
{
    Channel& channel = Open("COM1", 3);
    channel.units[0].online = 1;
    channel.units[0].noRespCount = 4;
    channel.units[0].unitFlags = 0xF0;  // not in use; other bits are the host's
    // Blanks and a plus sign around the station number are accepted: this reads as 12.
    DCB* first = InitUnitDcb(channel, " +12 ");
    EXPECT_EQ(first->LU, 0);
    EXPECT_EQ(channel.units[0].station, 12);
    // Only bit 0 means in use; the claim sets it and keeps the rest, 0xF0 becoming 0xF1.
    EXPECT_EQ(channel.units[0].unitFlags, 0xF1u);
    EXPECT_EQ(channel.units[0].online, 0);
    EXPECT_EQ(channel.units[0].noRespCount, 0);
    EXPECT_EQ(Completions(first), 0);  // queued for its unit start

    // Set by hand, so that the second claim can be seen to clear it.
    channel.units[0].online = 1;
    DCB* again = InitUnitDcb(channel, "12");
    EXPECT_EQ(again->LU, 0) << "the same station reclaims its entry";
    EXPECT_EQ(channel.units[0].online, 0);

    DCB* other = InitUnitDcb(channel, "65535");
    EXPECT_EQ(other->LU, 1);
    EXPECT_EQ(channel.units[1].station, 65535);
    EXPECT_EQ(InitUnitDcb(channel, "0")->LU, 2);
    EXPECT_EQ(channel.units[2].station, 0);

    DCB* full = InitUnitDcb(channel, "99");
    EXPECT_EQ(full->driverStatus, 26);
    EXPECT_EQ(full->hostStatus, 8200);
    EXPECT_EQ(Completions(full), 1);
    // The two starts for station 12 and those for 65535 and 0; the refused one for 99 was not
    // queued.
    EXPECT_EQ(Queue(channel).size(), 4u);
}

TEST_F(Units, AFreeEntryBeforeTheStationsOwnIsTakenFirst)
{
    Channel& channel = Open("COM1", 3);
    // In use with station 12, but behind two free entries. The search takes the first entry that
    // is either free or has the station, so it stops at 0 and station 12 ends up in the table
    // twice.
    channel.units[2] = UnitEntry{1, 12, 1, 0};
    DCB* dcb = InitUnitDcb(channel, "12");
    EXPECT_EQ(dcb->LU, 0);
    EXPECT_EQ(channel.units[0].station, 12);
    EXPECT_EQ(channel.units[2].station, 12);
}

TEST_F(Units, RequestsForABadUnitCompleteAtOnceWith22)
{
    Channel& channel = Open("COM1", 3);
    InitUnitDcb(channel, "1");  // entry 0 in use
    channel.units[1] = UnitEntry{0, 2, 0, 0};
    // 3 is just past the table, -1 lies before it, and 1 is inside it but has its in-use bit
    // clear.
    for (int16_t lu : {int16_t(3), int16_t(-1), int16_t(1)}) {
        for (int8_t command : {int8_t(4), int8_t(5), int8_t(17), int8_t(20), int8_t(21), int8_t(10)}) {
            SCOPED_TRACE(testing::Message() << "LU " << lu << " command " << int(command));
            DCB* dcb = IoDcb(channel, command, lu, 0, 0, 1, 1, 16);
            Send(dcb);
            EXPECT_EQ(dcb->driverStatus, 22);
            EXPECT_EQ(Completions(dcb), 1);
        }
    }
    // Just the unit start from above: none of the 3 * 6 = 18 refused requests got into the queue.
    EXPECT_EQ(Queue(channel).size(), 1u);
}

TEST_F(Units, StopUnitReleasesTheEntryAndLaterRequestsAreRefused)
{
    Channel& channel = Open("COM1", 2);
    int16_t lu = UnitUp(channel, 5);
    DCB* queued = IoDcb(channel, 4, lu, UnitTypeWord(0, 1, 0), 0, 1, 1, 16);
    Send(queued);
    DCB* stop = IoDcb(channel, 10, lu, 0, 0, 0, 0, 0);
    Send(stop);
    EXPECT_EQ(stop->driverStatus, 0);
    // The stop clears the in-use bit and nothing else; station and online keep their values, so
    // neither tells whether an entry is free.
    EXPECT_EQ(channel.units[lu].unitFlags & 1, 0u);
    EXPECT_EQ(channel.units[lu].station, 5);
    EXPECT_EQ(channel.units[lu].online, 1);
    DCB* late = IoDcb(channel, 4, lu, UnitTypeWord(0, 1, 0), 0, 1, 1, 16);
    Send(late);
    EXPECT_EQ(late->driverStatus, 22);
    // What was queued before the stop still goes out.
    RunTransmit(channel);
    // Cuts off the G and the two-digit sequence number, which do not matter here.
    EXPECT_EQ(LastWrite(channel).substr(3), " TG 1 T00001,PV\r\n");
    // The entry is already released, so a second stop is refused like any other request for it.
    DCB* again = IoDcb(channel, 10, lu, 0, 0, 0, 0, 0);
    Send(again);
    EXPECT_EQ(again->driverStatus, 22);
}

TEST_F(Units, QueueingArmsTheTransmitTimerOnceAndClearsAddrOfUnitStarts)
{
    Channel& channel = Open("COM1", 2);
    // Set before the first request, because queueing that one starts the timer with this period.
    Info()->transmitPeriod = 25;
    DCB* init = InitUnitDcb(channel, "1");
    Timer& tx = TimerOf(channel.data()->txTimer);
    EXPECT_EQ(tx.starts, 1);
    EXPECT_EQ(tx.period, 25);
    EXPECT_EQ(channel.data()->txArmed, 1);
    DCB* status = IoDcb(channel, 17, init->LU, 0, 0x1234, 0, 0, 0);
    Send(status);
    DCB* read = IoDcb(channel, 4, init->LU, UnitTypeWord(0, 1, 0), 0x1234, 1, 1, 16);
    Send(read);
    // The timer was still armed when the second and third requests came, so three queued requests
    // share one start.
    EXPECT_EQ(tx.starts, 1);
    // The unit start and command 17 have Addr set to 0 on queueing, while the read keeps the
    // 0x1234 it needs as its address.
    EXPECT_EQ(init->Addr, 0);
    EXPECT_EQ(status->Addr, 0);
    EXPECT_EQ(read->Addr, 0x1234);
    EXPECT_EQ(Queue(channel).size(), 3u);
}
}  // namespace
