// What the page and the API show of a line: its stations, values and
// counters, as JSON.
#include <algorithm>
#include <cmath>

#include "engine.h"

namespace zarpelt::gateway {

// Records one response time, in seconds. Only the first bucket whose bound holds the time is
// raised, so the buckets are not cumulative: whoever needs running totals must add them up. A time
// above the last bound is found in count and sum alone.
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
    // The percentiles look at the latest 512 times, while count, sum and the buckets cover them
    // all.
    if (recent.size() > 512) recent.pop_front();
}

// Takes the nearest rank: a time that was really measured, not one worked out between two. Of 10
// times, p = 0.5 gives ceil(5) - 1 = 4, the fifth smallest, and p = 0.95 gives ceil(9.5) - 1 = 9,
// the largest. p is a fraction above 0 and at most 1; without any times the result is 0, which the
// page shows as a dash.
double ResponseTimes::percentile(double p) const
{
    if (recent.empty()) return 0;
    std::vector<double> sorted(recent.begin(), recent.end());
    std::sort(sorted.begin(), sorted.end());
    size_t i = static_cast<size_t>(std::ceil(p * static_cast<double>(sorted.size()))) - 1;
    return sorted[std::min(i, sorted.size() - 1)];
}

// Returns copies made under the lock, so the caller can use them after the engine has moved on.
std::vector<CatalogueEntry> ScanEngine::catalogue() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<CatalogueEntry> out;
    for (auto& p : points_) {
        CatalogueEntry e{p->config.label, p->address, p->config.station, p->config.type, p->config.count, {}};
        // A point may be written when a write entry has the same configured address; the address
        // text shown to people is not what is compared. Without a match, write stays empty.
        for (const WriteConfig& w : writes_)
            if (w.address == p->config.address) e.write = w;
        out.push_back(std::move(e));
    }
    return out;
}

// Builds the line's whole state under one lock, so the counters, stations and values belong to the
// same moment. Scanning that needs the lock waits meanwhile, and each station's times are sorted
// twice here.
json ScanEngine::snapshot() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    json stations = json::array();
    for (auto& s : stations_) {
        json failures = json::object();
        uint64_t failed = 0;
        // Only the kinds of failure in the station's map appear, so a reader must take a missing
        // kind as 0, as the page does. failed is their sum: 3 no_response and 2 garbled give 5.
        for (auto& [k, n] : s->failures) {
            failures[k] = n;
            failed += n;
        }
        stations.push_back({{"station", s->number},
                            {"state", station_state_name(s->state)},
                            {"online", shows_online(s->state)},
                            {"requests", s->requests},
                            {"good", s->good},
                            {"failed", failed},
                            {"failures", failures},
                            {"probes", s->probes},
                            {"went_offline", s->went_offline},
                            {"response_ms_median", s->times.percentile(0.5) * 1000},
                            {"response_ms_p95", s->times.percentile(0.95) * 1000},
                            {"last_error", s->last_error},
                            {"last_error_ts", s->last_error.empty() ? "" : rfc3339(s->last_error_at)}});
    }
    json values = json::array();
    for (auto& p : points_) {
        // Starts from the same payload the sinks get, so the page and the published messages agree
        // on value, quality and time; the lines below only add keys.
        json v = point_payload(*p);
        v["address"] = p->address;
        v["label"] = p->config.label;
        // A point without a group is listed with an empty group name.
        v["group"] = p->group ? p->group->config.name : "";
        v["station"] = p->config.station;
        v["type"] = client::type_name(p->config.type);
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
    for (const WriteConfig& w : writes_) writable.push_back({{"label", w.label}, {"address", w.text}, {"type", client::type_name(w.type)}});
    return {{"line", config_.name},
            {"port", config_.port},
            {"port_state", port_lost_.empty() ? "open" : "lost"},
            {"port_error", port_lost_},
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

}  // namespace zarpelt::gateway
