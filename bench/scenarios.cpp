// The line options against the faults they are made for, on the paced line
// model (115200 baud, 10 ms station latency unless a scenario says), the
// driver's default time-out and retries, 32 reads outstanding, each figure
// with every option key at 0 (_off), where one option is made for the fault
// with that one on and the others at 0 (_on), and with the driver's
// defaults (no key: every option on, _defaults).
//
//   silent station: 8 stations on one line scanned round-robin, one silent
//     from the start;
//   switched off: the same scan, one station switched off mid-run;
//   garbled and dropped answers: 1 % and 5 % of the answers;
//   slow station: 4 stations at 100 ms, one of them at 300 ms;
//   mixed answer times: tag reads in 10 ms, device reads in 1500 ms, at a
//     response time-out of 1000 ms;
//   busy host: a clean line while every core is kept busy.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <map>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "benchmarks.h"
#include "config/line_options.h"
#include "figures.h"
#include "load.h"
#include "mvregion/mvregion_runtime.h"
#include "station_process.h"
#include "temp_dir.h"

namespace bench {
namespace {

constexpr int kScanOutstanding = 32;
const std::vector<std::string> kLine = {"--baud", "115200", "--delay", "10"};
// The stations of the silent-station scan; the last one is silent.
const std::vector<std::string> kScanStations = {"21", "22", "23", "24", "25", "26", "27", "28"};

// A parameter file of its own for each run: the plant, the scan's stations
// and the option keys, in a fresh temporary directory.
class PlantFile {
public:
    PlantFile(const std::string& base, const std::map<std::string, std::string>& keys)
    {
        path_ = directory_ / "plant.ini";
        std::ifstream in(base);
        if (!in) throw std::runtime_error("cannot read " + base);
        std::ostringstream text;
        text << in.rdbuf();
        for (const std::string& station : kScanStations) text << "\n[station " << station << "]\nLP0020 = 150 151\n";
        text << "\n[QUANDEL]\n";
        for (const auto& [key, value] : keys) text << key << " = " << value << "\n";
        std::ofstream(path_) << text.str();
    }
    const std::string& path() const { return path_; }

private:
    zarpelt::TempDir directory_;
    std::string path_;
};

struct OptionSet {
    const char* label;
    std::map<std::string, std::string> keys;
};

// Every key at 0; one key at 1 and the others at 0; no key (the defaults).
OptionSet keys_off()
{
    OptionSet set{"off", {}};
    for (const LineOptionKey& option : LINE_OPTION_KEYS) set.keys[option.key] = "0";
    return set;
}
OptionSet keys_defaults() { return {"defaults", {}}; }

std::vector<OptionSet> option_sets(const char* one)
{
    OptionSet only = keys_off();
    only.label = "on";
    only.keys[one] = "1";
    return {keys_off(), only, keys_defaults()};
}

struct ScanPlan {
    std::vector<std::string> station_options;  // the line model and the fault
    std::vector<std::string> stations;         // units started, in order
    bool scan_every_station = false;           // else the tag and device reads of the first unit
    double warm = 1;                           // seconds before the window
    double window = 5;
    int wake_kind = -1;                        // SIGUSR1 after the window; wait for a good read of this kind
    int16_t response_timeout_ms = 0;           // 0: the driver's own
    double wake_cycle = 0;                     // SIGUSR1 at the first time after the window that is
    double wake_phase = 0;                     // wake_phase into a cycle of wake_cycle from the start
    bool busy_host = false;                    // every core kept busy during the run
    bool per_point = false;                    // each read keeps its own share outstanding (ScanLoad)
    uint32_t trace_mask = 0;                   // the driver's DebugMask; its lines go to trace_file
    std::string trace_file;                    // "fifo": a pipe that nobody reads
};

struct ScanRun {
    std::vector<ScanLoad::Ended> ended;
    double from = 0, to = 0;  // the window
    double woken = 0;         // when SIGUSR1 was sent
    uint32_t timeouts = 0;    // the channel's statistics at the end
    uint32_t retries = 0;
    std::vector<double> reports;  // when each error line of the runtime's log came
};

void pause(double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); }

ScanRun scan(const Paths& paths, const std::map<std::string, std::string>& keys, const ScanPlan& plan)
{
    PlantFile plant(paths.plant, keys);
    std::vector<std::string> options = plan.station_options;
    options.insert(options.end(), {"--plant", plant.path()});
    StationProcess station(paths.station, options);
    Paths with_plant = paths;
    with_plant.plant = plant.path();
    auto rig = std::make_unique<DriverRig>(with_plant);
    // A trace destination that stops reading: a pipe whose reading end is
    // open but never read (writes on it fail instead of killing the bench
    // once it is closed).
    int fifo_reader = -1;
    if (plan.trace_mask) {
        std::string file = plan.trace_file;
        if (file == "fifo") {
            file = plant.path() + ".fifo";
            if (::mkfifo(file.c_str(), 0600) != 0) throw std::runtime_error("cannot make a pipe");
            fifo_reader = ::open(file.c_str(), O_RDONLY | O_NONBLOCK);
            ::signal(SIGPIPE, SIG_IGN);
        }
        if (!MVRegionSetTraceFile(file.c_str())) throw std::runtime_error("cannot open the trace file " + file);
        rig->library().set_debug_mask(plan.trace_mask);
    }
    if (plan.response_timeout_ms > 0) rig->host().info().responseTimeout = plan.response_timeout_ms;
    std::vector<int16_t> units;
    auto channel = rig->open(station.line(), plan.stations, units);
    std::vector<Read> list;
    if (plan.scan_every_station) {
        for (size_t i = 0; i < units.size(); ++i)
            list.push_back({units[i], zarpelt::Address::device(17, static_cast<uint16_t>(std::stoi(plan.stations[i])), 20),
                            zarpelt::Raw::integer, 2});
    } else {
        list = tag_and_device_reads(units[0], units[0]);
    }

    // The runtime's error lines (a failed read's report) are counted, with
    // their time, not shown.
    ScanRun run;
    MVRegionSetLogSink(
        [](void* context, int level, const char*) {
            if (level == MVREGION_LOG_ERROR) static_cast<ScanRun*>(context)->reports.push_back(now_seconds());
        },
        &run);
    std::atomic<bool> busy{plan.busy_host};
    std::vector<std::thread> burners;
    if (plan.busy_host)
        for (unsigned i = 0; i < std::max(2u, std::thread::hardware_concurrency()); ++i)
            burners.emplace_back([&busy] {
                volatile unsigned long spin = 0;
                while (busy.load(std::memory_order_relaxed)) ++spin;
            });
    auto load = std::make_unique<ScanLoad>(*channel, list, kScanOutstanding, plan.per_point);
    const double start = now_seconds();
    load->start();
    run.from = start + plan.warm;
    run.to = run.from + plan.window;
    pause(run.to - now_seconds());
    if (plan.wake_kind >= 0) {
        if (plan.wake_cycle > 0) {
            const double into = std::fmod(run.to - start, plan.wake_cycle);
            pause(std::fmod(plan.wake_phase - into + plan.wake_cycle, plan.wake_cycle));
        }
        station.signal(SIGUSR1);
        run.woken = now_seconds();
        const double limit = run.woken + 60;
        auto recovered = [&] {
            for (const ScanLoad::Ended& e : load->ended())
                if (e.ok && static_cast<int>(e.kind) == plan.wake_kind && e.ended > run.woken) return true;
            return false;
        };
        while (!recovered() && now_seconds() < limit) pause(0.01);
    }
    load->stop();
    busy = false;
    for (std::thread& burner : burners) burner.join();
    run.ended = load->ended();
    uint8_t stats[176] = {};
    channel->command(14, 0, stats);
    std::memcpy(&run.timeouts, stats, 4);
    std::memcpy(&run.retries, stats + 4, 4);
    channel->close();
    MVRegionSetLogSink(nullptr, nullptr);
    if (plan.trace_mask) {
        rig->library().set_debug_mask(0);
        // What is still queued goes to /dev/null, not to standard error.
        MVRegionSetTraceFile("/dev/null");
        if (fifo_reader >= 0) {
            // What the trace's writer still had under way goes, then the pipe.
            char buffer[65536];
            for (int i = 0; i < 20; ++i) {
                while (::read(fifo_reader, buffer, sizeof buffer) > 0) {
                }
                pause(0.01);
            }
            ::close(fifo_reader);
        }
        MVRegionSetTraceFile(nullptr);
    }
    load.reset();  // after the close: the driver holds none of its reads
    rig.reset();
    station.stop();
    return run;
}

// Good reads per second of the kinds that pass, ended inside the window.
template <typename Pass>
double good_rate(const ScanRun& run, Pass pass)
{
    long good = 0;
    for (const ScanLoad::Ended& e : run.ended)
        if (e.ok && pass(e.kind) && e.ended >= run.from && e.ended <= run.to) ++good;
    return static_cast<double>(good) / (run.to - run.from);
}

double ratio(double value, double base) { return base > 0 ? value / base : 0; }

}  // namespace

