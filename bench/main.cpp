// zarpelt-bench: the benchmarks of `make bench` (scripts/bench runs them).
//
//   zarpelt-bench sweep [--seconds S] [--bauds B,..] [--latencies MS,..] [--report MS,..] [--data FILE]
//       the driver against a paced zarpelt-station and libmodbus's stop-and-wait
//       master, at each baud rate and latency; figures for the latencies of
//       --report, every point into FILE for the plot
//   zarpelt-bench damaged [--seconds S] [--baud B] [--latency MS] [--damage P]
//       the line point with the station damaging a fraction P of its answers
//       (garbled, noise before them, dropped, in equal parts) against the same
//       point undamaged, with 16 and with 1 read in flight, at the tool's
//       time-out and retries
//   zarpelt-bench scale [--channels N] [--inflight K] [--seconds S] [--baud B --latency MS]
//       unpaced stations, or paced ones with --baud (figures named scale_paced_...)
//   zarpelt-bench turnaround [--baud B] [--latency MS] [--seconds S]
//   zarpelt-bench options [--window S] [--only silent|switched|damaged|slow|mixed|busy|trace] [--response-timeout MS]
//       the line options with every key at 0, one on, and at the driver's defaults
//       against a silent station and 1 % garbled or dropped answers
//   zarpelt-bench cost [--channels N] [--inflight K] [--transactions T]
//       under valgrind --tool=callgrind; prints the number of reads that ended well
//   zarpelt-bench callgrind-sum FILE TRANSACTIONS NAME [--top N]
//       the driver's instructions per transaction in a callgrind dump
//   zarpelt-bench json [--machine TEXT] < FIGURES > results.json
//
// --driver, --station and --plant name other files than the build's.
// Figures are printed one a line, "name: value unit".  The command line is
// read as every program's is (tools/common/command_line.h): a usage error
// exits with 2, a measurement that fails with 1.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "benchmarks.h"
#include "callgrind_sum.h"
#include "figures.h"
#include "command_line.h"

namespace {

using bench::figure;

struct Arguments {
    std::vector<std::string> words;             // without options
    std::map<std::string, std::string> values;  // --key value

