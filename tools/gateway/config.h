// The gateway's parameter file: the same INI file that the runtime hands to
// the driver ([QUANDEL], [MVRegion], [port ...]), with the gateway's own
// sections besides:
//
//   [gateway]        driver, response time-out, retries, trace
//   [line NAME]      one serial line: port, stations, in_flight, probe period
//   [scan NAME]      a scan group: line, period, and LABEL = ADDRESS [TYPE] [COUNT]
//   [writes NAME]    what MQTT and HTTP may write on line NAME:
//                    LABEL = ADDRESS [TYPE] [LIMITS] [whole_word=yes]
//   [mqtt]           broker, client id, topic prefix, QoS, retain, TLS, credentials,
//                    deadband, maximum silence, queue bound
//   [sparkplug]      Sparkplug B: group id, node id, where the birth/death sequence is kept
//   [homeassistant]  Home Assistant discovery: its topic prefix, the node id
//   [http]           listen address, token file, traffic window
//
// Everything is read and checked at start (and at SIGHUP) before anything
// opens: an unknown section or key, or a value that does not read, is an
// error that names the file, the section, the key and what was wrong.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "address_text.h"
#include "names.h"
#include "values.h"

namespace zarpelt::gateway {

using Millis = std::chrono::milliseconds;

// One address of a scan group: read count elements of type from it.
struct PointConfig {
    std::string label;            // the key in [scan NAME]
    std::string text;             // the address as written in the file
    client::AddressParts address;
    client::ValueType type = client::ValueType::integer;
    int16_t count = 1;
    int16_t width = 0;            // BW in bits
    uint16_t station = 0;         // the unit that carries it
};

struct ScanConfig {
    std::string name;
    std::string line;
    Millis period{1000};
    std::optional<double> deadband;     // [mqtt] deadband unless set here
    std::optional<Millis> max_silence;  // [mqtt] max_silence unless set here
    std::vector<PointConfig> points;
};

// One writable address: one element of its type, within its limits.
struct WriteConfig {
    std::string label;
    std::string line;
    std::string text;
    client::AddressParts address;
    client::ValueType type = client::ValueType::integer;
    int16_t width = 0;
    uint16_t station = 0;
    std::optional<double> min, max;  // numbers
    size_t max_length = 24;          // texts: characters
    // A bit of a number-valued item at a bit-form address: the gateway
    // reads the word, changes the bit and writes the word back, unless the
    // entry says whole_word=yes (the word goes as given, its other bits 0:
    // the protocol has no masked write).
    bool merge_bits = false;
};

struct LineConfig {
    std::string name;
    std::string port;
    std::vector<uint16_t> stations;  // in the file's order, then those the scans need
    uint16_t tag_station = 1;        // the unit that tag requests go through
    int in_flight = 4;               // requests outstanding on the line at most (1 on a ,rs485 port)
    Millis probe_period{10000};      // status queries to an offline station
    int offline_after = 3;           // consecutive requests without an answer that take a station offline
    // Under overload, a station's share of what it asked for, relative to
    // the others' (1 unless "shares = 3:2 5:0.5" says otherwise).
    std::vector<std::pair<uint16_t, double>> shares;
    double share_of(uint16_t station) const
    {
        for (auto& [s, w] : shares)
            if (s == station) return w;
        return 1;
    }

