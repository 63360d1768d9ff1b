#include "line.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "mvregion/mvregion_runtime.h"
#include "line_watch.h"
#include "report.h"
#include "session.h"
#include "input.h"
#include "status_text.h"
#include "visible_text.h"

namespace zarpelt::gateway {
namespace {

enum StationState { starting = 0, online = 1, suspect = 2, offline = 3 };
const char* const station_state_names[] = {"starting", "online", "no_answer", "offline"};

enum class Kind { init, probe, read, write };

void log(int level, const std::string& text) { MVRegionLog(level, text.c_str()); }

// ---- the monitor routines, one per slot ----

Line* monitor_lines[32] = {};

template <int Slot>
int32_t monitor_entry(const char* text, const char* data, uint16_t length)
{
    if (Line* line = monitor_lines[Slot]) line->on_monitor(text, data, length);
    return 0;
}

template <int... Slots>
constexpr std::array<MonitorRoutine, sizeof...(Slots)> routines(std::integer_sequence<int, Slots...>)
{
    return {&monitor_entry<Slots>...};
}
constexpr auto monitor_table = routines(std::make_integer_sequence<int, 32>());

bool values_differ(const std::vector<cli::Value>& a, const std::vector<cli::Value>& b, double deadband)
{
    if (a.size() != b.size()) return true;
    for (size_t i = 0; i < a.size(); ++i) {
        if (a[i].type == cli::ValueType::real) {
            double d = std::fabs(static_cast<double>(a[i].real) - static_cast<double>(b[i].real));
            if (std::isnan(d) ? !(std::isnan(a[i].real) && std::isnan(b[i].real)) : d > deadband) return true;
            if (deadband == 0 && a[i].real != b[i].real) return true;
        } else if (a[i].integer != b[i].integer || a[i].text != b[i].text) {
            return true;
        }
    }
    return false;
}

// The driver's own text of an address (command 13; no channel needed).
std::string driver_text(DriverHost& host, const cli::AddressParts& parts)
{
    std::unique_ptr<Request> request = address_request(CMD_ADDRESS_TEXT, 0, cli::to_address(parts), 128);
    host.run(*request);
    const char* text = reinterpret_cast<const char*>(request->buffer().data());
    return std::string(text, strnlen(text, request->buffer().size()));
}

}  // namespace

// ---- what the engine keeps ----

struct Line::Group {
    ScanConfig config;
    SteadyClock::time_point next_due;
    uint64_t rounds = 0, overruns = 0;
};

struct Line::Point {
    PointConfig config;
    std::string address;  // the driver's text, as topics carry it
    std::shared_ptr<Group> group;
    double deadband = 0;
    Millis max_silence{60000};
    Millis stale_after{3000};

    bool busy = false;  // its read is queued or outstanding
    std::vector<cli::Value> values;
    bool has_value = false;
    Quality quality = Quality::unknown;
    int32_t driver_status = 0;
    SystemClock::time_point read_at;          // the latest read, good or not
    SteadyClock::time_point good_at;          // the latest good read
    SteadyClock::time_point attempted_at;     // the latest read that ended, or was not sent
    uint64_t reads = 0, failures = 0;

