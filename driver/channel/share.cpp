// UnitShare: the bound on each unit's slots and the hold of the requests
// of units at their bound.
#include "channel/share.h"

#include <climits>
#include <cstring>

#include "channel/channel.h"
#include "config/config.h"
#include "entry/commands.h"
#include "entry/entry.h"
#include "host/host_callback.h"
#include "host/mvregion.h"
#include "response/adaptive.h"
#include "response/response.h"
#include "trace/trace.h"

namespace {
enum Lateness : uint8_t {
    ON_TIME = 0,
    OVERDUE = 1,  // a request past its first wait
    EXPIRED = 2,  // a response timer expired
};

// Held requests of a channel, oldest first.
struct Hold {
    DCB* dcbs[HOLD_CAPACITY];
    int  count;
};

Hold    holds[CHANNEL_COUNT];
uint8_t lateness[CHANNEL_COUNT][ADAPTIVE_UNITS];
int64_t lastAnswerUs[CHANNEL_COUNT][ADAPTIVE_UNITS];  // its latest accepted answer
// The units of the last HOLD_CAPACITY requests taken off the queue, -1 none:
// a unit that had requests lately is one of the channel's active units.
int16_t recent[CHANNEL_COUNT][HOLD_CAPACITY];
int     recentAt[CHANNEL_COUNT];

void Taken(int index, const DCB* dcb)
{
    recent[index][recentAt[index]] = dcb->LU;
    recentAt[index] = (recentAt[index] + 1) % HOLD_CAPACITY;
}

bool Tracked(int lu) { return lu >= 0 && lu < ADAPTIVE_UNITS; }

uint8_t LatenessOf(int index, int lu) { return Tracked(lu) ? lateness[index][lu] : static_cast<uint8_t>(ON_TIME); }

void MarkLate(int index, int lu, uint8_t level)
{
    if (!Tracked(lu) || lateness[index][lu] >= level) return;
    if (lateness[index][lu] == ON_TIME) TRACE(TR_PROTO, "UnitShare", "Unit late (LU = %d): one request on the line", lu);
    lateness[index][lu] = level;
}

DCB* TakeOut(Hold& hold, int i)
{
    DCB* dcb = hold.dcbs[i];
    memmove(&hold.dcbs[i], &hold.dcbs[i + 1], sizeof(DCB*) * (hold.count - i - 1));
    --hold.count;
    return dcb;
}

int InFlight(int index, const ChannelData* channel, int lu)
{
    int n = 0;
    for (int k = 0; k < SLOT_COUNT; ++k)
        if (channel->slots[k].msgStatus != IDLE && BookOf(index, k).lu == lu) ++n;
    return n;
}

bool OthersHeld(const Hold& hold, int lu)
{
    for (int i = 0; i < hold.count; ++i)
        if (hold.dcbs[i]->LU != lu) return true;
    return false;
}

int HeldOf(const Hold& hold, int lu)
{
    int n = 0;
    for (int i = 0; i < hold.count; ++i) n += hold.dcbs[i]->LU == lu;
    return n;
}

// Units with requests in flight, held or lately taken, lu among them.
int ActiveUnits(int index, const ChannelData* channel, int lu)
{
    int16_t seen[SLOT_COUNT + HOLD_CAPACITY + 1];
    int count = 0;
    auto see = [&](int16_t unit) {
        for (int i = 0; i < count; ++i)
            if (seen[i] == unit) return;
        seen[count++] = unit;
    };
    see(static_cast<int16_t>(lu));
    for (int k = 0; k < SLOT_COUNT; ++k)
        if (channel->slots[k].msgStatus != IDLE) see(BookOf(index, k).lu);
    const Hold& hold = holds[index];
    for (int i = 0; i < hold.count; ++i) see(hold.dcbs[i]->LU);
    for (int16_t unit : recent[index])
        if (unit != -1) see(unit);
    return count;
}

int SlotShare(int active) { return SLOT_COUNT / active > 0 ? SLOT_COUNT / active : 1; }
int HoldShare(int active) { return HOLD_CAPACITY / active > 0 ? HOLD_CAPACITY / active : 1; }

// The next DCB off the host's queue, the driver's count of it kept.
DCB* Pop(int index, ChannelData* channel)
{
    DCB* dcb = QueuePop(channel->requestQueue);
    if (dcb) {
        CountQueued(index, -1);
    } else {
        NoneQueued(index);  // the host's queue is empty, whatever the count said
    }
    return dcb;
}

// True when the unit of slot k's request has not answered since the request
// was first written: the request's lateness is the unit's.
bool SilentSince(int index, int k)
{
    const int lu = BookOf(index, k).lu;
    return Tracked(lu) && lastAnswerUs[index][lu] <= AdaptiveSentMicros(index, k);
}

}  // namespace

