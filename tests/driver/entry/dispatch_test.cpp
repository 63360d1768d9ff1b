// The entry point: dispatch, completion, the information block and module
// start-up, driven through Driver as a host does.
#include "fixture/driver_host.h"

namespace {
// Sends single command blocks through the driver's entry point and checks status fields, busy
// flag, completion calls and stamps. Commands either complete, are refused with 15 or 18 and still
// complete, or return without a completion, in which case some leave the block busy. Tests that
// need a channel open one first; the rest pass an index that is not bound, or none. ModuleStart
// prepares only the fake library, so that the load itself can be tested.
class Dispatch : public DriverHost {};

TEST_F(Dispatch, DriverInfoIsTheDeclaredBlockAndTheSameEveryTime)
{
    const uint8_t expected[32] = {0x02, 0x00, 0x98, 0x23, 0x00, 0x00, 0x09, 0x00, 0x00, 0x00, 0x00,
                                  0x01, 0x10, 0x00, 0xD0, 0x07, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00,
                                  0x70, 0x17, 0x00, 0x00, 0x00, 0x00, 0x30, 0x75, 0x00, 0x00};
    const uint8_t* block = reinterpret_cast<const uint8_t*>(Info());
    EXPECT_EQ(0, memcmp(block, expected, sizeof expected));
    // The text fields are compared over their full width, so leftovers behind a text would show:
    // 29 characters and 35 NULs make 64 bytes, and 8 and 24 make 32.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(block + 32), 64),
              std::string("zar_pelt Driver v2.01.05.000 ") + std::string(35, '\0'));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(block + 96), 32), std::string("zar_pelt") + std::string(24, '\0'));

    uint32_t again = 0;
    DCB* fetch = NewDcb(16);
    fetch->data = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&again));
    EXPECT_EQ(Send(fetch), 7);  // the completion routine's result
    EXPECT_EQ(again, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(Info())));
    EXPECT_EQ(Completions(fetch), 1);
}

struct ChannelCase {
    const char* name;
    int16_t channel;
    int8_t command;
};

TEST_F(Dispatch, CommandsThatNeedAChannelRefuseABadOrUnboundIndexWith18)
{
    Open("COM1");  // channel 0 is bound; 5 is not
    // The channel is checked before the code: code 6 gives 15 on a bound channel, but 18 with
    // index 40.
    const ChannelCase cases[] = {
        {"index 32", 32, 4}, {"negative index", -1, 2}, {"unbound index", 5, 4},
        {"unknown code, bad index", 40, 6}, {"code 0xFF, unbound", 5, -1}, {"statistics, unbound", 3, 14},
    };
    for (const ChannelCase& c : cases) {
        SCOPED_TRACE(c.name);
        size_t reports = FakeMv()->reported.size();
        DCB* dcb = NewDcb(c.command, c.channel);
        Send(dcb);
        EXPECT_EQ(dcb->driverStatus, 18);
        EXPECT_EQ(dcb->hostStatus, 8200);
        EXPECT_EQ(dcb->busy, 0);
        EXPECT_EQ(Completions(dcb), 1);
        EXPECT_EQ(FakeMv()->reported.size(), reports + 1);
        // A refused DCB carries a fresh stamp, handed back through op 5.
        EXPECT_EQ(endStamps.back(), nextStamp - 1);
        // The fixture hands back the stamp plus 1000, which tells a returned stamp from the one
        // the driver passed in.
        EXPECT_EQ(dcb->hostStamp, nextStamp - 1 + 1000);
    }
}

TEST_F(Dispatch, UnknownCommandsOnABoundChannelComplete15)
{
    Channel& channel = Open("COM1");
    // The command is a signed byte, so codes below zero are tried as well as gaps and the upper
    // end.
    for (int8_t code : {int8_t(6), int8_t(23), int8_t(29), int8_t(31), int8_t(127), int8_t(-1), int8_t(-128)}) {
        SCOPED_TRACE(code);
        DCB* dcb = NewDcb(code, channel.index);
        Send(dcb);
        EXPECT_EQ(dcb->driverStatus, 15);
        EXPECT_EQ(dcb->hostStatus, 8200);
        EXPECT_EQ(Completions(dcb), 1);
    }
}

