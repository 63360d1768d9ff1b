#include "session.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <deque>
#include <fstream>

#include "config/line_options.h"
#include "driver_names.h"
#include "host/mvregion.h"
#include "mvregion/mvregion_runtime.h"
#include "status_text.h"
#include "visible_text.h"

namespace zarpelt::client {

std::atomic<bool> interrupted{false};

namespace {

// One lock for everything the tool writes to stderr from the driver's and
// the runtime's threads (monitor, trace, log), so that lines never mix.
std::mutex& output_lock()
{
    static std::mutex lock;
    return lock;
}

const auto started = std::chrono::steady_clock::now();

double seconds_since_start()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
}

// ---- the runtime's log ----

struct LogState {
    std::mutex mutex;
    bool verbose = false;
};

LogState& log_state()
{
    static LogState state;
    return state;
}

// Lines the tool reports in its own words, unless --verbose asks for all:
// failed requests, a driver that did not load (the loader's reason), a port
// that did not open and the parameter file's fault (from the runtime's
// failure records), a lost port (in the rows and the
// view, where its requests fail).
bool reported_by_the_tool(int topic, const std::string& line)
{
    switch (topic) {
    case MVREGION_TOPIC_ERROR_REPORT:
    case MVREGION_TOPIC_PORT_OPEN:
    case MVREGION_TOPIC_PORT_LOST:
    case MVREGION_TOPIC_CONFIG_FILE:
    case MVREGION_TOPIC_DRIVER_LOAD:
        return true;
    case MVREGION_TOPIC_MESSAGE_BOX:
        // The driver's own box on a failed open (its words) says what the
        // tool's message says with its reason.
        return line.find(" on opening '") != std::string::npos;
    default:
        return false;
    }
}

void on_log_line(void*, int level, const char* line)
{
    LogState& state = log_state();
    std::string text = line ? line : "";
    bool show;
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        show = (state.verbose && level <= MVREGION_LOG_INFO) ||
               (level <= MVREGION_LOG_WARNING && !reported_by_the_tool(MVRegionLogTopic(), text));
    }
    if (!show) return;
    static const char* const names[] = {"error", "warning", "info", "debug"};
    std::lock_guard<std::mutex> lock(output_lock());
    std::fprintf(stderr, "zarpelt: runtime %s: %s\n", names[std::clamp(level, 0, 3)], text.c_str());
    std::fflush(stderr);
}

// ---- trace and monitor ----

void on_trace_line(void*, int, const char* line)
{
    std::string text = line ? line : "";
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    std::lock_guard<std::mutex> lock(output_lock());
    std::fprintf(stderr, "%8.3f trace    %s\n", seconds_since_start(), text.c_str());
    std::fflush(stderr);
}

// The channel monitor routine (command 15): the driver calls it with its
// channel lock held; the watch only notes the request and writes a line.
int32_t monitor_print(const char* text, const char* data, uint16_t length)
{
    std::lock_guard<std::mutex> lock(output_lock());
    LineWatch::instance().on_monitor(text, data, length);
    return 0;
}

void line_tap(void*, uint16_t, int direction, const char* data, int32_t length)
{
    std::lock_guard<std::mutex> lock(output_lock());
    LineWatch::instance().on_tap(direction, data, length);
}

// The tool has one port: its losses and returns go to the watch.
void port_watch(void*, uint16_t, int lost, const char* reason)
{
    std::lock_guard<std::mutex> lock(output_lock());
    LineWatch::instance().on_port(lost != 0, reason ? reason : "");
}

std::string from_config(const std::string& section, const std::string& key)
{
    const char* value = ConfigString(section.c_str(), key.c_str(), "");
    return value ? value : "";
}

std::vector<std::string> keys_of(const std::string& section)
{
    std::vector<std::string> keys;
    MVRegionConfigKeys(section.c_str(), [](void* to, const char* key) {
        static_cast<std::vector<std::string>*>(to)->push_back(key);
    }, &keys);
    return keys;
}

}  // namespace

