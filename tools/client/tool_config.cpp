#include "tool_config.h"

namespace zarpelt::client {

const char* const tool_section_keys[] = {"port", "station", "response_timeout", "retries",
                                         "every", "trace", "driver", nullptr};

std::optional<std::string> ToolConfig::setting(const std::string& key) const
{
    auto found = tool.find(key);
    if (found == tool.end()) return std::nullopt;
    return found->second;
}

ToolConfig read_tool_config(const Lookup& lookup, const KeyList& keys)
{
    ToolConfig config;
    config.names.load([&](const std::string& key) { return lookup("QUANDEL", key); });
    for (const char* const* key = tool_section_keys; *key; ++key) {
        std::string value = lookup("zarpelt", *key);
        if (!value.empty()) config.tool[*key] = value;
    }
    if (keys)
        for (const std::string& key : keys("zarpelt")) {
            bool known = false;
            for (const char* const* k = tool_section_keys; *k && !known; ++k) known = key == *k;
            if (!known) config.unknown_keys.push_back(key);
        }
    return config;
}

}  // namespace zarpelt::client
