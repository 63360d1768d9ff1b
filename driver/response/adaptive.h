// The line option AdaptiveTimeout: the response timer of a request follows
// its unit's measured answer times, as TCP sets its retransmission time-out.
//
// Per unit (LU 0..ADAPTIVE_UNITS-1 of each channel) and kind of request (a
// tag request, a device read, a device write, a unit start or status: one
// station may answer them a hundredfold apart) the driver keeps a smoothed
// round trip and its variation, from the answers that came back on their
// first send (an answer after a resend could belong to either write); the
// first wait of a request is
//
//     clamp(srtt + max(4 * rttvar, ADAPTIVE_MARGIN_MS), floor, responseTimeout)
//
// and each expiry of a request doubles its kind's wait (up to
// responseTimeout) until the next measurement, so that a line that slows
// down is not flooded with resends.  The least margin allows for a busy host
// (threads that run late), so that a clean line has no spurious resends.
// The floor covers the request's and the answer's characters at the port's
// character time, read from the port name given at the open as the host's
// serial library reads it (host/port_name.h): its BAUD[,FORMAT] settings
// (start, data, parity and stop bits: 11 for 8E1) or, where the name gives
// none (a device server, a device with stored settings), 9600,8N1, the
// runtime's default.  A kind without a measurement, or a unit
// past the offline rule, waits responseTimeout.
//
// Shortened waits never shorten the whole: a request is not given up before
// it has waited, from its first write, responseTimeout for each of its sends
// (what it would have had without the option); its last send's timer runs on
// for what is owed.
//
// The measurements are also kept while UnitShare is on without this option:
// a request past its first wait makes its unit late (share.h).
//
// Time (NowMicros) comes from the standard library's steady clock (host/clock.h;
// the test build's driver lets its tests set it): the driver has no clock of
// its own and asks the host for none.  Every routine runs under the
// channel's lock.
#pragma once

#include <cstdint>

struct ChannelData;

enum {
    ADAPTIVE_UNITS      = 256,  // units per channel with a measurement of their own
    ADAPTIVE_MARGIN_MS  = 100,  // least margin over the smoothed round trip
    ADAPTIVE_FLOOR_MS   = 20,   // added to the character times of the floor
    ADAPTIVE_ANSWER_MIN = 16,   // characters allowed for an answer, plus 12 per element
};

#include "host/clock.h"

// A channel opened on portName: its speed, no measurement for any unit.
void AdaptiveOpened(int index, const char* portName);
// A unit entry claimed again (InitUnit): its measurement is forgotten.
void AdaptiveUnitStarted(int index, int lu);
// The period for slot k's response timer, at its send and at each resend.
int16_t ResponseTimeoutOf(int index, ChannelData* channel, int k);
// Slot k's request written: first = its first send (the time is kept, and
// when it will be overdue).
void AdaptiveSent(int index, ChannelData* channel, int k, bool first);
// Slot k's request answered and accepted at nowUs (AdaptiveNowMicros): a
// measurement when it was sent once (AdaptiveTimeout or UnitShare on).
void AdaptiveAnswered(int index, ChannelData* channel, int k, int64_t nowUs);
// Slot k's response timer expired: its kind's time-out doubles.
void AdaptiveExpired(int index, ChannelData* channel, int k);
// True at nowUs when slot k's request, on the line from its first send, is
// overdue by its kind's measurement at that send: past max(3 * srtt, srtt +
// 4 * rttvar) + 20 ms, or past its first wait when that comes sooner; false
// without one.
bool AdaptiveOverdue(int index, int k, int64_t nowUs);
// The clock of the measurements, in microseconds.
int64_t AdaptiveNowMicros();
// When slot k's request was first written, on that clock.
int64_t AdaptiveSentMicros(int index, int k);
// The longest smoothed answer time of the unit's kinds of request, in
// microseconds; 0 without a measurement.
int32_t AdaptiveAnswerTimeUs(int index, int lu);
// With AdaptiveTimeout on: the milliseconds (at most 32767) that slot k's
// request still has to wait before its sends have had responseTimeout each;
// 0 when none, or with the option off.
int32_t AdaptiveWaitOwedMs(int index, int k);