    bool published = false;
    std::vector<cli::Value> published_values;
    Quality published_quality = Quality::unknown;
    SteadyClock::time_point published_at;
    uint64_t publications = 0;
};

struct Line::Station {
    uint16_t number = 0;
    int16_t lu = -1;
    int state = starting;
    int outstanding = 0;
    SteadyClock::time_point next_probe;
    int no_response_run = 0;  // consecutive reads and writes without an answer
    uint64_t requests = 0, good = 0, probes = 0;
    std::map<std::string, uint64_t> failures;  // by quality name
    std::string last_error;
    SystemClock::time_point last_error_at;
    ResponseTimes times;
};

struct Line::WriteJob {
    WriteConfig config;
    std::vector<uint8_t> data;
    int16_t count = 1;
    json value;
    WriteDone done;
};

struct Line::Pending {
    Kind kind = Kind::read;
    std::unique_ptr<Request> request;
    std::shared_ptr<Point> point;
    std::unique_ptr<WriteJob> write;
    Station* station = nullptr;
    SteadyClock::time_point sent;
    int misses = 0;  // rounds of silence counted before it completed
};

// ---- helpers ----

const char* quality_name(Quality q)
{
    switch (q) {
    case Quality::unknown: return "unknown";
    case Quality::good: return "good";
    case Quality::stale: return "stale";
    case Quality::no_response: return "no_response";
    case Quality::offline: return "offline";
    case Quality::garbled: return "garbled";
    case Quality::refused: return "refused";
    }
    return "unknown";
}

Quality quality_of(int32_t status)
{
    switch (status) {
    case ST_OK: return Quality::good;
    case ST_NO_RESPONSE: return Quality::no_response;
    case ST_OFFLINE: return Quality::offline;
    case ST_GARBLED:
    case ST_NO_SEQUENCE:
    case ST_UNKNOWN_SEQUENCE:
    case ST_RECV_OVERFLOW: return Quality::garbled;
    default: return Quality::refused;
    }
}

void ResponseTimes::add(double seconds)
{
    for (size_t i = 0; i < bucket_count; ++i)
        if (seconds <= bounds[i]) {
            ++buckets[i];
            break;
        }
    ++count;
    sum += seconds;
    recent.push_back(seconds);
    if (recent.size() > 512) recent.pop_front();
}

double ResponseTimes::percentile(double p) const
{
    if (recent.empty()) return 0;
    std::vector<double> sorted(recent.begin(), recent.end());
    std::sort(sorted.begin(), sorted.end());
    size_t i = static_cast<size_t>(std::ceil(p * static_cast<double>(sorted.size()))) - 1;
    return sorted[std::min(i, sorted.size() - 1)];
}

MonitorRoutine monitor_routine(int slot, Line* line)
{
    if (slot < 0 || slot >= 32) return nullptr;
    monitor_lines[slot] = line;
    return monitor_table[static_cast<size_t>(slot)];
}

// ---- the line ----

Line::Line(const GatewayConfig& gateway, const LineConfig& line, DriverHost& host, int monitor_slot)
    : names_(gateway.names),
      round_(static_cast<long>(gateway.retries + 1) * gateway.response_timeout),
      response_timeout_(gateway.response_timeout),
      http_(gateway.http),
      config_(line),
      host_(host),
      monitor_slot_(monitor_slot)
{
    for (uint16_t s : config_.stations) {
        auto station = std::make_unique<Station>();
        station->number = s;
        stations_.push_back(std::move(station));
    }
}

Line::~Line() { stop(); }

void Line::set_sink(LineSink* sink)
{
    std::lock_guard<std::mutex> lock(mutex_);
    sink_ = sink;
}

bool Line::start(std::string& error)
{
    Outcome outcome;
    channel_ = host_.open(config_.port, static_cast<int16_t>(stations_.size()), &outcome);
    if (!channel_) {
        error = "line " + config_.name + ": cannot open the port '" + config_.port +
                "': " + cli::outcome_words(outcome.driver_status, outcome.host_status) + " (the log line above says why)";
        return false;
    }
    if (MonitorRoutine routine = monitor_routine(monitor_slot_, this)) {
        // Command 15, mode 0: every request when it is built, every response.
        Request monitor;
        monitor.dcb().command = CMD_SET_MONITOR;
        monitor.dcb().channel = channel_->index();
        monitor.dcb().LU = 0;
        monitor.dcb().completion = PtrToAddr(reinterpret_cast<void*>(routine));
        host_.send(monitor);
    }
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
    log(MVREGION_LOG_INFO, "line " + config_.name + ": scanning on " + config_.port);
    return true;
}

void Line::stop()
{
    if (!thread_.joinable()) return;
    stopping_ = true;
    wake();
    thread_.join();
}

void Line::wake()
{
    std::lock_guard<std::mutex> lock(wake_mutex_);
    woken_ = true;
    wake_.notify_one();
}

bool Line::check_counts(const std::vector<ScanConfig>& scans, std::string& error)
{
    for (const ScanConfig& scan : scans) {
        if (scan.line != config_.name) continue;
        for (const PointConfig& p : scan.points) {
            // DataBase (command 9): the element size and the most elements
            // one request may carry, for the address and the width.
            std::unique_ptr<Request> request = address_request(CMD_ADDRESS_SIZE, channel_->index(),
                                                               cli::to_address(p.address), 4);
            request->dcb().BW = p.width;
            host_.run(*request);
            int16_t most = 0;
            std::memcpy(&most, request->buffer().data() + 2, sizeof most);
            if (p.count > most) {
                error = "[scan " + scan.name + "] " + p.label + " = '" + p.text + "': the driver reads at most " +
                        std::to_string(most) + " elements from the address as " + cli::type_name(p.type) +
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
    // Spread the groups of each station over their period.
    std::map<uint16_t, std::vector<std::shared_ptr<Group>>> by_station;
    std::vector<std::shared_ptr<Group>> groups;
    std::vector<std::shared_ptr<Point>> points;
    const auto now = SteadyClock::now();
    for (const ScanConfig& scan : scans) {
        if (scan.line != config_.name) continue;
        auto group = std::make_shared<Group>();
        group->config = scan;
        groups.push_back(group);
        by_station[scan.points.front().station].push_back(group);
        for (const PointConfig& pc : scan.points) {
            auto point = std::make_shared<Point>();
            point->config = pc;
            point->address = driver_text(host_, pc.address);
            point->group = group;
            point->deadband = scan.deadband.value_or(publishing.deadband);
            point->max_silence = scan.max_silence.value_or(publishing.max_silence);
            point->stale_after = std::max(3 * scan.period, scan.period + round_ + Millis(1000));
            points.push_back(point);
        }
    }
    for (auto& [station, list] : by_station)
        for (size_t i = 0; i < list.size(); ++i)
            list[i]->next_due = now + list[i]->config.period * static_cast<long>(i) / static_cast<long>(list.size());

    std::lock_guard<std::mutex> lock(mutex_);
    // Values of the same address, type and count carry over.
    for (auto& p : points)
        for (auto& old : points_)
            if (old->address == p->address && old->config.type == p->config.type && old->config.count == p->config.count) {
                p->values = old->values;
                p->has_value = old->has_value;
                p->quality = old->quality;
                p->driver_status = old->driver_status;
                p->read_at = old->read_at;
                p->good_at = old->good_at;
                p->published = old->published;
                p->published_values = old->published_values;
                p->published_quality = old->published_quality;
                p->published_at = old->published_at;
                p->publications = old->publications;
            }
    points_ = points;
    read_queue_.clear();  // the old groups' reads still outstanding finish on their own points
    writes_.clear();
    for (const WriteConfig& w : writes)
        if (w.line == config_.name) writes_.push_back(w);
    groups_ = groups;
    status_changed_ = true;
}

Line::Station* Line::station(uint16_t number)
{
    for (auto& s : stations_)
        if (s->number == number) return s.get();
    return nullptr;
}

int Line::cap(const Station& s, SteadyClock::time_point now) const
{
    // A station that did not answer its last request, or whose oldest
    // request has waited longer than a response time-out, keeps one request
    // on the line at a time, the way a probe does.  Otherwise a station
    // takes all but one of the line's requests when it shares the line, so
    // that a station that falls silent holds back no other.
    if (s.state != online) return 1;
    for (auto& p : pending_)
        if (p->station == &s && now - p->sent > response_timeout_) return 1;
    return stations_.size() > 1 ? std::max(1, config_.in_flight - 1) : config_.in_flight;
}

void Line::submit(std::unique_ptr<Request> request, Pending pending)
{
    // Called without the lock; the request was sent already.
    auto p = std::make_unique<Pending>(std::move(pending));
    p->request = std::move(request);
    p->request->on_completion([this] { wake(); });
    std::lock_guard<std::mutex> lock(mutex_);
    pending_.push_back(std::move(p));
}

void Line::run()
{
    // The unit start of every station, all at once.
    {
        std::vector<std::pair<Station*, std::string>> starts;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            for (auto& s : stations_) {
                s->outstanding = 1;
                starts.emplace_back(s.get(), std::to_string(s->number));
            }
        }
        for (auto& [s, text] : starts) {
            Pending p;
            p.kind = Kind::init;
            p.station = s;
            p.sent = SteadyClock::now();
            submit(channel_->submit_init_unit(text), std::move(p));
        }
    }
    auto last_statistics = SteadyClock::now();
    while (!stopping_.load()) {
        auto now = SteadyClock::now();
        heartbeat_ = now.time_since_epoch().count();
        collect(now);
        schedule(now);
        dispatch(now);
        check_silence(now);
        check_overdue(now);
        if (now - last_statistics >= Millis(1000)) {
            refresh_statistics();
            last_statistics = now;
        }
        publish_status();
        // Until the next group is due, a probe, or a completion.
        auto until = now + Millis(100);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            for (auto& g : groups_) until = std::min(until, g->next_due);
            for (auto& s : stations_)
                if (s->state == offline) until = std::min(until, s->next_probe);
        }
        std::unique_lock<std::mutex> lock(wake_mutex_);
        wake_.wait_until(lock, std::max(until, now + Millis(1)), [this] { return woken_ || stopping_.load(); });
        woken_ = false;
    }
    // The end: nothing new; what is outstanding finishes within its bound.
    auto deadline = SteadyClock::now() + round_ + Millis(1000);
    for (;;) {
        collect(SteadyClock::now());
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (pending_.empty()) break;
        }
        if (SteadyClock::now() >= deadline) break;
        std::unique_lock<std::mutex> lock(wake_mutex_);
        wake_.wait_for(lock, Millis(20), [this] { return woken_; });
        woken_ = false;
    }
    std::vector<std::unique_ptr<WriteJob>> unsent;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        closed_ = true;  // no write joins the queue from here on
        for (auto& w : write_queue_) unsent.push_back(std::move(w));
        write_queue_.clear();
    }
    for (auto& w : unsent)
        if (w->done) w->done({{"ok", false}, {"error", "the gateway is stopping"}, {"ts", rfc3339(SystemClock::now())}});
    channel_->close();  // ends whatever is left; the driver is done with every DCB
    collect(SteadyClock::now());
    monitor_routine(monitor_slot_, nullptr);
    std::lock_guard<std::mutex> lock(mutex_);
    pending_.clear();
}

