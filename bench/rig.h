// The driver loaded on the project's runtime the way a host loads it, with
// the example plant as its parameter file, and the paths the benchmarks use.
#pragma once

#include <memory>
#include <string>

#include "zarpelt_host/driver_host.h"

namespace bench {

struct Paths {
    std::string driver = ZP_BENCH_DRIVER;    // libzar_pelt.so
    std::string station = ZP_BENCH_STATION;  // zarpelt-station
    std::string plant = ZP_BENCH_PLANT;      // examples/plant.ini, the station's built-in plant
};

class DriverRig {
public:
    // Loads the driver; throws std::runtime_error when it cannot.
    explicit DriverRig(const Paths& paths);
    ~DriverRig();  // releases the serial layer (command 22) and unloads

    zarpelt::DriverHost& host() { return *host_; }
    zarpelt::DriverLibrary& library() { return *driver_; }

    // Opens a channel on port and starts a unit on each station named;
    // throws when any of it fails.
    std::unique_ptr<zarpelt::Channel> open(const std::string& port, const std::vector<std::string>& stations,
                                           std::vector<int16_t>& units);

private:
    std::unique_ptr<zarpelt::DriverLibrary> driver_;
    std::unique_ptr<zarpelt::DriverHost> host_;
};

}  // namespace bench
