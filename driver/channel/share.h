// The line option UnitShare: each unit's share of a channel's slots.
//
// A unit holds at most a fair share of the 16 slots (16 divided by the units
// with requests in flight or held, at least 1) while requests of other units
// wait, and at most one from the moment one of its requests is late until it
// answers again: late is past a few of its own answer times (adaptive.h) or,
// for a kind of request not measured yet, at its first expiry, with no answer
// of the unit since the request was written (a station that answers the
// others has only lost one answer).  Past the offline rule it keeps one as well; DemoteSilent ends its
// other reads and writes at once.  Unit starts and status requests (the
// host's own probes) are not bounded.
//
// The host's queue cannot be looked into, so requests of a unit at its bound
// are taken off it and held in the driver, up to HOLD_CAPACITY per channel,
// in queue order; when the hold is full the queue waits.  A held request
// goes out, in its unit's order, as soon as its unit is below its bound.
// While other units are active (with requests in flight, held, or among the
// last HOLD_CAPACITY taken off the queue), a unit whose request has expired
// and not been answered keeps at most its share of the hold (HOLD_CAPACITY
// divided by the active units): each request beyond it ends
// the unit's oldest held one without sending it, as a no-response (the
// offline rule counts it), not reported one by one but counted in
// demotedCount.  Alone on its channel a late unit's requests are only held.
//
// Cancel finds a held request as it finds a queued one (no completion), a
// stop and a close hand held requests back with HOST_STOPPED, a reset keeps
// them held in order and forgets which units were late.
//
// Driver memory per channel, fixed arrays; every routine runs under the
// channel's lock.
#pragma once

#include "channel/channel_data.h"

struct DCB;

enum {
    HOLD_CAPACITY = 32,  // requests held per channel
};

// The next request to build: a held one whose unit is below its bound, else
// one from the host's queue (held instead while its unit is at its bound).
// 0 when none may go now.  *ended is set when a request was ended without
// being sent on the way: the run ends there, as after a failed build, since
// a completion routine ran.
DCB* NextRequest(int index, ChannelData* channel, bool* ended);

// A channel opened at index: nothing held, no unit late.
void ShareOpened(int index);
// InitChannel: no unit late; what is held stays held, in order.
void ShareReset(int index);
// A unit entry claimed (InitUnit): not late.
void ShareUnitStarted(int index, int lu);
// An answer of the unit accepted at nowUs (AdaptiveNowMicros): it is no
// longer late.
void ShareAnswered(int index, int lu, int64_t nowUs);
// A transmit run begins: a request past its first wait makes its unit late,
// unless the unit has answered since it was written.
void ShareRunStarted(int index, ChannelData* channel);
// The response timer of slot k's request expired: its unit is late, unless
// it has answered since the request was first written.
void ShareExpired(int index, int k);

// Takes dcb out of the hold; false when it was not held.
bool HoldRemove(int index, DCB* dcb);
// Hands every held request back with HOST_STOPPED, without completion.
void HoldDrain(int index);
// Requests held on the channel.
int HeldCount(int index);