void Line::collect(SteadyClock::time_point now)
{
    std::vector<std::unique_ptr<Pending>> done;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto it = pending_.begin(); it != pending_.end();) {
            if ((*it)->request->completions() > 0) {
                done.push_back(std::move(*it));
                it = pending_.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& p : done) {
        Outcome o = p->request->outcome();
        WriteDone write_done;
        json write_result;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            Station& s = *p->station;
            s.outstanding = std::max(0, s.outstanding - 1);
            double seconds = std::chrono::duration<double>(SteadyClock::now() - p->sent).count();
            ++s.requests;
            ++requests_;
            Quality q = quality_of(o.driver_status);
            if (!o.completed) q = Quality::refused;
            if (q == Quality::good) {
                ++s.good;
                s.times.add(seconds);
            } else if (!(p->misses > 0 && q == Quality::no_response)) {
                ++s.failures[quality_name(q)];
                s.last_error = cli::outcome_words(o.driver_status, o.host_status);
                s.last_error_at = SystemClock::now();
            }
            if (p->kind == Kind::init || p->kind == Kind::probe) {
                if (p->kind == Kind::init) s.lu = p->request->dcb().LU;
                if (p->kind == Kind::probe) ++s.probes;
                if (o.ok() || q == Quality::garbled) {
                    // A garbled answer is an answer: the station is there.
                    if (s.state != online)
                        log(MVREGION_LOG_INFO, "line " + config_.name + ": station " + std::to_string(s.number) +
                                                   " answers its unit start" + (o.ok() ? "" : " (garbled)") +
                                                   ": online");
                    s.no_response_run = 0;
                    set_station_state(s, online);
                } else {
                    if (s.state != offline)
                        log(MVREGION_LOG_WARNING, "line " + config_.name + ": station " + std::to_string(s.number) +
                                                      " did not answer its unit start (" + s.last_error +
                                                      "): offline, asked again every " +
                                                      std::to_string(config_.probe_period.count()) + " ms");
                    set_station_state(s, offline);
                    s.next_probe = now + config_.probe_period;
                }
            } else {
                // An overdue request already counted as a miss.
                if (!(p->misses > 0 && q == Quality::no_response)) note_answer(s, q, now);
                if (p->kind == Kind::read) {
                    finish_read(*p, o, now);
                } else if (p->write) {
                    write_done = p->write->done;
                    write_result = {{"ok", o.ok()}, {"value", p->write->value}, {"ts", rfc3339(SystemClock::now())}};
                    if (!o.ok()) write_result["error"] = cli::outcome_words(o.driver_status, o.host_status);
                    ++writes_done_;
                    log(o.ok() ? MVREGION_LOG_INFO : MVREGION_LOG_WARNING,
                        "line " + config_.name + ": write " + p->write->config.text + " = " + json_text(p->write->value) +
                            (o.ok() ? ": ok" : ": " + write_result["error"].get<std::string>()));
                }
            }
        }
        if (write_done) write_done(write_result);
    }
}

