// The scan engine of one serial line: which request goes on the line next,
// and what the gateway makes of each answer.  It keeps no thread and talks
// to no driver: the line (line.h) owns the thread and the channel, and
// hands the engine a clock and a port; tests hand it a clock they move
// by hand and a port whose answers they write.
//
// Every group keeps its period: when a group comes due, its addresses join
// the line's read queue; at most in_flight requests are outstanding on the
// line.  Keeping a silent or slow station from holding the line is the
// driver's (UnitShare: a unit that is late keeps one request on the line,
// and its others end without being sent).  An address whose read of the last
// round is still queued or outstanding when its group comes due again
// skips the round, and the group counts an overrun: nothing queues without
// bound.  The groups of one station start spread over their period.
// Writes go before reads.  When the groups want more than the line
// carries, the next read goes to the station that got the smallest share
// of what its groups asked for lately: every station gets the same share
// (or, with [line] shares, the share the file gives it).
//
// Each station is judged by its own answers: it is online once one of its
// own reads or writes is answered (a garbled answer is an answer; a
// request the driver refused without sending it says nothing), and offline
// once the driver reports it offline (status 23) or
// offline_after of its own requests in a row went unanswered.  An offline
// station gets nothing but a probe every probe_period: a read of one of
// its own scanned addresses (its first; of its first writable one when it
// has none scanned); the first answer brings it back and its groups
// resume.  The unit start ("SP ON") must be answered before
// a unit is used, but any station on the line may answer it, so it says
// nothing about one station; when it goes unanswered, it is sent again
// every probe_period.  A read that fails keeps the value and marks its
// quality.
//
// A bit write to a number-valued item (WriteConfig::merge_bits) reads the
// word first, changes its bit and writes the word back from bit 0, its
// other bits as read (the protocol has no masked write); if the read fails,
// nothing is written.  Every write holds its word from its first request to
// its last: other writes and scan reads of that word wait meanwhile.  A
// change another master makes between the read and the write is lost.
//
// Every value whose read changed it (beyond the deadband for reals), whose
// quality changed, or that has not been published for max_silence goes to
// the sink.  The engine never holds its lock while it calls the port:
// completions run on the driver's threads and only wake the line's thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "config.h"
#include "metrics.h"
#include "publish.h"
#include "values.h"
#include "zarpelt_host/driver_host.h"

namespace zarpelt::gateway {

using SteadyClock = std::chrono::steady_clock;
using SystemClock = std::chrono::system_clock;

// Where the engine's time comes from.
class EngineClock {
public:
    virtual ~EngineClock() = default;
    virtual SteadyClock::time_point now() const = 0;   // for periods and bounds
    virtual SystemClock::time_point wall() const = 0;  // for time stamps
};
// The process's clocks.
EngineClock& real_clock();

// One request the port sent; the driver (or a test) completes it.
class Exchange {
public:
    virtual ~Exchange() = default;
    virtual bool done() const = 0;
    virtual Outcome outcome() const = 0;
    virtual const std::vector<uint8_t>& data() const = 0;  // a read's answer
    virtual int16_t lu() const = 0;                        // the unit a unit start gave
};

// What the engine sends on its line.  Each call sends at once; a request
// that cannot be sent comes back as an exchange that is done.
class LinePort {
public:
    virtual ~LinePort() = default;
    virtual std::unique_ptr<Exchange> start_unit(uint16_t station) = 0;
    virtual std::unique_ptr<Exchange> unit_status(int16_t lu) = 0;
    virtual std::unique_ptr<Exchange> read(int16_t lu, const PointConfig& point) = 0;
    virtual std::unique_ptr<Exchange> write(int16_t lu, const WriteConfig& write, int16_t count,
                                            const std::vector<uint8_t>& data) = 0;
};

// How a write ended: {"ok":..., "value":..., "error":..., "ts":...}.
using WriteDone = std::function<void(const json& result)>;

// Response times of one station, for the page and the histogram.
struct ResponseTimes {
    static constexpr double bounds[] = {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};
    static constexpr size_t bucket_count = sizeof bounds / sizeof bounds[0];
    uint64_t buckets[bucket_count] = {};  // cumulative when shown; kept per bucket
    uint64_t count = 0;
    double sum = 0;                       // seconds
    std::deque<double> recent;            // the latest, for the median and the 95th

