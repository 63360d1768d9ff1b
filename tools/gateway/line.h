// One serial line of the gateway: the driver's channel on the line's port,
// one unit per station, the line's scan engine (engine.h) and the thread
// that turns it.  The thread never holds a lock while it calls the driver:
// completions run on the driver's threads, may hold the channel's lock,
// and only wake the thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config.h"
#include "engine.h"
#include "metrics.h"
#include "publish.h"
#include "zarpelt_host/driver_host.h"

namespace zarpelt::gateway {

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
    void set_sink(LineSink* sink) { engine_.set_sink(sink); }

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

    json snapshot() const { return engine_.snapshot(); }  // stations, values, counters
    std::vector<CatalogueEntry> catalogue() const { return engine_.catalogue(); }
    json traffic(uint64_t after) const;                    // monitor lines after the serial number
    void metrics(Metrics& out) const { engine_.metrics(out); }
    // The latest time the thread went round its loop.
    SteadyClock::time_point heartbeat() const { return SteadyClock::time_point(SteadyClock::duration(heartbeat_.load())); }

    // The channel monitor's text, from the driver's thread.
    void on_monitor(const char* text, const char* data, uint16_t length);

private:
    class Port;

    void run();
    void refresh_statistics();
    void wake();

    const cli::Names names_;   // as the driver loaded them at the first open
    const Millis round_;       // a request's sends and retries, each given the response time-out
    const HttpConfig http_;    // how much traffic to keep
    LineConfig config_;
    DriverHost& host_;
    int monitor_slot_;
    std::unique_ptr<Channel> channel_;
    std::unique_ptr<Port> port_;
    ScanEngine engine_;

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
