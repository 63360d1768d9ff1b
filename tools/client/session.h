// One run of the tool against one line: the runtime's log and trace, the
// parameter file, the driver loaded through the host runtime, one channel
// on the port, one unit per station, and the channel monitor.
//
// Every wait is bounded: a request waits at most for its sends, its retries
// and the requests queued before it, each given the response time-out, plus
// a margin; Ctrl-C (interrupted()) ends every wait at once.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <optional>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "address_text.h"
#include "channel/channel_data.h"
#include "line_watch.h"
#include "tool_config.h"
#include "values.h"
#include "zarpelt_host/driver_host.h"

namespace zarpelt::client {

// Options after the command line and [zarpelt] have been combined.
struct Settings {
    std::string port;
    std::string config_path;
    std::string driver_path;
    uint16_t station = 1;           // the unit that tag requests go through
    int16_t response_timeout = 1000;  // ms
    int retries = 2;
    uint32_t trace_mask = 0;
    bool monitor = false;
    bool verbose = false;
    int in_flight = SLOT_COUNT;  // requests on the line at once, 1..SLOT_COUNT (1: stop and wait)
};

// The parts of an address as the host runtime packs them into a DCB.
Address to_address(const AddressParts& parts);

// Why the port of that name did not open, after a failed open with that
// outcome: the runtime's reason, else the words of the outcome.
std::string open_failure(const std::string& port, const Outcome& outcome);

// Set by Ctrl-C; every wait of the session looks at it.
extern std::atomic<bool> interrupted;

// The runtime's log lines: shown on stderr when they matter to the user (or
// all of them with --verbose).  Why a port or the parameter file failed the
// tool asks the runtime (config_failure, port_failure), not the log.
class RuntimeLog {
public:
    static void install(bool verbose);
};

// A station's unit on the channel.
struct Unit {
    uint16_t station = 0;
    int16_t lu = -1;
    bool answered = false;  // its unit start ("SP ON") was answered (by any station on the line)
    std::string failure;    // why not, in words
    int16_t host_status = 0;  // of the latest unit start
    int32_t driver_status = 0;
    FailureKind start_kind = FailureKind::none;  // how the latest unit start ended
    int own_answer = -1;  // its latest read or write: 1 answered, 0 not, -1 none sent yet
};

// Counters of the channel's statistics block.
struct ChannelStats {
    uint32_t timeouts = 0;
    uint32_t retries = 0;
    uint32_t orphans = 0;
    uint32_t demoted = 0;  // requests of demoted units ended unsent (DemoteSilent)
};

class Session {
public:
    explicit Session(Settings settings);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Names the parameter file to the runtime and reads it (before the
    // driver is loaded, which reads [MVRegion]); false with a message.
    bool read_config(std::string& error);
    const ToolConfig& config() const { return config_; }

    // Loads the driver and registers with it; false with a message.
    bool load_driver(std::string& error);
    // Opens the channel on settings().port (or on the given port) with room
    // for units stations; false with a message.
    bool open(size_t units, std::string& error, const std::string& port = "");

    // Sends the unit start to each station at once and waits for all; a
    // start that failed on a garbled answer is sent up to twice more.
    void init_units(const std::vector<uint16_t>& stations);
    // Once more for the stations whose unit start was not answered.
    void retry_units();
    const std::vector<Unit>& units() const { return units_; }
    const Unit* unit_for(uint16_t station) const;
    // The station whose unit carries an address: its own for a device
    // address, --station for a tag.
    uint16_t station_of(const AddressParts& address) const;
    // The unit's online flag as the driver keeps it.
    bool online(const Unit& unit);

    // Reads and writes, submitted at once and waited for together.
    struct Job {
        AddressParts address;
        ValueType type = ValueType::integer;
        int16_t count = 1;
        int16_t width = 0;  // BW in bits
        std::vector<uint8_t> values;  // a write's data; a read's result
        Outcome outcome;
        std::string failure;  // set when it was not sent or not completed
        std::string words;    // what the line showed of a failure ("refused by the station: ...")
        FailureKind kind = FailureKind::none;
        std::optional<SentRequest> sent;  // what went on the line for it
        WallClock::time_point at{};       // when it ended
        int via = -1;                     // the station whose unit carries it, when not its own (a scan's tag reads)
    };
    void run(std::vector<Job>& jobs, bool write);

    // The pieces of run(), for requests that are not waited for one by one
    // (poll, scan): submit() sends the job's request (none, with the job's
    // failure set, when its station's unit is not started), finish() takes
    // its end.
    std::unique_ptr<Request> submit(Job& job, bool write);
    void finish(Job& job, Request& request, bool completed, bool write);
    // A station's unit start, sent; its end taken into the unit.
    std::unique_ptr<Request> submit_unit_start(Unit& unit);
    void finish_unit_start(Unit& unit, Request* request, bool completed);  // none: not sent
    // Adds a unit for each station not yet known, not started.
    void add_units(const std::vector<uint16_t>& stations);
    std::vector<Unit>& units() { return units_; }

    // Requests in flight without a caller waiting for each: launch() keeps
    // a sent request and calls its landing once it has completed, or has
    // passed the bound that run() gives it, or at Ctrl-C; land() does so
    // for every one that has, waiting until `until` for the first.  room():
    // fewer than --in-flight are on the line.
    using Landing = std::function<void(Request&, bool completed)>;
    bool room() const { return flights_.size() < static_cast<size_t>(std::clamp(settings_.in_flight, 1, int(SLOT_COUNT))); }
    size_t flying() const { return flights_.size(); }
    void launch(std::unique_ptr<Request> request, Landing landing);
    size_t land(std::chrono::steady_clock::time_point until);

    // The status request (command 17) to each started unit that the driver
    // holds offline, so that its online flag comes back when it answers.
    void probe_offline();
    std::unique_ptr<Request> submit_status(const Unit& unit);
    void finish_status(const Unit& unit, Request& request, bool completed);

    // The driver's text of an address (command 13).
    std::string address_text(const AddressParts& address);
    // DataBase's answer (command 9): element size and most elements.
    bool database(const AddressParts& address, int16_t width, int16_t& size, int16_t& most);

    ChannelStats statistics();
    const Settings& settings() const { return settings_; }
    // Settled before load_driver(); read_config() comes first so that the
    // file's [zarpelt] defaults can be taken into account.
    Settings& settings() { return settings_; }

    // Closes the channel and releases the serial layer.
    void close();

private:
    // A DCB of an address command (9, 13) with a data buffer of bytes.
    std::unique_ptr<Request> address_request(int8_t command, const AddressParts& address, size_t bytes) const;
    Millis wait_limit(size_t queued) const;
    // Sends submit(k) for k = 0 .. n - 1 with at most in_flight of them on
    // the line, and hands each to done(k, request, completed) in order; a
    // submit that returns none was not sent.
    void windowed(size_t n, const std::function<std::unique_ptr<Request>(size_t)>& submit,
                  const std::function<void(size_t, std::unique_ptr<Request>&, bool)>& done);
    // A request the driver did not complete within its bound (or before
    // Ctrl-C) stays with the driver, which may still complete it, until the
    // channel is closed.
    void leave_to_driver(std::unique_ptr<Request> request);
    bool wait(Request& request, Millis limit) const;

    struct Flight {
        std::unique_ptr<Request> request;
        Landing landing;
        std::chrono::steady_clock::time_point bound;
    };
    std::vector<Flight> flights_;
    // Completions of launched requests (on the driver's threads) wake land().
    std::mutex landed_mutex_;
    std::condition_variable landed_;
    uint64_t landings_ = 0;

    Settings settings_;
    ToolConfig config_;
    std::unique_ptr<DriverLibrary> driver_;
    std::unique_ptr<DriverHost> host_;
    std::unique_ptr<Channel> channel_;
    std::vector<Unit> units_;
    std::vector<std::unique_ptr<Request>> left_;
};

}  // namespace zarpelt::client
