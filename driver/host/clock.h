// The driver's time (defined in response/adaptive.cpp, beside its main
// user).  The shipped driver reads the standard library's steady clock; the
// driver built for its tests and fuzz targets (ZP_MANUAL_CLOCK) also exports
// ManualClockMicros, which a test sets (>= 0) to drive the time by hand.
#pragma once

#include <cstdint>

// The driver's time in microseconds.
int64_t NowMicros();

// The test build's hand-set time; the shipped driver has no such symbol.
extern "C" int64_t ManualClockMicros;
