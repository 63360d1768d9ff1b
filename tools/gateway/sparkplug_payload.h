// Sparkplug B payloads (protobuf, through protobuf-c): the metrics the
// gateway sends, and the metrics of a command (NCMD, DCMD) it receives.
// A command is untrusted input: it is decoded only up to a size, and only
// its metrics' names, aliases and plain values are taken.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace zarpelt::gateway::sparkplug {

// The Sparkplug B data types that the gateway uses.
enum DataType : uint32_t {
    Int16 = 2,
    Int32 = 3,
    Int64 = 4,
    UInt16 = 6,
    UInt32 = 7,
    UInt64 = 8,
    Float = 9,
    Double = 10,
    Boolean = 11,
    String = 12,
};

// OPC quality codes, as the "Quality" property of a metric.
constexpr int32_t quality_good = 192, quality_uncertain = 64, quality_bad = 0;

struct Metric {
    std::string name;                 // "" : sent by alias only
    uint64_t alias = 0;               // 0: none
    uint64_t timestamp = 0;           // ms since the epoch; 0: none
    uint32_t datatype = Int32;
    bool is_null = false;             // no value yet
    int64_t integer = 0;              // the integer types and Boolean
    double real = 0;                  // Float, Double
    std::string text;                 // String
    std::optional<int32_t> quality;   // the "Quality" property
};

// A payload's bytes: its time stamp, its sequence number (none for
// NDEATH), its metrics.
std::string encode(uint64_t timestamp, std::optional<uint64_t> seq, const std::vector<Metric>& metrics);

// One metric of a command: its name or alias and its value as JSON (a
// number, true or false, or a text).
struct CommandMetric {
    std::string name;
    std::optional<uint64_t> alias;
    nlohmann::ordered_json value;
};

constexpr size_t most_command_bytes = 16384;
constexpr size_t most_command_metrics = 256;

// The metrics of a command; false with a message when the bytes are no
// payload, too long, or carry too many metrics.  A metric without a plain
// value (a data set, a template, bytes, null) is left out.
bool decode_command(const void* data, size_t size, std::vector<CommandMetric>& out, std::string& error);

}  // namespace zarpelt::gateway::sparkplug
