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
#include "line_watch.h"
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

    // Opens the channel on the line's port; false with why.  A line whose
    // port cannot be opened starts lost: its thread opens the port when it
    // can (a device that appears, a device server that comes up), as the
    // runtime reopens a port lost later.
    bool open(std::string& why);
    bool is_open() const { return channel_ != nullptr; }
    int16_t channel_index() const { return channel_ ? channel_->index() : -1; }
    // Starts the thread.
    void start();
    // Ends the thread: no new request; what is outstanding is waited for
    // within its bound; then the channel closes (which ends the rest).
    void stop();
    void set_sink(LineSink* sink) { engine_.set_sink(sink); }
    void republish() { engine_.republish(); }          // a new connection to the broker
    void publish_stale() { engine_.publish_stale(); }  // after stop()

    // Whether the driver takes every address's count (its DataBase answer,
    // command 9, on this line's channel or, while it has none, on channel);
    // false with a message.  With no channel at all, the check waits for
    // the line's port to open.
    bool check_counts(const std::vector<ScanConfig>& scans, std::string& error, int16_t channel = -1);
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

    // The channel monitor's text, from the driver's thread, and what the
    // runtime's line tap saw on the port (the line watch makes one traffic
    // line of each request and each answer, as the tool's --monitor).
    void on_monitor(const char* text, const char* data, uint16_t length);
    void on_tap(uint16_t port_handle, int direction, const char* data, int32_t length);
    // A line of the runtime's log: its port's losses and returns go into
    // the traffic.
    void on_runtime_log(const std::string& line);

private:
    class Port;

    void run();
    // Until the port opens or the line stops; false when it stopped first.
    bool reopen();
    void watch_channel();  // the channel monitor, on the open channel
    void refresh_statistics();
    void wake();

    const client::Names names_;   // as the driver loaded them at the first open
    const Millis round_;       // a request's sends and retries, each given the response time-out
    const HttpConfig http_;    // how much traffic to keep
    LineConfig config_;
    DriverHost& host_;
    int monitor_slot_;
    std::unique_ptr<Channel> channel_;
    std::unique_ptr<Port> port_;
    std::vector<ScanConfig> unchecked_;  // scans whose counts wait for the port
    std::string lost_why_;               // why the port did not open
    ScanEngine engine_;

    client::LineWatch watch_;
    mutable std::mutex traffic_mutex_;
    struct TrafficLine {
        uint64_t serial;
        SystemClock::time_point when;
        std::string kind;  // the watch's label
        std::string text;
    };
    std::deque<TrafficLine> traffic_;
    uint64_t traffic_serial_ = 0;

    std::mutex wake_mutex_;
    std::condition_variable wake_;
    bool woken_ = false;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> channel_open_{false};
    std::atomic<uint16_t> port_handle_{0};
    std::atomic<SteadyClock::duration::rep> heartbeat_{0};
    std::thread thread_;
};

// The channel monitor routine of a monitor slot (0..31): the driver hands
// the routine no channel, so each line gets a routine of its own.
using MonitorRoutine = int32_t (*)(const char*, const char*, uint16_t);
MonitorRoutine monitor_routine(int slot, Line* line);
// Hands a line of the runtime's log to every line that watches its port.
void lines_on_log(const std::string& line);

}  // namespace zarpelt::gateway
