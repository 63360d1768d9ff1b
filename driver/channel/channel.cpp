// Channel lifecycle: open, reset, cancel, stop and close.
#include "channel/channel.h"

#include "channel/numbering.h"
#include "channel/share.h"
#include "config/config.h"
#include "entry/entry.h"
#include "host/host_callback.h"
#include "host/mvregion.h"
#include "host/os_services.h"
#include "request/request.h"
#include "response/adaptive.h"
#include "response/response.h"
#include "trace/trace.h"

ChannelData* ChannelTable[CHANNEL_COUNT];

namespace {
// Set by InitChannel, cleared at open; guarded by the channel's lock.
bool channelReady[CHANNEL_COUNT];

// Per request in flight, guarded by the channel's lock.
SlotBook slotBooks[CHANNEL_COUNT][SLOT_COUNT];

// DCBs the driver has put on each channel's requestQueue and not yet taken
// off, guarded by the channel's lock.
int queuedCount[CHANNEL_COUNT];

int16_t SlotTimerId(int index, int slot) { return static_cast<int16_t>((index & 0xFFF) | (slot << 12)); }

// Gives back the timers a failed open created; the handles become -1.
void DeleteTimers(ChannelData* channel)
{
    for (MessageSlot& slot : channel->slots) {
        if (slot.respTimer != -1) HostTimerDelete(slot.respTimer);
        slot.respTimer = -1;
    }
    if (channel->txTimer != -1) HostTimerDelete(channel->txTimer);
    channel->txTimer = -1;
}

// Takes every DCB off a queue and hands it back to the host with
// HOST_STOPPED, without completion.
void DrainQueue(void* queue)
{
    while (DCB* dcb = QueuePop(queue)) {
        dcb->busy = 0;
        dcb->hostStatus = HOST_STOPPED;
    }
}

// The held requests were taken off the queue first: they go back first.
void DrainQueues(int index, ChannelData* channel)
{
    HoldDrain(index);
    DrainQueue(channel->requestQueue);
    DrainQueue(channel->auxQueue);
    NoneQueued(index);
}
}  // namespace

void CountQueued(int index, int delta)
{
    queuedCount[index] += delta;
    if (queuedCount[index] < 0) queuedCount[index] = 0;
}

void NoneQueued(int index) { queuedCount[index] = 0; }

bool RequestsQueued(int index) { return queuedCount[index] > 0; }

bool ChannelReady(int index) { return index >= 0 && index < CHANNEL_COUNT && channelReady[index]; }

void ArmTransmit(ChannelData* channel)
{
    channel->txArmed = 1;
    HostTimerStart(channel->txTimer, DriverInfo.transmitPeriod);
}

SlotBook& BookOf(int index, int k) { return slotBooks[index][k]; }


void RecordOnOutstanding(int index, ChannelData* channel, int32_t failure)
{
    for (int k = 0; k < SLOT_COUNT; ++k)
        if (channel->slots[k].msgStatus == RECV_PENDING) slotBooks[index][k].failure = failure;
}

int AbandonSlots(int index, ChannelData* channel, const char* tag, DCB** inFlight)
{
    int count = 0;
    bool meaningful = ChannelReady(index);  // before the first reset the slots are host garbage
    for (int k = 0; k < SLOT_COUNT; ++k) {
        MessageSlot& slot = channel->slots[k];
        if (meaningful && slot.msgStatus != IDLE) {
            HostTimerStop(slot.respTimer);
            KeepOutSeq(index, slot.seq);  // its answer may still come
            if (DCB* dcb = AddrToPtr<DCB>(slot.slotDcb)) inFlight[count++] = dcb;
        }
        slot.msgStatus = IDLE;
        TRACE(TR_SLOT, tag, "Setting msgStatus[0x%lX] to IDLE %d for slot %d",
              static_cast<unsigned long>(PtrToAddr(&slot.msgStatus)), IDLE, k);
    }
    return count;
}

void EndAbandoned(DCB** inFlight, int count)
{
    for (int i = 0; i < count; ++i) CompleteWith(inFlight[i], ST_ABANDONED);
}

