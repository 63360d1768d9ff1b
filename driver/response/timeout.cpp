// Time-outs and retries.
#include "channel/channel.h"
#include "channel/numbering.h"
#include "channel/share.h"
#include "entry/entry.h"
#include "host/host_callback.h"
#include "host/mvregion.h"
#include "host/os_services.h"
#include "response/adaptive.h"
#include "response/response.h"
#include "trace/trace.h"

bool Resend(int index, ChannelData* channel, int k, const char* tag)
{
    // Every request has retries of its own: a send on another slot gives it
    // none, and slots waiting at once do not share them.  A request whose
    // DCB was cancelled is given up at once: nobody waits for its answer.
    MessageSlot& slot = channel->slots[k];
    SlotBook& book = BookOf(index, k);
    int limit = DriverInfo.retryLimit;
    if (slot.slotDcb == 0 || book.resends >= limit) return false;
    ++channel->stats.retryCount;
    ++book.resends;
    channel->retriesLeft = static_cast<uint8_t>(limit - book.resends);
    TRACE(TR_PROTO, tag, "Doing Retry Chan %d, slot %d RespLn %d", index, k, channel->uLen);
    TraceDump(tag, &slot.reqLen);
    AdaptiveSent(index, channel, k, false);
    int16_t written = PortWrite(channel->portHandle, slot.reqText, slot.reqLen);
    channel->respStatus = written == slot.reqLen ? ST_OK : ST_SHORT_WRITE;
    if (written != slot.reqLen) DropReceived(channel, tag);
    book.failure = channel->respStatus;
    HostTimerStart(slot.respTimer, ResponseTimeoutOf(index, channel, k));
    return true;
}

void TimeOut(int16_t identifier)
{
    uint16_t id = static_cast<uint16_t>(identifier);
    int index = id & 0xFFF;
    int k = (id >> 12) & 0xF;
    if (index >= CHANNEL_COUNT) return;
    OsLock(index);
    ChannelData* channel = ChannelTable[index];
    // An expiry for a closed channel, or one that arrives after its slot
    // completed, has nothing left to act on.
    if (!channel || channel->slots[k].msgStatus != RECV_PENDING) {
        OsUnlock(index);
        return;
    }
    MessageSlot& slot = channel->slots[k];
    TRACE_ENTRY("TimeOut");
    SlotBook& book = BookOf(index, k);
    // Its last send waits on for what its shortened waits owe it.
    if (slot.slotDcb != 0 && book.failure == ST_OK && book.resends >= DriverInfo.retryLimit) {
        if (int32_t owed = AdaptiveWaitOwedMs(index, k)) {
            TRACE(TR_VALUE, "Timeout", "Slot %d, chan %d waits on %d ms", k, index, static_cast<int>(owed));
            HostTimerStart(slot.respTimer, static_cast<int16_t>(owed));
            OsUnlock(index);
            return;
        }
    }
    ++channel->stats.timeoutCount;
    TRACE(TR_VALUE, "Timeout", "Current Resp buff Slot %d, chan %d", k, index);
    TraceDump("Timeout", &channel->uLen);
    AdaptiveExpired(index, channel, k);
    ShareExpired(index, k);

    if (!Resend(index, channel, k, "TimeOut")) {
        // What hit this request since its last write ends it, else no response.
        int32_t status = book.failure;
        if (status == ST_OK) {
            status = ST_NO_RESPONSE;
            TRACE(TR_PROTO, "TimeOut", "NoResponse Chan %d slot %d RespLn %d", index, k, channel->uLen);
            slot.msgStatus = IDLE;
            TRACE(TR_SLOT, "TimeOut", "Resetting msgStatus[0x%lX] to IDLE %d",
                  static_cast<unsigned long>(PtrToAddr(&slot.msgStatus)), IDLE);
        }
        KeepOutSeq(index, slot.seq);  // the station may still answer it
        ReceiveResponse(index, channel, &slot, nullptr, status);
    }
    OsUnlock(index);
}
