// The figures a benchmark reports: one line each on stdout, "name: value
// unit", the form scripts/bench collects into build/bench/results.json.
#pragma once

#include <string>

namespace bench {

// Prints "name: value unit" with enough digits for the value's size.
void figure(const std::string& name, double value, const std::string& unit);

// Seconds on the steady clock since some fixed point.
double now_seconds();

// CPU seconds (user and system) of the whole process so far.
double process_cpu_seconds();

}  // namespace bench
