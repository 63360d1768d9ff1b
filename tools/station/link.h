// The line between the driver and the stations: framing of the requests that
// arrive, the line's character time in both directions, the answer latency,
// and the faults injected on purpose.  Time is passed in by the caller, so
// the whole schedule can be driven by hand; the event loop feeds it the
// clock, the bytes it reads, and writes out what take_due() hands back.
//
// Timing model, all by absolute times:
//  * at --baud N every character takes B/N seconds in each direction on its
//    own, so the directions are full duplex; B is its bits on the line
//    (start, data, parity and stop bits: 10 for 8N1, 11 for 8E1 and 8N2);
//  * a request is complete when its LF has been carried; its answer is ready
//    delay + jitter later (jitter uniform in [0, jitter]), each answer on its
//    own, so answers to pipelined requests are under way at the same time;
//    answers keep the order of their requests (unless reordered on purpose);
//  * an answer starts when it is ready and the line has carried everything
//    before it, and each of its characters is handed out when it has been
//    carried.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <map>
#include <set>
#include <vector>
#include <string>
#include <string_view>

#include "engine.h"
#include "framer.h"

namespace station {

using Clock = std::chrono::steady_clock;
using Time = Clock::time_point;
using Duration = std::chrono::nanoseconds;

struct LinkOptions {
    long baud = 0;                // 0: characters take no time
    int char_bits = 10;           // start, data, parity and stop bits of a character
    Duration delay{0};            // from a complete request to its answer
    Duration jitter{0};           // added to delay, uniform in [0, jitter]
    double drop = 0;              // probability that an answer is lost
    double garble = 0;            // probability that an answer is garbled
    double noise = 0;             // probability of a noise line before an answer
    int split = 0;                // answers written in pieces of this many characters
    Duration split_gap = std::chrono::milliseconds(2);     // between the pieces
    bool reorder = false;         // answers swapped in pairs
    Duration reorder_hold = std::chrono::milliseconds(50);  // longest wait for a partner
    std::set<int> silent;         // stations that never answer
    // Device answers of these stations take this long instead of delay, and
    // do not hold up the other answers behind them (a slow station).
    std::map<int, Duration> slow;
    // An outage: answers FIRST .. FIRST + COUNT - 1 of a station (counted
    // from 1) are not sent, as if it were switched off and on again.
    struct Outage {
        int station;
        unsigned long first, count;
    };
    std::vector<Outage> outages;
    std::uint64_t seed = 1;
};

struct LinkStats {
    unsigned long requests = 0;         // lines received
    unsigned long not_understood = 0;   // silent: not a request
    unsigned long unknown_station = 0;  // silent: station not simulated
    unsigned long refused = 0;          // "ER" answers (or silence with --errors silent)
    unsigned long answered = 0;         // regular answers
    unsigned long sent = 0;             // answers put on the line
    unsigned long dropped = 0;
    unsigned long silenced = 0;
    unsigned long garbled = 0;
    unsigned long noise = 0;
    unsigned long split = 0;
    unsigned long reordered = 0;        // pairs swapped
    unsigned long long bytes_in = 0;
    unsigned long long bytes_out = 0;
};

// A small generator of its own, so that a seed gives the same faults on every
// platform and library.
class Random {
public:
    explicit Random(std::uint64_t seed) : state_(seed) {}
    std::uint64_t next();
    double unit();                            // [0, 1)
    std::uint64_t below(std::uint64_t n);     // [0, n), n > 0
private:
    std::uint64_t state_;
};

// One direction of the line: when a character offered at some time has been
// carried, characters queueing behind each other.
class LineClock {
public:
    LineClock(long baud, int bits) : baud_(baud), bits_(bits) {}
    Time carry(Time offered);
    void reset() { running_ = false; }
private:
    Time end() const;
    long baud_;
    int bits_;
    bool running_ = false;
    Time run_start_{};
    long long run_chars_ = 0;  // characters since run_start_ without a pause
};

class Link {
public:
    using LogFunction = std::function<void(Time, const std::string&)>;

    Link(Engine& engine, LinkOptions options);

    // Characters that arrived at now.
    void receive(std::string_view bytes, Time now);

    // Releases an answer held for reordering whose wait is over, and the
    // slow stations' answers whose time has come.
    void advance(Time now);

    // The characters whose time has come by now, in line order.
    std::string take_due(Time now);

    // When advance() or take_due() next have something to do.
    std::optional<Time> next_event() const;

    // Forgets what belongs to the client that went away: partial request,
    // answers not yet sent, line times.  Plant data and statistics stay.
    void reset();

    // The stations of --silent answer from now on.
    void end_silence() { options_.silent.clear(); }

    void set_log(LogFunction log) { log_ = std::move(log); }
    const LinkStats& stats() const { return stats_; }
    const LinkOptions& options() const { return options_; }

private:
    struct Answer {
        std::string noise;  // a noise line to send first, or empty
        std::string text;
        Time ready{};
        Time deadline{};    // end of the wait for a reordering partner
    };

    void on_line(Time done);
    void emit(const Answer& answer, Time earliest);
    Time emit_piece(std::string_view bytes, Time earliest);
    void log(Time at, const std::string& text);

    struct Segment {
        Time due;
        std::string bytes;
    };

    Engine& engine_;
    LinkOptions options_;
    LinkStats stats_;
    std::map<int, unsigned long> answers_;  // per station, for the outages
    LogFunction log_;
    LineFramer framer_;
    std::string raw_line_;  // the characters of the line being received
    LineClock rx_;
    LineClock tx_;
    Time last_due_{};
    std::deque<Segment> queue_;
    std::optional<Answer> held_;
    std::vector<Answer> later_;  // slow stations' answers, soonest first
    Random drop_random_;
    Random garble_random_;
    Random jitter_random_;
    Random noise_random_;
};

}  // namespace station
