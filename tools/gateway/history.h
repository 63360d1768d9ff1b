// What the page draws as trends: the recent samples of every scanned
// number, kept in memory for the last hour, and each station's response-time
// median over the same hour.
//
// Bounded: a value keeps at most one sample a second (a later one within
// the same second takes the place of the last), none older than an hour,
// so at most 3600 samples of 8 bytes for the time and 8 for each element
// (up to 16 elements).  A station keeps a median every 10 s: 360 at most.
// Texts are not kept.  A sample whose quality was not good is kept as a gap
// (null).
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "publish.h"

namespace zarpelt::gateway {

using SystemClock = std::chrono::system_clock;

class History : public LineSink {
public:
    static constexpr std::chrono::seconds window{3600};
    static constexpr std::chrono::seconds station_step{10};
    static constexpr size_t most_elements = 16;

    void value(const ValueEvent& event) override;
    void status(const json&) override {}

    // The stations' medians now (from a line's snapshot: its "stations").
    void sample_stations(const std::string& line, const json& stations, SystemClock::time_point now);
    // Forgets the values that left the file (a reload): keep holds (line, label).
    void keep_only(const std::set<std::pair<std::string, std::string>>& keep);

    // {"line", "label", "address", "station", "samples": [[ms, v...], ...]} of
    // one value (line "" : the first of that label), samples after `after`
    // (ms since the epoch); null when there is no such value.
    json of_value(const std::string& line, const std::string& label, int64_t after) const;
    // {"now", "values": [...], "stations": [{"line", "station", "samples": [[ms, median_ms]]}]}.
    json all(int64_t after) const;

private:
    struct Series {
        std::string address;
        uint16_t station = 0;
        size_t elements = 1;
        std::deque<int64_t> times;   // ms since the epoch
        std::deque<double> values;   // elements per sample; NaN: a gap
    };
    struct Medians {
        std::deque<std::pair<int64_t, double>> samples;
        int64_t last = 0;
    };

    static json series_json(const std::string& line, const std::string& label, const Series& s, int64_t after);
    void trim(Series& s, int64_t now) const;

    mutable std::mutex mutex_;
    std::map<std::pair<std::string, std::string>, Series> series_;    // by (line, label), in that order
    std::map<std::pair<std::string, uint16_t>, Medians> stations_;
};

int64_t epoch_ms(SystemClock::time_point t);

}  // namespace zarpelt::gateway