void Line::note_answer(Station& s, Quality q, SteadyClock::time_point now)
{
    if (q == Quality::no_response) ++s.no_response_run;
    if (q == Quality::good || q == Quality::garbled || q == Quality::refused) {
        s.no_response_run = 0;
        if (s.state == suspect) set_station_state(s, online);
    } else if (q == Quality::no_response && s.state == online && s.no_response_run < config_.offline_after) {
        set_station_state(s, suspect);
    } else if (q == Quality::offline || (q == Quality::no_response && s.no_response_run >= config_.offline_after)) {
        if (s.state != offline)
            log(MVREGION_LOG_WARNING, "line " + config_.name + ": station " + std::to_string(s.number) +
                                          " is offline; asked with the status query every " +
                                          std::to_string(config_.probe_period.count()) + " ms");
        set_station_state(s, offline);
        s.next_probe = now + config_.probe_period;
    }
}

void Line::check_overdue(SteadyClock::time_point now)
{
    // A request the driver still holds after all its sends would have
    // timed out (a port lost and reopened in the background holds its
    // requests) counts as a miss now: its value is marked, its station
    // demoted.  The DCB stays with the driver until it completes.
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& p : pending_) {
        if (p->kind == Kind::probe || p->kind == Kind::init || p->station->state == offline) continue;
        // Each further round of silence is one more miss.
        if (now - p->sent < (p->misses + 1) * round_ + Millis(1000)) continue;
        ++p->misses;
        Station& s = *p->station;
        ++s.failures[quality_name(Quality::no_response)];
        s.last_error = "no answer within " + std::to_string(((p->misses) * round_ + Millis(1000)).count()) + " ms";
        s.last_error_at = SystemClock::now();
        note_answer(s, Quality::no_response, now);
        if (p->point && p->point->quality != Quality::no_response && p->point->quality != Quality::offline) {
            p->point->quality = Quality::no_response;
            p->point->driver_status = ST_NO_RESPONSE;
            p->point->read_at = SystemClock::now();
            publish_due(*p->point, now, false);
        }
    }
}