Address to_address(const AddressParts& p)
{
    Address a;
    a.type = p.type;
    a.number = p.number;
    a.item = p.item;
    a.address = p.address;
    a.bit = p.bit;
    return a;
}

std::string open_failure(const std::string& port, const Outcome& outcome)
{
    std::string reason = port_failure(port);
    return reason.empty() ? outcome_words(outcome.driver_status, outcome.host_status) : reason;
}

void RuntimeLog::install(bool verbose)
{
    {
        std::lock_guard<std::mutex> lock(log_state().mutex);
        log_state().verbose = verbose;
    }
    MVRegionSetLogLevel(MVREGION_LOG_INFO);
    MVRegionSetLogSink(on_log_line, nullptr);
    MVRegionSetPortWatch(port_watch, nullptr);
    MVRegionSetTraceSink(on_trace_line, nullptr);
}

Session::Session(Settings settings) : settings_(std::move(settings)) {}

Session::~Session() { close(); }

bool Session::read_config(std::string& error)
{
    if (!settings_.config_path.empty()) {
        // Looked at, not opened: opening a FIFO would wait for a writer.  The
        // runtime reads only a regular file and says why it refuses others.
        std::error_code failure;
        if (!std::filesystem::exists(settings_.config_path, failure)) {
            error = "cannot read the parameter file '" + settings_.config_path +
                    "': " + (failure ? failure.message() : std::strerror(ENOENT));
            return false;
        }
        MVRegionSetConfigFile(settings_.config_path.c_str());
    }
    config_ = read_tool_config(from_config, keys_of);
    // The driver's line options, read by the driver's own rule.
    const uint32_t on = read_line_options([&](const std::string& key) { return from_config("QUANDEL", key); });
    std::string options;
    for (const LineOptionKey& option : LINE_OPTION_KEYS)
        if (on & static_cast<uint32_t>(option.option)) options += std::string(options.empty() ? "" : ", ") + option.key;
    MVRegionLog(MVREGION_LOG_INFO, ("driver line options on: " + (options.empty() ? "none" : options)).c_str());
    if (std::string problem = config_failure(); !problem.empty()) {
        error = "the runtime cannot use the parameter file: " + problem;
        return false;
    }
    for (const std::string& refused : config_.names.refused()) {
        std::lock_guard<std::mutex> lock(output_lock());
        std::fprintf(stderr, "zarpelt: warning: %s: [QUANDEL] %s\n", settings_.config_path.c_str(), refused.c_str());
    }
    if (!config_.unknown_keys.empty()) {
        std::string known;
        for (const char* const* k = tool_section_keys; *k; ++k) known += std::string(known.empty() ? "" : ", ") + *k;
        error = "the parameter file '" + settings_.config_path + "' sets '" + config_.unknown_keys.front() +
                "' in [zarpelt], which is not one of the tool's keys (" + known + ")";
        return false;
    }
    return true;
}

bool Session::load_driver(std::string& error)
{
    LoadedDriver loaded;
    bool ok = zarpelt::load_driver(settings_.driver_path, settings_.trace_mask, settings_.response_timeout,
                                   settings_.retries, loaded, error);
    driver_ = std::move(loaded.library);
    host_ = std::move(loaded.host);
    return ok;
}

bool Session::open(size_t units, std::string& error, const std::string& port)
{
    const std::string& name = port.empty() ? settings_.port : port;
    Outcome outcome;
    channel_ = host_->open(name, static_cast<int16_t>(std::max<size_t>(units, 1)), &outcome);
    if (!channel_) {
        error = "cannot open the port '" + name + "': " + open_failure(name, outcome);
        return false;
    }
    // The watch always sees the line: what each request put on it is shown
    // in its row and counted in the health view; --monitor also prints it.
    // Command 15: the LU's low byte is the monitor mode (0: every request
    // and every response), the completion field the routine.
    LineWatch::instance().attach(&channel_->data(), settings_.monitor);
    MVRegionSetLineTap(line_tap, nullptr);
    Request monitor;
    monitor.dcb().command = CMD_SET_MONITOR;
    monitor.dcb().channel = channel_->index();
    monitor.dcb().LU = 0;
    monitor.dcb().completion = PtrToAddr(reinterpret_cast<void*>(&monitor_print));
    host_->send(monitor);
    return true;
}