int32_t OpenChannel(DCB* dcb)
{
    TRACE_ENTRY("OpenChannel");
    OpenParams* params = AddrToPtr<OpenParams>(dcb->data);

    // The lowest empty entry, claimed under its own lock.
    int index = 0;
    for (; index < CHANNEL_COUNT; ++index) {
        OsLock(index);
        if (!ChannelTable[index]) break;
        OsUnlock(index);
    }
    if (index == 0) LoadConfiguration();

    int32_t status = ST_OK;
    if (index == CHANNEL_COUNT) {
        status = ST_NO_CHANNEL_ENTRY;
    } else {
        ChannelData* channel = AddrToPtr<ChannelData>(params->channelData);
        // The host's memory may hold anything: a channel starts without a
        // monitor until command 15 registers one.
        channel->monitorMode = 0;
        channel->monitorPrint = 0;
        channel->unitCount = params->unitCount;
        channel->unitTable = params->unitTable;
        dcb->channel = static_cast<int16_t>(index);
        if (PortOpen(params->portName, &channel->portHandle) != 0) {
            status = ST_PORT_OPEN;
        } else {
            AdaptiveOpened(index, params->portName);
            ShareOpened(index);
            for (int k = 0; k < SLOT_COUNT; ++k) {
                channel->slots[k].respTimer = HostTimerCreate(SlotTimerId(index, k), TimeOut);
                if (channel->slots[k].respTimer == -1) status = ST_TIMER_CREATE;
            }
            channel->txTimer = HostTimerCreate(static_cast<int16_t>(index), Transmit);
            if (channel->txTimer == -1) status = ST_TIMER_CREATE;
            if (status == ST_OK) {
                channelReady[index] = false;
                NoneQueued(index);
                NumberingOpened(index, params->portName);
                ChannelTable[index] = channel;
                if (DriverInfo.pollReceive == 0 &&
                    PortSetReceiver(channel->portHandle, ReceiveNotify, static_cast<int16_t>(index), 1) != 0) {
                    status = ST_SET_RECEIVER;
                    ChannelTable[index] = nullptr;
                    NumberingClosed(index);
                }
            }
            if (status != ST_OK) DeleteTimers(channel);
        }
        OsUnlock(index);
    }

    if (status != ST_OK) {
        char text[TRACE_LINE_SIZE];
        FormatCut(text, sizeof text, "Error 0x%lx on opening '%s'", static_cast<unsigned long>(status),
                  params->portName);
        OsMessageBox(text);
    }
    return CompleteWith(dcb, status);
}

int32_t InitChannel(DCB* dcb, ChannelData* channel)
{
    TRACE_ENTRY("InitChannel");
    int index = dcb->channel;
    channel->txArmed = 0;
    // Requests in flight would otherwise never end: their DCBs complete with
    // ST_ABANDONED and the queue moves on.
    DCB* abandoned[SLOT_COUNT];
    int count = AbandonSlots(index, channel, "InitChannel", abandoned);
    channel->respStatus = ST_OK;
    channel->nextSeq = 0;
    channel->respBuf[0] = '\0';
    TRACE(TR_PROTO, "InitChannel", "Setting uLen to 0");
    channel->uLen = 0;
    channelReady[index] = true;
    // Every slot is free now: whatever waits goes out, whether or not a slot
    // still held its DCB (a cancel withdraws it); what the hold keeps goes on
    // in its order, and no unit is late any more.
    ShareReset(index);
    if (count || RequestsQueued(index) || HeldCount(index)) ArmTransmit(channel);
    // The channel is in its starting state before any completion routine
    // runs: one of them may close it and give its record back.
    EndAbandoned(abandoned, count);
    return CompleteWith(dcb, ST_OK);
}

int32_t CancelDCB(DCB* dcb, ChannelData* channel)
{
    TRACE_ENTRY("CancelDCB");
    // A held request is withdrawn as a queued one is.
    if (QueueRemove(channel->requestQueue, dcb)) {
        CountQueued(dcb->channel, -1);
    } else if (!QueueRemove(channel->auxQueue, dcb) && !HoldRemove(dcb->channel, dcb)) {
        // A DCB already on the line is withdrawn as well: the host has it
        // back now, and the slot's later answer or expiry ends as an orphan.
        bool held = false;
        for (MessageSlot& slot : channel->slots) {
            if (slot.msgStatus != IDLE && slot.slotDcb == PtrToAddr(dcb)) {
                slot.slotDcb = 0;
                held = true;
            }
        }
        if (!held) {
            // Handed back already (a stop, a completion): its marks stay as
            // they were given, only the cancel's own outcome is added.
            dcb->driverStatus = ST_NOT_QUEUED;
            dcb->busy = 0;
            return 0;
        }
    }
    // Withdrawn: handed back with no outcome.
    dcb->driverStatus = 0;
    dcb->hostStatus = 0;
    dcb->hostStatus2 = 0;
    dcb->busy = 0;
    return 0;
}

int32_t StopChannel(DCB* dcb, ChannelData* channel)
{
    TRACE_ENTRY("StopChannel");
    DrainQueues(dcb->channel, channel);
    return CompleteWith(dcb, ST_OK);
}

int32_t CloseChannel(DCB* dcb, ChannelData* channel)
{
    TRACE_ENTRY("CloseChannel");
    int index = dcb->channel;
    // After close no timer or response can end what the channel still holds,
    // so the slots' DCBs end now and the queues are handed back as a stop does.
    DCB* abandoned[SLOT_COUNT];
    int count = AbandonSlots(index, channel, "CloseChannel", abandoned);
    DrainQueues(index, channel);
    for (MessageSlot& slot : channel->slots)
        if (slot.respTimer != -1) HostTimerDelete(slot.respTimer);
    if (channel->txTimer != -1) HostTimerDelete(channel->txTimer);
    PortSetReceiver(channel->portHandle, nullptr, static_cast<int16_t>(index), 1);
    ChannelTable[index] = nullptr;
    channelReady[index] = false;
    NumberingClosed(index);  // its port keeps its kept-out numbers
    // The channel is gone before any completion routine runs: one may free
    // the record, and a close it sends finds the channel closed already.
    EndAbandoned(abandoned, count);
    return CompleteWith(dcb, ST_OK);
}