TEST_F(Dispatch, CommandsThatEndWithoutCompletion)
{
    // Index 77 would give 18 for a command that needs a channel; here it plays no part.
    DCB* none19 = NewDcb(19, 77);
    EXPECT_EQ(Send(none19), 19);
    EXPECT_EQ(none19->busy, 1);

    DCB* card = NewDcb(18);
    EXPECT_EQ(Send(card), 1);
    EXPECT_EQ(card->hostStatus, 1);
    EXPECT_EQ(card->busy, 1);
    ASSERT_EQ(FakeMv()->boxes.size(), 1u);
    EXPECT_EQ(FakeMv()->boxes[0], "No card needed for serial driver\n");
    EXPECT_EQ(FakeMv()->captions[0], "Error");

    EXPECT_EQ(Completions(none19) + Completions(card), 0);
}

TEST_F(Dispatch, ReleasingTheSerialLayerTwiceStopsItOnce)
{
    for (int i = 0; i < 2; ++i) {
        DCB* dcb = NewDcb(22);
        EXPECT_EQ(Send(dcb), 1);
        EXPECT_EQ(dcb->busy, 1);
        EXPECT_EQ(Completions(dcb), 0);
    }
    // The fake counts every stop call, so it is the driver that has to remember that the layer is
    // already released.
    EXPECT_EQ(FakeMv()->serialStarts, 1);
    EXPECT_EQ(FakeMv()->serialStops, 1);
}

TEST_F(Dispatch, AddressTextNeedsNoChannelAndTakesNoFreshStamp)
{
    char text[100] = {};
    DCB* dcb = NewDcb(13, 31);
    dcb->UnitType = UnitTypeWord(0, 12, 0);
    dcb->Addr = 3;
    dcb->hostStamp = 55;
    dcb->data = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(text));
    // Taken just before the call: a fresh stamp would move the counter on. The caller's own 55 is
    // handed in instead and comes back as 1055.
    uint32_t stampsBefore = nextStamp;
    Send(dcb);
    EXPECT_STREQ(text, "T00012:0:3");
    EXPECT_EQ(nextStamp, stampsBefore);
    ASSERT_FALSE(endStamps.empty());
    EXPECT_EQ(endStamps.back(), 55u);
    EXPECT_EQ(dcb->hostStamp, 1055u);
}

TEST_F(Dispatch, AQueryWithoutCompletionRoutineIsStillMappedStampedAndReleased)
{
    Channel& channel = Open("COM1");
    int16_t answer = 0;
    DCB* dcb = NewDcb(30, channel.index);
    dcb->completion = 0;
    dcb->data = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&answer));
    // The result of Send is otherwise that of the completion routine, 7 in this fixture; without a
    // routine it is 0.
    EXPECT_EQ(Send(dcb), 0);
    EXPECT_EQ(answer, 1);
    EXPECT_EQ(dcb->busy, 0);
    EXPECT_EQ(dcb->hostStatus, 0);
    EXPECT_EQ(dcb->hostStamp, endStamps.back() + 1000);
}