void measure_silent_station(const Paths& paths, double window, double response_s, int retries)
{
    const size_t silent = kScanStations.size() - 1;
    auto healthy = [silent](size_t kind) { return kind != silent; };
    ScanPlan plan;
    plan.station_options = kLine;
    plan.stations = kScanStations;
    plan.scan_every_station = true;
    plan.window = window;
    plan.response_timeout_ms = static_cast<int16_t>(response_s * 1000);
    const double base = good_rate(scan(paths, keys_off().keys, plan), healthy);
    figure("silent_station_fault_free_healthy_tps", base, "tps");

    plan.station_options.insert(plan.station_options.end(), {"--silent", kScanStations[silent]});
    // Past the fifth no-response of the silent station: every request of
    // the first scan round that went to it has used its time-out and retries.
    plan.warm = 2 + (1 + retries) * response_s;
    plan.wake_kind = static_cast<int>(silent);
    // The silent station's requests are resent every response time-out,
    // counted from its first requests at the start, so its first answer
    // comes 0 to 1 time-out after it answers again, depending on when it
    // does: it is woken half way through a time-out, which shows the middle.
    plan.wake_cycle = response_s;
    plan.wake_phase = response_s / 2;
    for (const OptionSet& set : option_sets("DemoteSilent")) {
        ScanRun run = scan(paths, set.keys, plan);
        // Every healthy read that waited during the window, also one that
        // ended only after it.
        double longest = 0;
        for (const ScanLoad::Ended& e : run.ended)
            if (healthy(e.kind) && e.ended >= run.from && e.submitted <= run.to)
                longest = std::max(longest, e.ended - e.submitted);
        double recovery = -1;
        for (const ScanLoad::Ended& e : run.ended)
            if (e.ok && e.kind == silent && e.ended > run.woken) {
                recovery = e.ended - run.woken;
                break;
            }
        const std::string at = std::string("_") + set.label;
        figure("silent_station_healthy_share" + at, ratio(good_rate(run, healthy), base), "ratio");
        figure("silent_station_longest_healthy_wait_s" + at, longest, "s");
        figure("silent_station_recovery_s" + at, recovery, "s");
    }
}