// A request past its first wait makes its unit late, unless the unit has
// answered since (one lost answer of a station that answers the others).

void ShareRunStarted(int index, ChannelData* channel)
{
    if (!LineOptionOn(OPT_UNIT_SHARE)) return;
    const int64_t now = AdaptiveNowMicros();
    for (int k = 0; k < SLOT_COUNT; ++k)
        if (channel->slots[k].msgStatus == RECV_PENDING && AdaptiveOverdue(index, k, now) && SilentSince(index, k))
            MarkLate(index, BookOf(index, k).lu, OVERDUE);
}

namespace {

bool IsUnitCommand(const DCB* dcb)
{
    const CommandEntry* command = FindCommand(dcb->command);
    return !command || !command->build || (command->line & LINE_UNIT);
}

// True when DemoteSilent keeps this DCB off the line: a read or write of a
// unit past the offline rule (five or more no-responses in a row) while
// another request of the unit is on the line, the probe.  Unit starts and
// status requests (commands 3 and 17) always go out: they are the host's
// own probes.
bool KeptOffTheLine(int index, ChannelData* channel, const DCB* dcb)
{
    if (!LineOptionOn(OPT_DEMOTE_SILENT) || IsUnitCommand(dcb)) return false;
    const UnitEntry* unit = ValidUnit(channel, dcb->LU);
    if (!unit || unit->noRespCount <= 4) return false;
    if (LineOptionOn(OPT_UNIT_SHARE)) return InFlight(index, channel, dcb->LU) > 0;
    for (const MessageSlot& slot : channel->slots) {
        if (slot.msgStatus == IDLE || slot.slotDcb == 0) continue;
        if (AddrToPtr<DCB>(slot.slotDcb)->LU == dcb->LU) return true;
    }
    return false;
}

// True while the unit answers as it has been answering: an accepted answer
// within its smoothed answer time.
bool Answering(int index, int lu)
{
    if (!Tracked(lu)) return false;
    const int32_t answerUs = AdaptiveAnswerTimeUs(index, lu);
    return answerUs > 0 && AdaptiveNowMicros() - lastAnswerUs[index][lu] <= answerUs;
}

// True while dcb's unit may not have another request on the line: one on
// the line while it is late or past the offline rule; else, while other
// units are active, its fair share of the slots.  A unit at its share still
// takes a free slot when nothing of another unit waits (othersWait: the
// host's queue may hold some, or the hold does) and it is answering (a slow
// station is not kept from its answers), or when the hold is full.
bool AtBound(int index, ChannelData* channel, const DCB* dcb, bool othersWait)
{
    if (!LineOptionOn(OPT_UNIT_SHARE) || IsUnitCommand(dcb)) return false;
    const UnitEntry* unit = ValidUnit(channel, dcb->LU);
    if (!unit) return false;
    const int n = InFlight(index, channel, dcb->LU);
    if (n == 0) return false;
    if (LatenessOf(index, dcb->LU) != ON_TIME || unit->noRespCount > 4) return true;
    const int active = ActiveUnits(index, channel, dcb->LU);
    if (active == 1 || holds[index].count >= HOLD_CAPACITY || n < SlotShare(active)) return false;
    return othersWait || OthersHeld(holds[index], dcb->LU) || !Answering(index, dcb->LU);
}

// A unit whose request expired unanswered keeps no more than its share of
// the hold while other units are active: the oldest held request of such a
// unit beyond its share (of unit lu, or of any unit for -1), taken out; 0
// when none.
DCB* BeyondShare(int index, ChannelData* channel, int lu)
{
    Hold& hold = holds[index];
    for (int i = 0; i < hold.count; ++i) {
        const int unit = hold.dcbs[i]->LU;
        if ((lu != -1 && unit != lu) || LatenessOf(index, unit) != EXPIRED) continue;
        const int active = ActiveUnits(index, channel, unit);
        if (active > 1 && HeldOf(hold, unit) > HoldShare(active)) return TakeOut(hold, i);
    }
    return nullptr;
}

// Ends a request without sending it; *ended tells the caller.
void EndUnsent(ChannelData* channel, DCB* dcb, int32_t status, const char* why, bool* ended)
{
    ++channel->stats.demotedCount;
    TRACE(TR_DUMP, "BuildRequest", "Unit of LU %d %s: request ended without sending", static_cast<int>(dcb->LU), why);
    *ended = true;
    CompleteUnreported(dcb, status);
}

// The first held request that may go now, taken out; 0 when none.  A unit's
// requests go in their order: one that must wait keeps its unit's later
// ones waiting too.  A held request that DemoteSilent keeps off the line
// ends (*ended).
DCB* FromHold(int index, ChannelData* channel, bool othersWait, bool* ended)
{
    Hold& hold = holds[index];
    int16_t waiting[HOLD_CAPACITY];
    int waitingCount = 0;
    for (int i = 0; i < hold.count; ++i) {
        DCB* dcb = hold.dcbs[i];
        bool blocked = false;
        for (int w = 0; w < waitingCount; ++w) blocked |= waiting[w] == dcb->LU;
        if (blocked) continue;
        if (KeptOffTheLine(index, channel, dcb)) {
            TakeOut(hold, i);
            EndUnsent(channel, dcb, ST_OFFLINE, "demoted", ended);
            return nullptr;
        }
        if (!AtBound(index, channel, dcb, othersWait)) return TakeOut(hold, i);
        waiting[waitingCount++] = dcb->LU;
    }
    return nullptr;
}
}  // namespace

