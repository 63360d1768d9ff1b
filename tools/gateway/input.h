// What reaches the gateway from outside, read within bounds: the payload of
// a .../set message, the body of POST /api/write, and the one rule for text
// that goes out as JSON.
//
// Every JSON text the gateway sends is UTF-8: a byte of a station's text,
// of a file's value or of a message that is not part of valid UTF-8 goes out
// as U+FFFD (the replacement character).  A message that is not UTF-8 where
// a text is expected, that is larger than its bound or nests deeper than
// max_json_depth is refused: it never reaches a station.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace zarpelt::gateway {

using json = nlohmann::ordered_json;

// The bounds: a write is a few hundred bytes.
constexpr size_t max_set_payload = 4096;
constexpr size_t max_http_body = 4096;
constexpr int max_json_depth = 16;

// The JSON text of a value, UTF-8 whatever its strings hold.
std::string json_text(const json& value);

bool valid_utf8(std::string_view text);

// Parses text as JSON when it is within max_bytes and nests at most
// max_json_depth deep; nullopt with why otherwise.  Never throws.
std::optional<json> parse_bounded(std::string_view text, size_t max_bytes, std::string& why);

// A .../set payload: a JSON value, {"value": ..., "id": ...}, or bare text.
struct SetMessage {
    json value;
    json id;
};
std::optional<SetMessage> read_set_payload(std::string_view payload, std::string& why);

// The body of POST /api/write: {"line": ..., "address": ..., "value": ...}.
struct HttpWrite {
    std::string line, address;
    json value;
};
std::optional<HttpWrite> read_write_body(std::string_view body, std::string& why);

// Counts what it refused and logs it once per source and minute: a flood of
// bad messages costs one log line a minute.
class RefusalLog {
public:
    explicit RefusalLog(std::string what) : what_(std::move(what)) {}
    // Counts the refusal; true when it should be logged now.  suppressed
    // gets how many of the source's refusals went unlogged before it.
    bool note(const std::string& source, uint64_t& suppressed);
    // Counts and logs (at warning) when note() says so; what names the
    // message in the log line (a topic), the source is who sent it.
    void refuse(const std::string& source, const std::string& why, const std::string& what = "");
    uint64_t count() const;

private:
    struct Source {
        std::chrono::steady_clock::time_point logged;
        uint64_t unlogged = 0;
    };
    std::string what_;
    mutable std::mutex mutex_;
    std::map<std::string, Source> sources_;
    uint64_t count_ = 0;
};

}  // namespace zarpelt::gateway
