// What the gateway says about a value and a line: the qualities, a value's
// payload, and where payloads go (the MQTT link, and anything else that
// publishes).
//
//   value   {"value":..., "quality":"good", "ts":"...Z", "status":"ok"}
//   status  {"gateway":"online", "line":"north", "ts":"...Z", "port":"open",
//            "stations":[{"station":3, "online":true, "state":"online"}, ...]}
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "config.h"
#include "line_watch.h"
#include "values.h"

namespace zarpelt::gateway {

using json = nlohmann::ordered_json;

enum class Quality { unknown, good, stale, no_response, offline, garbled, refused };
const char* quality_name(Quality quality);
// The quality a driver status number gives a value.
Quality quality_of(int32_t driver_status);

// "2026-12-24T06:07:01.123Z" (the client library's).
using client::rfc3339;

// One value as the line publishes it: at a change, a change of quality, or
// again after its maximum silence.
struct ValueEvent {
    const std::string& line;
    const std::string& label;
    const std::string& address;              // the driver's text
    uint16_t station;
    client::ValueType type;
    const std::vector<client::Value>& values;   // empty until the first good read
    Quality quality;
    std::chrono::system_clock::time_point read_at;
    bool changed;                            // value or quality, since it was last published
    const json& payload;                     // {"value", "quality", "ts", "status", ...}
};

// Where a line's values and station states go (the MQTT link, Sparkplug,
// the history); called on the line's thread with the engine's lock held: it
// must not call the line or the engine.
class LineSink {
public:
    virtual ~LineSink() = default;
    virtual void value(const ValueEvent& event) = 0;
    // The line's status.
    virtual void status(const json& payload) = 0;
    // A value's current state once more (at a new connection to the
    // broker); a sink that still holds a message of the address to send
    // may leave it out.
    virtual void refresh(const ValueEvent& event) { value(event); }
};

// A number's reading (bits 0 or 1; a real by its shortest text, as the
// payloads carry it: 25.1, not 25.100000381).
double reading(const client::Value& value);

// What a line scans and may write, for those that describe it to others
// (Sparkplug's births, Home Assistant's discovery).
struct CatalogueEntry {
    std::string label;
    std::string address;          // the driver's text
    uint16_t station = 0;
    client::ValueType type = client::ValueType::integer;
    int16_t count = 1;
    std::optional<WriteConfig> write;  // when it may be written
};

}  // namespace zarpelt::gateway
