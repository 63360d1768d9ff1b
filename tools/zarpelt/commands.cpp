#include "commands.h"

#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <thread>

#include "driver_places.h"
#include "report.h"
#include "session.h"
#include "status_text.h"
#include "system.h"

#ifndef ZARPELT_DRIVER_NAME
#define ZARPELT_DRIVER_NAME "libzar_pelt.so"
#endif

namespace zarpelt::cli {
namespace {

// A failure that ends the run before anything is sent.
struct Stop {
    int status;
    std::string message;
};

[[noreturn]] void stop(int status, std::string message) { throw Stop{status, std::move(message)}; }

// One setting from the command line, else from [zarpelt], else none.
struct Source {
    std::string value;
    std::string where;  // "--station" or "[zarpelt] station in FILE"
};

std::optional<Source> setting(const std::string& given, const char* option, const ToolConfig& config,
                              const char* key, const std::string& file)
{
    if (!given.empty()) return Source{given, option};
    if (auto v = config.setting(key))
        return Source{*v, std::string("[zarpelt] ") + key + " in " + (file.empty() ? "the parameter file" : file)};
    return std::nullopt;
}

long long number_setting(const std::optional<Source>& s, long long fallback, long long min, long long max)
{
    if (!s) return fallback;
    std::optional<long long> v = parse_number(s->value, min, max);
    if (!v)
        stop(exit_usage, s->where + " '" + s->value + "' is not a number from " + std::to_string(min) + " to " +
                             std::to_string(max));
    return *v;
}

struct Run {
    CommandLine line;
    Session session;
    std::chrono::milliseconds every{500};
    long long rounds = 0;   // poll: 0 = until Ctrl-C
    long long count = 1;    // elements per address
    bool count_given = false;
    int width_bytes = 25;  // bytes per text element: a whole field of 24 characters and its NUL
    std::optional<ValueType> type;
    IntFormat format = IntFormat::decimal;
    uint64_t skipped_rounds = 0;  // poll: late rounds not run
    std::vector<std::string> driver_places;  // where the default driver was looked for