    std::string text(const std::string& key, const std::string& otherwise) const
    {
        auto it = values.find(key);
        return it == values.end() ? otherwise : it->second;
    }
    double number(const std::string& key, double otherwise) const
    {
        auto it = values.find(key);
        return it == values.end() ? otherwise : std::stod(it->second);
    }
    std::vector<double> numbers(const std::string& key, const std::string& otherwise) const
    {
        std::vector<double> list;
        std::stringstream in(text(key, otherwise));
        std::string item;
        while (std::getline(in, item, ',')) list.push_back(std::stod(item));
        return list;
    }
};

bench::Paths paths_of(const Arguments& a)
{
    bench::Paths p;
    p.driver = a.text("driver", p.driver);
    p.station = a.text("station", p.station);
    p.plant = a.text("plant", p.plant);
    return p;
}

std::string point_name(double baud, double latency_ms)
{
    char text[64];
    std::snprintf(text, sizeof text, "%gbd_%gms", baud, latency_ms);
    return text;
}

int sweep(const Arguments& a)
{
    const bench::Paths paths = paths_of(a);
    const double seconds = a.number("seconds", 2);
    const std::vector<double> bauds = a.numbers("bauds", "9600,115200");
    const std::vector<double> latencies = a.numbers("latencies", "10,100");
    const std::vector<double> report = a.numbers("report", a.text("latencies", "10,100"));
    const std::string data_path = a.text("data", "");
    FILE* data = data_path.empty() ? nullptr : std::fopen(data_path.c_str(), "w");
    if (!data_path.empty() && !data) throw std::runtime_error("cannot write " + data_path);
    if (data) std::fprintf(data, "# baud latency_ms zar_pelt_tps libmodbus_tps line_ceiling_tps slot_bound_tps\n");

    long failed = 0;
    for (double baud : bauds) {
        if (data && baud != bauds.front()) std::fprintf(data, "\n\n");  // one data block per baud rate
        for (double latency : latencies) {
            bench::PipelinedPoint ours = bench::measure_pipelined(paths, baud, latency, seconds);
            bench::StopAndWaitPoint theirs = bench::measure_stop_and_wait(baud, latency, seconds);
            failed += ours.failed + theirs.failed;
            const double ceiling = ours.line.line_ceiling();
            const double slots = ours.line.ceiling(16);
            if (data)
                std::fprintf(data, "%g %g %.3f %.3f %.3f %.3f\n", baud, latency, ours.tps, theirs.tps, ceiling,
                             slots);
            bool reported = false;
            for (double r : report) reported = reported || r == latency;
            if (!reported) continue;
            const std::string at = point_name(baud, latency);
            figure("zar_pelt_tps_" + at, ours.tps, "tps");
            figure("line_ceiling_" + at, ceiling, "tps");
            figure("slot_bound_" + at, slots, "tps");
            figure("line_efficiency_" + at, ours.tps / ceiling, "ratio");
            figure("slot_efficiency_" + at, ours.tps / slots, "ratio");
            figure("libmodbus_tps_" + at, theirs.tps, "tps");
            figure("speedup_vs_libmodbus_" + at, theirs.tps > 0 ? ours.tps / theirs.tps : 0, "ratio");
            // The driver as a stop-and-wait master: one read outstanding.
            bench::LineRun stop_and_wait;
            stop_and_wait.outstanding = 1;
            bench::PipelinedPoint one = bench::measure_pipelined(paths, baud, latency, seconds, stop_and_wait);
            failed += one.failed;
            figure("zar_pelt_1inflight_tps_" + at, one.tps, "tps");
            figure("zar_pelt_1inflight_vs_libmodbus_" + at, theirs.tps > 0 ? one.tps / theirs.tps : 0, "ratio");
            if (baud == bauds.front() && latency == report.front()) {
                figure("request_chars", ours.line.request_chars, "chars");
                figure("answer_chars", ours.line.answer_chars, "chars");
            }
        }
    }
    if (data) std::fclose(data);
    figure("line_failed_reads", static_cast<double>(failed), "reads");
    return 0;
}

// zarpelt's own defaults (--response-timeout, --retries), so that the figures
// are what a user of the tool sees.
constexpr int16_t kToolResponseTimeoutMs = 1000;
constexpr int kToolRetries = 2;

int damaged(const Arguments& a)
{
    const bench::Paths paths = paths_of(a);
    const double seconds = a.number("seconds", 5);
    const double baud = a.number("baud", 115200);
    const double latency = a.number("latency", 10);
    const double damage = a.number("damage", 0.01);
    char part[32];
    std::snprintf(part, sizeof part, "%g", damage / 3);
    char percent[32];
    std::snprintf(percent, sizeof percent, "%gpct", damage * 100);
    for (int inflight : {16, 1}) {
        bench::LineRun run;
        run.outstanding = inflight == 16 ? 32 : 1;  // 16: the slots and as many queued behind them
        run.response_timeout_ms = kToolResponseTimeoutMs;
        run.retries = kToolRetries;
        bench::PipelinedPoint clean = bench::measure_pipelined(paths, baud, latency, seconds, run);
        run.faults = {"--garble", part, "--noise", part, "--drop", part};
        bench::PipelinedPoint hurt = bench::measure_pipelined(paths, baud, latency, seconds, run);
        const std::string at = std::string("damaged_answers_") + percent;
        const std::string suffix = inflight == 16 ? "" : "_" + std::to_string(inflight) + "inflight";
        const long reads = hurt.done + hurt.failed;
        figure(at + "_failed_reads" + suffix, reads > 0 ? static_cast<double>(hurt.failed) / reads : 0, "fraction");
        figure(at + "_goodput_ratio" + suffix, clean.tps > 0 ? hurt.tps / clean.tps : 0, "ratio");
        figure(at + "_reads" + suffix, static_cast<double>(reads), "reads");
        figure(at + "_clean_failed_reads" + suffix, static_cast<double>(clean.failed), "reads");
    }
    return 0;
}

int scale(const Arguments& a)
{
    const bench::Paths paths = paths_of(a);
    const int channels = static_cast<int>(a.number("channels", 32));
    const int inflight = static_cast<int>(a.number("inflight", 16));
    const std::string baud = a.text("baud", "");
    std::vector<std::string> line;
    if (!baud.empty()) line = {"--baud", baud, "--delay", a.text("latency", "10")};
    bench::ScalePoint point = bench::measure_scale(paths, channels, inflight, a.number("seconds", 3), line);
    const std::string kind = baud.empty() ? "scale_" : "scale_paced_";
    const std::string at = std::to_string(channels) + "ch_" + std::to_string(inflight) + "inflight";
    figure(kind + "tps_" + at, point.tps, "tps");
    figure(kind + "cpu_per_1000_" + at, point.cpu_per_1000, "cpu_seconds");
    figure(kind + "failed_reads", static_cast<double>(point.failed), "reads");
    return 0;
}

int turnaround(const Arguments& a)
{
    const double baud = a.number("baud", 115200), latency = a.number("latency", 10);
    bench::TurnaroundPoint point = bench::measure_turnaround(paths_of(a), baud, latency, a.number("seconds", 2));
    const std::string at = point_name(baud, latency);
    figure("turnaround_p50_" + at, point.p50_us, "us");
    figure("turnaround_p99_" + at, point.p99_us, "us");
    figure("turnaround_samples_" + at, static_cast<double>(point.samples), "samples");
    return 0;
}

int options(const Arguments& a)
{
    const bench::Paths paths = paths_of(a);
    // The driver's defaults: 6000 ms and 2 retries (a shorter time-out only
    // for a quick check that the runs work).
    const double response_s = a.number("response-timeout", 6000) / 1000;
    const int retries = 2;
    const double window = a.number("window", 30);
    const std::string only = a.text("only", "");
    if (only.empty() || only == "silent") bench::measure_silent_station(paths, window, response_s, retries);
    if (only.empty() || only == "switched") bench::measure_switched_off(paths, window);
    if (only.empty() || only == "damaged") bench::measure_damaged_answers(paths, window, response_s);
    if (only.empty() || only == "slow") bench::measure_slow_station(paths, window);
    if (only.empty() || only == "mixed") bench::measure_mixed_answers(paths, window);
    if (only.empty() || only == "busy") bench::measure_busy_host(paths, window);
    if (only.empty() || only == "trace") bench::measure_blocked_trace(paths, window);
    return 0;
}

int cost(const Arguments& a)
{
    long done = bench::run_cost(paths_of(a), static_cast<int>(a.number("channels", 1)),
                                static_cast<int>(a.number("inflight", 1)),
                                static_cast<long>(a.number("transactions", 2000)));
    std::printf("%ld\n", done);
    return 0;
}

int callgrind_sum(const Arguments& a)
{
    const double transactions = std::stod(a.words[2]);
    bench::ObjectCost cost =
        bench::sum_callgrind(a.words[1], "libzar_pelt.so", {"libMVRegion.so", "zarpelt-bench"});
    if (transactions <= 0) throw std::invalid_argument("no transactions");
    figure(a.words[3], static_cast<double>(cost.total()) / transactions, "instructions");
    const int top = static_cast<int>(a.number("top", 0));
    for (int i = 0; i < top && i < static_cast<int>(cost.functions.size()); ++i)
        std::fprintf(stderr, "%10.1f  %s\n", static_cast<double>(cost.functions[i].second) / transactions,
                     cost.functions[i].first.c_str());
    return 0;
}

std::string json_text(const std::string& text)
{
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        if (static_cast<unsigned char>(c) < 0x20) continue;
        out += c;
    }
    return out + "\"";
}