TEST_F(Dispatch, StatusFieldsAreClearedOnEntryUnlessAWriteKeepsThem)
{
    Channel& channel = Open("COM1");
    int16_t lu = UnitUp(channel, 1);
    Info()->keepWriteStatus = 1;
    // The flag covers command 5; 21 and 4 are cleared in spite of it.
    struct Case { int8_t command; bool kept; } cases[] = {{5, true}, {21, false}, {4, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        DCB* dcb = IoDcb(channel, c.command, lu, UnitTypeWord(0, 1, 0), 0, 1, 1, 16);
        // Three different non-zero marks, so that a field cleared or kept by mistake can be told
        // from its neighbours.
        dcb->driverStatus = 99;
        dcb->hostStatus = 98;
        dcb->hostStatus2 = 97;
        Send(dcb);  // queued: the transmit timer has not run
        EXPECT_EQ(dcb->driverStatus, c.kept ? 99 : 0);
        EXPECT_EQ(dcb->hostStatus, c.kept ? 98 : 0);
        EXPECT_EQ(dcb->hostStatus2, c.kept ? 97 : 0);
        EXPECT_EQ(dcb->busy, 1);
    }
}

TEST_F(Dispatch, StatisticsAreCopiedAndClearedOnlyWhenAsked)
{
    Channel& channel = Open("COM1");
    ChannelData* data = channel.data();
    // Gives the bytes the values 1 to 176, none of them 0, so a cleared byte cannot pass for a
    // copied one.
    for (int i = 0; i < 176; ++i) reinterpret_cast<uint8_t*>(&data->stats)[i] = static_cast<uint8_t>(i + 1);
    uint8_t copy[176];
    // LU 0 only copies and LU 1 copies, then clears. The order matters: had the first call
    // cleared, the second would copy zeros.
    for (int lu : {0, 1}) {
        SCOPED_TRACE(lu);
        DCB* dcb = NewDcb(14, channel.index);
        dcb->LU = static_cast<int16_t>(lu);
        dcb->data = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(copy));
        Send(dcb);
        for (int i = 0; i < 176; ++i) ASSERT_EQ(copy[i], static_cast<uint8_t>(i + 1)) << i;
        EXPECT_EQ(Completions(dcb), 1);
    }
    const uint8_t* stats = reinterpret_cast<const uint8_t*>(&data->stats);
    // Clearing stops after 96 bytes; the 80 behind them keep their values.
    for (int i = 0; i < 96; ++i) ASSERT_EQ(stats[i], 0) << i;
    for (int i = 96; i < 176; ++i) ASSERT_EQ(stats[i], static_cast<uint8_t>(i + 1)) << i;
}

TEST_F(Dispatch, SetMonitorStoresTheRoutineWithoutCallingIt)
{
    Channel& channel = Open("COM1");
    DCB* dcb = NewDcb(15, channel.index);
    // Only the low byte is stored as the mode: 0x1203 gives 0x03.
    dcb->LU = 0x1203;
    Send(dcb);
    EXPECT_EQ(dcb->busy, 0);
    EXPECT_EQ(Completions(dcb), 0);
    EXPECT_EQ(channel.data()->monitorMode, 0x03);
    EXPECT_EQ(channel.data()->monitorPrint, dcb->completion);
}

TEST_F(Dispatch, ClearingTheServiceRoutineLeavesStampsAtZero)
{
    InitParams params{0, 0};
    DCB* init = NewDcb(0);
    init->data = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&params));
    Send(init);
    DCB* dcb = NewDcb(4, 40);
    dcb->hostStamp = 9;
    Send(dcb);
    EXPECT_EQ(dcb->driverStatus, 18);
    // With no service routine there is nobody to give a stamp, and the 9 from the caller is
    // overwritten with 0.
    EXPECT_EQ(dcb->hostStamp, 0u);
}

class ModuleStart : public DriverHost {
    // Leaves out DriverHost::SetUp, because the start result has to be scripted before the driver
    // is loaded.
    void SetUp() override { current = this; FakeMvReset(); }
};

TEST_F(ModuleStart, AMissingSerialLayerRefusesTheLoad)
{
    FakeMv()->serialStartResult = 0;
    EXPECT_FALSE(LoadDriver());
#if !defined(_WIN32)
    ASSERT_EQ(FakeMv()->boxes.size(), 1u);
    EXPECT_EQ(FakeMv()->boxes[0], "Cannot find serial drivers\n");
    EXPECT_EQ(FakeMv()->captions[0], "Error");
#endif
}
}  // namespace
