/*
 * Splits protocol text into fields and converts numbers to and from text, keeping no state between
 * calls. split_fields defines what one field is, and is_single_field splits its text with it and
 * compares the result, so the two agree. The parsers yield the value of the whole text or nothing,
 * and the formatters write the form that goes on the line.
 */
#include "protocol.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace station {

namespace {

const std::string_view kModeKeywords[] = {
    "CLP+", "CLP-", "CND", "PAUS", "AOF", "LOCK", "OFF", "STOP",
    "RUN", "HOLD", "SUB1", "SUB2", "SUB3", "SUB4", "SUB5",
};

}  // namespace

bool is_device_prefix(std::string_view prefix) { return zarpelt::device_prefix_number(prefix) != 0; }

bool is_mode_keyword(std::string_view word)
{
    for (std::string_view keyword : kModeKeywords)
        if (word == keyword) return true;
    return false;
}

std::vector<std::string> split_fields(std::string_view text)
{
    std::vector<std::string> words;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && text[i] == ' ') ++i;
        if (i == text.size()) break;
        std::size_t start = i;
        while (i < text.size() && text[i] != ' ') ++i;
        std::string field(text.substr(start, i - start));
        // A keyword joins only after exactly one space.
        if (i + 1 < text.size() && text[i] == ' ' && text[i + 1] != ' ') {
            std::size_t k = i + 1;
            while (k < text.size() && text[k] != ' ') ++k;
            // Only one keyword can join a word: "AUTO RUN HOLD" gives "AUTO RUN" and "HOLD", while
            // "AUTO  RUN" with two spaces gives "AUTO" and "RUN".
            std::string_view next = text.substr(i + 1, k - i - 1);
            if (is_mode_keyword(next)) {
                field += ' ';
                field += next;
                i = k;
            }
        }
        words.push_back(std::move(field));
    }
    return words;
}

bool is_single_field(std::string_view text)
{
    if (text.empty() || text.front() == ' ' || text.back() == ' ') return false;
    // The driver takes a NUL for the end of the data, and a CR or another
    // control character stored in a text would come back inside an answer.
    for (char c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return false;
    std::vector<std::string> fields = split_fields(text);
    if (fields.size() != 1 || fields[0] != text) return false;
    std::size_t space = text.find(' ');
    // The limit counts the word alone, not the keyword behind it: 19 characters followed by " RUN"
    // still pass.
    std::size_t word = space == std::string_view::npos ? text.size() : space;
    return word <= kMaxFieldLength;
}

std::optional<long> parse_unsigned(std::string_view text, long max)
{
    // Nine digits reach 999999999 at most, which fits a 32-bit long, so the loop cannot overflow
    // before max is checked.
    if (text.empty() || text.size() > 9) return std::nullopt;
    long value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    if (value > max) return std::nullopt;
    return value;
}

std::optional<long long> parse_integer(std::string_view text)
{
    std::string copy(text);
    if (copy.empty() || copy.size() > 20) return std::nullopt;
    std::size_t digits = (copy[0] == '-' || copy[0] == '+') ? 1 : 0;
    if (digits == copy.size()) return std::nullopt;
    for (std::size_t i = digits; i < copy.size(); ++i)
        if (copy[i] < '0' || copy[i] > '9') return std::nullopt;
    // strtoll tells of overflow only through errno, so an old value must be cleared first. Twenty
    // characters can hold 99999999999999999999, which is too large for long long and is refused
    // here.
    errno = 0;
    char* end = nullptr;
    long long value = std::strtoll(copy.c_str(), &end, 10);
    if (errno != 0 || *end != '\0') return std::nullopt;
    return value;
}

std::optional<double> parse_real(std::string_view text)
{
    std::string copy(text);
    if (copy.empty()) return std::nullopt;
    // strtod also takes hex, "inf" and "nan"; a station takes plain decimals.
    for (char c : copy)
        if (!std::strchr("0123456789+-.eE", c)) return std::nullopt;
    char* end = nullptr;
    double value = std::strtod(copy.c_str(), &end);
    // The character check still lets "e" or "1-2" through; the end pointer refuses them, and
    // isfinite refuses an overflow such as 1e999.
    if (end == copy.c_str() || *end != '\0' || !std::isfinite(value)) return std::nullopt;
    return value;
}

std::string format_integer(long long value)
{
    char text[24];
    std::snprintf(text, sizeof text, "%lld", value);
    return text;
}

std::string format_real(double value)
{
    if (value == 0) value = 0;  // no "-0"
    char text[32];
    std::snprintf(text, sizeof text, "%.9g", value);
    return text;
}

}  // namespace station
