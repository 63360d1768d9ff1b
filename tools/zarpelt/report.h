// What a command shows: one row per address, as a table or as JSON.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "values.h"

namespace zarpelt::cli {

struct Row {
    std::string address;  // the driver's text of the address
    std::string typed;    // as the user gave it
    ValueType type = ValueType::integer;
    int count = 1;
    std::vector<Value> values;  // none when the request failed
    bool ok = false;
    std::string status;  // "ok", or what went wrong in words
    int32_t driver_status = 0;
    int16_t host_status = 0;
};

// Columns ADDRESS TYPE VALUE STATUS, one line per row, padded to the
// widest cell; values separated by spaces, texts in quotes.
std::string table(const std::vector<Row>& rows);

// {"address":..., "typed":..., "type":..., "count":..., "values":[...],
//  "ok":..., "status":..., "driver_status":..., "host_status":...}
nlohmann::ordered_json row_json(const Row& row);
nlohmann::ordered_json rows_json(const std::vector<Row>& rows);

// A value as JSON: a number (reals by their shortest text), or a string.
nlohmann::ordered_json value_json(const Value& value);

}  // namespace zarpelt::cli
