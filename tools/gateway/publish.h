// What the gateway says about a value and a line: the qualities, a value's
// payload, and where payloads go (the MQTT link, and anything else that
// publishes).
//
//   value   {"value":..., "quality":"good", "ts":"...Z", "status":"ok"}
//   status  {"gateway":"online", "line":"north", "ts":"...Z", "port":"open",
//            "stations":[{"station":3, "online":true, "state":"online"}, ...]}
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "line_watch.h"

namespace zarpelt::gateway {

using json = nlohmann::ordered_json;

enum class Quality { unknown, good, stale, no_response, offline, garbled, refused };
const char* quality_name(Quality quality);
// The quality a driver status number gives a value.
Quality quality_of(int32_t driver_status);

// "2026-12-24T06:07:01.123Z" (the tool's).
using cli::rfc3339;

// Where a line's values and station states go; called on the line's thread
// with the engine's lock held: it must not call the line or the engine.
class LineSink {
public:
    virtual ~LineSink() = default;
    // A value's payload, under its address (the driver's text of it).
    virtual void value(const std::string& address, const json& payload) = 0;
    // The line's status.
    virtual void status(const json& payload) = 0;
    // A value's current state once more (at a new connection to the
    // broker); a sink that still holds a message of the address to send
    // may leave it out.
    virtual void refresh(const std::string& address, const json& payload) { value(address, payload); }
};

}  // namespace zarpelt::gateway
