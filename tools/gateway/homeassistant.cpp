#include "homeassistant.h"

#include <cctype>

#include "zarpelt_version.h"

namespace zarpelt::gateway {
namespace {

// Discovery's node and object ids take letters, digits, _ and - only.
std::string id_word(const std::string& text)
{
    std::string out;
    for (char c : text) out += std::isalnum(static_cast<unsigned char>(c)) || c == '-' ? c : '_';
    return out;
}

}  // namespace

std::map<std::string, std::string> discovery_configs(const HomeAssistantConfig& config, const std::string& line,
                                                      const std::vector<CatalogueEntry>& entries,
                                                      const DiscoveryTopics& topics)
{
    std::map<std::string, std::string> out;
    const std::string node = id_word(config.node_id);
    for (const CatalogueEntry& e : entries) {
        const std::string object = id_word(line + "_" + e.label);
        const std::string state = topics.value(e.label, e.address);
        const bool single = e.count == 1;
        const bool writable = e.write && single;
        std::string component = "sensor";
        json c = {{"name", e.label},
                  {"unique_id", node + "_" + object},
                  {"state_topic", state},
                  {"availability", json::array({{{"topic", topics.status},
                                                 {"value_template", "{{ value_json.gateway }}"},
                                                 {"payload_available", "online"},
                                                 {"payload_not_available", "offline"}}})},
                  {"json_attributes_topic", state},
                  {"json_attributes_template",
                   "{{ {'quality': value_json.quality, 'address': value_json.address, 'ts': value_json.ts} | tojson }}"},
                  {"device",
                   {{"identifiers", json::array({node + "_" + id_word(line) + "_" + std::to_string(e.station)})},
                    {"name", line + " station " + std::to_string(e.station)},
                    {"manufacturer", "zar_pelt"},
                    {"model", "station on line " + line},
                    {"sw_version", ZARPELT_VERSION}}},
                  {"origin", {{"name", "zarpelt-gateway"}, {"sw_version", ZARPELT_VERSION}}}};
        if (single) c["value_template"] = "{{ value_json.value }}";
        else c["value_template"] = "{{ value_json.value | join(' ') }}";
        if (writable) c["command_topic"] = state + "/set";
        if (e.type == client::ValueType::bit && single) {
            component = writable ? "switch" : "binary_sensor";
            c["payload_on"] = "1";
            c["payload_off"] = "0";
            if (writable) {
                c["state_on"] = "1";
                c["state_off"] = "0";
            }
        } else if (writable && e.write->type == client::ValueType::text) {
            component = "text";
            c["max"] = e.write->max_length;
        } else if (writable) {
            component = "number";
            // What a write takes: its own type and limits.
            const client::ValueType type = e.write->type;
            bool whole = type != client::ValueType::real;
            double low = type == client::ValueType::integer ? 0 : -2147483648.0;
            double high = type == client::ValueType::integer ? 65535 : 2147483647.0;
            c["min"] = e.write->min.value_or(low);
            c["max"] = e.write->max.value_or(high);
            if (whole) c["step"] = 1;
            else c["step"] = 0.001;
            c["mode"] = "box";
            if (whole) c["command_template"] = "{{ value | int }}";
        }
        // A number to read: Home Assistant keeps its long-term statistics.
        if (component == "sensor" && single && e.type != client::ValueType::text) c["state_class"] = "measurement";
        out[config.discovery_prefix + "/" + component + "/" + node + "/" + object + "/config"] =
            c.dump(-1, ' ', false, json::error_handler_t::replace);  // a label that is no UTF-8 cannot stop the gateway
    }
    return out;
}

}  // namespace zarpelt::gateway
