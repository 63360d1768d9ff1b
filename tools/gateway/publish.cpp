/*
 * Decides when a scanned value goes out and builds the JSON that goes out with it. publish_due()
 * compares a point with what was last published of it and hands the sink an event; check_silence()
 * ages the points that no read reaches and sends them through the same publish_due(). republish()
 * and publish_stale() go past that comparison and tell the sink about the points published before.
 * The public entry points here take mutex_, which is not recursive, and the helpers that build
 * payloads and events rely on their caller holding it.
 */
#include "publish.h"

#include <cmath>
#include <cstdlib>

#include "engine.h"
#include "entry/status_table.h"
#include "values.h"
#include "status_text.h"

namespace zarpelt::gateway {
namespace {

// Compares two readings element by element; a different number of elements is a difference by
// itself. The deadband counts for reals alone, while integers, bits and texts differ at any
// change.
bool values_differ(const std::vector<client::Value>& a, const std::vector<client::Value>& b, double deadband)
{
    if (a.size() != b.size()) return true;
    for (size_t i = 0; i < a.size(); ++i) {
        if (a[i].type == client::ValueType::real) {
            // The subtraction is made in double, and the difference must exceed the deadband: with
            // 0.5, going from 20.0 to 20.5 is no change, and going to 20.75 is one.
            double d = std::fabs(static_cast<double>(a[i].real) - static_cast<double>(b[i].real));
            if (std::isnan(d) ? !(std::isnan(a[i].real) && std::isnan(b[i].real)) : d > deadband) return true;
            if (deadband == 0 && a[i].real != b[i].real) return true;
        } else if (a[i].integer != b[i].integer || a[i].text != b[i].text) {
            return true;
        }
    }
    return false;
}

}  // namespace

const char* quality_name(Quality q)
{
    // The switch has no default, so a compiler that warns of unhandled enumerators points here
    // when a quality is added. These words are also part of the page's style class names (q-good,
    // q-no_response), so the two must change together.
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
    // A port read error passed through is a refusal as well.
    const StatusRow* row = FindStatus(status);
    // A status number without a row in the table counts as refused, so an unknown number can't
    // pass for a good value.
    switch (row ? row->quality : QUALITY_REFUSED) {
    case QUALITY_GOOD: return Quality::good;
    case QUALITY_NO_RESPONSE: return Quality::no_response;
    case QUALITY_OFFLINE: return Quality::offline;
    case QUALITY_GARBLED: return Quality::garbled;
    case QUALITY_REFUSED: break;
    }
    return Quality::refused;
}

// Publishes the point if its value or quality changed, if force is set, or if max_silence has
// passed since it was last published. The caller holds mutex_, which is still held while the sink
// runs.
void ScanEngine::publish_due(Point& point, SteadyClock::time_point now, bool force)
{
    // The comparison is with the values last published, not last read, so a slow drift adds up.
    // With a deadband of 0.5 and 20.0 published, readings of 20.25 and 20.5 stay quiet and 20.75
    // goes out. Values are compared only while the quality is good; otherwise a change of quality
    // is what counts.
    bool change = !point.published || point.quality != point.published_quality ||
                  (point.quality == Quality::good && values_differ(point.values, point.published_values, point.deadband));
    if (!change && !force && now - point.published_at < point.max_silence) return;
    // The state is recorded before the sink is looked at, so publications and the silence timer go
    // on even for an engine without a sink.
    point.published = true;
    point.published_values = point.values;
    point.published_quality = point.quality;
    point.published_at = now;
    ++point.publications;
    if (!sink_) return;
    json payload = point_payload(point);
    sink_->value(event(point, payload, change));
}

double reading(const client::Value& v)
{
    // The float nearest 25.1 widens to 25.100000381; going through the shortest text and back
    // gives the double 25.1. A value that is not a real, a text included, gives its integer field.
    return v.type == client::ValueType::real ? std::strtod(client::real_text(v.real).c_str(), nullptr)
                                          : static_cast<double>(v.integer);
}

// The event holds references to the line's name, the point's label, address and values, and the
// payload. The payload must therefore be a variable that outlives the sink's call, and a sink that
// keeps anything beyond the call must copy it.
ValueEvent ScanEngine::event(const Point& point, const json& payload, bool changed) const
{
    // The initialisers go by position, so their order must stay that of ValueEvent's fields.
    return {config_.name, point.config.label, point.address, point.config.station, point.config.type,
            point.values, point.quality, point.read_at, changed, payload};
}

// Builds the value's JSON from the point as it stands, whatever its quality: a point that went
// stale or offline still shows its last value and the time in read_at. The caller holds mutex_.
json ScanEngine::point_payload(const Point& point) const
{
    json value;
    if (point.has_value) {
        // A count of 1 gives a bare value and a larger count an array: 25.1 against [25.1,25.3].
        // Until has_value is set, the value stays null.
        if (point.config.count == 1 && !point.values.empty()) {
            value = client::value_json(point.values.front());
        } else {
            value = json::array();
            for (const client::Value& v : point.values) value.push_back(client::value_json(v));
        }
    }
    // A point whose read_at was never set has a null ts, not the epoch's date.
    json out = {{"value", value},
                {"quality", quality_name(point.quality)},
                {"ts", point.read_at == SystemClock::time_point() ? json() : json(rfc3339(point.read_at))},
                {"status", point.quality == Quality::unknown ? "not read yet"
                                                             : client::driver_status_words(point.driver_status)}};
    // The driver's number is added only when a read ended in something other than good, so readers
    // must take the key as optional.
    if (point.quality != Quality::good && point.quality != Quality::unknown) out["driver_status"] = point.driver_status;
    return out;
}

// Turns good values that are too old into stale ones and publishes the points whose reads have
// stopped coming. It works on the clock value passed in, the same for all the points of one call.
void ScanEngine::check_silence(SteadyClock::time_point now)
{
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& p : points_) {
        // Only good ages into stale: a point that is already no_response or offline keeps the
        // quality that says more.
        if (p->quality == Quality::good && now - p->good_at > p->stale_after) p->quality = Quality::stale;
        // Reads publish at their completion; this covers the values that
        // no read reaches (a station offline, reads that overran).
        Millis quiet = p->group ? std::max(p->max_silence, 2 * p->group->config.period) : p->max_silence;
        // Two periods of the group are allowed before a point counts as unread. With a max_silence
        // of 60 s, a period of 5 s gives 60 s and a period of 45 s gives 90 s, so a slow group is
        // not reported between its own reads. A point never published is left out, and
        // publish_due() still decides whether anything goes out.
        if (p->published && now - p->attempted_at >= quiet) publish_due(*p, now, false);
    }
}

