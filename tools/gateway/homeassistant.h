// Home Assistant's MQTT discovery: one retained config per scanned value,
//
//   PREFIX/sensor/NODE/LINE_LABEL/config          a value to read (binary_sensor for one bit)
//   PREFIX/switch/NODE/LINE_LABEL/config          one writable bit
//   PREFIX/number/NODE/LINE_LABEL/config          one writable number, within its limits
//   PREFIX/text/NODE/LINE_LABEL/config            one writable text
//
// each with the value's state topic, its command topic (.../set) when it is
// writable, the line's status topic as its availability, and a device per
// station.  A value that left the file gets an empty retained config, which
// removes it from Home Assistant.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "config.h"
#include "publish.h"

namespace zarpelt::gateway {

struct DiscoveryTopics {
    std::function<std::string(const std::string& label, const std::string& address)> value;  // a value's state topic
    std::string status;                                                                          // the line's status topic
};

// The discovery configs of one line's values: topic -> payload (JSON).
std::map<std::string, std::string> discovery_configs(const HomeAssistantConfig& config, const std::string& line,
                                                      const std::vector<CatalogueEntry>& entries,
                                                      const DiscoveryTopics& topics);

}  // namespace zarpelt::gateway