    explicit Run(const CommandLine& l) : line(l), session(Settings{}) {}
};

// Reads the parameter file and combines the command line with [zarpelt].
void configure(Run& run)
{
    const CommandLine& line = run.line;
    Settings& s = run.session.settings();
    s.config_path = line.config;
    s.monitor = line.monitor;
    s.verbose = line.verbose;
    std::string error;
    if (!run.session.read_config(error)) stop(exit_setup, error);
    const ToolConfig& config = run.session.config();
    const std::string& file = line.config;

    if (auto port = setting(line.port, "--port", config, "port", file)) s.port = port->value;
    s.station = static_cast<uint16_t>(number_setting(setting(line.station, "--station", config, "station", file), 1, 0, 65535));
    s.response_timeout = static_cast<int16_t>(
        number_setting(setting(line.response_timeout, "--response-timeout", config, "response_timeout", file), 1000, 1, 32767));
    s.retries = static_cast<int>(number_setting(setting(line.retries, "--retries", config, "retries", file), 2, 0, 255));
    s.trace_mask = static_cast<uint32_t>(number_setting(setting(line.trace, "--trace", config, "trace", file), 0, 0, 0xFFFFFFFFLL));
    if (auto every = setting(line.every, "--every", config, "every", file)) {
        auto d = parse_duration(every->value);
        if (!d) stop(exit_usage, every->where + " '" + every->value + "' is not a duration from 1ms to 1 hour (500ms, 2s)");
        run.every = *d;
    }
    if (auto driver = setting(line.driver, "--driver", config, "driver", file)) s.driver_path = driver->value;
    else if (const char* env = std::getenv("ZARPELT_DRIVER"); env && *env) s.driver_path = env;
    else {
        run.driver_places = default_driver_places();
        s.driver_path = default_driver(run.driver_places);
    }

    if (!line.type.empty()) {
        run.type = parse_value_type(line.type);
        if (!run.type) stop(exit_usage, "--type '" + line.type + "' is not one of bit, int, long, real, str");
    }
    if (!line.format.empty()) {
        auto f = parse_int_format(line.format);
        if (!f) stop(exit_usage, "--format '" + line.format + "' is not one of decimal, hex, signed");
        run.format = *f;
    }
    if (!line.in_flight.empty())
        s.in_flight = static_cast<int>(number_setting(Source{line.in_flight, "--in-flight"}, 16, 1, 16));
    if (line.csv && line.json) stop(exit_usage, "--csv and --json: choose one");
    const bool poll = line.command == "poll";
    const std::string& elements = poll ? line.elements : line.count;
    if (!elements.empty()) {
        run.count = number_setting(Source{elements, poll ? "--elements" : "--count"}, 1, 1, 32767);
        run.count_given = true;
    }
    if (poll && !line.count.empty()) run.rounds = number_setting(Source{line.count, "--count"}, 0, 1, 1LL << 31);
    if (!line.width.empty())
        run.width_bytes = static_cast<int>(number_setting(Source{line.width, "--width"}, 25, 2, 255));
}

AddressParts address_of(const Run& run, const std::string& text)
{
    AddressParts parts;
    std::string error;
    if (!parse_address(text, run.session.config().names, parts, error))
        stop(exit_usage, "address '" + text + "': " + error);
    return parts;
}

ValueType type_for(const Run& run, const AddressParts& parts)
{
    return run.type ? *run.type : default_type(parts, run.session.config().names);
}

int16_t width_for(const Run& run, ValueType type)
{
    return type == ValueType::text ? static_cast<int16_t>(8 * run.width_bytes) : default_width(type);
}

void start(Run& run, size_t units, const std::string& port)
{
    std::string error;
    if (!run.session.load_driver(error)) {
        if (run.driver_places.size() > 1) {
            error += "\n(the driver is looked for in";
            for (const std::string& place : run.driver_places) error += " " + place;
            error += "; --driver FILE or ZARPELT_DRIVER names another)";
        }
        stop(exit_setup, error);
    }
    if (!run.session.open(units, error, port)) stop(exit_setup, error);
}

void need_port(const Run& run)
{
    if (run.session.settings().port.empty())
        stop(exit_usage, "no port: give --port DEVICE[:BAUD,FORMAT] or --port tcp:HOST:PORT, "
                         "or set port in [zarpelt] of the parameter file");
}

// Refuses a count that one request for the address cannot carry.
void check_count(Run& run, const Session::Job& job, const std::string& typed)
{
    int16_t size = 0, most = 0;
    if (!run.session.database(job.address, job.width, size, most)) return;
    if (job.count > most)
        stop(exit_usage, std::to_string(job.count) + " elements are more than the " + std::to_string(most) +
                             " that one request for '" + typed + "' can carry (the driver's DataBase answer)");
}

std::vector<uint16_t> stations_of(const Run& run, const std::vector<Session::Job>& jobs)
{
    std::vector<uint16_t> stations;
    for (const Session::Job& j : jobs) {
        uint16_t s = run.session.station_of(j.address);
        if (std::find(stations.begin(), stations.end(), s) == stations.end()) stations.push_back(s);
    }
    return stations;
}

std::vector<Row> rows_of(Run& run, const std::vector<Session::Job>& jobs, const std::vector<std::string>& typed,
                         bool write, const std::vector<std::string>& typed_values = {},
                         const std::string& bit_note = "")
{
    std::vector<Row> rows;
    for (size_t k = 0; k < jobs.size(); ++k) {
        const Session::Job& j = jobs[k];
        Row r;
        r.address = run.session.address_text(j.address);
        r.typed = typed[k];
        r.type = j.type;
        r.count = j.count;
        r.ok = j.failure.empty() && j.outcome.ok();
        r.driver_status = j.outcome.driver_status;
        r.host_status = j.outcome.host_status;
        r.time = rfc3339(j.at);
        r.kind = r.ok ? "" : j.kind == FailureKind::none ? "other" : failure_kind_name(j.kind);
        const std::string numbers = " (driver status " + std::to_string(j.outcome.driver_status) + ", host status " +
                                    std::to_string(j.outcome.host_status) + ")";
        r.status = !j.failure.empty() ? j.failure
                   : r.ok            ? "ok"
                   : !j.words.empty() ? j.words + numbers
                                      : outcome_words(j.outcome.driver_status, j.outcome.host_status);
        if (write) {
            int16_t bits = static_cast<int16_t>(8 * j.values.size());
            r.values = decode_values(j.type, j.values, j.count, j.type == ValueType::text ? bits : j.width);
            r.typed_values = typed_values;
            if (j.sent) r.sent = written_values(j.sent->text);
            if (r.sent) {
                const std::string& sent = *r.sent;
                if (j.type == ValueType::bit) {
                    // A word of bits, or a state text: never the bits as typed.
                    r.differs = false;
                    if (r.ok) r.status = "ok (sent " + sent + ": " + bit_note + ")";
                } else {
                    r.differs = values_differ(j.type, typed_values, sent);
                    if (r.ok && r.differs) {
                        std::string typed_text;
                        for (const std::string& t : typed_values) typed_text += (typed_text.empty() ? "" : " ") + t;
                        r.status = "ok (sent " + sent + " for " + typed_text + ")";
                    }
                }
            }
        } else if (r.ok) {
            r.values = decode_values(j.type, j.values, j.count, j.width);
        }
        rows.push_back(std::move(r));
    }
    return rows;
}

int status_of(const Run& run, const std::vector<Session::Job>& jobs)
{
    int status = exit_ok;
    for (const Session::Job& j : jobs) {
        const Unit* u = run.session.unit_for(run.session.station_of(j.address));
        if (u && !u->answered) status = exit_station;
        else if (!(j.failure.empty() && j.outcome.ok()) && status == exit_ok) status = exit_failed;
    }
    return status;
}

// The run's health over every station, and its summary line.
nlohmann::ordered_json summary_json(const Run& run)
{
    Health total = total_of(LineWatch::instance().health());
    nlohmann::ordered_json doc = health_json(total);
    doc["text"] = summary_line(total, run.skipped_rounds);
    if (run.line.command == "poll") doc["skipped_rounds"] = run.skipped_rounds;
    return doc;
}

void print_rows(Run& run, const std::string& command, const std::vector<Row>& rows, bool summary)
{
    if (run.line.json) {
        nlohmann::ordered_json doc = {{"command", command}, {"port", run.session.settings().port}, {"results", rows_json(rows)}};
        if (summary) doc["summary"] = summary_json(run);
        std::cout << json_text(doc, 2) << std::endl;
    } else {
        std::cout << table(rows, run.format);
        if (summary) std::cout << summary_line(total_of(LineWatch::instance().health())) << "\n";
        std::cout << std::flush;
    }
}

std::vector<Session::Job> read_jobs(Run& run, const std::vector<std::string>& words)
{
    if (words.empty()) stop(exit_usage, "no address given (zarpelt help " + run.line.command + ")");
    std::vector<Session::Job> jobs;
    for (const std::string& w : words) {
        Session::Job j;
        j.address = address_of(run, w);
        j.type = type_for(run, j.address);
        j.count = static_cast<int16_t>(run.count);
        j.width = width_for(run, j.type);
        jobs.push_back(std::move(j));
    }
    return jobs;
}

// The reads of the command line, on an open channel with their stations'
// units started.
std::vector<Session::Job> prepare_reads(Run& run)
{
    std::vector<Session::Job> jobs = read_jobs(run, run.line.words);
    need_port(run);
    start(run, stations_of(run, jobs).size(), "");
    for (size_t k = 0; k < jobs.size(); ++k) check_count(run, jobs[k], run.line.words[k]);
    run.session.init_units(stations_of(run, jobs));
    return jobs;
}

int do_read(Run& run)
{
    std::vector<Session::Job> jobs = prepare_reads(run);
    run.session.run(jobs, false);
    print_rows(run, "read", rows_of(run, jobs, run.line.words, false), true);
    return interrupted.load() ? exit_interrupted : status_of(run, jobs);
}

// What a write may carry, checked before anything is sent: a text of at
// most 9 characters (unless --cut), bits up to bit position 29 of the word.
void check_write(const Run& run, const Session::Job& j, const std::vector<std::string>& texts, const std::string& typed)
{
    const Names& names = run.session.config().names;
    if (j.type == ValueType::text && !run.line.cut) {
        std::string text = texts[0];
        text.erase(0, text.find_first_not_of(' ') == std::string::npos ? text.size() : text.find_first_not_of(' '));
        if (text.size() > 9)
            stop(exit_usage, "the text '" + texts[0] + "' has " + std::to_string(text.size()) +
                                 " characters; the line carries 9 of a text, so it would go out as '" +
                                 text.substr(0, 9) + "' (--cut sends it so)");
    }
    if (run.line.merge && (j.type != ValueType::bit || j.address.word_form() ||
                           names.item(j.address.item).type == ItemType::text))
        stop(exit_usage, "--merge takes bits of a number-valued item at a bit-form address ('" + typed +
                             "' is not one)");
    if (j.type == ValueType::bit && !j.address.word_form() && names.item(j.address.item).type != ItemType::text) {
        int last = j.address.bit + j.count - 1;
        if (last > 29)
            stop(exit_usage, "bits " + std::to_string(j.address.bit) + ".." + std::to_string(last) + " of '" + typed +
                                 "': a bit write carries bit positions 0 to 29 of the word only");
    }
}

int do_write(Run& run)
{
    const std::vector<std::string>& words = run.line.words;
    if (words.size() < 2) stop(exit_usage, "write takes an address and at least one value (zarpelt help write)");
    Session::Job j;
    j.address = address_of(run, words[0]);
    j.type = type_for(run, j.address);
    j.width = width_for(run, j.type);
    std::string error;
    std::vector<std::string> texts(words.begin() + 1, words.end());
    if (!encode_values(j.type, texts, j.values, j.count, error))
        stop(exit_usage, "write to '" + words[0] + "' as " + type_name(j.type) + ": " + error);
    if (run.count_given && run.count != j.count)
        stop(exit_usage, "--count " + std::to_string(run.count) + " but " + std::to_string(j.count) +
                             " values given; a write's count is the number of its values");
    check_write(run, j, texts, words[0]);
    need_port(run);
    std::vector<Session::Job> jobs{j};
    start(run, 1, "");
    check_count(run, jobs[0], words[0]);
    run.session.init_units(stations_of(run, jobs));
    const bool text_item = run.session.config().names.item(j.address.item).type == ItemType::text;
    std::string bit_note = text_item ? "the state text" : "the whole word, its other bits as 0";
    if (run.line.merge) {
        // Read the word, change the bits, write it back from bit 0.
        Session::Job word;
        word.address = j.address;
        word.address.bit = 0;
        word.type = ValueType::long_integer;
        word.width = default_width(word.type);
        std::vector<Session::Job> reads{word};
        run.session.run(reads, false);
        const Session::Job& got = reads[0];
        if (!(got.failure.empty() && got.outcome.ok())) {
            jobs[0].failure = "not written: the read of the word failed: " +
                              rows_of(run, reads, {words[0]}, false).front().status;
            jobs[0].outcome = got.outcome;
            print_rows(run, "write", rows_of(run, jobs, {words[0]}, true, texts), false);
            return interrupted.load() ? exit_interrupted : status_of(run, jobs);
        }
        uint32_t value = 0;
        std::memcpy(&value, got.values.data(), std::min<size_t>(sizeof value, got.values.size()));
        if (value >> 30) {
            jobs[0].failure = "not written: the word " + std::to_string(value) +
                              " has bits above 29 set, which a write cannot carry";
            print_rows(run, "write", rows_of(run, jobs, {words[0]}, true, texts), false);
            return exit_failed;
        }
        for (int16_t k = 0; k < j.count; ++k) {
            uint32_t bit = 1u << (j.address.bit + k);
            value = (j.values[k / 8] >> (k % 8)) & 1 ? value | bit : value & ~bit;
        }
        jobs[0].address.bit = 0;
        jobs[0].count = 30;
        jobs[0].values.assign(4, 0);
        std::memcpy(jobs[0].values.data(), &value, sizeof value);
        bit_note = "the whole word, its other bits as read";
    }
    run.session.run(jobs, true);
    if (run.line.merge) {
        // The row shows the bits as typed, at the address as typed.
        jobs[0].address = j.address;
        jobs[0].count = j.count;
        jobs[0].values = j.values;
    }
    print_rows(run, "write", rows_of(run, jobs, {words[0]}, true, texts, bit_note), false);
    return interrupted.load() ? exit_interrupted : status_of(run, jobs);
}

std::string ms_text(double ms)
{
    char text[32];
    std::snprintf(text, sizeof text, ms < 10 ? "%.1fms" : "%.0fms", ms);
    return text;
}

// Each station's unit and its line health.
std::string station_lines(Run& run)
{
    const auto health = LineWatch::instance().health();
    std::vector<std::array<std::string, 9>> lines{
        {"STATION", "UNIT", "ONLINE", "REQUESTS", "OK", "FAILED", "RETRIES", "RESPONSE", "LAST ERROR"}};
    for (const Unit& u : run.session.units()) {
        auto found = health.find(u.station);
        Health h = found == health.end() ? Health{} : found->second;
        std::string failed = std::to_string(h.failed_total());
        std::string kinds;
        for (const auto& [kind, count] : h.failed)
            if (count) kinds += (kinds.empty() ? "" : ", ") + std::to_string(count) + " " + failure_kind_name(kind);
        if (!kinds.empty()) failed += " (" + kinds + ")";
        std::string response = h.response_ms.empty() ? "-" : ms_text(h.median_ms()) + " / " + ms_text(h.p95_ms());
        std::string last = h.last_error_at ? rfc3339(*h.last_error_at) + " " + h.last_error : "-";
        if (!u.answered) last = u.failure;
        // A station behind a lost port is not reached, whatever the driver's flag says.
        const bool port_lost = LineWatch::instance().port().lost;
        lines.push_back({std::to_string(u.station), u.lu < 0 ? "-" : std::to_string(u.lu),
                         port_lost ? "no (port lost)" : run.session.online(u) ? "yes" : "no",
                         std::to_string(h.requests), std::to_string(h.good),
                         failed, std::to_string(h.retries), response, last});
    }
    std::array<size_t, 9> width{};
    for (const auto& l : lines)
        for (size_t c = 0; c < 9; ++c) width[c] = std::max(width[c], l[c].size());
    width[0] = std::max<size_t>(width[0], 7);
    width[1] = std::max<size_t>(width[1], 4);
    std::string out;
    for (const auto& l : lines) {
        std::string text;
        for (size_t c = 0; c < 9; ++c) text += l[c] + (c < 8 ? std::string(width[c] - l[c].size() + 2, ' ') : "");
        out += text + "\n";
    }
    out += "(RESPONSE: median / 95th percentile, from the latest send to the answer)\n";
    return out;
}

std::string port_line(const Run& run)
{
    PortState p = LineWatch::instance().port();
    std::string text = "port " + run.session.settings().port + ": ";
    if (p.lost) text += "LOST since " + rfc3339(*p.lost_at) + ": " + p.why + "; reopening";
    else if (p.back_at) text += "open, back since " + rfc3339(*p.back_at) + " (lost " + std::to_string(p.losses) + " times)";
    else text += "open";
    return text + "\n";
}

nlohmann::ordered_json stations_json(Run& run)
{
    const auto health = LineWatch::instance().health();
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const Unit& u : run.session.units()) {
        auto found = health.find(u.station);
        const bool online = run.session.online(u);
        list.push_back({{"station", u.station}, {"unit", u.lu},
                        {"online", online && !LineWatch::instance().port().lost},  // not behind a lost port
                        {"driver_online", online},
                        {"answered_unit_start", u.answered},
                        {"health", health_json(found == health.end() ? Health{} : found->second)}});
    }
    return list;
}

nlohmann::ordered_json port_json(const Run& run)
{
    PortState p = LineWatch::instance().port();
    auto when = [](const std::optional<WallClock::time_point>& t) {
        return t ? nlohmann::ordered_json(rfc3339(*t)) : nlohmann::ordered_json(nullptr);
    };
    return {{"name", run.session.settings().port}, {"lost", p.lost},      {"why", p.why},
            {"lost_at", when(p.lost_at)},          {"back_at", when(p.back_at)}, {"losses", p.losses}};
}

// Sleeps until the deadline or Ctrl-C.
void pause_until(std::chrono::steady_clock::time_point deadline)
{
    while (!interrupted.load() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
            deadline - std::chrono::steady_clock::now(), std::chrono::milliseconds(50)));
}