Millis Session::wait_limit(size_t queued) const
{
    // Each send reloads the channel's retries, so in the worst case every
    // request queued with this one adds a full round of sends.
    const long round = static_cast<long>(settings_.retries + 1) * settings_.response_timeout;
    return Millis(static_cast<long>(queued + 1) * round + 2000);
}

bool Session::wait(Request& request, Millis limit) const
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!request.wait(Millis(100))) {
        if (interrupted.load() || std::chrono::steady_clock::now() >= deadline) return false;
    }
    return true;
}

void Session::init_units(const std::vector<uint16_t>& stations)
{
    add_units(stations);
    retry_units();
    // An answer that came garbled, or behind noise that left the channel's
    // status at a failure, is worth another unit start; silence is not.
    for (int again = 0; again < 2 && !interrupted.load(); ++again) {
        bool garbled = false;
        for (const Unit& u : units_) garbled = garbled || (!u.answered && u.host_status == HOST_COMM);
        if (!garbled) break;
        retry_units();
    }
}

void Session::windowed(size_t n, const std::function<std::unique_ptr<Request>(size_t)>& submit,
                       const std::function<void(size_t, std::unique_ptr<Request>&, bool)>& done)
{
    const size_t most = static_cast<size_t>(std::clamp(settings_.in_flight, 1, int(SLOT_COUNT)));
    const Millis limit = wait_limit(std::min(n, most));
    std::deque<std::pair<size_t, std::unique_ptr<Request>>> flying;
    auto land = [&]() {
        auto& [k, request] = flying.front();
        bool completed = wait(*request, limit);
        done(k, request, completed);
        if (!completed && request) leave_to_driver(std::move(request));
        flying.pop_front();
    };
    size_t k = 0;
    for (; k < n; ++k) {
        while (flying.size() >= most) land();
        if (interrupted.load()) break;
        std::unique_ptr<Request> request = submit(k);
        if (request) flying.emplace_back(k, std::move(request));
    }
    while (!flying.empty()) land();
    // Not sent after Ctrl-C: each still gets its end.
    for (std::unique_ptr<Request> none; k < n; ++k) done(k, none, false);
}

std::unique_ptr<Request> Session::submit_unit_start(Unit& unit)
{
    std::unique_ptr<Request> request = channel_->prepare_init_unit(std::to_string(unit.station));
    LineWatch::instance().forget(&request->dcb());
    host_->send(*request);
    return request;
}

void Session::finish_unit_start(Unit& unit, Request* ended, bool completed)
{
    if (!completed || !ended) {
        unit.failure = interrupted.load() ? "interrupted" : "its unit start did not complete in time";
        return;
    }
    Request& request = *ended;
    Outcome o = request.outcome();
    FailureKind kind;
    std::string words;
    LineWatch::instance().complete(&request.dcb(), unit.station, o.driver_status, kind, words);
    unit.start_kind = kind;
    unit.lu = request.dcb().LU;
    unit.answered = o.ok();
    unit.host_status = o.host_status;
    unit.driver_status = o.driver_status;
    // Any station on the line may answer "SP ON": an unanswered one says
    // the line is silent, not which station.
    unit.failure = o.ok() ? ""
                          : "nothing on the line " + settings_.port + " answered the unit start (SP ON) for station " +
                                std::to_string(unit.station) + ": " +
                                (words.empty() ? outcome_words(o.driver_status, o.host_status) : words);
}

void Session::add_units(const std::vector<uint16_t>& stations)
{
    for (uint16_t s : stations)
        if (!unit_for(s)) units_.push_back(Unit{s, -1, false, "its unit start was not sent"});
}

void Session::retry_units()
{
    std::vector<Unit*> waiting;
    for (Unit& u : units_)
        if (!u.answered) waiting.push_back(&u);
    windowed(
        waiting.size(), [&](size_t k) { return submit_unit_start(*waiting[k]); },
        [&](size_t k, std::unique_ptr<Request>& request, bool completed) {
            finish_unit_start(*waiting[k], request.get(), completed);
        });
}