    void add(double seconds);
    double percentile(double p) const;    // of recent; 0 when none
};

// What the engine needs of the gateway's file for one line.
struct EngineSettings {
    LineConfig line;
    Millis round{3000};             // a request's sends and retries, each given the response time-out
    client::Names names;               // as the driver loaded them
};

class ScanEngine {
public:
    // wake is called (on any thread, without the engine's lock) when
    // something waits for the next step: a write queued.
    ScanEngine(const EngineSettings& settings, EngineClock& clock, std::function<void()> wake = {});
    ~ScanEngine();
    ScanEngine(const ScanEngine&) = delete;
    ScanEngine& operator=(const ScanEngine&) = delete;

    const LineConfig& config() const { return settings_.line; }
    void set_sink(LineSink* sink);
    // The port the requests go to; nullptr while the line has none.
    void set_port(LinePort* port);
    // The line has no port (it could not be opened at start): nothing is
    // sent, every value takes the quality no_response, writes are refused,
    // the status and the snapshot say why, until set_port gives one.
    void port_lost(const std::string& why);

    // The scan groups and writes of this line, at start and at a reload;
    // values of addresses that stay are kept.  address_text gives the
    // driver's text of an address (what topics carry).
    void set_scans(const std::vector<ScanConfig>& scans, const std::vector<WriteConfig>& writes,
                   const MqttConfig& publishing,
                   const std::function<std::string(const client::AddressParts&)>& address_text);

    // A write of one value (JSON) to an address (the file's text, its
    // driver text or its label); done is called once, on some thread.
    void write(const std::string& address, const json& value, WriteDone done);

    // The unit start of every station, all at once.
    void start_units();
    // One turn: completions, due groups, sends, silence, overdue requests,
    // the status.  Returns when the next turn is due at the latest.
    SteadyClock::time_point step();
    // Completions only (while the line ends).
    void collect();
    size_t outstanding() const;
    // The end: no write joins the queue from here on; the queued ones are
    // refused.
    void close();
    // After the channel closed: forgets what is outstanding.
    void drop_outstanding();
    // The driver's counts of the line (command 14).
    void set_line_counts(uint32_t timeouts, uint32_t retries, uint32_t orphans);

    // Every value's current state again, with its own time stamp, and the
    // status with a fresh one: at every connection to the broker (a broker
    // without persistence forgot them).
    void republish();
    // Every value published so far again, with the quality stale: the
    // gateway ends, and no read will follow.
    void publish_stale();

    json snapshot() const;          // stations, values, counters
    std::vector<CatalogueEntry> catalogue() const;  // the scanned values, in the file's order
    void metrics(Metrics& out) const;

private:
    enum class Kind { init, probe, read, write, word_read };
    struct Group {
        ScanConfig config;
        SteadyClock::time_point next_due;
        uint64_t rounds = 0, overruns = 0;
    };
    struct Point {
        PointConfig config;
        std::string address;  // the driver's text, as topics carry it
        std::shared_ptr<Group> group;
        double deadband = 0;
        Millis max_silence{60000};
        Millis stale_after{3000};

        bool busy = false;  // its read is queued or outstanding
        std::vector<client::Value> values;
        bool has_value = false;
        Quality quality = Quality::unknown;
        int32_t driver_status = 0;
        SystemClock::time_point read_at;          // the latest read, good or not
        SteadyClock::time_point good_at;          // the latest good read
        SteadyClock::time_point attempted_at;     // the latest read that ended, or was not sent
        uint64_t reads = 0, failures = 0;

