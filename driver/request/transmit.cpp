// Slot allocation and transmission.
//
// Transmit runs on the host's timer thread under the channel's lock.  One
// run moves queued DCBs into free slots and onto the line, as many as there
// are free slots and queued DCBs, without waiting for earlier answers.
#include "channel/channel.h"
#include "channel/numbering.h"
#include "channel/share.h"
#include "config/config.h"
#include "entry/commands.h"
#include "entry/entry.h"
#include "host/host_callback.h"
#include "host/mvregion.h"
#include "host/os_services.h"
#include "request/address.h"
#include "request/request.h"
#include "response/adaptive.h"
#include "response/response.h"
#include "trace/trace.h"

namespace {
unsigned long StatusAddress(MessageSlot& slot) { return PtrToAddr(&slot.msgStatus); }
}  // namespace

int findPendinStatus(int32_t value, ChannelData* channel)
{
    TRACE_ENTRY("findPendinStatus");
    for (int k = 0; k < SLOT_COUNT; ++k) {
        MessageSlot& slot = channel->slots[k];
        if (slot.msgStatus == value) {
            TRACE(TR_DUMP, "findPendingStatus", "Found msgStatus[0x%lX] %d == %d", StatusAddress(slot),
                  static_cast<int>(slot.msgStatus), static_cast<int>(value));
            return k;
        }
    }
    return -1;
}

int BuildRequest(int index, ChannelData* channel)
{
    TRACE_ENTRY("BuildRequest");
    int k = findPendinStatus(IDLE, channel);
    if (k == -1) {
        channel->txArmed = 0;
        TRACE(TR_DUMP, "BuildRequest", "No More free slots");
        return -1;
    }
    // No number is handed out while an answer to its earlier holder may
    // still come: the queue waits for the first one to be released.
    if (!RequestsQueued(index) && HeldCount(index) == 0) {
        channel->txArmed = 0;
        return -1;
    }
    int seq = ChooseSeq(index, channel);
    if (seq == -1) {
        ++channel->stats.seqWaitCount;
        TRACE(TR_DUMP, "BuildRequest", "No free sequence number");
        channel->txArmed = 1;
        HostTimerStart(channel->txTimer, NextReleaseMs(index, channel));
        return NUMBER_WAIT;
    }
    bool ended = false;
    DCB* dcb = NextRequest(index, channel, &ended);
    // A request ended on the way takes no slot and no number; the run ends
    // as after a failed build and the next one goes on.
    if (ended) return -1;
    if (!dcb) {
        channel->txArmed = 0;
        return -1;
    }
    const CommandEntry* command = FindCommand(dcb->command);

    MessageSlot& slot = channel->slots[k];
    int status;
    ConfigLock();
    if (!command || !command->build) {
        status = ST_UNKNOWN_COMMAND;
    } else if ((command->line & LINE_PORT_CHECKED) && PortCheck(channel->portHandle) != 0) {
        status = ST_PORT_CHECK;
    } else {
        if (command->buildTrace) TRACE(TR_DUMP, "BuildRequest", "%s", command->buildTrace);
        status = command->build(dcb, channel, &slot, seq);
    }
    ConfigUnlock();

    if (status == ST_OK) {
        SlotBook& book = BookOf(index, k);
        book.resends = 0;
        book.failure = ST_OK;
        // The answer to a device request carries the station, all 16 bits
        // of it (the slot's expStation holds them as a signed number).
        book.lu = dcb->LU;
        if (command->line & LINE_UNIT) {
            book.station = -1;
            book.kind = KIND_UNIT;
        } else {
            Address a = DecodeAddress(dcb);
            book.station = IsTag(a.T) ? -1 : a.N;
            book.kind = IsTag(a.T) ? KIND_TAG : (command->line & LINE_READ) ? KIND_DEVICE_READ : KIND_DEVICE_WRITE;
        }
        slot.slotDcb = PtrToAddr(dcb);
        TRACE(TR_SLOT, "BuildRequest", "Setting msgStatus[0x%lX] to PENDING %d from %d for slot %d",
              StatusAddress(slot), PENDING, static_cast<int>(slot.msgStatus), k);
        slot.msgStatus = PENDING;
        slot.seq = static_cast<int16_t>(seq);
        GiveOutSeq(index, seq);
        channel->nextSeq = static_cast<int16_t>(seq < 99 ? seq + 1 : 0);
    }
    // The monitor sees every request, except reads while the channel is
    // well when monitorMode asks for failures only.
    if (channel->monitorMode == 0 || !command || !(command->line & LINE_READ) || channel->respStatus != ST_OK)
        MonitorSend(channel, &slot.reqLen, "Request");
    if (status != ST_OK) {
        TRACE(TR_DUMP, "BuildRequest", "status is %d", status);
        CompleteWith(dcb, status);
        return -1;
    }
    return k;
}

void Transmit(int16_t identifier)
{
    int index = identifier;
    if (index < 0 || index >= CHANNEL_COUNT) return;
    OsLock(index);
    ChannelData* channel = ChannelTable[index];
    if (channel) {
        TRACE_ENTRY("Transmit");
        // The run is under way: a failed build below leaves it set, so that
        // the run is followed by another, whatever a reset cleared before.
        channel->txArmed = 1;
        ShareRunStarted(index, channel);
        int k;
        for (;;) {
            k = BuildRequest(index, channel);
            // A completion routine may have closed the channel meanwhile.
            if (ChannelTable[index] != channel) {
                OsUnlock(index);
                return;
            }
            if (k < 0) break;
            MessageSlot& slot = channel->slots[k];
            TRACE(TR_DUMP, "Transmit", "msgStatus for slot %d is %d", k, static_cast<int>(slot.msgStatus));
            channel->retriesLeft = DriverInfo.retryLimit;
            TRACE(TR_SLOT, "Transmit", "Setting msgStatus[0x%lX] to Recv Pending %d from %d", StatusAddress(slot),
                  RECV_PENDING, static_cast<int>(slot.msgStatus));
            slot.msgStatus = RECV_PENDING;
            if (DebugMask & TR_DUMP) {
                char tag[32];
                FormatCut(tag, sizeof tag, "Transmit Slot[%d]", k);
                TraceDump(tag, &slot.reqLen);
            }
            AdaptiveSent(index, channel, k, true);
            int16_t written = PortWrite(channel->portHandle, slot.reqText, slot.reqLen);
            channel->respStatus = written == slot.reqLen ? ST_OK : ST_SHORT_WRITE;
            if (written != slot.reqLen) DropReceived(channel, "Transmit");
            BookOf(index, k).failure = channel->respStatus;
            HostTimerStart(slot.respTimer, ResponseTimeoutOf(index, channel, k));
        }
        // A run that ended on a failed build goes on with the rest of the
        // queue; one that waits for a number has its timer set already.
        if (k != NUMBER_WAIT && channel->txArmed != 0) ArmTransmit(channel);
        if (DebugMask & TR_DUMP) TraceSlotStates(channel, "Transmit");
        TRACE(TR_ENTRY, "EXIT", "Transmit()");
    }
    OsUnlock(index);
}
