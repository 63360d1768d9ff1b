// AdaptiveTimeout: per-unit answer times and the response timer they give.
#include "response/adaptive.h"

#include <chrono>
#include <cstdlib>
#include <cstring>

#include "channel/channel.h"
#include "config/config.h"
#include "entry/entry.h"
#include "trace/trace.h"

ZP_EXPORT int64_t ManualClockMicros = -1;

int64_t NowMicros()
{
    if (ManualClockMicros >= 0) return ManualClockMicros;
    using namespace std::chrono;
    return duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
}

namespace {
struct UnitTiming {
    uint16_t station;   // the unit's station when it was measured
    bool     measured;
    int32_t  srttUs;    // smoothed round trip
    int32_t  rttvarUs;  // its smoothed variation
    int32_t  timeoutMs; // the unit's time-out, before clamping to responseTimeout
    int32_t  tracedMs;  // the time-out last traced
};
struct SlotTiming {
    int64_t sentUs;
    bool    resent;
};

UnitTiming UnitTimings[CHANNEL_COUNT][ADAPTIVE_UNITS];
SlotTiming SlotTimings[CHANNEL_COUNT][SLOT_COUNT];
int32_t    CharMicros[CHANNEL_COUNT];  // one character at the port's speed

// The character time of a port name's settings ("/dev/ttyS0:19200,8E1",
// "COM1:19200"); 9600 baud at 10 bits when the name gives no speed.
int32_t CharTimeOf(const char* portName)
{
    long baud = 9600;
    int bits = 10;
    const char* colon = portName ? strrchr(portName, ':') : nullptr;
    if (colon && strncmp(portName, "tcp:", 4) != 0) {
        char* end = nullptr;
        long given = strtol(colon + 1, &end, 10);
        if (end != colon + 1 && given >= 50 && given <= 4000000 && (*end == '\0' || *end == ',')) {
            baud = given;
            // FORMAT: data bits, parity letter, stop bits (8E1).
            if (*end == ',' && end[1] >= '5' && end[1] <= '8' && end[2] && (end[3] == '1' || end[3] == '2'))
                bits = 1 + (end[1] - '0') + (end[2] == 'N' || end[2] == 'n' ? 0 : 1) + (end[3] - '0');
        }
    }
    return static_cast<int32_t>((bits * 1000000L + baud - 1) / baud);
}

UnitTiming* TimingOf(int index, ChannelData* channel, int k, UnitEntry** unitOut = nullptr)
{
    const DCB* dcb = AddrToPtr<DCB>(channel->slots[k].slotDcb);
    if (!dcb || dcb->LU < 0 || dcb->LU >= ADAPTIVE_UNITS) return nullptr;
    UnitEntry* unit = ValidUnit(channel, dcb->LU);
    if (!unit) return nullptr;
    if (unitOut) *unitOut = unit;
    return &UnitTimings[index][dcb->LU];
}

int32_t FloorMs(int index, const MessageSlot& slot)
{
    int32_t chars = slot.reqLen + ADAPTIVE_ANSWER_MIN + 12 * (slot.expCount > 0 ? slot.expCount : 1);
    if (chars > slot.reqLen + RECEIVE_FILL) chars = slot.reqLen + RECEIVE_FILL;
    return static_cast<int32_t>((static_cast<int64_t>(chars) * CharMicros[index] + 999) / 1000) + ADAPTIVE_FLOOR_MS;
}

void TraceChange(int index, ChannelData* channel, int k, UnitTiming& timing)
{
    int32_t now = ResponseTimeoutOf(index, channel, k);
    if (now == timing.tracedMs) return;
    timing.tracedMs = now;
    TRACE(TR_VALUE, "AdaptiveTimeout", "Unit time-out LU = %d station %d: %d ms (srtt %d us, rttvar %d us)",
          static_cast<int>(AddrToPtr<DCB>(channel->slots[k].slotDcb)->LU), static_cast<int>(timing.station),
          static_cast<int>(now), static_cast<int>(timing.srttUs), static_cast<int>(timing.rttvarUs));
}
}  // namespace

void AdaptiveOpened(int index, const char* portName)
{
    CharMicros[index] = CharTimeOf(portName);
    memset(UnitTimings[index], 0, sizeof UnitTimings[index]);
    memset(SlotTimings[index], 0, sizeof SlotTimings[index]);
}

void AdaptiveUnitStarted(int index, int lu)
{
    if (lu >= 0 && lu < ADAPTIVE_UNITS) memset(&UnitTimings[index][lu], 0, sizeof(UnitTiming));
}

int16_t ResponseTimeoutOf(int index, ChannelData* channel, int k)
{
    const int16_t ceiling = DriverInfo.responseTimeout;
    if (!LineOptionOn(OPT_ADAPTIVE_TIMEOUT)) return ceiling;
    UnitEntry* unit = nullptr;
    const UnitTiming* timing = TimingOf(index, channel, k, &unit);
    if (!timing || !timing->measured || timing->station != unit->station || unit->noRespCount > 4) return ceiling;
    int32_t ms = timing->timeoutMs;
    const int32_t floor = FloorMs(index, channel->slots[k]);
    if (ms < floor) ms = floor;
    return static_cast<int16_t>(ms < ceiling ? ms : ceiling);
}

void AdaptiveSent(int index, int k, bool first)
{
    SlotTiming& slot = SlotTimings[index][k];
    if (first) {
        slot.sentUs = NowMicros();
        slot.resent = false;
    } else {
        slot.resent = true;
    }
}

void AdaptiveAnswered(int index, ChannelData* channel, int k)
{
    if (!LineOptionOn(OPT_ADAPTIVE_TIMEOUT) || SlotTimings[index][k].resent) return;
    UnitEntry* unit = nullptr;
    UnitTiming* timing = TimingOf(index, channel, k, &unit);
    if (!timing) return;
    int64_t sample = NowMicros() - SlotTimings[index][k].sentUs;
    if (sample < 0) sample = 0;
    if (sample > 60000000) sample = 60000000;
    const int32_t r = static_cast<int32_t>(sample);
    if (!timing->measured || timing->station != unit->station) {
        timing->station = unit->station;
        timing->measured = true;
        timing->srttUs = r;
        timing->rttvarUs = r / 2;
        timing->tracedMs = -1;
    } else {
        const int32_t error = timing->srttUs > r ? timing->srttUs - r : r - timing->srttUs;
        timing->rttvarUs = timing->rttvarUs - timing->rttvarUs / 4 + error / 4;
        timing->srttUs = timing->srttUs - timing->srttUs / 8 + r / 8;
    }
    int32_t margin = 4 * timing->rttvarUs;
    if (margin < ADAPTIVE_MARGIN_MS * 1000) margin = ADAPTIVE_MARGIN_MS * 1000;
    timing->timeoutMs = (timing->srttUs + margin + 999) / 1000;
    TraceChange(index, channel, k, *timing);
}

void AdaptiveExpired(int index, ChannelData* channel, int k)
{
    if (!LineOptionOn(OPT_ADAPTIVE_TIMEOUT)) return;
    UnitEntry* unit = nullptr;
    UnitTiming* timing = TimingOf(index, channel, k, &unit);
    if (!timing || !timing->measured || timing->station != unit->station) return;
    const int32_t ceiling = DriverInfo.responseTimeout;
    int32_t doubled = ResponseTimeoutOf(index, channel, k) * 2;
    timing->timeoutMs = doubled < ceiling ? doubled : ceiling;
    TraceChange(index, channel, k, *timing);
}