DCB* NextRequest(int index, ChannelData* channel, bool* ended)
{
    Hold& hold = holds[index];
    *ended = false;
    if (!LineOptionOn(OPT_UNIT_SHARE) && hold.count == 0) {
        // The plain path: the queue in its order.
        DCB* dcb = Pop(index, channel);
        if (!dcb) return nullptr;
        dcb->hostStamp = HostBegin();
        if (KeptOffTheLine(index, channel, dcb)) {
            EndUnsent(channel, dcb, ST_OFFLINE, "demoted", ended);
            return nullptr;
        }
        return dcb;
    }

    // The host's queue may hold requests of other units while it is not empty.
    if (DCB* dcb = FromHold(index, channel, RequestsQueued(index), ended)) return dcb;
    if (*ended) return nullptr;
    if (DCB* beyond = BeyondShare(index, channel, -1)) {
        EndUnsent(channel, beyond, CountNoResponse(channel, beyond), "late", ended);
        return nullptr;
    }

    while (hold.count < HOLD_CAPACITY && RequestsQueued(index)) {
        DCB* dcb = Pop(index, channel);
        if (!dcb) break;
        dcb->hostStamp = HostBegin();
        Taken(index, dcb);
        if (KeptOffTheLine(index, channel, dcb)) {
            EndUnsent(channel, dcb, ST_OFFLINE, "demoted", ended);
            return nullptr;
        }
        const int lu = dcb->LU;
        if (HeldOf(hold, lu) == 0 && !AtBound(index, channel, dcb, true)) return dcb;

        // Held behind its unit's earlier requests, or at its bound.
        hold.dcbs[hold.count++] = dcb;
        if (DCB* beyond = BeyondShare(index, channel, lu)) {
            EndUnsent(channel, beyond, CountNoResponse(channel, beyond), "late", ended);
            return nullptr;
        }
    }
    // Nothing else waits in the host's queue (or the hold is full): the fair
    // share keeps back only what it must.
    return FromHold(index, channel, RequestsQueued(index), ended);
}

void ShareOpened(int index)
{
    holds[index].count = 0;
    memset(lateness[index], ON_TIME, sizeof lateness[index]);
    for (int16_t& unit : recent[index]) unit = -1;
    recentAt[index] = 0;
    for (int64_t& at : lastAnswerUs[index]) at = INT64_MIN;
}

void ShareReset(int index) { memset(lateness[index], ON_TIME, sizeof lateness[index]); }

void ShareUnitStarted(int index, int lu)
{
    if (Tracked(lu)) lateness[index][lu] = ON_TIME;
}

void ShareAnswered(int index, int lu, int64_t nowUs)
{
    if (!Tracked(lu)) return;
    lastAnswerUs[index][lu] = nowUs;
    if (lateness[index][lu] == ON_TIME) return;
    TRACE(TR_PROTO, "UnitShare", "Unit answered (LU = %d): its share again", lu);
    lateness[index][lu] = ON_TIME;
}

void ShareExpired(int index, int k)
{
    if (LineOptionOn(OPT_UNIT_SHARE) && SilentSince(index, k)) MarkLate(index, BookOf(index, k).lu, EXPIRED);
}

bool HoldRemove(int index, DCB* dcb)
{
    Hold& hold = holds[index];
    for (int i = 0; i < hold.count; ++i)
        if (hold.dcbs[i] == dcb) {
            TakeOut(hold, i);
            return true;
        }
    return false;
}

void HoldDrain(int index)
{
    Hold& hold = holds[index];
    while (hold.count > 0) {
        DCB* dcb = TakeOut(hold, 0);
        dcb->busy = 0;
        dcb->hostStatus = HOST_STOPPED;
    }
}

int HeldCount(int index) { return holds[index].count; }
