// The exported entry, the command dispatcher, completion and module start-up.
#include "entry/entry.h"

#include <cstring>

#include "channel/channel.h"
#include "channel/numbering.h"
#include "entry/commands.h"
#include "entry/params.h"
#include "entry/status_table.h"
#include "host/host_callback.h"
#include "host/mvregion.h"
#include "host/os_services.h"
#include "request/request.h"
#include "response/response.h"

// The record sizes and the slot count are the records' own
// (channel/channel_data.h states and checks them).
DriverInfoBlock DriverInfo = {
    2,                    // hostWord0
    sizeof(ChannelData),  // channelDataSize
    0,                    // hostWord4
    sizeof(UnitEntry),    // unitEntrySize
    0,                    // hostWord8
    0,                    // hostByte10
    1,                    // hostByte11
    SLOT_COUNT,           // slotCount
    2000,                 // hostWord14
    0,                    // keepWriteStatus
    2,                    // retryLimit
    0,                    // hostByte19
    0,                    // transmitPeriod
    6000,                 // responseTimeout
    0,                    // pollReceive
    30000,                // hostLong28
    "zar_pelt Driver v2.01.05.000 ",
    "zar_pelt",
};

namespace {
int16_t attachCount = 0;
int16_t serialRefCount = 0;

// The dispatcher's marks on a DCB it takes: outcome cleared, held.
void TakeOver(DCB* dcb)
{
    if (!(DriverInfo.keepWriteStatus == 1 && dcb->command == CMD_WRITE)) {
        dcb->driverStatus = 0;
        dcb->hostStatus = 0;
        dcb->hostStatus2 = 0;
    }
    dcb->busy = 1;
}

// ---- commands handled by this layer ----------------------------------

int32_t Initialise(DCB* dcb, ChannelData*)
{
    HostSetCallback(AddrToPtr<InitParams>(dcb->data)->hostCallback);
    return CompleteDCB(dcb);
}

int32_t DriverInformation(DCB* dcb, ChannelData*)
{
    StoreAt(dcb->data, 0, PtrToAddr(&DriverInfo));
    return CompleteDCB(dcb);
}

int32_t CardRequest(DCB* dcb, ChannelData*)
{
    OsMessageBox("No card needed for serial driver\n");
    dcb->hostStatus = HOST_CARD;
    return 1;
}

int32_t NoCommand19(DCB*, ChannelData*) { return 19; }

int32_t ReleaseSerial(DCB*, ChannelData*)
{
    int16_t before = serialRefCount;
    serialRefCount = static_cast<int16_t>(serialRefCount - 1);
    if (before > 0) SerialStop();
    return 1;
}

int32_t OpenChannelCommand(DCB* dcb, ChannelData*) { return OpenChannel(dcb); }

int32_t AddressToTextCommand(DCB* dcb, ChannelData*) { return AddressToText(dcb); }

int32_t PollReceive(DCB* dcb, ChannelData* channel)
{
    COMGets(dcb->channel, channel);
    dcb->busy = 0;
    return 0;
}

int32_t Statistics(DCB* dcb, ChannelData* channel)
{
    memcpy(AddrToPtr<void>(dcb->data), &channel->stats, sizeof channel->stats);
    if (dcb->LU != 0) memset(&channel->stats, 0, STATS_CLEARED);
    return CompleteDCB(dcb);
}

// The completion field of this command carries the monitor routine; it is
// stored, not called.
int32_t SetMonitor(DCB* dcb, ChannelData* channel)
{
    channel->monitorMode = static_cast<uint8_t>(dcb->LU & 0xFF);
    channel->monitorPrint = dcb->completion;
    dcb->busy = 0;
    return 0;
}

int32_t QueryOne(DCB* dcb, ChannelData*)
{
    StoreAt(dcb->data, 0, static_cast<int16_t>(1));
    return CompleteDCB(dcb);
}

// The command table drives the dispatch and the line; a code without a row
// is unknown.  Commands 20 and 21 are queued as reads and writes but have no
// request of their own: they end with ST_UNKNOWN_COMMAND when their turn
// comes.
constexpr CommandEntry Commands[] = {
    {CMD_INITIALISE, false, Initialise, nullptr, 0, nullptr},
    {CMD_OPEN_CHANNEL, false, OpenChannelCommand, nullptr, 0, nullptr},
    {CMD_RESET_CHANNEL, true, InitChannel, nullptr, 0, nullptr},
    {CMD_INIT_UNIT, true, InitUnit, BuildSpOn, LINE_UNIT | LINE_PORT_CHECKED, nullptr},
    {CMD_READ, true, ReadDCB, formatMsgREAD, LINE_READ, nullptr},
    {CMD_WRITE, true, WriteDCB, formatMsgWRITE, 0, "****Calling formatMsgWRITE"},
    {CMD_CANCEL, true, CancelDCB, nullptr, 0, nullptr},
    {CMD_POLL_RECEIVE, true, PollReceive, nullptr, 0, nullptr},
    {CMD_ADDRESS_SIZE, true, DataBase, nullptr, 0, nullptr},
    {CMD_STOP_UNIT, true, StopUnit, nullptr, 0, nullptr},
    {CMD_STOP_CHANNEL, true, StopChannel, nullptr, 0, nullptr},
    {CMD_CLOSE_CHANNEL, true, CloseChannel, nullptr, 0, nullptr},
    {CMD_ADDRESS_TEXT, false, AddressToTextCommand, nullptr, 0, nullptr},
    {CMD_STATISTICS, true, Statistics, nullptr, 0, nullptr},
    {CMD_SET_MONITOR, true, SetMonitor, nullptr, 0, nullptr},
    {CMD_DRIVER_INFO, false, DriverInformation, nullptr, 0, nullptr},
    {CMD_UNIT_STATUS, true, StatusUnit, BuildSpOn, LINE_UNIT, nullptr},
    {CMD_CARD_REQUEST, false, CardRequest, nullptr, 0, nullptr},
    {CMD_NONE_19, false, NoCommand19, nullptr, 0, nullptr},
    {CMD_READ_20, true, ReadDCB, nullptr, 0, nullptr},
    {CMD_WRITE_21, true, WriteDCB, nullptr, 0, nullptr},
    {CMD_RELEASE_SERIAL, false, ReleaseSerial, nullptr, 0, nullptr},
    {CMD_QUERY_ONE, true, QueryOne, nullptr, 0, nullptr},
};

constexpr CommandIndex IndexCommands()
{
    CommandIndex index{};
    for (const CommandEntry& entry : Commands) index.row[entry.code] = &entry;  // a code beyond it does not compile
    return index;
}
}  // namespace

