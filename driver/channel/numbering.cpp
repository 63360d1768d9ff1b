// Kept-out sequence numbers, per ChannelTable entry.
#include "channel/numbering.h"

#include <cstdint>

namespace {
// keptSince[index][seq]: 0 while seq is free, else the order in which it was
// kept out (1 the first); a larger value was kept out later.  The order
// wraps after some four thousand million keep-outs, never to 0.
uint32_t keptSince[CHANNEL_COUNT][SEQ_COUNT];
uint32_t keepOrder[CHANNEL_COUNT];

bool ValidEntry(int index) { return index >= 0 && index < CHANNEL_COUNT; }

bool HeldInFlight(const ChannelData* channel, int seq)
{
    for (const MessageSlot& slot : channel->slots)
        if (slot.msgStatus != IDLE && slot.seq == seq) return true;
    return false;
}
}  // namespace

void KeepOutSeq(int index, int seq)
{
    if (!ValidEntry(index) || seq < 0 || seq >= SEQ_COUNT) return;
    if (++keepOrder[index] == 0) keepOrder[index] = 1;
    keptSince[index][seq] = keepOrder[index];
}

bool SeqKeptOut(int index, int seq)
{
    return ValidEntry(index) && seq >= 0 && seq < SEQ_COUNT && keptSince[index][seq] != 0;
}

int ChooseSeq(int index, const ChannelData* channel)
{
    int start = channel->nextSeq >= 0 && channel->nextSeq < SEQ_COUNT ? channel->nextSeq : 0;
    int oldest = -1;
    for (int step = 0; step < SEQ_COUNT; ++step) {
        int seq = (start + step) % SEQ_COUNT;
        if (HeldInFlight(channel, seq)) continue;
        if (!SeqKeptOut(index, seq)) return seq;
        if (oldest < 0 || keptSince[index][seq] < keptSince[index][oldest]) oldest = seq;
    }
    // Every number is held or kept out; at most 16 are held.
    return oldest >= 0 ? oldest : start;
}

void GiveOutSeq(int index, int seq)
{
    if (ValidEntry(index) && seq >= 0 && seq < SEQ_COUNT) keptSince[index][seq] = 0;
}
