#include "line.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <utility>

#include "channel/channel_data.h"
#include "half_duplex.h"
#include "mvregion/mvregion_runtime.h"
#include "session.h"
#include "input.h"
#include "status_text.h"

namespace zarpelt::gateway {
namespace {

void log(int level, const std::string& text) { MVRegionLog(level, text.c_str()); }

// ---- the monitor routines, one per slot ----

Line* monitor_lines[CHANNEL_COUNT] = {};  // one per channel of the driver

// The routine's parameters carry no context, so each slot gets a function of its own with the slot
// number compiled in: monitor_entry<3> looks up monitor_lines[3].
template <int Slot>
int32_t monitor_entry(const char* text, const char* data, uint16_t length)
{
    // A slot without a line ignores the call.
    if (Line* line = monitor_lines[Slot]) line->on_monitor(text, data, length);
    return 0;
}

// The runtime's line tap, one for the process: each line takes what went
// over its own port.
void line_tap(void*, uint16_t port_handle, int direction, const char* data, int32_t length)
{
    for (Line* line : monitor_lines)
        if (line) line->on_tap(port_handle, direction, data, length);
}

template <int... Slots>
constexpr std::array<MonitorRoutine, sizeof...(Slots)> routines(std::integer_sequence<int, Slots...>)
{
    return {&monitor_entry<Slots>...};
}
constexpr auto monitor_table = routines(std::make_integer_sequence<int, CHANNEL_COUNT>());

// The driver's own text of an address (command 13; no channel needed).
std::string driver_text(DriverHost& host, const client::AddressParts& parts)
{
    std::unique_ptr<Request> request = address_request(CMD_ADDRESS_TEXT, 0, client::to_address(parts), 128);
    host.run(*request);
    const char* text = reinterpret_cast<const char*>(request->buffer().data());
    return std::string(text, strnlen(text, request->buffer().size()));
}

// A request on the driver, as the engine sees it.
class DriverExchange : public Exchange {
public:
    explicit DriverExchange(std::unique_ptr<Request> request) : request_(std::move(request)) {}
    bool done() const override { return request_->completions() > 0; }
    Outcome outcome() const override { return request_->outcome(); }
    const std::vector<uint8_t>& data() const override { return request_->buffer(); }
    int16_t lu() const override { return request_->dcb().LU; }

private:
    std::unique_ptr<Request> request_;
};

}  // namespace

void lines_on_port(uint16_t port_handle, int lost, const char* reason)
{
    for (Line* line : monitor_lines)
        if (line) line->on_port(port_handle, lost != 0, reason ? reason : "");
}

MonitorRoutine monitor_routine(int slot, Line* line)
{
    if (slot < 0 || slot >= CHANNEL_COUNT) return nullptr;
    monitor_lines[slot] = line;
    return monitor_table[static_cast<size_t>(slot)];
}

// The engine's port: the line's channel; every completion wakes the thread.
class Line::Port : public LinePort {
public:
    Port(Line& line) : line_(line) {}