void measure_damaged_answers(const Paths& paths, double window, double response_s)
{
    auto every = [](size_t) { return true; };
    ScanPlan plan;
    plan.station_options = kLine;
    plan.stations = {"3"};
    plan.window = window;
    plan.response_timeout_ms = static_cast<int16_t>(response_s * 1000);
    const double base = good_rate(scan(paths, keys_off().keys, plan), every);
    figure("fault_free_goodput", base, "tps");
    // Past the first time-outs, so that the slots they hold are counted.
    plan.warm = 2 + response_s;
    struct Fault {
        const char* name;
        const char* option;
        const char* figure;
    };
    for (const char* share : {"0.01", "0.05"})
        for (const Fault& fault : {Fault{"--garble", "RetryGarbled", "garbled"}, Fault{"--drop", "AdaptiveTimeout", "dropped"}}) {
            ScanPlan faulty = plan;
            faulty.station_options.insert(faulty.station_options.end(), {fault.name, share});
            const std::string name = std::string(fault.figure) + (share[3] == '1' ? "_1pct" : "_5pct") + "_goodput_ratio_";
            std::vector<OptionSet> sets = option_sets(fault.option);
            if (share[3] != '1') sets = {keys_off(), keys_defaults()};
            for (const OptionSet& set : sets)
                figure(name + set.label, ratio(good_rate(scan(paths, set.keys, faulty), every), base), "ratio");
        }
}