// Figure lines on stdin to one JSON object: {"machine": ..., "figures": {name: {value, unit}}}.
int json(const Arguments& a)
{
    std::string line;
    std::vector<std::string> entries;
    while (std::getline(std::cin, line)) {
        size_t colon = line.find(": ");
        if (colon == std::string::npos) continue;
        std::istringstream rest(line.substr(colon + 2));
        std::string value, unit;
        if (!(rest >> value >> unit)) continue;
        char* end = nullptr;
        std::strtod(value.c_str(), &end);
        if (*end != '\0') continue;
        entries.push_back("    " + json_text(line.substr(0, colon)) + ": {\"value\": " + value +
                          ", \"unit\": " + json_text(unit) + "}");
    }
    std::cout << "{\n  \"machine\": " << json_text(a.text("machine", "")) << ",\n  \"figures\": {\n";
    for (size_t i = 0; i < entries.size(); ++i) std::cout << entries[i] << (i + 1 < entries.size() ? ",\n" : "\n");
    std::cout << "  }\n}\n";
    return 0;
}

const char* const usage =
    "Usage: zarpelt-bench COMMAND [OPTIONS]\n"
    "The benchmarks of make bench (scripts/bench runs them; docs/bench.md explains each figure).\n"
    "\n"
    "Commands:\n"
    "  sweep [--seconds S] [--bauds B,..] [--latencies MS,..] [--report MS,..] [--data FILE]\n"
    "  damaged [--seconds S] [--baud B] [--latency MS] [--damage P]\n"
    "  scale [--channels N] [--inflight K] [--seconds S] [--baud B --latency MS]\n"
    "  turnaround [--baud B] [--latency MS] [--seconds S]\n"
    "  options [--window S] [--only silent|switched|damaged|slow|mixed|busy|trace] [--response-timeout MS]\n"
    "  cost [--channels N] [--inflight K] [--transactions T]\n"
    "  callgrind-sum FILE TRANSACTIONS NAME [--top N]\n"
    "  json [--machine TEXT] < FIGURES > results.json\n"
    "\n"
    "  --driver FILE, --station FILE, --plant FILE   other files than the build's (the measuring commands)\n"
    "  -h, --help                                     this text\n"
    "  --version                                      the version\n"
    "\n"
    "Figures are printed one a line, \"name: value unit\".\n";

