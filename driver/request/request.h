// Request texts and their transmission.
//
// Every request is one line: "G", a two-digit sequence number, a body that
// begins with a space, for writes the value fields (a space and at most 9
// characters each), then CR LF.  It is built once into a message slot and
// sent from there by Transmit and again, unchanged, by every retry.
#pragma once

#include <cstdint>

struct ChannelData;
struct DCB;
struct MessageSlot;

enum {
    BODY_BUFFER_SIZE = 52,  // a body up to and including the item name
    VALUE_TEXT_MAX   = 9,   // characters of one value field
    BIT_WORD_POSITIONS = 30,  // a bit write's word carries bit positions 0..29
    NUMBER_BITS        = 32,  // a number read as bits has bits 0..31
};

// Text helpers over a slot's reqLen/reqText.  Each returns 0, or
// ST_TOO_LONG (nothing appended) when the text would not fit in reqText
// with room left for CR LF and the NUL.
int formatMsgHDR(MessageSlot* slot, int seq, const char* body);
int formatMsgDATA(MessageSlot* slot, const char* text);
int AppendField(MessageSlot* slot, const char* text);
int AppendTerminator(MessageSlot* slot);

// The builders, each writing slot's request with sequence number seq.
// Results: 0, or a driver status number (nothing of it is sent).
int formatMsgREAD(DCB* dcb, ChannelData* channel, MessageSlot* slot, int seq);
int formatMsgWRITE(DCB* dcb, ChannelData* channel, MessageSlot* slot, int seq);
int BuildSpOn(DCB* dcb, ChannelData* channel, MessageSlot* slot, int seq);

// The real text of a 32-bit value, at most 9 characters, into text[10].
// Returns 0, or ST_VALUE_RANGE when no such text keeps the value.
int RealText(float value, char* text);

int findPendinStatus(int32_t value, ChannelData* channel);
// Claims a slot and builds the next queued request into it: the slot's
// index, -1 when nothing was built (no slot, no request, a failed build)
// or NUMBER_WAIT when requests wait for a sequence number to be released
// (the transmit timer is set for it).
enum { NUMBER_WAIT = -2 };
int BuildRequest(int index, ChannelData* channel);

// The transmit timer's routine; the identifier is the channel index.
void Transmit(int16_t identifier);
