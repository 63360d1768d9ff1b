// A zarpelt-station started as a child process on a new pseudo-terminal:
// started with its options, ready once it has printed the line it listens
// on, stopped with SIGTERM, its statistics read from what it prints on the
// way out.
#pragma once

#include <string>
#include <vector>

#include "station_child.h"

namespace bench {

struct StationStatistics {
    long requests = 0;    // request lines received
    long answered = 0;
    long answers_sent = 0;
    long bytes_in = 0;    // characters received, requests and their CR LF
    long bytes_out = 0;   // characters sent
    bool valid = false;   // the statistics lines were found
};

class StationProcess {
public:
    // Starts program with options (the line, "pty", is added at the end) and
    // waits for its "listening on" line; throws std::runtime_error when it
    // does not come.
    StationProcess(const std::string& program, const std::vector<std::string>& options);
    ~StationProcess() { stop(); }
    StationProcess(const StationProcess&) = delete;
    StationProcess& operator=(const StationProcess&) = delete;

    // The port the station listens on, as the driver's host names it.
    const std::string& line() const { return station_.port(); }

    // Sends the station a signal (SIGUSR1 ends --silent).
    void signal(int sig) { station_.signal(sig); }

    // Stops the station and reads its statistics.
    StationStatistics stop();

private:
    zarpelt::StationChild station_;
    bool stopped_ = false;
};

}  // namespace bench
