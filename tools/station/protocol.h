// The station's side of the line protocol: the names and text rules that a
// request and an answer are made of.  Everything here is plain text work with
// no state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "unit_prefixes.h"
#include "visible_text.h"

namespace station {

// Longest field that the driver reads as one: a longer run of characters is
// read as two fields.
constexpr std::size_t kMaxFieldLength = 19;

// Most elements that one device read or write may carry.
constexpr int kMaxElements = 32;

// True for the prefixes that a device reference may start with: LP, SD, SU,
// DI, DO, SW, TM, CT, CO, CI, AN and "?".
bool is_device_prefix(std::string_view prefix);

// True when word is one of the mode keywords that the driver keeps together
// with the word in front of it ("AUTO RUN" is one field).  Case matters.
bool is_mode_keyword(std::string_view word);

// Splits text into fields the way the driver reads them: runs of characters
// between spaces, where a run followed by exactly one space and a mode keyword
// takes the keyword with it.  Fields longer than kMaxFieldLength are kept
// whole (the caller decides whether to refuse them).
std::vector<std::string> split_fields(std::string_view text);

// True when text reads back as exactly one field of at most
// kMaxFieldLength characters (a word, optionally followed by one space and a
// mode keyword).
bool is_single_field(std::string_view text);

// Decimal digits only, no sign, value at most max.
std::optional<long> parse_unsigned(std::string_view text, long max);

// A whole text as a decimal integer with an optional sign.
std::optional<long long> parse_integer(std::string_view text);

// A whole text as a finite decimal real ("25.5", "-3", "1e3").
std::optional<double> parse_real(std::string_view text);

// Number texts as the station sends them: integers in plain decimal, reals
// with up to 9 significant digits and no trailing zeros ("25.5", "150").
std::string format_integer(long long value);
std::string format_real(double value);

// The text with its control and non-ASCII characters made visible.
using zarpelt::visible;

}  // namespace station
