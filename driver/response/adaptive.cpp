// AdaptiveTimeout: per-unit answer times and the response timer they give.
#include "response/adaptive.h"

#include <chrono>
#include <climits>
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
struct KindTiming {
    bool    measured;
    int32_t srttUs;    // smoothed round trip
    int32_t rttvarUs;  // its smoothed variation
    int32_t timeoutMs; // the kind's time-out, before clamping to responseTimeout
    int32_t tracedMs;  // the time-out last traced
};
struct UnitTiming {
    uint16_t   station;  // the unit's station when it was measured
    KindTiming kinds[REQUEST_KINDS];
};
struct SlotTiming {
    int64_t sentUs;
    int64_t overdueUs;  // when its first send is overdue; INT64_MAX without a measurement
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

bool Measuring() { return LineOptionOn(OPT_ADAPTIVE_TIMEOUT) || LineOptionOn(OPT_UNIT_SHARE); }

// The measurement of slot k's unit and kind of request; 0 for a unit
// without one of its own.  A unit entry that now names another station
// forgets what was measured.
KindTiming* TimingOf(int index, ChannelData* channel, int k, UnitEntry** unitOut = nullptr)
{
    const SlotBook& book = BookOf(index, k);
    if (book.lu < 0 || book.lu >= ADAPTIVE_UNITS || book.kind >= REQUEST_KINDS) return nullptr;
    UnitEntry* unit = ValidUnit(channel, book.lu);
    if (!unit) return nullptr;
    if (unitOut) *unitOut = unit;
    UnitTiming& timing = UnitTimings[index][book.lu];
    if (timing.station != unit->station) {
        memset(&timing, 0, sizeof timing);
        timing.station = unit->station;
    }
    return &timing.kinds[book.kind];
}

int32_t FloorMs(int index, const MessageSlot& slot)
{
    int32_t chars = slot.reqLen + ADAPTIVE_ANSWER_MIN + 12 * (slot.expCount > 0 ? slot.expCount : 1);
    if (chars > slot.reqLen + RECEIVE_FILL) chars = slot.reqLen + RECEIVE_FILL;
    return static_cast<int32_t>((static_cast<int64_t>(chars) * CharMicros[index] + 999) / 1000) + ADAPTIVE_FLOOR_MS;
}

// The first wait of slot k's request from its kind's measurement, between
// the floor and responseTimeout; responseTimeout without a measurement or
// past the offline rule.
int32_t FirstWaitMs(int index, ChannelData* channel, int k)
{
    const int16_t ceiling = DriverInfo.responseTimeout;
    UnitEntry* unit = nullptr;
    const KindTiming* timing = TimingOf(index, channel, k, &unit);
    if (!timing || !timing->measured || unit->noRespCount > 4) return ceiling;
    int32_t ms = timing->timeoutMs;
    const int32_t floor = FloorMs(index, channel->slots[k]);
    if (ms < floor) ms = floor;
    return ms < ceiling ? ms : ceiling;
}

void TraceChange(int index, ChannelData* channel, int k, KindTiming& timing)
{
    int32_t now = ResponseTimeoutOf(index, channel, k);
    if (now == timing.tracedMs) return;
    timing.tracedMs = now;
    const SlotBook& book = BookOf(index, k);
    TRACE(TR_VALUE, "AdaptiveTimeout", "Unit time-out LU = %d station %d kind %d: %d ms (srtt %d us, rttvar %d us)",
          static_cast<int>(book.lu), static_cast<int>(UnitTimings[index][book.lu].station), static_cast<int>(book.kind),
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
    if (!LineOptionOn(OPT_ADAPTIVE_TIMEOUT)) return DriverInfo.responseTimeout;
    return static_cast<int16_t>(FirstWaitMs(index, channel, k));
}

bool AdaptiveOverdue(int index, int k, int64_t nowUs)
{
    const SlotTiming& slot = SlotTimings[index][k];
    return !slot.resent && nowUs > slot.overdueUs;
}

int64_t AdaptiveNowMicros() { return NowMicros(); }

int64_t AdaptiveSentMicros(int index, int k) { return SlotTimings[index][k].sentUs; }

int32_t AdaptiveAnswerTimeUs(int index, int lu)
{
    if (lu < 0 || lu >= ADAPTIVE_UNITS) return 0;
    int32_t longest = 0;
    for (const KindTiming& timing : UnitTimings[index][lu].kinds)
        if (timing.measured && timing.srttUs > longest) longest = timing.srttUs;
    return longest;
}

int32_t AdaptiveWaitOwedMs(int index, int k)
{
    if (!LineOptionOn(OPT_ADAPTIVE_TIMEOUT)) return 0;
    const int64_t sends = BookOf(index, k).resends + 1;
    const int64_t owedUs = sends * DriverInfo.responseTimeout * 1000 - (NowMicros() - SlotTimings[index][k].sentUs);
    if (owedUs <= 0) return 0;
    const int64_t ms = (owedUs + 999) / 1000;
    return static_cast<int32_t>(ms < 32767 ? ms : 32767);
}

void AdaptiveSent(int index, ChannelData* channel, int k, bool first)
{
    SlotTiming& slot = SlotTimings[index][k];
    if (!first) {
        slot.resent = true;
        return;
    }
    slot.sentUs = NowMicros();
    slot.resent = false;
    // Overdue past max(3 * srtt, srtt + 4 * rttvar) + the floor's 20 ms, or
    // past its first wait when that comes sooner.
    slot.overdueUs = INT64_MAX;
    const KindTiming* timing = Measuring() ? TimingOf(index, channel, k) : nullptr;
    if (timing && timing->measured) {
        int64_t overdue = 3LL * timing->srttUs;
        if (overdue < timing->srttUs + 4LL * timing->rttvarUs) overdue = timing->srttUs + 4LL * timing->rttvarUs;
        overdue += ADAPTIVE_FLOOR_MS * 1000;
        const int64_t first = static_cast<int64_t>(FirstWaitMs(index, channel, k)) * 1000;
        slot.overdueUs = slot.sentUs + (overdue < first ? overdue : first);
    }
}

void AdaptiveAnswered(int index, ChannelData* channel, int k, int64_t nowUs)
{
    if (!Measuring() || SlotTimings[index][k].resent) return;
    KindTiming* timing = TimingOf(index, channel, k);
    if (!timing) return;
    int64_t sample = nowUs - SlotTimings[index][k].sentUs;
    if (sample < 0) sample = 0;
    if (sample > 60000000) sample = 60000000;
    const int32_t r = static_cast<int32_t>(sample);
    if (!timing->measured) {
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
    if (!Measuring()) return;
    KindTiming* timing = TimingOf(index, channel, k);
    if (!timing || !timing->measured) return;
    const int32_t ceiling = DriverInfo.responseTimeout;
    int32_t doubled = FirstWaitMs(index, channel, k) * 2;
    timing->timeoutMs = doubled < ceiling ? doubled : ceiling;
    TraceChange(index, channel, k, *timing);
}
