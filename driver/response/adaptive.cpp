// AdaptiveTimeout: per-unit answer times and the response timer they give.
#include "response/adaptive.h"

#include <chrono>
#include <climits>
#include <cstring>

#include "channel/channel.h"
#include "channel/channel_state.h"
#include "config/config.h"
#include "entry/entry.h"
#include "entry/target.h"
#include "host/port_name.h"
#include "trace/trace.h"

#ifdef ZP_MANUAL_CLOCK
// Only in the driver built for its tests and fuzz targets (zar_pelt_test,
// zar_pelt_static): a time a test sets by hand (>= 0).
extern "C" {
// The default of -1 leaves the steady clock in use; from 0 upwards the value itself is the time,
// in microseconds.
ZP_EXPORT int64_t ManualClockMicros = -1;
}
#endif

// Callers use differences between two readings. The steady clock never runs backwards, so a change
// of the host's wall clock can't distort a measured answer time.
int64_t NowMicros()
{
#ifdef ZP_MANUAL_CLOCK
    if (ManualClockMicros >= 0) return ManualClockMicros;
#endif
    using namespace std::chrono;
    return duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
}

namespace {

bool Measuring() { return LineOptionOn(OPT_ADAPTIVE_TIMEOUT) || LineOptionOn(OPT_UNIT_SHARE); }

// The measurement of slot k's unit and kind of request; 0 for a unit
// without one of its own.  A unit entry that now names another station
// forgets what was measured.
KindTiming* TimingOf(int index, ChannelData* channel, int k, UnitEntry** unitOut = nullptr)
{
    const SlotBook& book = ChannelStates[index].slots[k];
    // Both numbers index arrays below, so a unit past ADAPTIVE_UNITS or an unlisted kind gets no
    // measurement and its callers fall back to responseTimeout.
    if (book.lu < 0 || book.lu >= ADAPTIVE_UNITS || book.kind >= REQUEST_KINDS) return nullptr;
    UnitEntry* unit = ValidUnit(channel, book.lu);
    if (!unit) return nullptr;
    if (unitOut) *unitOut = unit;
    UnitTiming& timing = ChannelStates[index].units[book.lu].timing;
    if (timing.station != unit->station) {
        // Zeroing clears measured for all kinds of the unit at once, so each waits responseTimeout
        // again until its own next answer.
        memset(&timing, 0, sizeof timing);
        timing.station = unit->station;
    }
    return &timing.kinds[book.kind];
}

int32_t FloorMs(int index, const MessageSlot& slot)
{
    // With reqLen 20 and 3 elements this is 20 + 16 + 36 = 72 characters; at 1000 us each that
    // gives 72 ms, and 92 ms with ADAPTIVE_FLOOR_MS. An expCount of 0 counts as one element, and
    // the next line holds the answer's share to RECEIVE_FILL.
    int32_t chars = slot.reqLen + ADAPTIVE_ANSWER_MIN + 12 * (slot.expCount > 0 ? slot.expCount : 1);
    if (chars > slot.reqLen + RECEIVE_FILL) chars = slot.reqLen + RECEIVE_FILL;
    return static_cast<int32_t>((static_cast<int64_t>(chars) * ChannelStates[index].charMicros + 999) / 1000) + ADAPTIVE_FLOOR_MS;
}

// The first wait of slot k's request from its kind's measurement, between
// the floor and responseTimeout; responseTimeout without a measurement or
// past the offline rule.
int32_t FirstWaitMs(int index, ChannelData* channel, int k)
{
    const int16_t ceiling = DriverInfo.responseTimeout;
    UnitEntry* unit = nullptr;
    const KindTiming* timing = TimingOf(index, channel, k, &unit);
    if (!timing || !timing->measured || PastOfflineRule(unit)) return ceiling;
    int32_t ms = timing->timeoutMs;
    const int32_t floor = FloorMs(index, channel->slots[k]);
    if (ms < floor) ms = floor;
    // The ceiling is applied last, so it wins over a floor that is higher on a slow line. The
    // result therefore fits the int16_t that ResponseTimeoutOf casts it to.
    return ms < ceiling ? ms : ceiling;
}

void TraceChange(int index, ChannelData* channel, int k, KindTiming& timing)
{
    // Compares the wait after clamping, so a new timeoutMs that the floor or ceiling hides is not
    // traced.
    int32_t now = ResponseTimeoutOf(index, channel, k);
    if (now == timing.tracedMs) return;
    timing.tracedMs = now;
    const SlotBook& book = ChannelStates[index].slots[k];
    TRACE(TR_VALUE, "AdaptiveTimeout", "Unit time-out LU = %d station %d kind %d: %d ms (srtt %d us, rttvar %d us)",
          static_cast<int>(book.lu), static_cast<int>(ChannelStates[index].units[book.lu].timing.station), static_cast<int>(book.kind),
          static_cast<int>(now), static_cast<int>(timing.srttUs), static_cast<int>(timing.rttvarUs));
}
}  // namespace

void AdaptiveOpened(int index, const char* portName)
{
    ChannelStates[index].charMicros = PortNameCharacterMicros(portName);
    for (UnitState& unit : ChannelStates[index].units) memset(&unit.timing, 0, sizeof unit.timing);
    for (SlotBook& slot : ChannelStates[index].slots) {
        slot.sentUs = 0;
        slot.overdueUs = 0;
    }
}

void AdaptiveUnitStarted(int index, int lu)
{
    if (lu >= 0 && lu < ADAPTIVE_UNITS) memset(&ChannelStates[index].units[lu].timing, 0, sizeof(UnitTiming));
}