std::unique_ptr<Request> Session::submit_status(const Unit& unit)
{
    auto request = std::make_unique<Request>();
    request->dcb().command = CMD_UNIT_STATUS;
    request->dcb().channel = channel_->index();
    request->dcb().LU = unit.lu;
    LineWatch::instance().forget(&request->dcb());
    host_->send(*request);
    return request;
}

void Session::finish_status(const Unit& unit, Request& request, bool completed)
{
    if (!completed) return;
    FailureKind kind;
    std::string words;
    LineWatch::instance().complete(&request.dcb(), unit.station, request.outcome().driver_status, kind, words);
}

void Session::probe_offline()
{
    std::vector<Unit*> offline;
    for (Unit& u : units_)
        if (u.answered && !online(u)) offline.push_back(&u);
    windowed(
        offline.size(), [&](size_t k) { return submit_status(*offline[k]); },
        [&](size_t k, std::unique_ptr<Request>& request, bool completed) {
            if (request) finish_status(*offline[k], *request, completed);
        });
}

const Unit* Session::unit_for(uint16_t station) const
{
    for (const Unit& u : units_)
        if (u.station == station) return &u;
    return nullptr;
}

uint16_t Session::station_of(const AddressParts& address) const
{
    return address.is_tag() ? settings_.station : address.number;
}

bool Session::online(const Unit& unit)
{
    if (!channel_ || unit.lu < 0) return false;
    return channel_->unit(unit.lu).online != 0;
}

std::unique_ptr<Request> Session::submit(Job& job, bool write)
{
    job.outcome = Outcome{};
    job.failure.clear();
    job.words.clear();
    job.kind = FailureKind::none;
    job.sent.reset();
    const uint16_t station = job.via >= 0 ? static_cast<uint16_t>(job.via) : station_of(job.address);
    const Unit* unit = unit_for(station);
    if (!unit || !unit->answered) {
        job.failure = "not sent: " + (unit ? unit->failure : std::string("no unit for its station"));
        if (unit) job.outcome = Outcome{true, unit->host_status, unit->driver_status};
        job.kind = FailureKind::not_sent;
        job.at = WallClock::now();
        LineWatch::instance().not_sent(station, job.failure);
        return nullptr;
    }
    Raw raw = static_cast<Raw>(raw_code(job.type));
    // The DCB is made and watched before the driver sees it.
    std::unique_ptr<Request> request =
        write ? channel_->prepare_write(unit->lu, to_address(job.address), raw, job.count, job.values.data(),
                                        job.values.size(), job.width)
              : channel_->prepare_read(unit->lu, to_address(job.address), raw, job.count, job.width);
    LineWatch::instance().forget(&request->dcb());
    host_->send(*request);
    return request;
}

void Session::finish(Job& job, Request& request, bool completed, bool write)
{
    job.at = WallClock::now();
    if (!completed) {
        job.failure = interrupted.load() ? "interrupted" : "no completion in time";
        return;
    }
    job.outcome = request.outcome();
    job.sent = LineWatch::instance().complete(&request.dcb(),
                                              job.via >= 0 ? static_cast<uint16_t>(job.via) : station_of(job.address),
                                              job.outcome.driver_status,
                                              job.kind, job.words);
    if (!write) job.values = request.buffer();
    // A station is online while its own requests are answered; one the
    // driver refused without sending says nothing of it.
    const uint16_t station = job.via >= 0 ? static_cast<uint16_t>(job.via) : station_of(job.address);
    for (Unit& u : units_)
        if (u.station == station && job.kind != FailureKind::other)
            u.own_answer = job.kind == FailureKind::none || job.kind == FailureKind::garbled ||
                           job.kind == FailureKind::refused;
}