namespace {
// The good reads of the kinds that pass, by their end time.
template <typename Pass>
std::vector<double> good_ends(const ScanRun& run, Pass pass)
{
    std::vector<double> ends;
    for (const ScanLoad::Ended& e : run.ended)
        if (e.ok && pass(e.kind)) ends.push_back(e.ended);
    std::sort(ends.begin(), ends.end());
    return ends;
}

long count_between(const std::vector<double>& times, double from, double to)
{
    return std::count_if(times.begin(), times.end(), [&](double t) { return t >= from && t <= to; });
}

// A scan of the 8 stations, one device read of 2 words each in turn.
ScanPlan eight_stations(const std::vector<std::string>& station_options, double warm, double window)
{
    ScanPlan plan;
    plan.station_options = station_options;
    plan.stations = kScanStations;
    plan.scan_every_station = true;
    plan.warm = warm;
    plan.window = window;
    return plan;
}
}  // namespace

void measure_switched_off(const Paths& paths, double window)
{
    // Station 28 answers its first 400 reads (about 6 s of the scan; 20 for
    // a short check), then never again: switched off.  Measured over the 40 s
    // after (the window, when shorter).
    const size_t off = kScanStations.size() - 1;
    const bool full = window >= 10;
    std::vector<std::string> line = kLine;
    line.insert(line.end(), {"--outage", kScanStations[off] + (full ? ":401:1000000000" : ":21:1000000000")});
    const double after = std::min(40.0, window);
    const ScanPlan plan = eight_stations(line, 0, after + (full ? 10 : 2));
    for (const OptionSet& set : option_sets("DemoteSilent")) {
        const ScanRun run = scan(paths, set.keys, plan);
        const std::vector<double> silent = good_ends(run, [off](size_t kind) { return kind == off; });
        const double switched = silent.empty() ? run.from : silent.back();
        const double start = run.from + 1;  // after the first second
        // The longest time any healthy station went without a good read
        // over the 40 s after the switch-off.
        double longest = 0;
        long before_reads = 0, after_reads = 0;
        for (size_t kind = 0; kind < off; ++kind) {
            const std::vector<double> ends = good_ends(run, [kind](size_t k) { return k == kind; });
            double last = switched;
            for (double t : ends)
                if (t > switched && t <= switched + after) {
                    longest = std::max(longest, t - last);
                    last = t;
                }
            longest = std::max(longest, switched + after - last);
            before_reads += count_between(ends, start, switched);
            after_reads += count_between(ends, switched, switched + after);
        }
        const double kept = ratio(after_reads / after, before_reads / std::max(switched - start, 1e-9));
        const std::string at = std::string("_") + set.label;
        figure("switched_off_longest_healthy_gap_s" + at, longest, "s");
        figure("switched_off_healthy_rate_kept" + at, kept, "ratio");
        figure("switched_off_report_lines_30s" + at, static_cast<double>(count_between(run.reports, switched + 10, switched + after)),
               "lines");
    }
}

