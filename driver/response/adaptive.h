// The line option AdaptiveTimeout: the response timer of a request follows
// its unit's measured answer times, as TCP sets its retransmission time-out.
//
// Per unit (LU 0..ADAPTIVE_UNITS-1 of each channel) the driver keeps a
// smoothed round trip and its variation, from the answers that came back on
// their first send (an answer after a resend could belong to either write);
// the time-out is
//
//     clamp(srtt + max(4 * rttvar, ADAPTIVE_MARGIN_MS), floor, responseTimeout)
//
// and each expiry of a unit's request doubles the unit's time-out (up to
// responseTimeout) until the next measurement, so that a line that slows
// down is not flooded with resends.  The floor covers the request's and the
// answer's characters at the port's speed: the speed of the port name given
// at the open (its BAUD[,FORMAT] settings) or, where the name gives none (a
// device server, a device with stored settings), 9600 baud, the runtime's
// default; 10 bits per character unless the format says otherwise.  A unit
// without a measurement, or past the offline rule, uses responseTimeout.
//
// Time (NowMicros) comes from the standard library's steady clock, or from the exported
// ManualClockMicros when a test has set it (>= 0): the driver has no clock of
// its own and asks the host for none.  Every routine runs under the
// channel's lock.
#pragma once

#include <cstdint>

struct ChannelData;

enum {
    ADAPTIVE_UNITS      = 256,  // units per channel with a measurement of their own
    ADAPTIVE_MARGIN_MS  = 20,   // least margin over the smoothed round trip
    ADAPTIVE_FLOOR_MS   = 20,   // added to the character times of the floor
    ADAPTIVE_ANSWER_MIN = 16,   // characters allowed for an answer, plus 12 per element
};

extern "C" int64_t ManualClockMicros;

// The driver's time in microseconds: the steady clock, or ManualClockMicros.
int64_t NowMicros();

// A channel opened on portName: its speed, no measurement for any unit.
void AdaptiveOpened(int index, const char* portName);
// A unit entry claimed again (InitUnit): its measurement is forgotten.
void AdaptiveUnitStarted(int index, int lu);
// The period for slot k's response timer, at its send and at each resend.
int16_t ResponseTimeoutOf(int index, ChannelData* channel, int k);
// Slot k's request written: first = its first send (the time is kept).
void AdaptiveSent(int index, int k, bool first);
// Slot k's request answered and accepted: a measurement when it was sent once.
void AdaptiveAnswered(int index, ChannelData* channel, int k);
// Slot k's response timer expired: the unit's time-out doubles.
void AdaptiveExpired(int index, ChannelData* channel, int k);
