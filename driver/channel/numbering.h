// Sequence numbers of a channel's requests.
//
// An answer names its request by the two-digit number alone, so a number is
// not given to a new request while an answer to an earlier holder of it may
// still come: the numbers of requests that ended without their answer (given
// up after the last expiry, or abandoned by a reset or a close) are kept out
// of use.  Numbering steps over them as it steps over the numbers held in
// flight.  With at most 16 in flight more than 80 other numbers remain, so a
// kept-out number is given out again only when no other one is free, the
// one kept out longest first.  A request answered after a retry keeps its
// number out too, since the answer to its other send may still come.  An
// answer to a kept-out number is an orphan and does not end the keeping-out:
// a retried request may be answered once per send.
//
// The kept-out numbers are driver memory, one set per ChannelTable entry,
// kept across InitChannel and across a close and reopen of the entry.  They
// change under the entry's channel lock.
#pragma once

#include "channel/channel_data.h"

enum { SEQ_COUNT = 100 };

// Keeps seq (0..99) out of use on the channel at index; another number is
// ignored.
void KeepOutSeq(int index, int seq);

// True while seq is kept out on the channel at index.
bool SeqKeptOut(int index, int seq);

// The number for the next request: nextSeq, or the first number after it
// that is neither held by a slot in flight nor kept out; when none is left,
// the kept-out number not in flight that was kept out longest.
int ChooseSeq(int index, const ChannelData* channel);

// A request built with seq: the number is no longer kept out.
void GiveOutSeq(int index, int seq);