void Line::finish_read(Pending& p, const Outcome& o, SteadyClock::time_point now)
{
    Point& point = *p.point;
    point.busy = false;
    point.read_at = SystemClock::now();
    point.attempted_at = now;
    ++point.reads;
    point.driver_status = o.driver_status;
    if (o.ok()) {
        point.values = cli::decode_values(point.config.type, p.request->buffer(), point.config.count, point.config.width);
        point.has_value = true;
        point.quality = Quality::good;
        point.good_at = now;
    } else {
        ++point.failures;
        point.quality = o.completed ? quality_of(o.driver_status) : Quality::refused;
    }
    publish_due(point, now, false);
}

void Line::publish_due(Point& point, SteadyClock::time_point now, bool force)
{
    bool change = !point.published || point.quality != point.published_quality ||
                  (point.quality == Quality::good && values_differ(point.values, point.published_values, point.deadband));
    if (!change && !force && now - point.published_at < point.max_silence) return;
    point.published = true;
    point.published_values = point.values;
    point.published_quality = point.quality;
    point.published_at = now;
    ++point.publications;
    if (sink_) sink_->value(point.address, point_payload(point));
}

json Line::point_payload(const Point& point) const
{
    json value;
    if (point.has_value) {
        if (point.config.count == 1 && !point.values.empty()) {
            value = cli::value_json(point.values.front());
        } else {
            value = json::array();
            for (const cli::Value& v : point.values) value.push_back(cli::value_json(v));
        }
    }
    json out = {{"value", value},
                {"quality", quality_name(point.quality)},
                {"ts", point.read_at == SystemClock::time_point() ? json() : json(rfc3339(point.read_at))},
                {"status", point.quality == Quality::unknown ? "not read yet"
                                                             : cli::driver_status_words(point.driver_status)}};
    if (point.quality != Quality::good && point.quality != Quality::unknown) out["driver_status"] = point.driver_status;
    return out;
}

void Line::set_station_state(Station& s, int state)
{
    if (s.state == state) return;
    s.state = state;
    status_changed_ = true;
    if (state != offline) return;
    // Its values keep their last reading and take the quality offline.
    auto now = SteadyClock::now();
    for (auto& p : points_)
        if (p->config.station == s.number && p->quality != Quality::offline) {
            p->quality = Quality::offline;
            p->driver_status = ST_OFFLINE;
            publish_due(*p, now, false);
        }
}

void Line::schedule(SteadyClock::time_point now)
{
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& g : groups_) {
        if (now < g->next_due) continue;
        g->next_due += g->config.period;
        if (g->next_due <= now) g->next_due = now + g->config.period;
        // An address whose read of the last round is still queued or
        // outstanding skips this one: a silent station's addresses never
        // hold back the others of the group.
        ++g->rounds;
        bool skipped = false;
        for (auto& p : points_)
            if (p->group == g) {
                if (p->busy) {
                    skipped = true;
                    continue;
                }
                p->busy = true;
                read_queue_.push_back(p);
            }
        if (skipped) {
            ++g->overruns;
            ++overruns_;
        }
    }
}

