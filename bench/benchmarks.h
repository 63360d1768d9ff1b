// The measurements of zarpelt-bench, each a few seconds long.  Each loads
// the driver for itself and releases the serial layer before its stations
// stop, so that no port of one measurement outlives its station into the
// next.
#pragma once

#include <string>
#include <vector>

#include "line.h"
#include "rig.h"

namespace bench {

struct PipelinedPoint {
    double tps = 0;   // transactions per second in the steady state
    LineModel line;   // with the mean message lengths the station counted
    long done = 0;    // reads that ended well
    long failed = 0;  // reads that did not end well (there should be none on a clean line)
};

// How a line point is run beyond its baud rate and latency.
struct LineRun {
    int outstanding = 32;                  // reads kept outstanding: the 16 slots and as many queued
    std::vector<std::string> faults;       // further zarpelt-station options (--garble P, ...)
    int16_t response_timeout_ms = 0;       // 0: the driver's own DriverInfo values
    int retries = -1;                      // -1: the driver's own
};

// The driver through the runtime against a zarpelt-station on a pty, paced
// at baud with the given answer latency; the channel's queue is kept full of
// tag reads and device reads.
PipelinedPoint measure_pipelined(const Paths& paths, double baud, double latency_ms, double seconds,
                                 const LineRun& run = LineRun());

struct TurnaroundPoint {
    double p50_us = 0;  // from a completion to the next request written, microseconds
    double p99_us = 0;
    long samples = 0;
};

// The host's turnaround on one paced channel with the slots full: from the
// monitor line of each completion to the monitor line of the request that
// follows it (both are written by the driver right before the completion
// and right before the port write).
TurnaroundPoint measure_turnaround(const Paths& paths, double baud, double latency_ms, double seconds);

// Each printed as figures with every option key at 0, where one option is
// made for the fault with that one alone, and with the driver's defaults
// (bench/scenarios.cpp).
void measure_silent_station(const Paths& paths, double window, double response_s, int retries);
void measure_damaged_answers(const Paths& paths, double window, double response_s);
void measure_switched_off(const Paths& paths, double window);
void measure_slow_station(const Paths& paths, double window);
void measure_mixed_answers(const Paths& paths, double window);
void measure_busy_host(const Paths& paths, double window);
void measure_blocked_trace(const Paths& paths, double window);

struct StopAndWaitPoint {
    double tps = 0;
    double request_chars = 0;
    double answer_chars = 0;
    long failed = 0;
};

// libmodbus's RTU master reading two holding registers at a time from
// libmodbus's RTU server over a pty pair; the server holds each answer for
// the request's and the answer's character times and the latency.
StopAndWaitPoint measure_stop_and_wait(double baud, double latency_ms, double seconds);

struct ScalePoint {
    double tps = 0;
    double cpu_per_1000 = 0;  // CPU seconds of the process per 1000 transactions
    long failed = 0;
};

// channels channels, each on its own zarpelt-station (unpaced, or paced with
// station_options such as --baud and --delay), with inflight reads
// outstanding on each.
ScalePoint measure_scale(const Paths& paths, int channels, int inflight, double seconds,
                         const std::vector<std::string>& station_options = {});

// The driver against stations in this process that answer at once, for a
// run under callgrind: only the steady run of `transactions` tag reads in
// all is counted (the statistics are zeroed before it and dumped after it).
// Returns the number of tag reads that ended well.
long run_cost(const Paths& paths, int channels, int inflight, long transactions);

}  // namespace bench