const char* const paths_options[] = {"--driver", "--station", "--plant"};

// Each command and the options it takes, every value as text.
struct Command {
    const char* name;
    std::vector<const char*> options;
    bool measures;  // takes --driver, --station and --plant
    int words;      // how many words follow it
};
const Command commands[] = {
    {"sweep", {"--seconds", "--bauds", "--latencies", "--report", "--data"}, true, 0},
    {"damaged", {"--seconds", "--baud", "--latency", "--damage"}, true, 0},
    {"scale", {"--channels", "--inflight", "--seconds", "--baud", "--latency"}, true, 0},
    {"turnaround", {"--baud", "--latency", "--seconds"}, true, 0},
    {"options", {"--window", "--only", "--response-timeout"}, true, 0},
    {"cost", {"--channels", "--inflight", "--transactions"}, true, 0},
    {"callgrind-sum", {"--top"}, false, 3},  // FILE TRANSACTIONS NAME
    {"json", {"--machine"}, false, 0},
};

}  // namespace

int main(int argc, char** argv)
{
    std::map<std::string, std::string> bound;  // by option name, for every command
    CLI::App app("zarpelt-bench");
    zarpelt::tools::common_style(app);
    app.require_subcommand(0, 1);
    std::vector<std::pair<CLI::App*, const Command*>> subs;
    std::vector<std::string> words;
    for (const Command& c : commands) {
        CLI::App* sub = app.add_subcommand(c.name);
        for (const char* option : c.options) sub->add_option(option, bound[option]);
        if (c.measures)
            for (const char* option : paths_options) sub->add_option(option, bound[option])->type_name("FILE");
        if (c.words > 0) sub->add_option("words", words);
        subs.emplace_back(sub, &c);
    }
    if (std::optional<int> end = zarpelt::tools::read_command_line(app, "zarpelt-bench", usage, argc, argv))
        return *end;
    // The options given to the command; the rest take their defaults.
    Arguments a;
    std::string what;
    for (const auto& [sub, command] : subs) {
        if (!sub->parsed()) continue;
        what = command->name;
        if (words.size() != static_cast<size_t>(command->words))
            return zarpelt::tools::usage_error("zarpelt-bench", what + " takes " + std::to_string(command->words) +
                                                                    " words, not " + std::to_string(words.size()));
        std::vector<const char*> taken = command->options;
        if (command->measures) taken.insert(taken.end(), std::begin(paths_options), std::end(paths_options));
        for (const char* option : taken)
            if (sub->count(option) > 0) a.values[std::string(option).substr(2)] = bound[option];
    }
    a.words.push_back(what);
    a.words.insert(a.words.end(), words.begin(), words.end());
    try {
        if (what == "sweep") return sweep(a);
        if (what == "scale") return scale(a);
        if (what == "damaged") return damaged(a);
        if (what == "turnaround") return turnaround(a);
        if (what == "options") return options(a);
        if (what == "cost") return cost(a);
        if (what == "callgrind-sum") return callgrind_sum(a);
        if (what == "json") return json(a);
        return zarpelt::tools::usage_error("zarpelt-bench", "no command given (sweep, damaged, scale, turnaround, "
                                                          "options, cost, callgrind-sum, json)");
    } catch (const std::exception& e) {
        std::fprintf(stderr, "zarpelt-bench: %s\n", e.what());
        return 1;
    }
}