    bool operator==(const LineConfig& o) const
    {
        return name == o.name && port == o.port && stations == o.stations && tag_station == o.tag_station &&
               in_flight == o.in_flight && probe_period == o.probe_period && offline_after == o.offline_after &&
               shares == o.shares;
    }
};

struct MqttConfig {
    bool enabled = false;  // a [mqtt] section with a host
    std::string host;
    int port = 1883;
    std::string client_id = "zarpelt-gateway";
    std::string prefix = "zarpelt";
    int qos = 1;
    bool retain = true;
    int keepalive = 30;              // s
    double deadband = 0;             // reals: a change smaller than this is no change
    Millis max_silence{60000};       // a value is published again after this
    size_t queue = 10000;            // messages kept while the broker is away
    Millis reconnect_min{500}, reconnect_max{30000};
    std::string username;            // [mqtt] username or ZARPELT_MQTT_USERNAME
    std::string password;            // password_file or ZARPELT_MQTT_PASSWORD; never logged
    std::string tls_ca, tls_cert, tls_key;  // tls_ca turns TLS on
    bool tls_insecure = false;       // no host name check (test brokers only)
    bool topics_by_label = true;     // topics = label: PREFIX/LINE/LABEL; address: PREFIX/LINE/ADDRESS
};

// Sparkplug B: one edge node per gateway on a connection of its own to the
// [mqtt] broker, one device per station.
struct SparkplugConfig {
    bool enabled = false;            // a [sparkplug] section
    std::string group_id;
    std::string node_id;             // [mqtt] client_id unless set
    std::string bdseq_file = "/var/lib/zarpelt/sparkplug-bdseq";  // the birth/death sequence, kept across starts
    bool operator==(const SparkplugConfig& o) const
    {
        return enabled == o.enabled && group_id == o.group_id && node_id == o.node_id && bdseq_file == o.bdseq_file;
    }
};

// Home Assistant's MQTT discovery: a retained config per value.
struct HomeAssistantConfig {
    bool enabled = false;            // a [homeassistant] section
    std::string discovery_prefix = "homeassistant";
    std::string node_id;             // [mqtt] client_id unless set
    bool operator==(const HomeAssistantConfig& o) const
    {
        return enabled == o.enabled && discovery_prefix == o.discovery_prefix && node_id == o.node_id;
    }
};

struct HttpConfig {
    bool enabled = true;
    std::string address = "127.0.0.1";
    int port = 8080;                 // 0: a free port, printed at start
    std::string token;               // from token_file; empty: no writes over HTTP
    Millis traffic_window{300000};   // line traffic kept for the page
    size_t traffic_lines = 2000;     // per line, at most
    std::string chart_js = "/usr/share/javascript/chart.js/chart.min.js";  // served as /chart.js (libjs-chart.js)
};

struct GatewayConfig {
    std::string path;
    std::string driver_path;          // "" : the one built with the gateway
    int16_t response_timeout = 1000;  // ms
    int retries = 2;
    uint32_t trace_mask = 0;
    bool demote_silent = false;       // [QUANDEL] DemoteSilent = 1: the driver demotes silent units itself
    client::Names names;
    std::vector<std::string> warnings;  // what of the file the driver leaves out, logged at start
    std::vector<LineConfig> lines;
    std::vector<ScanConfig> scans;
    std::vector<WriteConfig> writes;
    MqttConfig mqtt;
    SparkplugConfig sparkplug;
    HomeAssistantConfig homeassistant;
    HttpConfig http;

    const LineConfig* line(const std::string& name) const;
};

// The file as the gateway reads it: every section's name in the file's
// order, and one key's value ("" when absent).  The program reads through
// the runtime; tests give a table.
struct ConfigSource {
    std::function<std::vector<std::string>()> sections;
    std::function<std::vector<std::string>(const std::string& section)> keys;  // lower case
    std::function<std::string(const std::string& section, const std::string& key)> value;
    std::function<std::string(const std::string& name)> environment;
    // The contents of a secret's file (password, token); false with a reason.
    std::function<bool(const std::string& path, std::string& text, std::string& error)> read_secret;
};

// Reads and checks the whole file; false with a message.
bool read_gateway_config(const ConfigSource& source, GatewayConfig& config, std::string& error);

// Why a line's serial device is not there right now ("/dev/ttyUSB7: No
// such file or directory"), or "" when it is, or the port is not a device
// (tcp:HOST:PORT is known only by connecting).
std::string port_missing(const std::string& port);

// The source for the program: the runtime's parameter store for values and
// keys (the file named with MVRegionSetConfigFile), the file itself for the
// list of sections, the process's environment, and secrets from files that
// only their owner may read.
ConfigSource runtime_config_source(const std::string& path);

}  // namespace zarpelt::gateway