// Builds the line's status message; the caller holds mutex_. port_lost_ is both flag and text:
// empty means the port is open, and otherwise it is the reason, sent as port_error.
json ScanEngine::status_payload() const
{
    json stations = json::array();
    for (auto& s : stations_)
        stations.push_back({{"station", s->number},
                            {"online", shows_online(s->state)},
                            {"state", station_state_name(s->state)}});
    json out = {{"gateway", "online"}, {"line", config_.name}, {"ts", rfc3339(clock_.wall())},
                {"port", port_lost_.empty() ? "open" : "lost"}};
    if (!port_lost_.empty()) out["port_error"] = port_lost_;
    out["stations"] = stations;
    return out;
}

// Gives the sink the present state again, as refreshes marked unchanged. published_at is not
// touched, so the silence timers run on as before.
void ScanEngine::republish()
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (!sink_) return;
    for (auto& p : points_)
        if (p->published) {
            json payload = point_payload(*p);
            sink_->refresh(event(*p, payload, false));
        }
    // The full status goes out just below, so a pending change is covered by it and
    // publish_status() need not send it a second time.
    status_changed_ = false;
    sink_->status(status_payload());
}

// Tells the sink that the published values are no longer kept up. Only the outgoing payload and
// event are altered: the points keep their own quality, and ts stays the time of the last read.
void ScanEngine::publish_stale()
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (!sink_) return;
    for (auto& p : points_) {
        if (!p->published) continue;
        json payload = point_payload(*p);
        payload["quality"] = quality_name(Quality::stale);
        payload["status"] = "the gateway stopped";
        ValueEvent e = event(*p, payload, true);
        // event() copied the point's own quality, and a sink may go by that field rather than by
        // the payload, so both have to say stale.
        e.quality = Quality::stale;
        sink_->value(e);
    }
}

void ScanEngine::publish_status()
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Without a sink the flag stays set, so the change is sent by the first call that finds one.
    if (!status_changed_ || !sink_) return;
    status_changed_ = false;
    sink_->status(status_payload());
}

}  // namespace zarpelt::gateway
