#include "history.h"

#include <cmath>
#include <limits>

namespace zarpelt::gateway {

int64_t epoch_ms(SystemClock::time_point t)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

void History::trim(Series& s, int64_t now) const
{
    const int64_t oldest = now - std::chrono::duration_cast<std::chrono::milliseconds>(window).count();
    while (!s.times.empty() && s.times.front() < oldest) {
        s.times.pop_front();
        s.values.erase(s.values.begin(), s.values.begin() + static_cast<long>(s.elements));
    }
}

void History::value(const ValueEvent& e)
{
    if (e.type == client::ValueType::text) return;
    int64_t t = epoch_ms(e.read_at == SystemClock::time_point() ? SystemClock::now() : e.read_at);
    std::lock_guard<std::mutex> lock(mutex_);
    Series& s = series_[{e.line, e.label}];
    s.address = e.address;
    s.station = e.station;
    size_t elements = std::min(std::max<size_t>(e.values.size(), 1), most_elements);
    if (elements != s.elements) {  // the value's count changed at a reload
        s.times.clear();
        s.values.clear();
        s.elements = elements;
    }
    std::vector<double> sample(s.elements, std::numeric_limits<double>::quiet_NaN());
    if (e.quality == Quality::good)
        for (size_t i = 0; i < s.elements && i < e.values.size(); ++i)
            sample[i] = reading(e.values[i]);
    if (!s.times.empty() && t < s.times.back() + 1000 && t >= s.times.back()) {
        // Within a second of the last sample: the latest takes its place.
        std::copy(sample.begin(), sample.end(), s.values.end() - static_cast<long>(s.elements));
    } else if (s.times.empty() || t > s.times.back()) {
        s.times.push_back(t);
        s.values.insert(s.values.end(), sample.begin(), sample.end());
    }
    trim(s, t);
}

void History::sample_stations(const std::string& line, const json& stations, SystemClock::time_point now)
{
    int64_t t = epoch_ms(now);
    const int64_t step = std::chrono::duration_cast<std::chrono::milliseconds>(station_step).count();
    const int64_t oldest = t - std::chrono::duration_cast<std::chrono::milliseconds>(window).count();
    std::lock_guard<std::mutex> lock(mutex_);
    for (const json& s : stations) {
        Medians& m = stations_[{line, s.value("station", uint16_t{0})}];
        if (m.last && t - m.last < step) continue;
        m.last = t;
        m.samples.emplace_back(t, s.value("response_ms_median", 0.0));
        while (!m.samples.empty() && m.samples.front().first < oldest) m.samples.pop_front();
    }
}

void History::keep_only(const std::set<std::pair<std::string, std::string>>& keep)
{
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = series_.begin(); it != series_.end();)
        it = keep.count(it->first) ? std::next(it) : series_.erase(it);
}

json History::series_json(const std::string& line, const std::string& label, const Series& s, int64_t after)
{
    json samples = json::array();
    for (size_t i = 0; i < s.times.size(); ++i) {
        if (s.times[i] <= after) continue;
        json row = json::array({s.times[i]});
        for (size_t k = 0; k < s.elements; ++k) {
            double v = s.values[i * s.elements + k];
            row.push_back(std::isfinite(v) ? json(v) : json());
        }
        samples.push_back(std::move(row));
    }
    return {{"line", line}, {"label", label}, {"address", s.address}, {"station", s.station}, {"samples", samples}};
}

json History::of_value(const std::string& line, const std::string& label, int64_t after) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& [key, s] : series_)
        if (key.second == label && (line.empty() || key.first == line)) return series_json(key.first, label, s, after);
    return nullptr;
}

json History::all(int64_t after) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    json values = json::array();
    for (auto& [key, s] : series_) values.push_back(series_json(key.first, key.second, s, after));
    json stations = json::array();
    for (auto& [key, m] : stations_) {
        json samples = json::array();
        for (auto& [t, v] : m.samples)
            if (t > after) samples.push_back({t, v});
        stations.push_back({{"line", key.first}, {"station", key.second}, {"samples", samples}});
    }
    return {{"now", epoch_ms(SystemClock::now())}, {"values", values}, {"stations", stations}};
}

}  // namespace zarpelt::gateway
