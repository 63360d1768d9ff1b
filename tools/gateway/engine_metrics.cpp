// A line's samples for /metrics.
#include <cstdio>

#include "engine.h"

namespace zarpelt::gateway {

// Turns the line's counters and latest values into labelled samples: first each station, then each
// scan group, each scanned value, and last the line as a whole. It changes nothing in the engine.
// The lock is held from the first sample to the last, so the figures of one call belong to the
// same moment and a step or a reload can't alter the lists midway; whatever is added here
// lengthens the time the line's thread may wait.
void ScanEngine::metrics(Metrics& m) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    const std::string& line = config_.name;
    m.family("zarpelt_gateway_requests_total", "counter", "Requests that ended, by line and station.");
    m.family("zarpelt_gateway_failures_total", "counter", "Requests that failed, by kind.");
    m.family("zarpelt_gateway_station_online", "gauge", "1 while the station answers.");
    m.family("zarpelt_gateway_response_seconds", "histogram", "Time from a request's submission to its good answer.");
    m.family("zarpelt_gateway_probes_total", "counter", "Reads of its own that probed an offline station.");
    for (auto& s : stations_) {
        Labels l = {{"line", line}, {"station", std::to_string(s->number)}};
        m.add("zarpelt_gateway_requests_total", l, static_cast<double>(s->requests));
        // All four kinds get a sample even at zero, so a series exists before its first failure.
        // The lookup uses find because this const method can't insert a missing key.
        for (const char* kind : {"no_response", "offline", "garbled", "refused"}) {
            Labels lk = l;
            lk.emplace_back("kind", kind);
            auto f = s->failures.find(kind);
            m.add("zarpelt_gateway_failures_total", lk, f == s->failures.end() ? 0.0 : static_cast<double>(f->second));
        }
        m.add("zarpelt_gateway_station_online", l, shows_online(s->state) ? 1 : 0);
        m.add("zarpelt_gateway_probes_total", l, static_cast<double>(s->probes));
        // Buckets are stored separately but a histogram sample counts everything up to its bound,
        // hence the running sum: stored counts 2, 3, 0 go out as 2, 5, 5. It must restart at zero
        // for each station.
        uint64_t cumulative = 0;
        for (size_t i = 0; i < ResponseTimes::bucket_count; ++i) {
            cumulative += s->times.buckets[i];
            Labels lb = l;
            char le[32];
            // %g gives the bound in its short form, 0.0025 or 10, where std::to_string would give
            // 0.002500 and 10.000000. The text is part of the series' identity, so another format
            // would start new series.
            std::snprintf(le, sizeof le, "%g", ResponseTimes::bounds[i]);
            lb.emplace_back("le", le);
            m.add("zarpelt_gateway_response_seconds", "zarpelt_gateway_response_seconds_bucket", lb,
                  static_cast<double>(cumulative));
        }
        Labels inf = l;
        inf.emplace_back("le", "+Inf");
        // The +Inf bucket must equal the _count sample, so both take the same field instead of the
        // running sum.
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
    m.family("zarpelt_value", "gauge", "Each scanned value's latest reading (bits 0 or 1; texts are not shown).");
    m.family("zarpelt_value_good", "gauge", "1 while the value's quality is good.");
    for (auto& p : points_) {
        // Texts have no number to show, so they get neither a value nor a quality sample.
        if (p->config.type == client::ValueType::text) continue;
        Labels l = {{"line", line}, {"station", std::to_string(p->config.station)}, {"label", p->config.label},
                    {"address", p->address}};
        m.add("zarpelt_value_good", l, p->quality == Quality::good ? 1 : 0);
        // Until there is a value, only the quality sample goes out; a zero here would look like a
        // real reading. After a failed read the kept value still appears, with zarpelt_value_good
        // at 0.
        if (!p->has_value) continue;
        for (size_t i = 0; i < p->values.size(); ++i) {
            Labels li = l;
            // Only a point with several values gets the element label: three values give elements
            // 0, 1 and 2, a single one has no such label.
            if (p->values.size() > 1) li.emplace_back("element", std::to_string(i));
            m.add("zarpelt_value", li, reading(p->values[i]));
        }
    }
    m.family("zarpelt_gateway_line_timeouts_total", "counter", "Response time-outs on the line (the driver's count).");
    m.family("zarpelt_gateway_line_retries_total", "counter", "Resends on the line (the driver's count).");
    m.family("zarpelt_gateway_line_orphans_total", "counter", "Answers that matched no request (the driver's count).");
    m.family("zarpelt_gateway_line_outstanding", "gauge", "Requests outstanding on the line.");
    m.family("zarpelt_gateway_writes_total", "counter", "Writes by result.");
    m.family("zarpelt_gateway_line_port_open", "gauge", "1 while the line has its port; 0 while it is lost.");
    Labels l = {{"line", line}};
    // An empty port_lost_ is what marks the port as present; the reason text itself isn't
    // exported.
    m.add("zarpelt_gateway_line_port_open", l, port_lost_.empty() ? 1 : 0);
    m.add("zarpelt_gateway_line_timeouts_total", l, timeouts_);
    m.add("zarpelt_gateway_line_retries_total", l, retries_);
    m.add("zarpelt_gateway_line_orphans_total", l, orphans_);
    // Counts pending requests of every kind, unit starts and probes included, not just scan reads.
    m.add("zarpelt_gateway_line_outstanding", l, static_cast<double>(pending_.size()));
    m.add("zarpelt_gateway_writes_total", {{"line", line}, {"result", "sent"}}, static_cast<double>(writes_done_));
    m.add("zarpelt_gateway_writes_total", {{"line", line}, {"result", "refused"}}, static_cast<double>(writes_refused_));
}

}  // namespace zarpelt::gateway
