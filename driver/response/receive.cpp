// Receive framing: characters from the port into the receive buffer,
// complete messages cut out, matched to their slots by sequence number.
#include <cstring>

#include "channel/channel.h"
#include "channel/numbering.h"
#include "config/config.h"
#include "host/host_callback.h"
#include "host/mvregion.h"
#include "host/os_services.h"
#include "response/parse_text.h"
#include "response/response.h"
#include "trace/trace.h"

namespace {
void EmptyBuffer(ChannelData* channel)
{
    channel->uLen = 0;
    channel->respBuf[0] = '\0';
}

// Drops the first count characters of the receive buffer.
void DropFront(ChannelData* channel, int count)
{
    int rest = channel->uLen - count;
    memmove(channel->respBuf, channel->respBuf + count, rest);
    channel->uLen = static_cast<uint16_t>(rest);
    channel->respBuf[rest] = '\0';
}

MessageSlot* WaitingSlot(ChannelData* channel, int seq)
{
    for (MessageSlot& slot : channel->slots)
        if (slot.msgStatus != IDLE && slot.seq == seq) return &slot;
    return nullptr;
}
}  // namespace

void DropReceived(ChannelData* channel, const char* tag)
{
    if (channel->uLen == 0) return;
    TRACE(TR_PROTO, tag, "Dropping %d chars received before a port fault", channel->uLen);
    EmptyBuffer(channel);
}

void ReceiveNotify(int16_t channelIndex)
{
    int index = channelIndex;
    if (index < 0 || index >= CHANNEL_COUNT) return;
    OsLock(index);
    if (ChannelData* channel = ChannelTable[index]) COMGets(index, channel);
    OsUnlock(index);
}

char* GetMsgEndPtr(ChannelData* channel)
{
    TRACE_ENTRY("GetMsgEndPtr");
    char* buffer = channel->respBuf;
    for (;;) {
        int i = 0;
        while (i < channel->uLen && buffer[i] != '\r') ++i;
        // No CR yet, or a CR as the last character: not complete yet.  The
        // count ends the data; a NUL received is a character like any other.
        if (i + 1 >= channel->uLen) return nullptr;
        if (buffer[i + 1] == '\n') {
            int e = i + 2;
            if (buffer[e] == '\0') ++e;
            return buffer + e;
        }
        // A bad terminator: resynchronise on the next "A".
        int j = i + 1;
        while (j < channel->uLen && buffer[j] != 'A') ++j;
        if (j >= channel->uLen) {
            TRACE(TR_PROTO, "GetMsgEndPtr", "Resetting uLen to 0");
            EmptyBuffer(channel);
            return nullptr;
        }
        DropFront(channel, j);
        TRACE(TR_PROTO, "GetMsgEndPtr", "Setting uLen to %d", channel->uLen);
    }
}

int GetNextMsg(ChannelData* channel, const char* end)
{
    TRACE_ENTRY("GetNextMsg");
    int consumed = static_cast<int>(end - channel->respBuf);
    if (consumed > channel->uLen) {
        // The message's LF was the last character: the end stepped over the NUL.
        channel->respBuf[0] = '\0';
        TRACE(TR_PROTO, "GetNextMsg", "Resetting uLen to 0");
        channel->uLen = 0;
    } else {
        DropFront(channel, consumed);
        TRACE(TR_PROTO, "GetNextMsg", "Setting uLen to %d", channel->uLen);
    }
    return 0;
}

int decode(ChannelData* channel, const char* end)
{
    TRACE_ENTRY("decode");
    if (channel->uLen < 6) {
        TRACE(TR_HEADER, "decode", "Less than 6 chars in message");
        return -1;
    }
    if (channel->respBuf[0] != 'A') {
        TRACE(TR_HEADER, "decode", "Bad response ID [0x%02X]\n", static_cast<unsigned char>(channel->respBuf[0]));
        return -1;
    }
    int32_t seq = ParseDecimal(channel->respBuf + 1, end);
    if (seq < 0) TRACE(TR_HEADER, "decode", "Bad sequence number %d\n", static_cast<int>(seq));
    return seq;
}