int16_t ResponseTimeoutOf(int index, ChannelData* channel, int k)
{
    // With only UnitShare on, measurements are still kept, but the response timer must not follow
    // them.
    if (!LineOptionOn(OPT_ADAPTIVE_TIMEOUT)) return DriverInfo.responseTimeout;
    return static_cast<int16_t>(FirstWaitMs(index, channel, k));
}

bool AdaptiveOverdue(int index, int k, int64_t nowUs)
{
    const SlotBook& slot = ChannelStates[index].slots[k];
    // A request without a measurement has overdueUs at INT64_MAX, which no time exceeds, so it is
    // never overdue.
    return slot.resends == 0 && nowUs > slot.overdueUs;
}

int64_t AdaptiveNowMicros() { return NowMicros(); }

int64_t AdaptiveSentMicros(int index, int k) { return ChannelStates[index].slots[k].sentUs; }

int32_t AdaptiveAnswerTimeUs(int index, int lu)
{
    if (lu < 0 || lu >= ADAPTIVE_UNITS) return 0;
    int32_t longest = 0;
    for (const KindTiming& timing : ChannelStates[index].units[lu].timing.kinds)
        if (timing.measured && timing.srttUs > longest) longest = timing.srttUs;
    return longest;
}

int32_t AdaptiveWaitOwedMs(int index, int k)
{
    if (!LineOptionOn(OPT_ADAPTIVE_TIMEOUT)) return 0;
    const int64_t sends = ChannelStates[index].slots[k].resends + 1;
    // With responseTimeout 3000 and 2 resends, 9000 ms are due in all; 7500 ms after the first
    // write 1500 are still owed. The time counts from sentUs, which resends leave unchanged.
    const int64_t owedUs = sends * DriverInfo.responseTimeout * 1000 - (NowMicros() - ChannelStates[index].slots[k].sentUs);
    if (owedUs <= 0) return 0;
    const int64_t ms = (owedUs + 999) / 1000;
    // The cap keeps the wait within the int16_t range of the timer periods.
    return static_cast<int32_t>(ms < 32767 ? ms : 32767);
}

void AdaptiveSent(int index, ChannelData* channel, int k, bool first)
{
    SlotBook& slot = ChannelStates[index].slots[k];
    // A resend (its SlotBook counts it) is not measured.
    if (!first) return;
    slot.sentUs = NowMicros();
    // Overdue past max(3 * srtt, srtt + 4 * rttvar) + the floor's 20 ms, or
    // past its first wait when that comes sooner.
    slot.overdueUs = INT64_MAX;
    const KindTiming* timing = Measuring() ? TimingOf(index, channel, k) : nullptr;
    if (timing && timing->measured) {
        // With srtt 40000 and rttvar 30000 the larger term is 160000, or 180000 us with the 20 ms
        // added. The first wait of 160 ms (40 + 120, if neither floor nor ceiling applies) is
        // sooner and sets the limit. It is fixed at the send, so later measurements don't move it.
        int64_t overdue = 3LL * timing->srttUs;
        if (overdue < timing->srttUs + 4LL * timing->rttvarUs) overdue = timing->srttUs + 4LL * timing->rttvarUs;
        overdue += ADAPTIVE_FLOOR_MS * 1000;
        const int64_t first = static_cast<int64_t>(FirstWaitMs(index, channel, k)) * 1000;
        slot.overdueUs = slot.sentUs + (overdue < first ? overdue : first);
    }
}

void AdaptiveAnswered(int index, ChannelData* channel, int k, int64_t nowUs)
{
    if (!Measuring() || ChannelStates[index].slots[k].resends > 0) return;
    KindTiming* timing = TimingOf(index, channel, k);
    if (!timing) return;
    int64_t sample = nowUs - ChannelStates[index].slots[k].sentUs;
    if (sample < 0) sample = 0;
    // Holding a sample to 60 s keeps srtt plus four times rttvar well inside 32 bits in the sums
    // below.
    if (sample > 60000000) sample = 60000000;
    const int32_t r = static_cast<int32_t>(sample);
    if (!timing->measured) {
        timing->measured = true;
        timing->srttUs = r;
        timing->rttvarUs = r / 2;
        // No wait is -1, so the first measurement is sure to be traced.
        timing->tracedMs = -1;
    } else {
        // The error is taken against the old srtt, so it must come before srtt is updated. From
        // srtt 80000 and rttvar 40000, an answer after 48000 us gives error 32000, rttvar 38000
        // and srtt 76000.
        const int32_t error = timing->srttUs > r ? timing->srttUs - r : r - timing->srttUs;
        timing->rttvarUs = timing->rttvarUs - timing->rttvarUs / 4 + error / 4;
        timing->srttUs = timing->srttUs - timing->srttUs / 8 + r / 8;
    }
    int32_t margin = 4 * timing->rttvarUs;
    if (margin < ADAPTIVE_MARGIN_MS * 1000) margin = ADAPTIVE_MARGIN_MS * 1000;
    // Continuing that example, 76000 + 152000 us gives 228 ms. The assignment also discards any
    // doubling left by AdaptiveExpired.
    timing->timeoutMs = (timing->srttUs + margin + 999) / 1000;
    TraceChange(index, channel, k, *timing);
}

void AdaptiveExpired(int index, ChannelData* channel, int k)
{
    if (!Measuring()) return;
    KindTiming* timing = TimingOf(index, channel, k);
    if (!timing || !timing->measured) return;
    const int32_t ceiling = DriverInfo.responseTimeout;
    // Doubles the clamped wait, not timeoutMs itself: a timeoutMs of 140 under a floor of 200
    // becomes 400. Doubling 140 would give 280, a smaller step from the wait that has just proved
    // too short.
    int32_t doubled = FirstWaitMs(index, channel, k) * 2;
    timing->timeoutMs = doubled < ceiling ? doubled : ceiling;
    TraceChange(index, channel, k, *timing);
}
