// Responses: receive framing (receive.cpp), response checks (parse.cpp, over
// the field readers of parse_text.cpp), completion (complete.cpp),
// conversion (convert.cpp), time-outs (timeout.cpp).
//
// A response is one line: "A", the request's two-digit sequence number, a
// separator, a two-letter response id, a separator and the body's fields,
// then CR LF.  Every routine here runs under the channel's lock.
#pragma once

#include <cstdint>

struct ChannelData;
struct DCB;
struct MessageSlot;

// The receive routine registered with the port; the argument is the
// channel index.
void ReceiveNotify(int16_t channel);

// One read from the port into the receive buffer, then every complete
// message the buffer holds is framed, matched and handed on.
void COMGets(int index, ChannelData* channel);

// A port fault (a read error, a write that went short: the link may have
// been lost and be back): the characters received before it are dropped, so
// that an answer cut short is not ended by what comes after the fault.
void DropReceived(ChannelData* channel, const char* tag);

// Framing over the receive buffer (uLen, respBuf).
char* GetMsgEndPtr(ChannelData* channel);
int   GetNextMsg(ChannelData* channel, const char* end);
int   decode(ChannelData* channel, const char* end);

// An answer that passed the checks, as the checks left it: where its value
// fields begin (0 for an id that carries none) and where it ends (its CR).
struct Answer {
    const char* values;
    const char* end;
};

// Checks the message at the start of the receive buffer, which ends at
// end (its CR), against what the slot of the channel at index expects: 0
// accepted (answer then says where its values are), -1 rejected.
int ParsResponse(int index, ChannelData* channel, MessageSlot* slot, const char* end, Answer* answer);

// Completes a slot: timer stopped, slot IDLE, offline rule, conversion,
// monitor output, completion, transmission restarted.  answer is the answer
// being completed, 0 when none came; status is the request's own outcome so
// far (0 for an answer that passed the checks, else the failure that ends
// it).  What another message or slot left in respStatus plays no part; a
// failure is also left in respStatus for the monitor and the trace.
void ReceiveResponse(int index, ChannelData* channel, MessageSlot* slot, const Answer* answer, int32_t status);

// Stores a read's values from the answer into dcb's buffer; returns the
// conversion's status (0, or the failure found before anything was stored).
int32_t convert(DCB* dcb, const Answer& answer);

// The offline rule for a request of dcb's unit that ended without an
// answer: the unit's noRespCount counts it; ST_OFFLINE once past the offline rule
// (PastOfflineRule, channel.h) (the unit is no longer online), else ST_NO_RESPONSE.
int32_t CountNoResponse(ChannelData* channel, const DCB* dcb);

// Writes slot k's request again, unchanged, as one of its retries (counted,
// the response timer restarted); false, and nothing written, when it has
// none left.  tag names the caller in the trace.
bool Resend(int index, ChannelData* channel, int k, const char* tag);

// The response timer's routine: identifier = channel | (slot << 12).
void TimeOut(int16_t identifier);
