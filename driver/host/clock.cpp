// NowMicros for the shipped driver: the steady clock.
#include "host/clock.h"

#include <chrono>

int64_t NowMicros()
{
    using namespace std::chrono;
    return duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
}