void Line::dispatch(SteadyClock::time_point now)
{
    for (;;) {
        // Choose under the lock, send without it.
        Pending chosen;
        std::unique_ptr<WriteJob> write;
        std::shared_ptr<Point> point;
        std::string refused;
        WriteDone refused_done;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            int outstanding = static_cast<int>(pending_.size());
            if (outstanding >= config_.in_flight) return;
            Station* target = nullptr;
            // Writes first, then probes, then the read queue in order.
            for (auto it = write_queue_.begin(); it != write_queue_.end() && !target; ++it) {
                Station* s = station((*it)->config.station);
                if (!s || s->state == offline || s->state == starting) {
                    if (s && s->state == starting) continue;
                    refused = "station " + std::to_string((*it)->config.station) + " is offline";
                    refused_done = (*it)->done;
                    write_queue_.erase(it);
                    break;
                }
                if (s->outstanding >= cap(*s, now)) continue;
                target = s;
                write = std::move(*it);
                write_queue_.erase(it);
                chosen.kind = Kind::write;
            }
            if (!refused.empty()) {
                ++writes_refused_;
            } else if (!target) {
                for (auto& s : stations_)
                    if (s->state == offline && now >= s->next_probe && s->outstanding == 0 && s->lu >= 0) {
                        target = s.get();
                        chosen.kind = Kind::probe;
                        s->next_probe = now + config_.probe_period;
                        break;
                    }
            }
            if (!target && refused.empty()) {
                for (auto it = read_queue_.begin(); it != read_queue_.end();) {
                    Station* s = station((*it)->config.station);
                    if (!s || s->state == offline) {
                        // Not sent: the value keeps its reading, marked offline.
                        Point& p = **it;
                        p.busy = false;
                        p.attempted_at = now;
                        if (p.quality != Quality::offline) {
                            p.quality = Quality::offline;
                            p.driver_status = ST_OFFLINE;
                            publish_due(p, now, false);
                        }
                        it = read_queue_.erase(it);
                        continue;
                    }
                    if (s->state == starting || s->outstanding >= cap(*s, now)) {
                        ++it;
                        continue;
                    }
                    target = s;
                    point = *it;
                    read_queue_.erase(it);
                    chosen.kind = Kind::read;
                    break;
                }
            }
            if (!target && refused.empty()) return;
            if (target) {
                ++target->outstanding;
                chosen.station = target;
            }
        }
        if (!refused.empty()) {
            if (refused_done)
                refused_done({{"ok", false}, {"error", refused}, {"ts", rfc3339(SystemClock::now())}});
            continue;
        }
        chosen.sent = SteadyClock::now();
        const int16_t lu = chosen.station->lu;
        std::unique_ptr<Request> request;
        if (chosen.kind == Kind::probe) {
            request = std::make_unique<Request>();
            request->dcb().command = CMD_UNIT_STATUS;
            request->dcb().channel = channel_->index();
            request->dcb().LU = lu;
            host_.send(*request);
        } else if (chosen.kind == Kind::write) {
            request = channel_->submit_write(lu, cli::to_address(write->config.address),
                                             static_cast<Raw>(cli::raw_code(write->config.type)), write->count,
                                             write->data.data(), write->data.size(), write->config.width);
            chosen.write = std::move(write);
        } else {
            request = channel_->submit_read(lu, cli::to_address(point->config.address),
                                            static_cast<Raw>(cli::raw_code(point->config.type)), point->config.count,
                                            point->config.width);
            chosen.point = point;
        }
        submit(std::move(request), std::move(chosen));
    }
}

void Line::check_silence(SteadyClock::time_point now)
{
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& p : points_) {
        if (p->quality == Quality::good && now - p->good_at > p->stale_after) p->quality = Quality::stale;
        // Reads publish at their completion; this covers the values that
        // no read reaches (a station offline, reads that overran).
        Millis quiet = p->group ? std::max(p->max_silence, 2 * p->group->config.period) : p->max_silence;
        if (p->published && now - p->attempted_at >= quiet) publish_due(*p, now, false);
    }
}

void Line::publish_status()
{
    json payload;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!status_changed_ || !sink_) return;
        status_changed_ = false;
        json stations = json::array();
        for (auto& s : stations_)
            stations.push_back({{"station", s->number},
                                {"online", s->state == online || s->state == suspect},
                                {"state", station_state_names[s->state]}});
        payload = {{"gateway", "online"}, {"line", config_.name}, {"ts", rfc3339(SystemClock::now())},
                   {"stations", stations}};
    }
    sink_->status(payload);
}

void Line::refresh_statistics()
{
    ::ChannelStats block{};
    channel_->command(CMD_STATISTICS, 0, &block);  // LU 0: nothing is cleared
    std::lock_guard<std::mutex> lock(mutex_);
    timeouts_ = block.timeoutCount;
    retries_ = block.retryCount;
    orphans_ = block.orphanCount;
}

// ---- writes ----

