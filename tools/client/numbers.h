// Numbers and durations as a person types them, on a command line or in a
// parameter file.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

namespace zarpelt::client {

// "500ms", "2s", "1.5s", "250" (milliseconds); none for anything else and
// for durations outside 1 ms .. 1 hour.
std::optional<std::chrono::milliseconds> parse_duration(std::string_view text);

// A number within min..max: decimal or 0x hexadecimal, or in the given base
// (10: decimal only, as values are written).
std::optional<long long> parse_number(std::string_view text, long long min, long long max, int base = 0);

}  // namespace zarpelt::client
