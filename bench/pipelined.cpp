// The driver's side of the line benchmark and the scale benchmark.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <thread>

#include "benchmarks.h"
#include "figures.h"
#include "load.h"
#include "station_process.h"

namespace bench {
namespace {

// Requests outstanding per channel on the line: the 16 slots and as many
// queued behind them, so that a freed slot never waits for the host.
constexpr int kLineOutstanding = 32;

// The monitor lines of the turnaround run: when, and whether a request.
struct MonitorMark {
    double at;
    bool request;
};
constexpr size_t kMarks = 1 << 20;
std::vector<MonitorMark> marks(kMarks);
std::atomic<size_t> marked{0};

// Registered by address in measure_turnaround; it keeps request and good response lines, each
// stamped with its time of arrival.
int32_t on_monitor(const char* text, const char*, uint16_t)
{
    const double at = now_seconds();
    const bool request = std::strncmp(text, "Request", 7) == 0;
    // "Response Error" also begins with "Response", so the shorter test alone would let it through
    // and count an error as a completion.
    if (!request && (std::strncmp(text, "Response", 8) != 0 || std::strncmp(text, "Response Error", 14) == 0))
        return 0;
    // The atomic increment gives each call an index of its own. Past kMarks the count still rises
    // but nothing is stored, which is why the reader clamps it.
    const size_t i = marked.fetch_add(1);
    if (i < kMarks) marks[i] = {at, request};
    return 0;
}

// Partially sorts values in place, so the caller's order is lost. With 5 values and p = 0.5, k is
// 2, the median; the min keeps p = 1 on the last element.
double percentile(std::vector<double>& values, double p)
{
    if (values.empty()) return 0;
    size_t k = std::min(values.size() - 1, static_cast<size_t>(p * static_cast<double>(values.size())));
    std::nth_element(values.begin(), values.begin() + static_cast<long>(k), values.end());
    return values[k];
}

void pause(double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); }

// to_string gives six decimals: 115200 becomes "115200.000000", then "115200.", then "115200",
// while 2.5 keeps its fraction. The point stops the stripping before it reaches the zeros of the
// whole part.
std::string number(double value)
{
    std::string text = std::to_string(value);
    text.erase(text.find_last_not_of('0') + 1);
    if (text.back() == '.') text.pop_back();
    return text;
}

}  // namespace

PipelinedPoint measure_pipelined(const Paths& paths, double baud, double latency_ms, double seconds,
                                 const LineRun& run)
{
    std::vector<std::string> options = {"--baud", number(baud), "--delay", number(latency_ms)};
    options.insert(options.end(), run.faults.begin(), run.faults.end());
    StationProcess station(paths.station, options);
    auto rig = std::make_unique<DriverRig>(paths);
    // A zero time-out or a negative retry count leaves the driver's own setting; zero retries is a
    // real value and is passed on. Both are set before the channel is opened.
    if (run.response_timeout_ms > 0) rig->host().info().responseTimeout = run.response_timeout_ms;
    if (run.retries >= 0) rig->host().info().retryLimit = static_cast<uint8_t>(run.retries);
    std::vector<int16_t> units;
    auto channel = rig->open(station.line(), {"3"}, units);
    ChannelLoad load(*channel, tag_and_device_reads(units[0], units[0]), run.outstanding);

    // The first round trips fill the pipeline; the steady state follows.
    const double warm_up = 0.3 + 3 * (latency_ms / 1000 + 60.0 / baud);
    const double start = now_seconds();
    load.start();
    // At 115200 baud and 10 ms latency warm_up comes to about 0.33 s; it is added here so that the
    // measured part still lasts the full seconds.
    pause(warm_up + seconds);
    // Taken before finish(), so that whatever ends during the wind-down falls outside the rate's
    // window.
    const double end = now_seconds();
    load.finish();
    channel->close();
    rig.reset();
    // The totals can be read only once the station has ended. A zero count is rejected below
    // because both counts are divisors.
    StationStatistics stats = station.stop();
    if (!stats.valid || stats.requests == 0 || stats.answers_sent == 0)
        throw std::runtime_error("zarpelt-station gave no statistics");

    PipelinedPoint point;
    point.tps = rate_between(load.end_times(), start + warm_up, end);
    point.done = load.done();
    point.failed = load.failed();
    point.line.baud = baud;
    point.line.latency = latency_ms / 1000;
    // An average over the station's whole run, warm-up included: 34000 bytes for 2000 requests
    // give 17 characters.
    point.line.request_chars = static_cast<double>(stats.bytes_in) / stats.requests;
    point.line.answer_chars = static_cast<double>(stats.bytes_out) / stats.answers_sent;
    return point;
}