void Line::write(const std::string& address, const json& value, WriteDone done)
{
    auto refuse = [&](const std::string& why) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ++writes_refused_;
        }
        log(MVREGION_LOG_WARNING, "line " + config_.name + ": write " + zarpelt::visible(address) + " refused: " + why);
        done({{"ok", false}, {"value", value}, {"error", why}, {"ts", rfc3339(SystemClock::now())}});
    };
    if (stopping_.load()) return refuse("the gateway is stopping");
    cli::AddressParts parts;
    std::string why;
    const WriteConfig* found = nullptr;
    bool parsed = cli::parse_address(address, names_, parts, why);
    std::unique_lock<std::mutex> lock(mutex_);
    for (const WriteConfig& w : writes_)
        if ((parsed && w.address == parts) || w.label == address || w.text == address) found = &w;
    if (!found) {
        lock.unlock();
        return refuse(parsed ? "not writable: the address is not listed in [writes " + config_.name + "]"
                             : "not writable: " + why);
    }
    auto job = std::make_unique<WriteJob>();
    job->config = *found;
    lock.unlock();
    job->value = value;
    // The value, checked against its type and limits.
    std::string text;
    const WriteConfig& w = job->config;
    if (w.type == cli::ValueType::text) {
        if (!value.is_string()) return refuse("expected a text");
        text = value.get<std::string>();
        if (text.size() > w.max_length)
            return refuse("the text is longer than " + std::to_string(w.max_length) + " characters");
    } else {
        if (!value.is_number() && !value.is_boolean()) return refuse("expected a number");
        double d = value.is_boolean() ? (value.get<bool>() ? 1 : 0) : value.get<double>();
        if (w.min && d < *w.min) return refuse("below the lowest value allowed, " + cli::real_text(static_cast<float>(*w.min)));
        if (w.max && d > *w.max) return refuse("above the highest value allowed, " + cli::real_text(static_cast<float>(*w.max)));
        text = value.is_boolean() ? (value.get<bool>() ? "1" : "0") : value.dump();
        if (w.type == cli::ValueType::real && value.is_number()) {
            // What goes out is the nearest float: the answer tells that value.
            float f = static_cast<float>(d);
            if (d != 0 && f == 0)
                return refuse("the real " + text + " is too small for the element: it would go out as 0");
            if (std::isfinite(f)) {
                text = cli::real_text(f);
                job->value = std::strtod(text.c_str(), nullptr);
            }
        }
    }
    if (!cli::encode_values(w.type, {text}, job->data, job->count, why)) return refuse(why);
    {
        std::unique_lock<std::mutex> l(mutex_);
        if (closed_) {
            l.unlock();
            return refuse("the gateway is stopping");
        }
        job->done = std::move(done);
        write_queue_.push_back(std::move(job));
    }
    wake();
}

// ---- what the page, the API and the metrics show ----

json Line::snapshot() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    json stations = json::array();
    for (auto& s : stations_) {
        json failures = json::object();
        uint64_t failed = 0;
        for (auto& [k, n] : s->failures) {
            failures[k] = n;
            failed += n;
        }
        stations.push_back({{"station", s->number},
                            {"state", station_state_names[s->state]},
                            {"online", s->state == online || s->state == suspect},
                            {"requests", s->requests},
                            {"good", s->good},
                            {"failed", failed},
                            {"failures", failures},
                            {"probes", s->probes},
                            {"response_ms_median", s->times.percentile(0.5) * 1000},
                            {"response_ms_p95", s->times.percentile(0.95) * 1000},
                            {"last_error", s->last_error},
                            {"last_error_ts", s->last_error.empty() ? "" : rfc3339(s->last_error_at)}});
    }
    json values = json::array();
    for (auto& p : points_) {
        json v = point_payload(*p);
        v["address"] = p->address;
        v["label"] = p->config.label;
        v["group"] = p->group ? p->group->config.name : "";
        v["station"] = p->config.station;
        v["type"] = cli::type_name(p->config.type);
        v["count"] = p->config.count;
        v["reads"] = p->reads;
        v["publications"] = p->publications;
        values.push_back(v);
    }
    json groups = json::array();
    for (auto& g : groups_)
        groups.push_back({{"group", g->config.name},
                          {"period_ms", g->config.period.count()},
                          {"rounds", g->rounds},
                          {"overruns", g->overruns}});
    json writable = json::array();
    for (const WriteConfig& w : writes_) writable.push_back({{"label", w.label}, {"address", w.text}, {"type", cli::type_name(w.type)}});
    return {{"line", config_.name},
            {"port", config_.port},
            {"in_flight", config_.in_flight},
            {"outstanding", pending_.size()},
            {"queued", read_queue_.size()},
            {"requests", requests_},
            {"overruns", overruns_},
            {"timeouts", timeouts_},
            {"retries", retries_},
            {"orphans", orphans_},
            {"writes", writes_done_},
            {"writes_refused", writes_refused_},
            {"stations", stations},
            {"groups", groups},
            {"values", values},
            {"writable", writable}};
}

void Line::on_monitor(const char* text, const char* data, uint16_t length)
{
    std::string label = text ? text : "";
    while (!label.empty() && label.back() == ' ') label.pop_back();
    std::string line = label + "  " + (data ? visible(std::string_view(data, length)) : "");
    auto now = SystemClock::now();
    const HttpConfig& http = http_;
    std::lock_guard<std::mutex> lock(traffic_mutex_);
    traffic_.push_back({++traffic_serial_, now, line});
    while (traffic_.size() > http.traffic_lines || (!traffic_.empty() && now - traffic_.front().when > http.traffic_window))
        traffic_.pop_front();
}