void Session::run(std::vector<Job>& jobs, bool write)
{
    windowed(
        jobs.size(), [&](size_t k) { return submit(jobs[k], write); },
        [&](size_t k, std::unique_ptr<Request>& request, bool completed) {
            if (request) finish(jobs[k], *request, completed, write);
            else if (jobs[k].failure.empty()) {
                jobs[k].at = WallClock::now();
                jobs[k].failure = "interrupted";
            }
        });
}

void Session::launch(std::unique_ptr<Request> request, Landing landing)
{
    const size_t most = static_cast<size_t>(std::clamp(settings_.in_flight, 1, int(SLOT_COUNT)));
    Request& r = *request;
    flights_.push_back({std::move(request), std::move(landing), std::chrono::steady_clock::now() + wait_limit(most)});
    r.on_completion([this]() {
        std::lock_guard<std::mutex> lock(landed_mutex_);
        ++landings_;
        landed_.notify_all();
    });
}

size_t Session::land(std::chrono::steady_clock::time_point until)
{
    for (;;) {
        uint64_t seen;
        {
            std::lock_guard<std::mutex> lock(landed_mutex_);
            seen = landings_;
        }
        size_t landed = 0;
        const auto now = std::chrono::steady_clock::now();
        const bool stopping = interrupted.load();
        auto earliest = until;
        for (size_t k = 0; k < flights_.size();) {
            const bool completed = flights_[k].request->completions() > 0;
            if (!completed && now < flights_[k].bound && !stopping) {
                earliest = std::min(earliest, flights_[k].bound);
                ++k;
                continue;
            }
            Flight flight = std::move(flights_[k]);
            flights_.erase(flights_.begin() + static_cast<std::ptrdiff_t>(k));
            flight.landing(*flight.request, completed);
            if (!completed) leave_to_driver(std::move(flight.request));
            ++landed;
        }
        if (landed || stopping || flights_.empty() || now >= until) return landed;
        // Woken by a completion, by the first bound, or to look at Ctrl-C.
        std::unique_lock<std::mutex> lock(landed_mutex_);
        landed_.wait_until(lock, std::min(earliest, now + std::chrono::milliseconds(100)),
                           [&] { return landings_ != seen; });
    }
}

std::unique_ptr<Request> Session::address_request(int8_t command, const AddressParts& address, size_t bytes) const
{
    return zarpelt::address_request(command, channel_ ? channel_->index() : 0, to_address(address), bytes);
}

std::string Session::address_text(const AddressParts& address)
{
    // AddressToText needs no channel; the longest text takes 89 bytes.
    std::unique_ptr<Request> request = address_request(CMD_ADDRESS_TEXT, address, 128);
    host_->run(*request);
    const char* text = reinterpret_cast<const char*>(request->buffer().data());
    return std::string(text, strnlen(text, request->buffer().size()));
}

bool Session::database(const AddressParts& address, int16_t width, int16_t& size, int16_t& most)
{
    if (!channel_) return false;
    std::unique_ptr<Request> request = address_request(CMD_ADDRESS_SIZE, address, 4);
    request->dcb().BW = width;
    Outcome o = host_->run(*request);
    std::memcpy(&size, request->buffer().data(), sizeof size);
    std::memcpy(&most, request->buffer().data() + 2, sizeof most);
    return o.ok();
}

ChannelStats Session::statistics()
{
    ChannelStats stats;
    if (!channel_) return stats;
    ::ChannelStats block{};
    channel_->command(CMD_STATISTICS, 0, &block);  // LU 0: nothing is cleared
    stats.timeouts = block.timeoutCount;
    stats.retries = block.retryCount;
    stats.orphans = block.orphanCount;
    stats.demoted = block.demotedCount;
    return stats;
}

void Session::leave_to_driver(std::unique_ptr<Request> request) { left_.push_back(std::move(request)); }

void Session::close()
{
    if (channel_) LineWatch::instance().detach();
    channel_.reset();
    // Closing the channel ended every DCB the driver still held.
    left_.clear();
    if (host_) {
        Request release;
        release.dcb().command = CMD_RELEASE_SERIAL;
        host_->send(release);
    }
    host_.reset();
    driver_.reset();
}

}  // namespace zarpelt::client
