// Time-outs and retries.
#include "channel/channel.h"
#include "entry/entry.h"
#include "host/host_callback.h"
#include "host/mvregion.h"
#include "host/os_services.h"
#include "response/response.h"
#include "trace/trace.h"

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
    ++channel->stats.timeoutCount;
    TRACE(TR_VALUE, "Timeout", "Current Resp buff Slot %d, chan %d", k, index);
    TraceDump("Timeout", &channel->uLen);

    if (channel->retriesLeft > 0) {
        ++channel->stats.retryCount;
        --channel->retriesLeft;
        TRACE(TR_PROTO, "TimeOut", "Doing Retry Chan %d, slot %d RespLn %d", index, k, channel->uLen);
        TraceDump("TimeOut", &slot.reqLen);
        int16_t written = PortWrite(channel->portHandle, slot.reqText, slot.reqLen);
        channel->respStatus = written == slot.reqLen ? ST_OK : ST_SHORT_WRITE;
        HostTimerStart(slot.respTimer, DriverInfo.responseTimeout);
    } else {
        if (channel->respStatus == ST_OK) {
            channel->respStatus = ST_NO_RESPONSE;
            TRACE(TR_PROTO, "TimeOut", "NoResponse Chan %d slot %d RespLn %d", index, k, channel->uLen);
            slot.msgStatus = IDLE;
            TRACE(TR_SLOT, "TimeOut", "Resetting msgStatus[0x%lX] to IDLE %d",
                  static_cast<unsigned long>(PtrToAddr(&slot.msgStatus)), IDLE);
        }
        ReceiveResponse(index, channel, &slot, nullptr);
    }
    OsUnlock(index);
}