json Line::traffic(uint64_t after) const
{
    json lines = json::array();
    std::lock_guard<std::mutex> lock(traffic_mutex_);
    for (const TrafficLine& t : traffic_)
        if (t.serial > after) lines.push_back({{"n", t.serial}, {"ts", rfc3339(t.when)}, {"text", t.text}});
    return {{"line", config_.name}, {"last", traffic_serial_}, {"traffic", lines}};
}

void Line::metrics(Metrics& m) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    const std::string& line = config_.name;
    m.family("zarpelt_gateway_requests_total", "counter", "Requests that ended, by line and station.");
    m.family("zarpelt_gateway_failures_total", "counter", "Requests that failed, by kind.");
    m.family("zarpelt_gateway_station_online", "gauge", "1 while the station answers.");
    m.family("zarpelt_gateway_response_seconds", "histogram", "Time from a request's submission to its good answer.");
    m.family("zarpelt_gateway_probes_total", "counter", "Status queries sent to an offline station.");
    for (auto& s : stations_) {
        Labels l = {{"line", line}, {"station", std::to_string(s->number)}};
        m.add("zarpelt_gateway_requests_total", l, static_cast<double>(s->requests));
        for (const char* kind : {"no_response", "offline", "garbled", "refused"}) {
            Labels lk = l;
            lk.emplace_back("kind", kind);
            auto f = s->failures.find(kind);
            m.add("zarpelt_gateway_failures_total", lk, f == s->failures.end() ? 0.0 : static_cast<double>(f->second));
        }
        m.add("zarpelt_gateway_station_online", l, s->state == online || s->state == suspect ? 1 : 0);
        m.add("zarpelt_gateway_probes_total", l, static_cast<double>(s->probes));
        uint64_t cumulative = 0;
        for (size_t i = 0; i < ResponseTimes::bucket_count; ++i) {
            cumulative += s->times.buckets[i];
            Labels lb = l;
            char le[32];
            std::snprintf(le, sizeof le, "%g", ResponseTimes::bounds[i]);
            lb.emplace_back("le", le);
            m.add("zarpelt_gateway_response_seconds", "zarpelt_gateway_response_seconds_bucket", lb,
                  static_cast<double>(cumulative));
        }
        Labels inf = l;
        inf.emplace_back("le", "+Inf");
        m.add("zarpelt_gateway_response_seconds", "zarpelt_gateway_response_seconds_bucket", inf,
              static_cast<double>(s->times.count));
        m.add("zarpelt_gateway_response_seconds", "zarpelt_gateway_response_seconds_sum", l, s->times.sum);
        m.add("zarpelt_gateway_response_seconds", "zarpelt_gateway_response_seconds_count", l,
              static_cast<double>(s->times.count));
    }
    m.family("zarpelt_gateway_scan_rounds_total", "counter", "Rounds a scan group started.");
    m.family("zarpelt_gateway_scan_overruns_total", "counter",
             "Rounds a scan group skipped because its previous round had not ended.");
    for (auto& g : groups_) {
        Labels l = {{"line", line}, {"group", g->config.name}};
        m.add("zarpelt_gateway_scan_rounds_total", l, static_cast<double>(g->rounds));
        m.add("zarpelt_gateway_scan_overruns_total", l, static_cast<double>(g->overruns));
    }
    m.family("zarpelt_gateway_line_timeouts_total", "counter", "Response time-outs on the line (the driver's count).");
    m.family("zarpelt_gateway_line_retries_total", "counter", "Resends on the line (the driver's count).");
    m.family("zarpelt_gateway_line_orphans_total", "counter", "Answers that matched no request (the driver's count).");
    m.family("zarpelt_gateway_line_outstanding", "gauge", "Requests outstanding on the line.");
    m.family("zarpelt_gateway_writes_total", "counter", "Writes by result.");
    Labels l = {{"line", line}};
    m.add("zarpelt_gateway_line_timeouts_total", l, timeouts_);
    m.add("zarpelt_gateway_line_retries_total", l, retries_);
    m.add("zarpelt_gateway_line_orphans_total", l, orphans_);
    m.add("zarpelt_gateway_line_outstanding", l, static_cast<double>(pending_.size()));
    m.add("zarpelt_gateway_writes_total", {{"line", line}, {"result", "sent"}}, static_cast<double>(writes_done_));
    m.add("zarpelt_gateway_writes_total", {{"line", line}, {"result", "refused"}}, static_cast<double>(writes_refused_));
}

}  // namespace zarpelt::gateway