void COMGets(int index, ChannelData* channel)
{
    if (!ChannelReady(index)) {
        // Before the first reset the record is as the host left it: what
        // arrives is read and dropped.
        char scratch[RECEIVE_FILL];
        int16_t count = RECEIVE_FILL;
        PortRead(channel->portHandle, scratch, &count);
        return;
    }
    if (channel->uLen > RECEIVE_FILL) EmptyBuffer(channel);

    if (DebugMask & TR_SLOT) TraceSlotStates(channel, "Cpu");
    int wanted = RECEIVE_FILL - channel->uLen;
    TRACE(TR_PROTO, "Cpu", "Getting %d chars from %d", wanted, channel->uLen);
    int16_t count = static_cast<int16_t>(wanted);
    int16_t code = PortRead(channel->portHandle, channel->respBuf + channel->uLen, &count);
    if (code != 0) {
        TRACE(TR_SLOT, "Cpu", "COMGets() returned with error %d", code);
        RecordOnOutstanding(index, channel, code);
        DropReceived(channel, "Cpu");
    } else {
        if (count < 0) count = 0;
        if (count > wanted) count = static_cast<int16_t>(wanted);
        channel->uLen = static_cast<uint16_t>(channel->uLen + count);
        channel->respBuf[channel->uLen] = '\0';

        while (channel->uLen >= 6) {
            char* end = GetMsgEndPtr(channel);
            if (!end) break;
            TraceDump("Cpu", &channel->uLen);
            // After framing the message starts the buffer and its first CR ends it.
            const char* cr = static_cast<const char*>(memchr(channel->respBuf, '\r', channel->uLen));
            int seq = decode(channel, cr);
            if (seq < 0) {
                TRACE(TR_PROTO, "Cpu", "Can't get sequence number from response");
                channel->respStatus = ST_NO_SEQUENCE;
            } else if (MessageSlot* slot = WaitingSlot(channel, seq)) {
                Answer answer;
                if (ParsResponse(index, channel, slot, cr, &answer) != 0) {
                    TRACE(TR_PROTO, "Cpu", "Response garbled for sequence %d", seq);
                    channel->respStatus = ST_GARBLED;
                    const int k = static_cast<int>(slot - channel->slots);
                    BookOf(index, k).failure = ST_GARBLED;
                    // The station did answer: RetryGarbled resends at once
                    // instead of waiting for the response timer, and ends the
                    // request with 44 when it has no retries left.
                    if (LineOptionOn(OPT_RETRY_GARBLED) && !Resend(index, channel, k, "Cpu")) {
                        GetNextMsg(channel, end);
                        KeepOutSeq(index, seq);  // the answer to another of its sends may still come
                        ReceiveResponse(index, channel, slot, nullptr, ST_GARBLED);
                        if (ChannelTable[index] != channel) return;
                        continue;
                    }
                } else {
                    HostTimerStop(slot->respTimer);
                    // Sent more than once: the answer to its other send may still come.
                    if (BookOf(index, static_cast<int>(slot - channel->slots)).resends > 0) KeepOutSeq(index, seq);
                    ReceiveResponse(index, channel, slot, &answer, ST_OK);
                    // A completion routine may have closed the channel.
                    if (ChannelTable[index] != channel) return;
                }
            } else {
                TRACE(TR_PROTO, "Cpu", "Response had unknown sequence number %d", seq);
                // A late answer to a request that ended without it: measured,
                // and its number stays kept out for as long again.
                if (LateAnswer(index, seq)) ++channel->stats.orphanCount;
                channel->respStatus = ST_UNKNOWN_SEQUENCE;
            }
            GetNextMsg(channel, end);
        }
        // A full buffer that ends no message would stall reception for good.
        if (channel->uLen >= RECEIVE_FILL) {
            TRACE(TR_PROTO, "Cpu", "Receive buffer full without a message end, discarding %d chars", channel->uLen);
            EmptyBuffer(channel);
            if (channel->respStatus == ST_OK) channel->respStatus = ST_RECV_OVERFLOW;
            RecordOnOutstanding(index, channel, ST_RECV_OVERFLOW);
        }
    }
    if (channel->respStatus != ST_OK || code != 0) {
        MonitorSend(channel, &channel->uLen, "Response Error %X ", static_cast<unsigned>(code));
        if (channel->respStatus == ST_OK) channel->respStatus = code;
    }
    if (DebugMask & TR_SLOT) TraceSlotStates(channel, "Cpu2");
}
