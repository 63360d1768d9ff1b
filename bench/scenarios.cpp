// The line options against the faults they are made for, each measured with
// the options off, with the one option on and with all of them on, on the
// paced line model (115200 baud, 10 ms station latency), the driver's
// default time-out and retries, 32 reads outstanding.
//
//   silent station: 8 stations on one line scanned round-robin, one silent
//     from the start (DemoteSilent);
//   garbled answers: 1 % of the answers damaged (RetryGarbled);
//   dropped answers: 1 % of the answers lost (AdaptiveTimeout).
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "benchmarks.h"
#include "config/line_options.h"
#include "figures.h"
#include "load.h"
#include "mvregion/mvregion_runtime.h"
#include "station_process.h"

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
    PlantFile(const std::string& base, const std::vector<std::string>& keys)
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "zp_bench_XXXXXX").string();
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("cannot make a temporary directory");
        directory_ = pattern;
        path_ = directory_ + "/plant.ini";
        std::ifstream in(base);
        if (!in) throw std::runtime_error("cannot read " + base);
        std::ostringstream text;
        text << in.rdbuf();
        for (const std::string& station : kScanStations) text << "\n[station " << station << "]\nLP0020 = 150 151\n";
        text << "\n[QUANDEL]\n";
        for (const std::string& key : keys) text << key << " = 1\n";
        std::ofstream(path_) << text.str();
    }
    ~PlantFile()
    {
        std::error_code ignored;
        std::filesystem::remove_all(directory_, ignored);
    }
    const std::string& path() const { return path_; }

private:
    std::string directory_;
    std::string path_;
};

struct OptionSet {
    const char* label;
    std::vector<std::string> keys;
};

std::vector<OptionSet> option_sets(const char* one)
{
    std::vector<std::string> all;
    for (const LineOptionKey& option : LINE_OPTION_KEYS) all.push_back(option.key);
    return {{"off", {}}, {"on", {one}}, {"all_on", all}};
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
};

struct ScanRun {
    std::vector<ScanLoad::Ended> ended;
    double from = 0, to = 0;  // the window
    double woken = 0;         // when SIGUSR1 was sent
};

void pause(double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); }

ScanRun scan(const Paths& paths, const std::vector<std::string>& keys, const ScanPlan& plan)
{
    PlantFile plant(paths.plant, keys);
    std::vector<std::string> options = plan.station_options;
    options.insert(options.end(), {"--plant", plant.path()});
    StationProcess station(paths.station, options);
    Paths with_plant = paths;
    with_plant.plant = plant.path();
    auto rig = std::make_unique<DriverRig>(with_plant);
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

    // Every failed read is reported to the runtime's log, which says nothing
    // here: a silent station fails thousands.
    MVRegionSetLogSink([](void*, int, const char*) {}, nullptr);
    ScanRun run;
    auto load = std::make_unique<ScanLoad>(*channel, list, kScanOutstanding);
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
    run.ended = load->ended();
    channel->close();
    MVRegionSetLogSink(nullptr, nullptr);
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
    const double base = good_rate(scan(paths, {}, plan), healthy);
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
    const double base = good_rate(scan(paths, {}, plan), every);
    figure("fault_free_goodput", base, "tps");
    // Past the first time-outs, so that the slots they hold are counted.
    plan.warm = 2 + response_s;
    struct Fault {
        const char* name;
        const char* option;
        const char* figure;
    };
    for (const Fault& fault : {Fault{"--garble", "RetryGarbled", "garbled_1pct_goodput_ratio"},
                               Fault{"--drop", "AdaptiveTimeout", "dropped_1pct_goodput_ratio"}}) {
        ScanPlan faulty = plan;
        faulty.station_options.insert(faulty.station_options.end(), {fault.name, "0.01"});
        for (const OptionSet& set : option_sets(fault.option))
            figure(std::string(fault.figure) + "_" + set.label, ratio(good_rate(scan(paths, set.keys, faulty), every), base),
                   "ratio");
    }
}

}  // namespace bench
