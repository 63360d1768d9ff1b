// The driver's time.  The shipped driver reads the standard library's steady
// clock (clock.cpp); the driver built for its tests (clock_manual.cpp) also
// exports ManualClockMicros, which a test sets (>= 0) to drive the time by hand.
#pragma once

#include <cstdint>

// The driver's time in microseconds.
int64_t NowMicros();

// The test build's hand-set time (clock_manual.cpp); the shipped driver has
// no such symbol.
extern "C" int64_t ManualClockMicros;