        bool published = false;
        std::vector<client::Value> published_values;
        Quality published_quality = Quality::unknown;
        SteadyClock::time_point published_at;
        uint64_t publications = 0;
    };
    struct Station {
        uint16_t number = 0;
        int16_t lu = -1;
        bool unit_started = false;  // its unit start was answered
        int state = 0;  // StationState
        int outstanding = 0;
        SteadyClock::time_point next_probe;
        int no_response_run = 0;  // consecutive reads and writes without an answer
        uint64_t requests = 0, good = 0, probes = 0, went_offline = 0;
        double asked = 0, served = 0;  // reads its groups wanted and reads sent, lately (halved now and then)
        std::map<std::string, uint64_t> failures;  // by quality name
        std::string last_error;
        SystemClock::time_point last_error_at;
        ResponseTimes times;
    };
    struct WriteJob {
        WriteConfig config;
        std::vector<uint8_t> data;
        int16_t count = 1;
        json value;
        WriteDone done;
        bool read_first = false;       // a bit merge whose word is not read yet
        bool holds_word = false;       // its word is held for it (the merge's second half)
        std::optional<uint32_t> word;  // what a merge sends, other bits as read
    };
    struct Pending {
        Kind kind = Kind::read;
        std::unique_ptr<Exchange> exchange;
        std::shared_ptr<Point> point;
        std::optional<PointConfig> probe_read;  // a probe of a station that has writes only
        std::unique_ptr<WriteJob> write;
        Station* station = nullptr;
        SteadyClock::time_point sent;
        int misses = 0;  // rounds of silence counted before it completed
    };

    void collect(SteadyClock::time_point now);
    void finish_read(Pending& p, const Outcome& o, SteadyClock::time_point now);
    // A station's state after an answer (or a miss) of the given quality.
    void note_answer(Station& station, Quality quality, SteadyClock::time_point now);
    void check_overdue(SteadyClock::time_point now);
    void schedule(SteadyClock::time_point now);
    void dispatch(SteadyClock::time_point now);
    void check_silence(SteadyClock::time_point now);
    void publish_due(Point& point, SteadyClock::time_point now, bool force);
    void set_station_state(Station& station, int state);
    void publish_status();
    Station* station(uint16_t number);
    // The address an offline station's probe reads: its first scanned one.
    std::shared_ptr<Point> probe_point(const Station& s) const;
    void log_station(const Station& s, int level, const std::string& text) const;
    void note_asked(Station& s);
    // A word as writes hold it: its station and address, bit 0.
    static std::string word_key(uint16_t station, client::AddressParts address);
    void finish_word_read(std::unique_ptr<WriteJob> job, const Exchange& exchange, const Outcome& o, WriteDone& done,
                          json& result);
    json point_payload(const Point& point) const;
    // What the sinks get of a value (payload lives as long as the event).
    ValueEvent event(const Point& point, const json& payload, bool changed) const;
    static const char* station_state_name(int state);
    static bool shows_online(int state);
    json status_payload() const;
    void log_line(int level, const std::string& text) const;

    const EngineSettings settings_;
    const LineConfig& config_ = settings_.line;
    EngineClock& clock_;
    std::function<void()> wake_;

    mutable std::mutex mutex_;  // everything below
    LinePort* port_ = nullptr;
    std::string port_lost_;  // why the line has no port; "" while it has one
    LineSink* sink_ = nullptr;
    std::vector<std::shared_ptr<Group>> groups_;
    std::vector<std::shared_ptr<Point>> points_;
    std::vector<WriteConfig> writes_;
    std::vector<std::unique_ptr<Station>> stations_;
    std::deque<std::shared_ptr<Point>> read_queue_;
    std::deque<std::unique_ptr<WriteJob>> write_queue_;
    std::vector<std::unique_ptr<Pending>> pending_;
    std::set<std::string> held_words_;  // words a write holds (word_key)
    uint64_t overruns_ = 0, writes_done_ = 0, writes_refused_ = 0, requests_ = 0;
    uint32_t timeouts_ = 0, retries_ = 0, orphans_ = 0;
    bool status_changed_ = true;
    bool closed_ = false;  // the line ended: writes are refused
    bool unit_start_failed_ = false;  // said once until a unit start is answered
};

}  // namespace zarpelt::gateway
