/*
 * Starts the child with "pty" as its last argument, treats an empty port as a failed start, and on
 * stop parses the counters out of the child's error output.
 */
#include "station_process.h"

#include <signal.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace bench {
namespace {

std::vector<std::string> with_line(std::vector<std::string> options)
{
    options.push_back("pty");
    return options;
}

}  // namespace

StationProcess::StationProcess(const std::string& program, const std::vector<std::string>& options)
    : station_(program.c_str(), with_line(options))
{
    if (station_.port().empty()) {
        // The destructor does not run when a constructor throws, so the child is ended here,
        // before its output goes into the message.
        stop();
        throw std::runtime_error("zarpelt-station did not start: " + station_.process().out() +
                                 station_.process().err());
    }
}

StationStatistics StationProcess::stop()
{
    StationStatistics stats;
    // Only the first call can return figures; a later one, such as the destructor's, gets zeros
    // and valid false.
    if (stopped_) return stats;
    stopped_ = true;
    station_.process().finish(SIGTERM);
    const std::string& text = station_.process().err();
    const char* requests = std::strstr(text.c_str(), "zarpelt-station: requests ");
    const char* sent = std::strstr(text.c_str(), "zarpelt-station: answers sent ");
    const char* bytes = std::strstr(text.c_str(), "zarpelt-station: bytes in ");
    // The pointer tests come first because sscanf must not get null; "requests 12: answered 11"
    // converts 2 fields. A later mismatch leaves valid false with earlier fields already filled.
    stats.valid = requests && sent && bytes &&
                  std::sscanf(requests, "zarpelt-station: requests %ld: answered %ld", &stats.requests,
                              &stats.answered) == 2 &&
                  std::sscanf(sent, "zarpelt-station: answers sent %ld", &stats.answers_sent) == 1 &&
                  std::sscanf(bytes, "zarpelt-station: bytes in %ld, bytes out %ld", &stats.bytes_in,
                              &stats.bytes_out) == 2;
    return stats;
}

}  // namespace bench
