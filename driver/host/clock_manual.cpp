// NowMicros for the driver built for tests and fuzz targets: the steady clock,
// or ManualClockMicros while a test has set it (>= 0).
#include "host/clock.h"

#include <chrono>

#include "entry/target.h"

extern "C" {
ZP_EXPORT int64_t ManualClockMicros = -1;
}

int64_t NowMicros()
{
    if (ManualClockMicros >= 0) return ManualClockMicros;
    using namespace std::chrono;
    return duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
}
