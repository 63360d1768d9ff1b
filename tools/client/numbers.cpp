/*
 * Turns typed text into an integer or a count of milliseconds, giving none for a value outside the
 * limits.
 */
#include "numbers.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <string>

namespace zarpelt::client {

std::optional<long long> parse_number(std::string_view text, long long min, long long max, int base)
{
    std::string s(text);
    // strtoll would read an empty text as 0 and skip leading blanks.
    if (s.empty() || std::isspace(static_cast<unsigned char>(s[0]))) return std::nullopt;
    errno = 0;
    char* end = nullptr;
    long long value = std::strtoll(s.c_str(), &end, base);
    if (errno != 0 || *end != '\0' || value < min || value > max) return std::nullopt;
    return value;
}

std::optional<std::chrono::milliseconds> parse_duration(std::string_view text)
{
    std::string s(text);
    double scale = 1;
    // Tested before "s", which "500ms" also ends in.
    if (s.size() > 2 && s.compare(s.size() - 2, 2, "ms") == 0) s.resize(s.size() - 2);
    else if (s.size() > 1 && s.back() == 's') {
        s.pop_back();
        scale = 1000;
    }
    // Keeps out the signs, blanks, "inf" and "nan" that strtod takes.
    if (s.empty() || !(std::isdigit(static_cast<unsigned char>(s[0])) || s[0] == '.')) return std::nullopt;
    char* end = nullptr;
    double value = std::strtod(s.c_str(), &end);
    if (*end != '\0' || !std::isfinite(value)) return std::nullopt;
    double ms = value * scale;
    // The limits apply before rounding: "0.9" is refused, "1.5" becomes 2 ms.
    if (ms < 1 || ms > 3600000) return std::nullopt;
    return std::chrono::milliseconds(static_cast<long long>(std::llround(ms)));
}

}  // namespace zarpelt::client