void measure_slow_station(const Paths& paths, double window)
{
    // 4 stations at 100 ms; station 24 at 300 ms (3x) in the slow runs.
    // Scanned as an I/O server with a read per point does (each station's
    // reads resubmitted as they end, 8 outstanding each), and round-robin
    // (the next read to the next station, whichever ended: every station
    // then ends as many reads as the slowest, whatever the driver does).
    auto healthy = [](size_t kind) { return kind != 3; };
    for (bool points : {true, false}) {
        ScanPlan plan;
        plan.station_options = {"--baud", "115200", "--delay", "100"};
        plan.stations = {"21", "22", "23", "24"};
        plan.scan_every_station = true;
        plan.warm = 2;
        plan.window = window;
        plan.per_point = points;
        const std::string name = points ? "slow_station" : "slow_station_round_robin";
        const double base = good_rate(scan(paths, keys_off().keys, plan), healthy);
        figure(name + "_fault_free_healthy_tps", base, "tps");
        plan.station_options.insert(plan.station_options.end(), {"--slow", "24:300"});
        for (const OptionSet& set : {keys_off(), keys_defaults()})
            figure(name + "_healthy_rate_kept_" + set.label, ratio(good_rate(scan(paths, set.keys, plan), healthy), base),
                   "ratio");
    }
}

void measure_mixed_answers(const Paths& paths, double window)
{
    // Station 3 answers its tag reads in 10 ms and its device reads in
    // 1500 ms; the response time-out is 1000 ms.
    ScanPlan plan;
    plan.station_options = {"--baud", "115200", "--delay", "10", "--slow", "3:1500"};
    plan.stations = {"3"};
    plan.warm = 1;
    plan.window = window;
    plan.response_timeout_ms = 1000;
    for (const OptionSet& set : {keys_off(), keys_defaults()}) {
        const ScanRun run = scan(paths, set.keys, plan);
        long device = 0, failed = 0;
        for (const ScanLoad::Ended& e : run.ended)
            if (e.kind == 1 && e.ended >= run.from && e.ended <= run.to) {
                ++device;
                failed += !e.ok;
            }
        figure(std::string("mixed_answers_failed_device_reads_") + set.label, static_cast<double>(failed), "reads");
        figure(std::string("mixed_answers_device_reads_") + set.label, static_cast<double>(device), "reads");
    }
}

void measure_busy_host(const Paths& paths, double window)
{
    // A clean line while every core runs a busy loop: resends are spurious.
    ScanPlan plan = eight_stations(kLine, 1, window);
    plan.busy_host = true;
    for (const OptionSet& set : {keys_off(), keys_defaults()}) {
        const ScanRun run = scan(paths, set.keys, plan);
        const double requests = static_cast<double>(run.ended.size());
        figure(std::string("busy_host_resends_per_10k_") + set.label, requests > 0 ? run.retries * 1e4 / requests : 0,
               "per_10k");
        figure(std::string("busy_host_requests_") + set.label, requests, "reads");
    }
}

void measure_blocked_trace(const Paths& paths, double window)
{
    // The 8-station scan with the driver's slot and protocol trace on (many
    // lines per request), written to /dev/null, which takes everything, and
    // to a pipe that nobody reads: the rate must not change.
    auto every = [](size_t) { return true; };
    for (const OptionSet& set : {keys_off(), keys_defaults()}) {
        ScanPlan plan = eight_stations(kLine, 1, window);
        plan.trace_mask = 0x18;
        plan.trace_file = "/dev/null";
        const double taken = good_rate(scan(paths, set.keys, plan), every);
        plan.trace_file = "fifo";
        const double blocked = good_rate(scan(paths, set.keys, plan), every);
        figure(std::string("blocked_trace_tps_") + set.label, blocked, "tps");
        figure(std::string("blocked_trace_rate_ratio_") + set.label, ratio(blocked, taken), "ratio");
    }
}

}  // namespace bench
