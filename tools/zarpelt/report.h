// What a command shows: one row per address, as a table or as JSON.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "values.h"

namespace zarpelt::cli {

struct Row {
    std::string address;  // the driver's text of the address
    std::string typed;    // as the user gave it
    client::ValueType type = client::ValueType::integer;
    int count = 1;
    std::vector<client::Value> values;  // none when the request failed
    bool ok = false;
    std::string status;  // "ok", or what went wrong in words
    int32_t driver_status = 0;
    int16_t host_status = 0;
    std::string kind;    // of a failure: "no response", "garbled", ... ("" when ok)
    std::string time;    // when it ended, RFC 3339 UTC
    long long round = 0; // poll: its round
    int requests = 1;    // the requests its count took
    // poll: still on the line; its values (if any) are those of value_round.
    bool waiting = false;
    bool stale = false;
    long long value_round = 0;

    // A write: the value texts as the driver put them on the line (none
    // when no request was built), the values as typed, and whether the
    // line carried something else.
    std::optional<std::string> sent;
    std::vector<std::string> typed_values;
    bool differs = false;
};

// Columns ADDRESS TYPE VALUE STATUS, one line per row, padded to the
// widest cell; values separated by spaces, texts in quotes.  A write's
// VALUE is what went on the line.
std::string table(const std::vector<Row>& rows, client::IntFormat format = client::IntFormat::decimal);

// {"address":..., "typed":..., "type":..., "count":..., "values":[...],
//  "ok":..., "status":..., "driver_status":..., "host_status":..., "kind":...,
//  "time":..., ["round":...], [a write: "sent":..., "typed_values":[...], "sent_differs":...]}
nlohmann::ordered_json row_json(const Row& row);
nlohmann::ordered_json rows_json(const std::vector<Row>& rows);

// poll --csv: the header line, and one line per value of each row (one
// with an empty value for a failed read), fields quoted where they must be.
std::string csv_header();
std::string csv_lines(const std::vector<Row>& rows, client::IntFormat format = client::IntFormat::decimal);

// poll --csv=wide: a header naming a column per value (ADDRESS, or
// ADDRESS[k] for the elements of a count), and one line per round with the
// values that round read (empty where it read none: failed or waiting).
std::string csv_wide_header(const std::vector<Row>& rows);
std::string csv_wide_line(const std::vector<Row>& rows, long long round, const std::string& time,
                          client::IntFormat format = client::IntFormat::decimal);

// The text of a JSON document, always UTF-8: a byte of a station's text
// that is not part of valid UTF-8 goes out as U+FFFD.
std::string json_text(const nlohmann::ordered_json& doc, int indent = -1);

}  // namespace zarpelt::cli
