// The parameter file as the tool reads it: the same INI file that the
// runtime hands to the driver, read through the same look-up, with the
// driver's names in [QUANDEL] and the tool's own defaults in [zarpelt]:
//
//   [zarpelt]
//   port = /dev/ttyUSB0:19200,8N1   ; or tcp:HOST:PORT
//   station = 1                     ; the unit that tag requests go through
//   response_timeout = 1000         ; ms, 1..32767
//   retries = 2                     ; resends after the first send, 0..255
//   every = 500ms                   ; poll period
//   trace = 0x10                    ; DebugMask
//   driver = /opt/zar_pelt/libzar_pelt.so
//
// Whatever the command line gives wins over [zarpelt].
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "names.h"

namespace zarpelt::client {

// A look-up of one key of one section; "" when the key is absent.
using Lookup = std::function<std::string(const std::string& section, const std::string& key)>;

// The keys a section of the file sets.
using KeyList = std::function<std::vector<std::string>(const std::string& section)>;

struct ToolConfig {
    Names names;
    std::map<std::string, std::string> tool;  // the [zarpelt] keys that are set
    std::vector<std::string> unknown_keys;    // keys of [zarpelt] the tool does not know

    std::optional<std::string> setting(const std::string& key) const;
};

// The keys of [zarpelt], ending with nullptr.
extern const char* const tool_section_keys[];

// Reads [QUANDEL] by the driver's rules and the keys of [zarpelt]; with a
// key list, also notes the keys of [zarpelt] that mean nothing to the tool
// (a misspelt key would otherwise pass unnoticed).
ToolConfig read_tool_config(const Lookup& lookup, const KeyList& keys = nullptr);

}  // namespace zarpelt::client