// Offline stations get the status request every few rounds.
constexpr long long probe_every = 3;

int do_poll(Run& run)
{
    std::vector<Session::Job> jobs = prepare_reads(run);

    const bool live = !run.line.json && !run.line.csv && can_redraw(stdout);
    const auto begin = std::chrono::steady_clock::now();
    const WallClock::time_point wall_begin = WallClock::now();
    bool complete_round = false, any_failed = false;
    long long slot = 0;  // the period slot of the next round
    if (run.line.csv) std::cout << csv_header() << std::flush;
    for (long long round = 1; run.rounds == 0 || round <= run.rounds; ++round) {
        if (round > 1) {
            pause_until(begin + slot * run.every);
            if (interrupted.load()) break;
            bool missing = false;
            for (const Unit& u : run.session.units()) missing = missing || !u.answered;
            if (missing) run.session.retry_units();
            if (round % probe_every == 0) run.session.probe_offline();
        }
        const auto round_start = std::chrono::steady_clock::now();
        run.session.run(jobs, false);
        if (interrupted.load()) break;
        // The next round keeps to the period: slots already past are skipped.
        const auto now = std::chrono::steady_clock::now();
        const long long current = slot;
        const long long passed = static_cast<long long>((now - begin) / run.every);
        slot = std::max(current + 1, passed + 1);
        run.skipped_rounds += static_cast<uint64_t>(slot - current - 1);
        std::vector<Row> rows = rows_of(run, jobs, run.line.words, false);
        for (Row& r : rows) r.round = round;
        ChannelStats stats = run.session.statistics();
        double at = std::chrono::duration<double>(round_start - begin).count();
        int status = status_of(run, jobs);
        complete_round = true;
        any_failed = any_failed || status != exit_ok;
        const std::string when = rfc3339(wall_begin + std::chrono::duration_cast<WallClock::duration>(round_start - begin));
        if (run.line.json) {
            nlohmann::ordered_json doc = {{"round", round},
                                          {"time", when},
                                          {"elapsed", at},
                                          {"results", rows_json(rows)},
                                          {"stations", stations_json(run)},
                                          {"port", port_json(run)},
                                          {"statistics", {{"timeouts", stats.timeouts}, {"retries", stats.retries}, {"orphans", stats.orphans},
                                                          {"noise_lines", LineWatch::instance().noise_lines()},
                                                          {"demoted", stats.demoted}}},
                                          {"skipped_rounds", run.skipped_rounds}};
            std::cout << json_text(doc) << std::endl;
        } else if (run.line.csv) {
            std::cout << csv_lines(rows, run.format) << std::flush;
        } else {
            char head[200];
            std::snprintf(head, sizeof head, "round %lld at %.1f s (%s), every %lld ms, port %s%s\n", round, at,
                          when.c_str(), static_cast<long long>(run.every.count()), run.session.settings().port.c_str(),
                          live ? "  (Ctrl-C ends)" : "");
            std::string view = std::string(head) + table(rows, run.format) + "\n" + station_lines(run) + port_line(run) +
                               "channel: timeouts " + std::to_string(stats.timeouts) + ", retries " +
                               std::to_string(stats.retries) + ", orphans " + std::to_string(stats.orphans) +
                               ", noise lines " + std::to_string(LineWatch::instance().noise_lines()) +
                               ", demoted " + std::to_string(stats.demoted) +
                               ", late rounds skipped " + std::to_string(run.skipped_rounds) + "\n";
            // The live view redraws the screen from its top, unless the
            // monitor writes to the same terminal; otherwise rounds follow each other.
            const bool redraw = live && !(run.session.settings().monitor && can_redraw(stderr));
            std::cout << (redraw ? "\x1b[H\x1b[J" : "") << view << (redraw ? "" : "\n") << std::flush;
        }
        if (run.line.fail_fast && status != exit_ok) break;
    }
    // The summary, also after Ctrl-C.
    if (run.line.json) {
        std::cout << json_text({{"summary", summary_json(run)}}) << std::endl;
    } else {
        Health total = total_of(LineWatch::instance().health());
        (run.line.csv ? std::cerr : std::cout) << summary_line(total, run.skipped_rounds) << std::endl;
    }
    if (!complete_round) return exit_interrupted;
    for (const Unit& u : run.session.units())
        if (!u.answered) return exit_station;
    return any_failed ? exit_failed : exit_ok;
}

