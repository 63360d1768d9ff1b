// Sums a callgrind profile by object: the instructions executed in the
// functions of one object (the driver) and in what those functions call
// outside the host (the C and C++ libraries), without the host functions
// they call (the runtime, the timer service, the completion routines).
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace bench {

struct ObjectCost {
    unsigned long long self = 0;       // instructions in the object's own functions
    unsigned long long libraries = 0;  // in the libraries they call, inclusive
    // Each function of the object with its cost (self and library calls),
    // highest first.
    std::vector<std::pair<std::string, unsigned long long>> functions;
    unsigned long long total() const { return self + libraries; }
};

// object: the file name of the object (libzar_pelt.so); host: file names of
// objects whose functions count as the host's (libMVRegion.so, the program).
// Throws std::runtime_error when the file cannot be read.
ObjectCost sum_callgrind(const std::string& path, const std::string& object, const std::vector<std::string>& host);

}  // namespace bench
