// One serial line of the gateway and its scan engine: the driver's channel
// on the line's port, one unit per station, and one thread that scans.
//
// The engine keeps every group at its period: when a group comes due, its
// addresses join the line's read queue; at most in_flight requests are
// outstanding on the line.  A station takes at most in_flight - 1 of them
// when it shares the line, and one at a time once it has missed an answer
// or its oldest request has waited longer than a response time-out (so a
// station that falls silent holds back no other).  An address whose read
// of the last round is still queued or outstanding when its group comes
// due again skips the round, and the group counts an overrun: nothing
// queues without bound.  The groups of one station start spread over their
// period.  Writes go before reads.
//
// A read that fails keeps the value and marks its quality.  A station the
// driver reports offline (status 23), or that missed offline_after answers
// in a row, gets nothing but the status query (command 17), every
// probe_period; its groups resume when it answers.
//
// Every value whose read changed it (beyond the deadband for reals), whose
// quality changed, or that has not been published for max_silence goes to
// the line's sink.  The thread never holds its lock while it calls the
// driver: completions run on the driver's threads, may hold the channel's
// lock, and only record their outcome and wake the thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "config.h"
#include "line_watch.h"
#include "metrics.h"
#include "values.h"
#include "zarpelt_host/driver_host.h"

namespace zarpelt::gateway {

using json = nlohmann::ordered_json;
using SteadyClock = std::chrono::steady_clock;
using SystemClock = std::chrono::system_clock;

enum class Quality { unknown, good, stale, no_response, offline, garbled, refused };
const char* quality_name(Quality quality);
// The quality a driver status number gives a value.
Quality quality_of(int32_t driver_status);

// "2026-12-24T06:07:01.123Z" (the tool's).
using cli::rfc3339;

// One value as the line publishes it: at a change, a change of quality, or
// again after its maximum silence.
struct ValueEvent {
    const std::string& line;
    const std::string& label;
    const std::string& address;              // the driver's text
    uint16_t station;
    cli::ValueType type;
    const std::vector<cli::Value>& values;   // empty until the first good read
    Quality quality;
    SystemClock::time_point read_at;
    bool changed;                            // value or quality, since it was last published
    const json& payload;                     // {"value", "quality", "ts", "status", ...}
};

// Where a line's values and station states go (the MQTT link, Sparkplug,
// the history); called on the line's thread with the line's lock held: it
// must not call the line.
class LineSink {
public:
    virtual ~LineSink() = default;
    virtual void value(const ValueEvent& event) = 0;
    // {"gateway":"online", "line", "ts", "stations":[{"station", "online", "state"}]}
    virtual void status(const json& payload) = 0;
};

// What a line scans and may write, for those that describe it to others
// (Sparkplug's births, Home Assistant's discovery).
struct CatalogueEntry {
    std::string label;
    std::string address;          // the driver's text
    uint16_t station = 0;
    cli::ValueType type = cli::ValueType::integer;
    int16_t count = 1;
    std::optional<WriteConfig> write;  // when it may be written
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

class Line {
public:
    Line(const GatewayConfig& config, const LineConfig& line, DriverHost& host, int monitor_slot);
    ~Line();
    Line(const Line&) = delete;
    Line& operator=(const Line&) = delete;

    const std::string& name() const { return config_.name; }
    const LineConfig& config() const { return config_; }

    // Opens the channel and starts the thread; false with a message.
    bool start(std::string& error);
    // Ends the thread: no new request; what is outstanding is waited for
    // within its bound; then the channel closes (which ends the rest).
    void stop();
    void set_sink(LineSink* sink);

    // Whether the driver takes every address's count (its DataBase answer,
    // command 9; the channel must be open); false with a message.
    bool check_counts(const std::vector<ScanConfig>& scans, std::string& error);
    // The scan groups and writes of this line, at start and at a reload;
    // values of addresses that stay are kept.
    void set_scans(const std::vector<ScanConfig>& scans, const std::vector<WriteConfig>& writes,
                   const MqttConfig& publishing);

    // A write of one value (JSON) to an address (the file's text, its
    // driver text or its label); done is called once, on some thread.
    void write(const std::string& address, const json& value, WriteDone done);

    json snapshot() const;                    // stations, values, counters
    std::vector<CatalogueEntry> catalogue() const;  // the scanned values, in the file's order
    json traffic(uint64_t after) const;       // monitor lines after the serial number
    void metrics(Metrics& out) const;         // this line's samples
    // The latest time the thread went round its loop.
    SteadyClock::time_point heartbeat() const { return SteadyClock::time_point(SteadyClock::duration(heartbeat_.load())); }

    // The channel monitor's text, from the driver's thread.
    void on_monitor(const char* text, const char* data, uint16_t length);

private:
    struct Point;
    struct Group;
    struct Station;
    struct Pending;
    struct WriteJob;

    void run();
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
    void submit(std::unique_ptr<Request> request, Pending pending);
    Station* station(uint16_t number);
    int cap(const Station& s, SteadyClock::time_point now) const;
    void refresh_statistics();
    json point_payload(const Point& point) const;
    void wake();

    const cli::Names names_;   // as the driver loaded them at the first open
    const Millis round_;       // a request's sends and retries, each given the response time-out
    const Millis response_timeout_;
    const HttpConfig http_;    // how much traffic to keep
    LineConfig config_;
    DriverHost& host_;
    int monitor_slot_;
    std::unique_ptr<Channel> channel_;
    LineSink* sink_ = nullptr;

    mutable std::mutex mutex_;  // everything below
    std::vector<std::shared_ptr<Group>> groups_;
    std::vector<std::shared_ptr<Point>> points_;
    std::vector<WriteConfig> writes_;
    std::vector<std::unique_ptr<Station>> stations_;
    std::deque<std::shared_ptr<Point>> read_queue_;
    std::deque<std::unique_ptr<WriteJob>> write_queue_;
    std::vector<std::unique_ptr<Pending>> pending_;
    uint64_t overruns_ = 0, writes_done_ = 0, writes_refused_ = 0, requests_ = 0;
    uint32_t timeouts_ = 0, retries_ = 0, orphans_ = 0;
    bool status_changed_ = true;
    bool closed_ = false;  // the thread ended: writes are refused

    mutable std::mutex traffic_mutex_;
    struct TrafficLine {
        uint64_t serial;
        SystemClock::time_point when;
        std::string text;
    };
    std::deque<TrafficLine> traffic_;
    uint64_t traffic_serial_ = 0;

    std::mutex wake_mutex_;
    std::condition_variable wake_;
    bool woken_ = false;
    std::atomic<bool> stopping_{false};
    std::atomic<SteadyClock::duration::rep> heartbeat_{0};
    std::thread thread_;
};

// The channel monitor routine of a monitor slot (0..31): the driver hands
// the routine no channel, so each line gets a routine of its own.
using MonitorRoutine = int32_t (*)(const char*, const char*, uint16_t);
MonitorRoutine monitor_routine(int slot, Line* line);

}  // namespace zarpelt::gateway
