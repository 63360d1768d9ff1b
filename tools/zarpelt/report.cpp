#include "report.h"

#include <algorithm>
#include <array>
#include <cstdlib>

namespace zarpelt::cli {

using namespace client;

std::string table(const std::vector<Row>& rows, IntFormat format)
{
    using Line = std::array<std::string, 4>;
    std::vector<Line> lines{{"ADDRESS", "TYPE", "VALUE", "STATUS"}};
    for (const Row& r : rows) {
        std::string values;
        // What went on the line takes precedence over values, even in a failed row. The "-" below
        // appears only when a failed row has neither.
        if (r.sent) values = r.type == ValueType::text ? "\"" + *r.sent + "\"" : *r.sent;
        else
            for (const Value& v : r.values) values += (values.empty() ? "" : " ") + v.shown(format);
        if (!r.ok && values.empty()) values = "-";
        lines.push_back({r.address, type_name(r.type), values, r.status});
    }
    // Widths are counted in bytes over all lines, the heading included, so the padding below
    // cannot go negative. In a column 7 wide, a cell of 4 gets 5 spaces: 3 to fill it and 2 as the
    // gap. The last column is not padded, which avoids trailing blanks.
    std::array<size_t, 4> width{};
    for (const Line& l : lines)
        for (size_t c = 0; c < 4; ++c) width[c] = std::max(width[c], l[c].size());
    std::string out;
    for (const Line& l : lines) {
        std::string text;
        for (size_t c = 0; c < 4; ++c) {
            text += l[c];
            if (c < 3) text += std::string(width[c] - l[c].size() + 2, ' ');
        }
        out += text + "\n";
    }
    return out;
}

std::string json_text(const nlohmann::ordered_json& doc, int indent)
{
    return doc.dump(indent, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

nlohmann::ordered_json row_json(const Row& row)
{
    nlohmann::ordered_json values = nlohmann::ordered_json::array();
    for (const Value& v : row.values) values.push_back(value_json(v));
    nlohmann::ordered_json doc = {{"address", row.address}, {"typed", row.typed},       {"type", type_name(row.type)},
                                  {"count", row.count},     {"values", values},         {"ok", row.ok},
                                  {"status", row.status},   {"driver_status", row.driver_status},
                                  {"host_status", row.host_status}};
    doc["kind"] = row.kind.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(row.kind);
    doc["time"] = row.time;
    if (row.round) doc["round"] = row.round;
    if (row.requests > 1) doc["requests"] = row.requests;
    if (row.waiting) {
        doc["waiting"] = true;
        doc["stale"] = row.stale;
        doc["value_round"] = row.value_round ? nlohmann::ordered_json(row.value_round) : nlohmann::ordered_json(nullptr);
    }
    if (!row.typed_values.empty()) {
        doc["sent"] = row.sent ? nlohmann::ordered_json(*row.sent) : nlohmann::ordered_json(nullptr);
        doc["typed_values"] = row.typed_values;
        doc["sent_differs"] = row.differs;
    }
    return doc;
}

namespace {

std::string csv_field(const std::string& text)
{
    // Only a comma, a quote or a line break forces quoting; inner quotes are doubled, so a,"b"
    // becomes "a,""b""".
    if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
    std::string quoted = "\"";
    for (char c : text) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
    return quoted + "\"";
}

}  // namespace

std::string csv_header()
{
    return "round,time,address,typed,type,element,value,ok,status,driver_status,host_status\n";
}

std::string csv_lines(const std::vector<Row>& rows, IntFormat format)
{
    std::string out;
    for (const Row& r : rows) {
        // Writes the eleven fields in the order of csv_header; the two must be changed together.
        // element is either empty or an index, so it needs no quoting.
        auto line = [&](const std::string& element, const std::string& value) {
            out += std::to_string(r.round) + "," + csv_field(r.time) + "," + csv_field(r.address) + "," +
                   csv_field(r.typed) + "," + type_name(r.type) + "," + element + "," + csv_field(value) + "," +
                   (r.ok ? "1" : "0") + "," + csv_field(r.status) + "," + std::to_string(r.driver_status) + "," +
                   std::to_string(r.host_status) + "\n";
        };
        if (r.values.empty()) line("", "");
        for (size_t k = 0; k < r.values.size(); ++k) line(std::to_string(k), r.values[k].plain(format));
    }
    return out;
}

std::string csv_wide_header(const std::vector<Row>& rows)
{
    std::string out = "round,time";
    for (const Row& r : rows)
        for (int k = 0; k < std::max(r.count, 1); ++k)
            out += "," + csv_field(r.count > 1 ? r.address + "[" + std::to_string(k) + "]" : r.address);
    return out + "\n";
}

std::string csv_wide_line(const std::vector<Row>& rows, long long round, const std::string& time, IntFormat format)
{
    std::string out = std::to_string(round) + "," + csv_field(time);
    for (const Row& r : rows)
        for (int k = 0; k < std::max(r.count, 1); ++k)
            out += "," + (r.ok && static_cast<size_t>(k) < r.values.size() ? csv_field(r.values[k].plain(format)) : "");
    return out + "\n";
}

nlohmann::ordered_json rows_json(const std::vector<Row>& rows)
{
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const Row& r : rows) list.push_back(row_json(r));
    return list;
}

}  // namespace zarpelt::cli
