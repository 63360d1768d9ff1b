// Sequence numbers of a channel's requests.
//
// An answer names its request by the two-digit number alone, so a number is
// not given to a new request while an answer to an earlier holder of it may
// still come: the numbers of requests that ended without their answer (given
// up after the last expiry, or abandoned by a reset or a close) are kept out
// of use.  Numbering steps over them as it steps over the numbers held in
// flight.  A request answered after a retry keeps its number out too, since
// the answer to its other send may still come.
//
// The kept-out numbers belong to the port, by its name as the host opens
// it, not to the ChannelTable entry: a port opened again under another
// entry takes its own set along, a port never opened before starts with an
// empty one.  The sets are driver memory (PORT_BOOKS of them; when all are
// taken, the set of the port closed longest ago is given to the new name).
//
// A number stays kept out until its keeping-out has lasted
//
//     KEEP_OUT_FACTOR * max(S, min(longest late answer, LATE_COUNTED_MAX * S))
//     with S = responseTimeout * (retryLimit + 1)
//
// where the longest late answer is the longest time from a keeping-out to
// an answer for that number seen on the port (a stray message that looks
// like an answer an hour later does not keep numbers out for hours).  An answer for a kept-out
// number is an orphan; it lengthens the port's longest late answer and
// starts the number's keeping-out again (a retried request may be answered
// once per send).  When every number that no slot holds is kept out, no
// number is handed out early: the request waits in the queue and the
// transmit timer is started for the moment the first one is released.
//
// Sets change under the channel lock of the entry their port is open on;
// binding a set to an entry also holds LOCK_CONFIG.
#pragma once

#include "channel/channel_data.h"

enum {
    SEQ_COUNT       = 100,
    PORT_BOOKS      = 2 * CHANNEL_COUNT,
    PORT_NAME_KEPT  = 128,  // characters of a port name that tell ports apart
    KEEP_OUT_FACTOR = 4,
    LATE_COUNTED_MAX = 16,  // a late answer counts up to this many times the time-out times the sends
};

// The module starts: no port has kept anything out yet.
void NumberingStart(void);
// The channel at index was opened on portName: its port's set is bound.
void NumberingOpened(int index, const char* portName);
// The channel at index is closed: its port's set stays for the next open.
void NumberingClosed(int index);

// Keeps seq (0..99) out of use on the channel at index; another number is
// ignored.
void KeepOutSeq(int index, int seq);

// True while seq is kept out on the channel at index.
bool SeqKeptOut(int index, int seq);

// An answer for seq came that no slot waits for.  True when seq was kept
// out and not handed out since: the answer is a late one, measured, and
// seq's keeping-out starts again.
bool LateAnswer(int index, int seq);

// The number for the next request: nextSeq, or the first number after it
// that is neither held by a slot in flight nor kept out; -1 when there is
// none.
int ChooseSeq(int index, const ChannelData* channel);

// Milliseconds (1..32767) until the first kept-out number that no slot
// holds is released.
int16_t NextReleaseMs(int index, const ChannelData* channel);

// A request built with seq: the number is no longer kept out.
void GiveOutSeq(int index, int seq);
