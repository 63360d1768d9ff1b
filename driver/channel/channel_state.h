// What the driver keeps of each channel in its own memory, beside the
// host's ChannelData (which has no room for it): one record per channel
// index, guarded by the channel's lock.  Each part belongs to the file that
// keeps it: channel.cpp (ready, queued, the slots' books), share.cpp
// (lateness, last answers, the hold, the recent units), adaptive.cpp (the
// timings, the character time), numbering.cpp (the port's book).
#pragma once

#include <cstdint>

#include "channel/channel.h"
#include "channel/channel_data.h"
#include "channel/share.h"
#include "response/adaptive.h"

// The answer times of one kind of request of a unit.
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

struct UnitState {
    UnitTiming timing;        // AdaptiveTimeout's measurement; forgotten at InitUnit
    uint8_t    lateness;      // UnitShare: on time, overdue or expired
    int64_t    lastAnswerUs;  // its latest accepted answer
};

// Held requests of a channel, oldest first.
struct Hold {
    DCB* dcbs[HOLD_CAPACITY];
    int  count;
};

struct ChannelState {
    bool      ready;               // set by InitChannel, cleared at open
    int       queued;              // DCBs the driver has put on requestQueue and not yet taken off
    SlotBook  slots[SLOT_COUNT];   // per request in flight
    UnitState units[ADAPTIVE_UNITS];
    Hold      hold;
    // The units of the last HOLD_CAPACITY requests taken off the queue, -1
    // none: a unit that had requests lately is one of the channel's active units.
    int16_t   recent[HOLD_CAPACITY];
    int       recentAt;
    int32_t   charMicros;          // one character at the port's speed
    int       portBook;            // numbering: book index + 1; 0 none
};

extern ChannelState ChannelStates[CHANNEL_COUNT];
