/*
 * Prints benchmark figures and reads the wall and CPU clocks behind them.
 */
#include "figures.h"

#include <sys/resource.h>

#include <chrono>
#include <cmath>
#include <cstdio>

namespace bench {

void figure(const std::string& name, double value, const std::string& unit)
{
    const double size = std::fabs(value);
    const bool whole = value == std::floor(value);
    // Larger values get fewer decimals: 2500.7 prints as 2501, 1.5 as 1.500 and 0.01234 as 0.0123,
    // while a whole 250 stays 250.
    const int decimals = whole || size >= 1000 ? 0 : size >= 100 ? 1 : size >= 1 ? 3 : 4;
    std::printf("%s: %.*f %s\n", name.c_str(), decimals, value, unit.c_str());
    // Stdout into a pipe is buffered, so without this a crash would lose figures already reported.
    std::fflush(stdout);
}

double now_seconds()
{
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

double process_cpu_seconds()
{
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

}  // namespace bench