    std::unique_ptr<Exchange> start_unit(uint16_t station) override
    {
        return sent(line_.channel_->submit_init_unit(std::to_string(station)));
    }
    std::unique_ptr<Exchange> unit_status(int16_t lu) override
    {
        auto request = std::make_unique<Request>();
        request->dcb().command = CMD_UNIT_STATUS;
        request->dcb().channel = line_.channel_->index();
        request->dcb().LU = lu;
        line_.host_.send(*request);
        return sent(std::move(request));
    }
    std::unique_ptr<Exchange> read(int16_t lu, const PointConfig& p) override
    {
        return sent(line_.channel_->submit_read(lu, client::to_address(p.address), static_cast<Raw>(client::raw_code(p.type)),
                                                p.count, p.width));
    }
    std::unique_ptr<Exchange> write(int16_t lu, const WriteConfig& w, int16_t count,
                                    const std::vector<uint8_t>& data) override
    {
        return sent(line_.channel_->submit_write(lu, client::to_address(w.address), static_cast<Raw>(client::raw_code(w.type)),
                                                 count, data.data(), data.size(), w.width));
    }

private:
    std::unique_ptr<Exchange> sent(std::unique_ptr<Request> request)
    {
        request->on_completion([this] { line_.wake(); });
        return std::make_unique<DriverExchange>(std::move(request));
    }
    Line& line_;
};

// ---- the line ----

namespace {

EngineSettings engine_settings(const GatewayConfig& gateway, const LineConfig& line)
{
    EngineSettings s;
    s.line = line;
    s.round = static_cast<long>(gateway.retries + 1) * Millis(gateway.response_timeout);
    s.names = gateway.names;
    return s;
}

}  // namespace

Line::Line(const GatewayConfig& gateway, const LineConfig& line, DriverHost& host, int monitor_slot)
    : names_(gateway.names),
      round_(static_cast<long>(gateway.retries + 1) * gateway.response_timeout),
      http_(gateway.http),
      config_(line),
      host_(host),
      monitor_slot_(monitor_slot),
      port_(std::make_unique<Port>(*this)),
      engine_(engine_settings(gateway, line), real_clock(), [this] { wake(); })
{
}

// The thread works on this object's members, so it has to be joined before they go.
Line::~Line() { stop(); }

bool Line::open(std::string& why)
{
    Outcome outcome;
    channel_ = host_.open(config_.port, static_cast<int16_t>(config_.stations.size()), &outcome);
    if (!channel_) {
        why = "cannot open the port '" + config_.port + "': " + client::open_failure(config_.port, outcome);
        lost_why_ = why;
        engine_.port_lost(why);
        return false;
    }
    watch_channel();
    port_handle_ = channel_->data().portHandle;
    channel_open_ = true;
    engine_.set_port(port_.get());
    return true;
}

void Line::watch_channel()
{
    watch_.attach(&channel_->data(), false);
    watch_.set_output([this](const char* kind, const std::string& text) {
        auto now = SystemClock::now();
        std::lock_guard<std::mutex> lock(traffic_mutex_);
        traffic_.push_back({++traffic_serial_, now, kind, text});
        while (traffic_.size() > http_.traffic_lines ||
               (!traffic_.empty() && now - traffic_.front().when > http_.traffic_window))
            traffic_.pop_front();
    });
    MVRegionSetLineTap(line_tap, nullptr);
    if (MonitorRoutine routine = monitor_routine(monitor_slot_, this)) {
        // Command 15, mode 0: every request when it is built, every response.
        Request monitor;
        monitor.dcb().command = CMD_SET_MONITOR;
        monitor.dcb().channel = channel_->index();
        monitor.dcb().LU = 0;
        monitor.dcb().completion = PtrToAddr(reinterpret_cast<void*>(routine));
        host_.send(monitor);
    }
}

void Line::start()
{
    heartbeat_ = SteadyClock::now().time_since_epoch().count();
    thread_ = std::thread([this] {
        // Nothing a library throws ends the scan: it is logged and the line
        // starts its round again.
        while (!stopping_.load()) {
            try {
                run();
                return;
            } catch (const std::exception& e) {
                log(MVREGION_LOG_ERROR, "line " + config_.name + ": " + e.what() + "; the scan goes on");
            }
        }
    });
    const std::string flight = (config_.in_flight == 1 ? std::string("one request at a time")
                                                       : std::to_string(config_.in_flight) + " requests at a time") +
                               (tools::names_rs485(config_.port) ? " (a half-duplex ,rs485 bus)" : "");
    if (channel_)
        log(MVREGION_LOG_INFO, "line " + config_.name + ": scanning on " + config_.port + ", " + flight);
    else
        log(MVREGION_LOG_WARNING, "line " + config_.name + ": starts without its port (" + config_.port +
                                      "): its values are no_response until it opens; tried again in the background");
}

bool Line::reopen()
{
    // A device that is not there is looked for every second, silently; an
    // open that fails (a device server away) is tried after 5 s, then
    // twice as long each time up to a minute (the runtime logs each).
    engine_.port_lost(lost_why_);  // the scans came after the first attempt
    auto next_open = SteadyClock::now() + Millis(1000);
    Millis backoff{5000};
    while (!stopping_.load()) {
        heartbeat_ = SteadyClock::now().time_since_epoch().count();
        engine_.step();  // the values and the status say the port is lost
        if (port_missing(config_.port).empty() && SteadyClock::now() >= next_open) {
            std::string why;
            if (open(why)) {
                std::string error;
                if (!unchecked_.empty() && !check_counts(unchecked_, error)) {
                    log(MVREGION_LOG_ERROR, "line " + config_.name + ": " + error + "; the line does not scan");
                    engine_.port_lost(error);
                    channel_open_ = false;
                    channel_->close();
                    channel_.reset();
                    return false;
                }
                unchecked_.clear();
                log(MVREGION_LOG_INFO, "line " + config_.name + ": the port " + config_.port + " is open: scanning");
                return true;
            }
            next_open = SteadyClock::now() + backoff;
            backoff = std::min(2 * backoff, Millis(60000));
        }
        std::unique_lock<std::mutex> lock(wake_mutex_);
        wake_.wait_for(lock, Millis(1000), [this] { return stopping_.load(); });
    }
    return false;
}

// May be called more than once: after the join the thread is no longer joinable. The call blocks
// while run lets the outstanding requests finish, which it limits to round_ plus one second before
// it closes the channel.
void Line::stop()
{
    if (!thread_.joinable()) return;
    // Set before the wake, so that the loop finds it when it leaves its wait.
    stopping_ = true;
    wake();
    thread_.join();
}

// Takes just wake_mutex_, so a completion can call it while another thread holds mutex_. The flag
// keeps a wake that comes between two waits: the next wait returns at once.
void Line::wake()
{
    std::lock_guard<std::mutex> lock(wake_mutex_);
    woken_ = true;
    wake_.notify_one();
}

bool Line::check_counts(const std::vector<ScanConfig>& scans, std::string& error, int16_t channel)
{
    if (channel_) channel = channel_->index();
    if (channel < 0) {
        unchecked_ = scans;
        return true;
    }
    for (const ScanConfig& scan : scans) {
        if (scan.line != config_.name) continue;
        for (const PointConfig& p : scan.points) {
            // DataBase (command 9): the element size and the most elements
            // one request may carry, for the address and the width.
            std::unique_ptr<Request> request = address_request(CMD_ADDRESS_SIZE, channel,
                                                               client::to_address(p.address), 4);
            request->dcb().BW = p.width;
            host_.run(*request);
            int16_t most = 0;
            std::memcpy(&most, request->buffer().data() + 2, sizeof most);
            if (p.count > most) {
                error = "[scan " + scan.name + "] " + p.label + " = '" + p.text + "': the driver reads at most " +
                        std::to_string(most) + " elements from the address as " + client::type_name(p.type) +
                        " (count " + std::to_string(p.count) + ")";
                return false;
            }
        }
    }
    return true;
}

void Line::set_scans(const std::vector<ScanConfig>& scans, const std::vector<WriteConfig>& writes,
                     const MqttConfig& publishing)
{
    engine_.set_scans(scans, writes, publishing,
                      [this](const client::AddressParts& parts) { return driver_text(host_, parts); });
}

void Line::write(const std::string& address, const json& value, WriteDone done)
{
    if (stopping_.load()) {
        log(MVREGION_LOG_WARNING, "line " + config_.name + ": write " + address + " refused: the gateway is stopping");
        done({{"ok", false}, {"value", value}, {"error", "the gateway is stopping"}, {"ts", rfc3339(SystemClock::now())}});
        return;
    }
    engine_.write(address, value, std::move(done));
}

void Line::run()
{
    if (!channel_ && !reopen()) {
        engine_.close();
        monitor_routine(monitor_slot_, nullptr);
        return;
    }
    engine_.start_units();
    auto last_statistics = SteadyClock::now();
    while (!stopping_.load()) {
        auto now = SteadyClock::now();
        heartbeat_ = now.time_since_epoch().count();
        auto until = engine_.step();
        if (now - last_statistics >= Millis(1000)) {
            refresh_statistics();
            last_statistics = now;
        }
        std::unique_lock<std::mutex> lock(wake_mutex_);
        wake_.wait_until(lock, until, [this] { return woken_ || stopping_.load(); });
        woken_ = false;
    }
    // The end: nothing new; what is outstanding finishes within its bound.
    auto deadline = SteadyClock::now() + round_ + Millis(1000);
    for (;;) {
        engine_.collect();
        if (engine_.outstanding() == 0 || SteadyClock::now() >= deadline) break;
        std::unique_lock<std::mutex> lock(wake_mutex_);
        wake_.wait_for(lock, Millis(20), [this] { return woken_; });
        woken_ = false;
    }
    engine_.close();
    channel_open_ = false;
    channel_->close();  // ends whatever is left; the driver is done with every DCB
    engine_.collect();
    monitor_routine(monitor_slot_, nullptr);
    engine_.set_port(nullptr);
    engine_.drop_outstanding();
}

void Line::refresh_statistics()
{
    ::ChannelStats block{};
    channel_->command(CMD_STATISTICS, 0, &block);  // LU 0: nothing is cleared
    engine_.set_line_counts(block.timeoutCount, block.retryCount, block.orphanCount);
}

// ---- the traffic the page shows ----

void Line::on_monitor(const char* text, const char* data, uint16_t length) { watch_.on_monitor(text, data, length); }

void Line::on_port(uint16_t port_handle, bool lost, const std::string& why)
{
    // The handle is the channel's once its port is open.
    if (channel_open_.load() && port_handle == port_handle_.load()) watch_.on_port(lost, why);
}

void Line::on_tap(uint16_t port_handle, int direction, const char* data, int32_t length)
{
    // The handle is the channel's once its port is open.
    if (channel_open_.load() && port_handle == port_handle_.load()) watch_.on_tap(direction, data, length);
}

json Line::traffic(uint64_t after) const
{
    json lines = json::array();
    std::lock_guard<std::mutex> lock(traffic_mutex_);
    for (const TrafficLine& t : traffic_)
        if (t.serial > after) {
            char text[16];
            std::snprintf(text, sizeof text, "%-8s ", t.kind.c_str());
            lines.push_back({{"n", t.serial}, {"ts", rfc3339(t.when)}, {"kind", t.kind}, {"text", text + t.text}});
        }
    return {{"line", config_.name}, {"last", traffic_serial_}, {"traffic", lines}};
}

}  // namespace zarpelt::gateway