TurnaroundPoint measure_turnaround(const Paths& paths, double baud, double latency_ms, double seconds)
{
    StationProcess station(paths.station, {"--baud", number(baud), "--delay", number(latency_ms)});
    auto rig = std::make_unique<DriverRig>(paths);
    std::vector<int16_t> units;
    auto channel = rig->open(station.line(), {"3"}, units);
    // Command 15 with monitor mode 0: every request and every response.
    zarpelt::Request monitor;
    monitor.dcb().command = CMD_SET_MONITOR;
    monitor.dcb().channel = channel->index();
    monitor.dcb().LU = 0;
    monitor.dcb().completion = PtrToAddr(reinterpret_cast<void*>(&on_monitor));
    ChannelLoad load(*channel, tag_and_device_reads(units[0], units[0]), kLineOutstanding);
    load.start();
    pause(0.5);
    marked = 0;
    pause(0.01);
    rig->host().send(monitor);
    pause(seconds);
    monitor.dcb().completion = 0;  // no monitor routine
    rig->host().send(monitor);
    const size_t count = std::min(marked.load(), kMarks);
    load.finish();
    channel->close();
    rig.reset();
    station.stop();

    // Each request that directly follows a completion: the slot that
    // completion freed, taken by the next queued read.
    std::vector<double> gaps;
    // A response at 1.000000 s and a request at 1.000040 s give a gap of 40 us; a second request
    // right behind it gives none, as its predecessor is a request.
    for (size_t i = 1; i < count; ++i)
        if (marks[i].request && !marks[i - 1].request) gaps.push_back((marks[i].at - marks[i - 1].at) * 1e6);
    TurnaroundPoint point;
    point.samples = static_cast<long>(gaps.size());
    point.p99_us = percentile(gaps, 0.99);
    point.p50_us = percentile(gaps, 0.50);
    return point;
}

ScalePoint measure_scale(const Paths& paths, int channels, int inflight, double seconds,
                         const std::vector<std::string>& station_options)
{
    std::vector<std::unique_ptr<StationProcess>> stations;
    for (int i = 0; i < channels; ++i)
        stations.push_back(std::make_unique<StationProcess>(paths.station, station_options));
    auto rig = std::make_unique<DriverRig>(paths);
    std::vector<std::unique_ptr<zarpelt::Channel>> open;
    std::vector<std::unique_ptr<ChannelLoad>> loads;
    for (int i = 0; i < channels; ++i) {
        std::vector<int16_t> units;
        open.push_back(rig->open(stations[static_cast<size_t>(i)]->line(), {"3"}, units));
        loads.push_back(std::make_unique<ChannelLoad>(*open.back(), tag_and_device_reads(units[0], units[0]),
                                                      inflight));
    }
    for (auto& load : loads) load->start();
    pause(0.5);
    auto total = [&] {
        long sum = 0;
        for (auto& load : loads) sum += load->done();
        return sum;
    };
    // Count, CPU time and clock are read in the same order at both ends, so the small delays
    // between the readings largely cancel.
    const long done0 = total();
    const double cpu0 = process_cpu_seconds();
    const double t0 = now_seconds();
    pause(seconds);
    const long done1 = total();
    const double cpu1 = process_cpu_seconds();
    const double t1 = now_seconds();

    ScalePoint point;
    for (auto& load : loads) {
        load->finish();
        point.failed += load->failed();
    }
    for (auto& channel : open) channel->close();
    // The channels come from the rig's host, so they are destroyed before it; the stations stop
    // last, so each line keeps its peer until the driver is gone.
    open.clear();
    rig.reset();
    for (auto& station : stations) station->stop();

    const double transactions = static_cast<double>(done1 - done0);
    point.tps = transactions / (t1 - t0);
    // 0.5 s of CPU time for 2000 transactions gives 0.25; with none done the result is 0 instead
    // of a division by zero.
    point.cpu_per_1000 = transactions > 0 ? (cpu1 - cpu0) / (transactions / 1000) : 0;
    return point;
}

}  // namespace bench