const char* form_words(const AddressParts& p)
{
    return p.is_tag() ? (p.word_form() ? "tag, word form" : "tag, bit form")
                      : (p.word_form() ? "device area, word form" : "device area, bit form");
}

const char* item_type_words(ItemType t)
{
    switch (t) {
    case ItemType::integer: return "I, integer";
    case ItemType::number: return "N, number";
    case ItemType::text: return "S, text";
    default: return "not configured";
    }
}

int do_addr(Run& run)
{
    if (run.line.words.size() != 1) stop(exit_usage, "addr takes one address (zarpelt help addr)");
    const std::string& typed = run.line.words[0];
    AddressParts p = address_of(run, typed);
    const Names& names = run.session.config().names;
    ValueType type = type_for(run, p);
    int16_t width = width_for(run, type);

    // DataBase needs an open channel; without a port one on a local socket
    // does (nothing is sent on it).
    Loopback loopback;
    std::string port = run.session.settings().port;
    if (port.empty()) port = loopback.port_name();
    if (port.empty()) stop(exit_setup, "no --port given and no local socket could be made for the channel");
    start(run, 1, port);
    int16_t size = 0, most = 0;
    bool answered = run.session.database(p, width, size, most);
    std::string text = run.session.address_text(p);
    Address a = to_address(p);
    char words[64];
    std::snprintf(words, sizeof words, "UnitType 0x%08X, Addr 0x%08X", static_cast<unsigned>(a.unit_type()),
                  static_cast<unsigned>(a.addr()));
    const ItemName& item = names.item(p.item);
    std::string item_name = item.name ? *item.name : "";

    if (run.line.json) {
        nlohmann::ordered_json doc = {{"typed", typed},
                              {"unit_type", p.type},
                              {"form", form_words(p)},
                              {p.is_tag() ? "tag" : "station", p.number},
                              {"item", p.item},
                              {"item_name", item.name ? nlohmann::ordered_json(*item.name) : nlohmann::ordered_json(nullptr)},
                              {"item_type", item_type_words(item.type)},
                              {"UnitType", a.unit_type()},
                              {"Addr", a.addr()},
                              {"database", {{"type", type_name(type)}, {"BW", width}, {"elemSize", size}, {"maxElems", most}, {"ok", answered}}},
                              {"driver_text", text}};
        if (!p.is_tag()) {
            doc["prefix"] = area_prefix(p.type);
            doc["address"] = p.address;
        }
        if (!p.word_form()) doc["bit"] = p.bit;
        if (p.is_tag() && names.tag(p.number)) doc["tag_name"] = *names.tag(p.number);
        std::cout << json_text(doc, 2) << std::endl;
        return exit_ok;
    }
    std::ostringstream out;
    out << "address     " << typed << "\n";
    out << "unit type   " << p.type << ": " << form_words(p);
    if (!p.is_tag()) out << " " << area_prefix(p.type) << " (prefix " << (p.type & 15) << ")";
    out << "\n";
    if (p.is_tag()) {
        out << "tag         " << p.number;
        if (names.tag(p.number)) out << " (" << *names.tag(p.number) << ")";
        out << "\n";
    } else {
        out << "station     " << p.number << "\n";
        out << "area        " << area_prefix(p.type) << ", address " << p.address << "\n";
    }
    out << "item        " << p.item << " (" << (item_name.empty() ? "no name" : item_name) << ", "
        << item_type_words(item.type) << ")\n";
    if (!p.word_form()) out << "bit         " << static_cast<int>(p.bit) << "\n";
    out << "DCB         " << words << "\n";
    out << "DataBase    ";
    if (answered)
        out << "element size " << size << " bits, at most " << most << " elements per request (as "
            << type_name(type) << ")\n";
    else
        out << "no answer\n";
    out << "driver text " << text << "\n";
    if (!item.name) out << "note        item " << p.item << " has no name: its requests fail with status 41 (DT" << p.item << " = NAME:TYPE)\n";
    std::cout << out.str() << std::flush;
    return exit_ok;
}

}  // namespace

int run_command(const CommandLine& line)
{
    Run run(line);
    try {
        RuntimeLog::install(line.verbose);
        configure(run);
        if (line.command == "read") return do_read(run);
        if (line.command == "write") return do_write(run);
        if (line.command == "poll") return do_poll(run);
        if (line.command == "addr") return do_addr(run);
        stop(exit_usage, "unknown command '" + line.command + "'");
    } catch (const Stop& s) {
        if (line.json)
            std::cout << json_text({{"command", line.command},
                                    {"error", s.message},
                                    {"exit_status", s.status},
                                    {"time", rfc3339(WallClock::now())}},
                                   2)
                      << std::endl;
        std::fprintf(stderr, "zarpelt: %s\n", s.message.c_str());
        if (s.status == exit_usage) std::fprintf(stderr, "Try 'zarpelt help %s'.\n", line.command.c_str());
        return s.status;
    }
}

}  // namespace zarpelt::cli