// Found once, at compile time.
constexpr CommandIndex CommandsByCode = IndexCommands();

int32_t Driver(DCB* dcb) { return DriverDispatch(dcb); }

int32_t DriverDispatch(DCB* dcb)
{
    const CommandEntry* entry = FindCommand(dcb->command);
    if (entry && !entry->needsChannel) {
        TakeOver(dcb);
        return entry->handler(dcb, nullptr);
    }

    int index = dcb->channel;
    if (index < 0 || index >= CHANNEL_COUNT) {
        TakeOver(dcb);
        dcb->hostStamp = HostBegin();
        return CompleteWith(dcb, ST_BAD_CHANNEL);
    }

    // Nothing of the DCB is written before the channel's lock is held: a
    // StopChannel or a completion on another thread has handed it back
    // either wholly before this command or not at all.
    OsLock(index);
    // A cancel leaves the marks of a DCB handed back as they are; CancelDCB
    // clears them when it withdraws the DCB.
    if (!entry || entry->code != CMD_CANCEL) TakeOver(dcb);
    dcb->busy = 1;
    // Every command that needs a channel gets a fresh stamp, refused or not.
    dcb->hostStamp = HostBegin();
    ChannelData* channel = ChannelTable[index];
    int32_t result;
    if (!channel)
        result = CompleteWith(dcb, ST_BAD_CHANNEL);
    else if (!entry)
        result = CompleteWith(dcb, ST_UNKNOWN_COMMAND);
    else
        result = entry->handler(dcb, channel);
    OsUnlock(index);
    return result;
}

namespace {
int32_t Complete(DCB* dcb, bool report)
{
    dcb->hostStatus = 0;
    dcb->hostStatus2 = 0;
    if (dcb->driverStatus != 0) {
        // The status table's host status; the numbers without one of
        // their own (HOST_FAILED) are reported to the host.
        dcb->hostStatus = HostStatusOf(dcb->driverStatus);
        if (dcb->hostStatus == HOST_FAILED && report) ReportError(dcb);
    }
    dcb->hostStamp = HostEnd(dcb->hostStamp);
    CompletionRoutine routine = AddrToPtr<int32_t(DCB*)>(dcb->completion);
    dcb->busy = 0;
    return routine ? routine(dcb) : 0;
}
}  // namespace

int32_t CompleteDCB(DCB* dcb) { return Complete(dcb, true); }

int32_t CompleteUnreported(DCB* dcb, int32_t status)
{
    dcb->driverStatus = status;
    return Complete(dcb, false);
}

int32_t CompleteWith(DCB* dcb, int32_t status)
{
    dcb->driverStatus = status;
    return CompleteDCB(dcb);
}

int ModuleAttach(void)
{
    int16_t before = attachCount;
    attachCount = static_cast<int16_t>(attachCount + 1);
    if (before <= 0) {
        NumberingStart();
        if (SerialStart(0, 0, 0, 0, 0) == 0) {
            OsMessageBox("Cannot find serial drivers\n");
            return 0;
        }
        serialRefCount = static_cast<int16_t>(serialRefCount + 1);
    }
    return 1;
}

void ModuleDetach(void) { attachCount = static_cast<int16_t>(attachCount - 1); }
