/*
 * Turns the sections of the gateway's INI file into one checked GatewayConfig, or stops at the
 * first error with a text that names the file and the section. read_gateway_config goes over the
 * sections in two steps: it reads the lines, the broker and the other single sections at once, but
 * just notes the scan and writes sections and reads them when all lines are known, so the file may
 * hold them in any order. Values come through the functions of a ConfigSource, which
 * runtime_config_source builds over the runtime's configuration, the file and the environment. The
 * readers return false with error set, and the configuration may be partly filled by then. A key
 * that is absent or blank mostly leaves the default that the configuration already holds.
 */
#include "config.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>


#include "driver_names.h"
#include "half_duplex.h"
#include "host/mvregion.h"
#include "mvregion/mvregion_runtime.h"
#include "channel/channel_data.h"
#include "mvregion/port_name.h"
#include "numbers.h"
#include "text_file/text_file.h"

namespace zarpelt::gateway {
namespace {

std::string lower(std::string text)
{
    // tolower is undefined for a negative char, so a byte above 0x7F must pass through unsigned
    // char first.
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Strips spaces and tabs only; a CR or another control character at the end stays part of the
// text.
std::string trim(const std::string& text)
{
    size_t begin = text.find_first_not_of(" \t");
    if (begin == std::string::npos) return "";
    size_t end = text.find_last_not_of(" \t");
    return text.substr(begin, end - begin + 1);
}

// Splits at white space of any length, so an empty or blank text gives an empty list and not one
// empty word.
std::vector<std::string> words(const std::string& text)
{
    std::istringstream in(text);
    std::vector<std::string> out;
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

// The keys each fixed section may set; the scan and writes sections name
// their points by free labels besides.
const std::vector<std::string> gateway_keys = {"driver", "response_timeout", "retries", "trace"};
const std::vector<std::string> line_keys = {"port",         "stations",      "tag_station", "in_flight",
                                            "probe_period", "offline_after", "shares"};
// These names are reserved in a scan section: a point cannot be labelled "line" or "period",
// because labels() leaves them out.
const std::vector<std::string> scan_keys = {"line", "period", "deadband", "max_silence"};
const std::vector<std::string> mqtt_keys = {
    "host",        "port",     "client_id", "prefix",        "qos",           "retain",    "keepalive",
    "deadband",    "max_silence", "queue",  "reconnect_min", "reconnect_max", "username",  "password_file",
    "tls_ca",      "tls_cert", "tls_key",   "tls_insecure", "topics"};
const std::vector<std::string> sparkplug_keys = {"group_id", "node_id", "bdseq_file"};
const std::vector<std::string> homeassistant_keys = {"discovery_prefix", "node_id"};
const std::vector<std::string> http_keys = {"listen", "token_file", "traffic_window", "traffic_lines", "enabled", "chart_js"};

// Sections of the same file that belong to the driver, the runtime, the
// tool and the station simulator.
bool belongs_to_others(const std::string& section)
{
    static const char* const whole[] = {"quandel", "mvregion", "zarpelt", "simulator"};
    // The blank at the end is part of the prefix: "port COM1" is passed over, while "ports" is not
    // and ends up as an unknown section.
    static const char* const prefixes[] = {"port ", "station ", "tag "};
    std::string s = lower(section);
    for (const char* w : whole)
        if (s == w) return true;
    // rfind with position 0 looks at the start of the text only, so this is a starts-with test.
    for (const char* p : prefixes)
        if (s.rfind(p, 0) == 0) return true;
    return false;
}

std::string join(const std::vector<std::string>& list)
{
    std::string out;
    for (const std::string& s : list) out += (out.empty() ? "" : ", ") + s;
    return out;
}

// Reading one section, each failure worded with the file, section and key.
class Section {
public:
    // Keeps references to source and file, so both must outlive the Section; the name is its own
    // copy.
    Section(const ConfigSource& source, const std::string& file, std::string name)
        : source_(source), file_(file), name_(std::move(name))
    {
    }

    const std::string& name() const { return name_; }
    // An absent key and one set to blanks both come out as "", which is why has() is false for
    // either and "port =" counts as not set.
    std::string value(const std::string& key) const { return trim(source_.value(name_, key)); }
    bool has(const std::string& key) const { return !value(key).empty(); }

    std::string where(const std::string& key) const { return file_ + ": [" + name_ + "] " + key; }

    // Returns false in all cases, so a reader can report and leave in one statement. The text
    // quotes the key's value as the file gives it; for password_file and token_file that is the
    // path and not the secret.
    bool fail(const std::string& key, const std::string& why, std::string& error) const
    {
        error = where(key) + " = '" + value(key) + "': " + why;
        return false;
    }

    // Unknown keys are errors, unless free labels are allowed.
    bool check_keys(const std::vector<std::string>& known, std::string& error) const
    {
        // The comparison is exact, case included, against the keys as the source reports them.
        for (const std::string& key : source_.keys(name_))
            if (std::find(known.begin(), known.end(), key) == known.end()) {
                error = file_ + ": [" + name_ + "] sets '" + key + "', which is not one of its keys (" + join(known) +
                        ")";
                return false;
            }
        return true;
    }

    // The keys that are not reserved, in the source's order. Sections read this way have no check
    // for unknown keys: whatever is not a setting is a label, and its value must then parse as an
    // address.
    std::vector<std::string> labels(const std::vector<std::string>& reserved) const
    {
        std::vector<std::string> out;
        for (const std::string& key : source_.keys(name_))
            if (std::find(reserved.begin(), reserved.end(), key) == reserved.end()) out.push_back(key);
        return out;
    }

    // An absent key succeeds and leaves out as it was, so the caller puts the default there first.
    // The cast comes after the range check, so min and max must fit T.
    template <typename T>
    bool number(const std::string& key, long long min, long long max, T& out, std::string& error) const
    {
        if (!has(key)) return true;
        auto n = client::parse_number(value(key), min, max, 10);
        if (!n) return fail(key, "not a whole number from " + std::to_string(min) + " to " + std::to_string(max), error);
        out = static_cast<T>(*n);
        return true;
    }

    bool duration(const std::string& key, Millis& out, std::string& error) const
    {
        if (!has(key)) return true;
        auto d = client::parse_duration(value(key));
        if (!d) return fail(key, "not a duration from 1ms to 1 hour (500ms, 2s, 1.5s)", error);
        out = *d;
        return true;
    }

    // out stays unset when the key is absent, which lets a caller tell "no deadband" from a
    // deadband of 0.
    bool real(const std::string& key, std::optional<double>& out, std::string& error) const
    {
        if (!has(key)) return true;
        std::string v = value(key);
        char* end = nullptr;
        double d = std::strtod(v.c_str(), &end);
        // strtod stops at the first character it cannot use: for "1.5x" end points at the x, and
        // for "abc" at the a, so both are refused. The isfinite test refuses "nan", "inf" and a
        // number too large for a double.
        if (*end != '\0' || !std::isfinite(d) || d < 0) return fail(key, "not a number of 0 or more", error);
        out = d;
        return true;
    }

    bool boolean(const std::string& key, bool& out, std::string& error) const
    {
        if (!has(key)) return true;
        // The value is lowered first, so "Yes" and "ON" are accepted too.
        std::string v = lower(value(key));
        if (v == "yes" || v == "true" || v == "on" || v == "1") out = true;
        else if (v == "no" || v == "false" || v == "off" || v == "0") out = false;
        else return fail(key, "not yes or no", error);
        return true;
    }

private:
    const ConfigSource& source_;
    const std::string& file_;
    std::string name_;
};

// "ADDRESS [TYPE] [COUNT|LIMITS]": the address is everything up to the
// first word that is a type (tag names may hold spaces).
struct Entry {
    std::string address;
    std::optional<client::ValueType> type;
    // What follows the type, word by word; read_point takes it as a count, read_write as limits or
    // a length and whole_word.
    std::vector<std::string> rest;
};

// Without a type word the whole text is the address, so a count or limits are recognised only
// after a type. With bit as a type, "Pump Run bit 4" gives the address "Pump Run", the type bit
// and the rest "4". Runs of blanks inside a tag name shrink to one.
Entry split_entry(const std::string& text)
{
    Entry entry;
    std::vector<std::string> w = words(text);
    size_t i = 0;
    for (; i < w.size(); ++i) {
        // The first word is taken as address even when it reads as a type, so an entry that is not
        // blank has an address.
        if (i > 0 && client::parse_value_type(w[i])) break;
        entry.address += (entry.address.empty() ? "" : " ") + w[i];
    }
    if (i < w.size()) entry.type = client::parse_value_type(w[i++]);
    for (; i < w.size(); ++i) entry.rest.push_back(w[i]);
    return entry;
}

// Either side may be empty and then leaves its limit unset: "..5" has no minimum, and ".." sets
// neither. Equal limits pass, and negative ones are allowed here, unlike in Section::real. On
// false, min may have been set already.
bool read_limits(const std::string& text, std::optional<double>& min, std::optional<double>& max)
{
    // The text is cut before strtod sees it, since strtod would take the first dot of "0..100" as
    // a decimal point. The first pair of dots splits, so "0...5" means 0 to 0.5.
    size_t dots = text.find("..");
    if (dots == std::string::npos) return false;
    auto side = [](const std::string& s, std::optional<double>& out) {
        if (s.empty()) return true;
        char* end = nullptr;
        double d = std::strtod(s.c_str(), &end);
        if (*end != '\0' || !std::isfinite(d)) return false;
        out = d;
        return true;
    };
    return side(text.substr(0, dots), min) && side(text.substr(dots + 2), max) && (!min || !max || *min <= *max);
}

// Reads one "LABEL = ADDRESS [TYPE] [COUNT]" of a scan section. config.names must be loaded
// already, because tag and item names are resolved through it, and line must be the line the scan
// runs on.
bool read_point(const Section& section, const std::string& label, const GatewayConfig& config,
                const LineConfig& line, PointConfig& point, std::string& error)
{
    Entry entry = split_entry(section.value(label));
    point.label = label;
    point.text = entry.address;
    std::string why;
    if (entry.address.empty()) return section.fail(label, "no address", error);
    if (!client::parse_address(entry.address, config.names, point.address, why)) return section.fail(label, why, error);
    // A type written in the entry wins; otherwise the address and the configured names decide it.
    point.type = entry.type.value_or(client::default_type(point.address, config.names));
    if (!point.address.word_form() && point.type != client::ValueType::bit)
        return section.fail(label, "a bit-form address is read as bits (type bit)", error);
    if (entry.rest.size() > 1) return section.fail(label, "expected ADDRESS [TYPE] [COUNT]", error);
    if (!entry.rest.empty()) {
        // The upper bound of 2048 also keeps the cast to int16_t below from losing anything.
        // Without a count the point keeps its default.
        auto n = client::parse_number(entry.rest[0], 1, 2048, 10);
        if (!n) return section.fail(label, "the count '" + entry.rest[0] + "' is not a number from 1 to 2048", error);
        point.count = static_cast<int16_t>(*n);
    }
    point.width = client::default_width(point.type);
    // A tag address carries no station of its own, so the line's tag_station stands in; a device
    // address brings its station as its number.
    point.station = point.address.is_tag() ? line.tag_station : point.address.number;
    return true;
}

// Reads one entry of a writes section. It settles address and type as read_point does, then takes
// whole_word off the end, so that at most one word, the limits or the length, is left to judge.
bool read_write(const Section& section, const std::string& label, const GatewayConfig& config,
                const LineConfig& line, WriteConfig& write, std::string& error)
{
    Entry entry = split_entry(section.value(label));
    write.label = label;
    write.line = line.name;
    write.text = entry.address;
    std::string why;
    if (entry.address.empty()) return section.fail(label, "no address", error);
    if (!client::parse_address(entry.address, config.names, write.address, why)) return section.fail(label, why, error);
    write.type = entry.type.value_or(client::default_type(write.address, config.names));
    write.width = client::default_width(write.type);
    write.station = write.address.is_tag() ? line.tag_station : write.address.number;
    // whole_word=yes (or "whole_word = yes") at the end of the entry.
    std::optional<bool> whole_word;
    // The words from whole_word on are joined without blanks, so "whole_word = yes" and
    // "whole_word=yes" compare alike. It must come last: "whole_word=yes 0..5" joins to
    // "whole_word=yes0..5" and is refused.
    for (size_t i = 0; i < entry.rest.size(); ++i) {
        std::string w = lower(entry.rest[i]);
        if (w.rfind("whole_word", 0) != 0) continue;
        std::string rest;
        for (size_t j = i; j < entry.rest.size(); ++j) rest += lower(entry.rest[j]);
        if (rest == "whole_word=yes") whole_word = true;
        else if (rest == "whole_word=no") whole_word = false;
        else return section.fail(label, "expected whole_word=yes or whole_word=no at the end", error);
        // Drops the option's words, so that the size checks below count the remaining words only.
        entry.rest.resize(i);
        break;
    }
    // True for a single bit at a bit-form address whose item is not text; the options and limits
    // on bit writes below apply to this case alone.
    const bool bit_of_number = write.type == client::ValueType::bit && !write.address.word_form() &&
                               config.names.item(write.address.item).type != client::ItemType::text;
    if (whole_word && !bit_of_number)
        return section.fail(label, "whole_word is for bits of a number-valued item at a bit-form address", error);
    // Merging is the default for such a bit, and whole_word=yes turns it off; for other writes it
    // stays false.
    write.merge_bits = bit_of_number && !whole_word.value_or(false);
    if (bit_of_number && write.address.bit > 29)
        return section.fail(label, "a bit write carries bit positions 0 to 29 of the word only", error);
    if (entry.rest.size() > 1)
        return section.fail(label, "expected ADDRESS [TYPE] [MIN..MAX | LENGTH] [whole_word=yes]", error);
    if (entry.rest.empty()) return true;
    // For text the extra word is a length and not a range. The width counts bits, so a width of
    // 256 would allow 256 / 8 - 1 = 31 characters.
    if (write.type == client::ValueType::text) {
        auto n = client::parse_number(entry.rest[0], 1, write.width / 8 - 1, 10);
        if (!n) return section.fail(label, "the longest text must be 1 to " + std::to_string(write.width / 8 - 1), error);
        // Set only when the entry gives a length; otherwise the early return above leaves the
        // default.
        write.max_length = static_cast<size_t>(*n);
    } else if (!read_limits(entry.rest[0], write.min, write.max)) {
        return section.fail(label, "the limits '" + entry.rest[0] + "' are not MIN..MAX (either may be left out)", error);
    }
    return true;
}

// Fills all of a line but its name, which the caller has set from the section's title. The
// stations listed here may still grow, when read_gateway_config adds those that scans and writes
// use.
bool read_line(const Section& s, LineConfig& line, std::string& error)
{
    if (!s.check_keys(line_keys, error)) return false;
    line.port = s.value("port");
    if (line.port.empty()) {
        error = s.where("port") + ": missing; every line needs its port (/dev/ttyUSB0:19200,8E1, tcp:HOST:PORT)";
        return false;
    }
    // The port name is parsed just to refuse a bad one at reading time; the parsed form is dropped
    // and line.port keeps the text.
    mvregion::PortName name;
    std::string why;
    if (!mvregion::parse_port_name(line.port, name, why)) return s.fail("port", why, error);
    for (const std::string& w : words(s.value("stations"))) {
        auto n = client::parse_number(w, 0, 65535, 10);
        if (!n) return s.fail("stations", "'" + w + "' is not a station number from 0 to 65535", error);
        // A station listed twice is kept once, in the place where it first stood.
        if (std::find(line.stations.begin(), line.stations.end(), *n) == line.stations.end())
            line.stations.push_back(static_cast<uint16_t>(*n));
    }
    for (const std::string& w : words(s.value("shares"))) {
        size_t colon = w.find(':');
        // Without a colon the position is npos, and substr then gives the whole word; the check
        // below refuses it.
        auto station = client::parse_number(w.substr(0, colon), 0, 65535, 10);
        char* end = nullptr;
        double share = colon == std::string::npos ? 0 : std::strtod(w.c_str() + colon + 1, &end);
        // "3:2.5" gives station 3 a share of 2.5. "3:" parses as 0 and is refused, and !(share >
        // 0) also catches a NaN, which share <= 0 would let through.
        if (!station || colon == std::string::npos || *end != '\0' || !(share > 0) || share > 1000)
            return s.fail("shares", "'" + w + "' is not STATION:SHARE (a share above 0, up to 1000)", error);
        line.shares.emplace_back(static_cast<uint16_t>(*station), share);
    }
    // A half-duplex RS-485 bus carries one request at a time unless the
    // file says otherwise: pipelined requests would collide on it.
    if (tools::names_rs485(line.port)) line.in_flight = 1;
    // in_flight must be read after the RS-485 default is put in: number() leaves that 1 alone when
    // the key is absent and replaces it when the file sets one.
    return s.number("tag_station", 0, 65535, line.tag_station, error) &&
           s.number("in_flight", 1, SLOT_COUNT, line.in_flight, error) && s.duration("probe_period", line.probe_period, error) &&
           s.number("offline_after", 1, 100, line.offline_after, error);
}

// Reads the broker's section. Its other keys are checked even when no host is given, so a bad
// value is reported although MQTT is off.
bool read_mqtt(const ConfigSource& source, const Section& s, MqttConfig& mqtt, std::string& error)
{
    if (!s.check_keys(mqtt_keys, error)) return false;
    mqtt.host = s.value("host");
    // The host is the switch: there is no key to enable MQTT, and a blank host leaves it off.
    mqtt.enabled = !mqtt.host.empty();
    if (s.has("client_id")) mqtt.client_id = s.value("client_id");
    if (s.has("prefix")) mqtt.prefix = s.value("prefix");
    while (!mqtt.prefix.empty() && mqtt.prefix.back() == '/') mqtt.prefix.pop_back();
    // Checked after the slashes at the end are gone: "plant/a//" becomes "plant/a". A prefix of
    // slashes alone ends up empty and is accepted.
    if (mqtt.prefix.find_first_of("+#") != std::string::npos)
        return s.fail("prefix", "a topic prefix cannot hold + or #", error);
    std::optional<double> deadband;
    // number() casts to the type it is given, so the queue goes through a long long that starts
    // with the default and is copied back once it has passed.
    long long queue = static_cast<long long>(mqtt.queue);
    if (!s.number("port", 1, 65535, mqtt.port, error) || !s.number("qos", 0, 2, mqtt.qos, error) ||
        !s.boolean("retain", mqtt.retain, error) || !s.number("keepalive", 5, 3600, mqtt.keepalive, error) ||
        !s.real("deadband", deadband, error) || !s.duration("max_silence", mqtt.max_silence, error) ||
        !s.number("queue", 1, 10000000, queue, error) || !s.duration("reconnect_min", mqtt.reconnect_min, error) ||
        !s.duration("reconnect_max", mqtt.reconnect_max, error) || !s.boolean("tls_insecure", mqtt.tls_insecure, error))
        return false;
    // An absent deadband becomes 0, whatever the structure held before.
    mqtt.deadband = deadband.value_or(0);
    if (s.has("topics")) {
        std::string t = lower(s.value("topics"));
        if (t != "label" && t != "address") return s.fail("topics", "not label or address", error);
        mqtt.topics_by_label = t == "label";
    }
    mqtt.queue = static_cast<size_t>(queue);
    // Compares the final values, defaults included, so raising reconnect_min alone can fail here
    // when it passes the default of reconnect_max.
    if (mqtt.reconnect_max < mqtt.reconnect_min) return s.fail("reconnect_max", "shorter than reconnect_min", error);
    mqtt.tls_ca = s.value("tls_ca");
    mqtt.tls_cert = s.value("tls_cert");
    mqtt.tls_key = s.value("tls_key");
    // True when exactly one of the two is set; the error then names the missing one.
    if (mqtt.tls_cert.empty() != mqtt.tls_key.empty())
        return s.fail(mqtt.tls_cert.empty() ? "tls_key" : "tls_cert", "tls_cert and tls_key go together", error);
    mqtt.username = s.value("username");
    std::string env_user = source.environment("ZARPELT_MQTT_USERNAME");
    // The environment wins over the file for both name and password. With the password in the
    // environment, password_file is not opened, so a bad path there goes unreported.
    if (!env_user.empty()) mqtt.username = env_user;
    std::string env_password = source.environment("ZARPELT_MQTT_PASSWORD");
    if (!env_password.empty()) {
        mqtt.password = env_password;
    } else if (s.has("password_file")) {
        std::string why;
        if (!source.read_secret(s.value("password_file"), mqtt.password, why))
            return s.fail("password_file", why, error);
    }
    // Has to wait until both sources are read, since the username may come from the file and the
    // password from the environment, or the other way round.
    if (!mqtt.password.empty() && mqtt.username.empty()) {
        error = s.where("username") + ": a password is given (password_file or ZARPELT_MQTT_PASSWORD) but no username";
        return false;
    }
    return true;
}

// A part of a topic: one level, no wildcard.
bool topic_word(const Section& s, const std::string& key, std::string& out, std::string& error)
{
    // An absent key passes with out unchanged; a caller that needs a value must test for empty
    // itself, as read_sparkplug does with group_id.
    if (!s.has(key)) return true;
    out = s.value(key);
    if (out.find_first_of("/+# ") != std::string::npos)
        return s.fail(key, "one word without / + # (a part of the topics)", error);
    return true;
}

bool read_sparkplug(const Section& s, SparkplugConfig& sp, std::string& error)
{
    if (!s.check_keys(sparkplug_keys, error) || !topic_word(s, "group_id", sp.group_id, error) ||
        !topic_word(s, "node_id", sp.node_id, error))
        return false;
    if (sp.group_id.empty()) return s.fail("group_id", "required: the edge node's group", error);
    if (s.has("bdseq_file")) sp.bdseq_file = s.value("bdseq_file");
    // The section's presence turns Sparkplug on, once its keys have passed; whether there is a
    // broker for it is checked when all sections are read.
    sp.enabled = true;
    return true;
}

bool read_homeassistant(const Section& s, HomeAssistantConfig& ha, std::string& error)
{
    if (!s.check_keys(homeassistant_keys, error) || !topic_word(s, "node_id", ha.node_id, error)) return false;
    if (s.has("discovery_prefix")) ha.discovery_prefix = s.value("discovery_prefix");
    while (!ha.discovery_prefix.empty() && ha.discovery_prefix.back() == '/') ha.discovery_prefix.pop_back();
    // Tests the final value, so "/" is refused here: it is empty once its slashes are stripped.
    // Unlike the MQTT prefix, this one may not be empty.
    if (ha.discovery_prefix.empty() || ha.discovery_prefix.find_first_of("+#") != std::string::npos)
        return s.fail("discovery_prefix", "a topic prefix without + or #", error);
    ha.enabled = true;
    return true;
}

bool read_http(const ConfigSource& source, const Section& s, HttpConfig& http, std::string& error)
{
    if (!s.check_keys(http_keys, error) || !s.boolean("enabled", http.enabled, error)) return false;
    if (s.has("listen")) {
        std::string listen = s.value("listen");
        // The last colon splits, because an IPv6 address holds colons itself: "[::1]:8080" gives
        // the host "[::1]" and the port 8080.
        size_t colon = listen.rfind(':');
        if (colon == std::string::npos) return s.fail("listen", "expected ADDRESS:PORT (127.0.0.1:8080)", error);
        std::string host = listen.substr(0, colon);
        // The size test comes first because front() and back() need a text that is not empty. "[]"
        // turns into an empty host, which the next check refuses.
        if (host.size() > 1 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
        auto port = client::parse_number(listen.substr(colon + 1), 0, 65535, 10);
        if (host.empty() || !port) return s.fail("listen", "expected ADDRESS:PORT (127.0.0.1:8080; port 0 picks one)", error);
        http.address = host;
        http.port = static_cast<int>(*port);
    }
    long long lines = static_cast<long long>(http.traffic_lines);
    if (!s.duration("traffic_window", http.traffic_window, error) ||
        !s.number("traffic_lines", 10, 1000000, lines, error))
        return false;
    http.traffic_lines = static_cast<size_t>(lines);
    if (s.has("chart_js")) http.chart_js = s.value("chart_js");
    if (s.has("token_file")) {
        std::string why;
        if (!source.read_secret(s.value("token_file"), http.token, why)) return s.fail("token_file", why, error);
        // Counts what read_secret leaves, after the line end and the blanks at the end are cut.
        // Without token_file this check does not run and the token keeps its default.
        if (http.token.size() < 16) return s.fail("token_file", "the token must have at least 16 characters", error);
    }
    return true;
}

// Keeps a line's stations free of duplicates and in the order they were first named.
void add_station(LineConfig& line, uint16_t station)
{
    if (std::find(line.stations.begin(), line.stations.end(), station) == line.stations.end())
        line.stations.push_back(station);
}

}  // namespace

// Finds a line whatever the case of its name, or gives nullptr. The pointer goes into the lines
// vector, so adding a line afterwards may leave it dangling; read_gateway_config asks only after
// the last line is in.
const LineConfig* GatewayConfig::line(const std::string& name) const
{
    for (const LineConfig& l : lines)
        if (lower(l.name) == lower(name)) return &l;
    return nullptr;
}

// config.path must be set beforehand, since the error texts use it; other fields should hold their
// defaults, which absent keys leave in place.
bool read_gateway_config(const ConfigSource& source, GatewayConfig& config, std::string& error)
{
    const std::string& file = config.path;
    auto quandel = [&](const std::string& key) { return source.value("QUANDEL", key); };
    // Must come before any scan or write is read, as their addresses are parsed against these
    // names. Names the driver refuses become warnings and do not stop the reading.
    config.names.load(quandel);
    for (const std::string& refused : config.names.refused()) config.warnings.push_back(file + ": [QUANDEL] " + refused);
    config.demote_silent = (read_line_options(quandel) & OPT_DEMOTE_SILENT) != 0;

    std::vector<std::string> scans, writes;
    std::set<std::string> seen;
    bool any_line = false;
    for (const std::string& name : source.sections()) {
        std::string l = lower(name);
        // Section names count without regard to case, so "[MQTT]" after "[mqtt]" is skipped, and
        // values are asked for under the first spelling.
        if (!seen.insert(l).second) continue;
        Section s(source, file, name);
        if (l == "gateway") {
            if (!s.check_keys(gateway_keys, error) ||
                !s.number("response_timeout", 1, 32767, config.response_timeout, error) ||
                !s.number("retries", 0, 255, config.retries, error))
                return false;
            config.driver_path = s.value("driver");
            if (s.has("trace")) {
                // The mask may use all 32 bits, up to 0xFFFFFFFF, which is also the most the cast
                // to uint32_t can hold.
                auto mask = client::parse_number(s.value("trace"), 0, 0xFFFFFFFFLL);
                if (!mask) return s.fail("trace", "not a DebugMask (decimal or 0x..)", error);
                config.trace_mask = static_cast<uint32_t>(*mask);
            }
        } else if (l.rfind("line ", 0) == 0) {
            LineConfig line;
            // Cut from name and not from the lowered l, so "[LINE Press1]" keeps its spelling
            // Press1; 5 is the length of "line ".
            line.name = trim(name.substr(5));
            if (line.name.empty() || line.name.find_first_of("/+# ") != std::string::npos) {
                error = file + ": [" + name + "]: a line's name is one word without / + #";
                return false;
            }
            if (!read_line(s, line, error)) return false;
            config.lines.push_back(line);
            any_line = true;
        } else if (l.rfind("scan ", 0) == 0) {
            // Only noted here: the line it refers to may stand further down in the file.
            scans.push_back(name);
        } else if (l.rfind("writes ", 0) == 0) {
            writes.push_back(name);
        } else if (l == "mqtt") {
            if (!read_mqtt(source, s, config.mqtt, error)) return false;
        } else if (l == "http") {
            if (!read_http(source, s, config.http, error)) return false;
        } else if (l == "sparkplug") {
            if (!read_sparkplug(s, config.sparkplug, error)) return false;
        } else if (l == "homeassistant") {
            if (!read_homeassistant(s, config.homeassistant, error)) return false;
        } else if (!belongs_to_others(name)) {
            // An unknown section is an error, so that a misspelled title such as "[sacn A]" does
            // not silently drop its points.
            error = file + ": [" + name + "] is not a section the gateway knows ([gateway], [line NAME], [scan NAME], "
                    "[writes LINE], [mqtt], [sparkplug], [homeassistant], [http], and the driver's and runtime's [QUANDEL], [MVRegion], [port ...])";
            return false;
        }
    }
    if (!any_line) {
        error = file + ": no [line NAME] section: the gateway needs at least one line";
        return false;
    }
    // Can be judged only after the loop, because [mqtt] may follow the sections that need it.
    if ((config.sparkplug.enabled || config.homeassistant.enabled) && !config.mqtt.enabled) {
        error = file + ": [" + (config.sparkplug.enabled ? "sparkplug" : "homeassistant") +
                "] needs the broker of [mqtt] (its host)";
        return false;
    }
    // The client id is final by now, so an edge node without a node_id of its own takes it over;
    // the same goes for Home Assistant.
    if (config.sparkplug.node_id.empty()) config.sparkplug.node_id = config.mqtt.client_id;
    if (config.homeassistant.node_id.empty()) config.homeassistant.node_id = config.mqtt.client_id;
    // With topics by label, each label of a line is one topic: one value each.
    std::map<std::pair<std::string, std::string>, client::AddressParts> topic_labels;  // (line, label) -> its address
    // Claims the topic of a label on a line. With MQTT off or topics by address it accepts
    // everything, since labels then make no topics.
    auto label_topic = [&](const std::string& section, const std::string& line, const std::string& label,
                           const client::AddressParts& address, bool scanned) {
        if (!config.mqtt.enabled || !config.mqtt.topics_by_label) return true;
        if (label.find_first_of("/+#") != std::string::npos) {
            error = file + ": [" + section + "] " + label + ": a label is a part of the topics (topics = label): no / + #";
            return false;
        }
        // emplace does not overwrite: when the pair is known, at points to the earlier entry and
        // fresh is false.
        auto [at, fresh] = topic_labels.emplace(std::make_pair(line, label), address);
        // A scan may not reuse a label, even for the same address. A write may, when its address
        // is the same: "speed" can be scanned and written as one value, but not stand for two
        // addresses. This relies on the scans being read before the writes.
        if (!fresh && (scanned || !(at->second == address))) {
            error = file + ": [" + section + "] " + label + ": line " + line +
                    " has this label for another value already (topics = label gives each label one topic)";
            return false;
        }
        return true;
    };

    for (const std::string& name : scans) {
        Section s(source, file, name);
        ScanConfig scan;
        scan.name = trim(name.substr(5));
        // An empty section gets its own message here; otherwise it would be reported as having no
        // such line.
        if (source.keys(name).empty()) {
            error = file + ": [" + name + "] is empty (line = LINE, period = ..., LABEL = ADDRESS [TYPE] [COUNT])";
            return false;
        }
        scan.line = s.value("line");
        const LineConfig* line = config.line(scan.line);
        if (!line) {
            std::vector<std::string> names;
            for (const LineConfig& l : config.lines) names.push_back(l.name);
            return s.fail("line", "no such line (the lines are " + join(names) + ")", error);
        }
        // Replaces the spelling used in the scan by the line's own, because the station loop at
        // the end compares the two names exactly.
        scan.line = line->name;
        std::optional<double> deadband;
        Millis silence{0};
        if (!s.duration("period", scan.period, error) || !s.real("deadband", deadband, error) ||
            !s.duration("max_silence", silence, error))
            return false;
        scan.deadband = deadband;
        // Assigned only when the file sets it, so a scan without the key keeps its default and not
        // the 0 of the local variable.
        if (s.has("max_silence")) scan.max_silence = silence;
        for (const std::string& label : s.labels(scan_keys)) {
            PointConfig point;
            if (!read_point(s, label, config, *line, point, error)) return false;
            if (!label_topic(name, line->name, label, point.address, true)) return false;
            scan.points.push_back(point);
        }
        // Reached when the section holds settings but no label, for example just line and period.
        if (scan.points.empty()) {
            error = file + ": [" + name + "] lists no address (LABEL = ADDRESS [TYPE] [COUNT])";
            return false;
        }
        config.scans.push_back(scan);
    }
    for (const std::string& name : writes) {
        Section s(source, file, name);
        // 7 is the length of "writes "; the rest of the title is the line's name, in any case.
        const LineConfig* line = config.line(trim(name.substr(7)));
        if (!line) {
            error = file + ": [" + name + "]: no line of that name";
            return false;
        }
        // Nothing is reserved in a writes section: each key is the label of a write, even one
        // named "line".
        for (const std::string& label : s.labels({})) {
            WriteConfig write;
            if (!read_write(s, label, config, *line, write, error) ||
                !label_topic(name, line->name, label, write.address, false))
                return false;
            config.writes.push_back(write);
        }
    }
    // Every station a scan or a write needs gets its unit on its line.
    for (LineConfig& line : config.lines) {
        // The names match exactly, since scans and writes both store the line's own spelling. The
        // stations listed in the file stay in front, and those used by points and writes follow.
        for (const ScanConfig& scan : config.scans)
            if (scan.line == line.name)
                for (const PointConfig& p : scan.points) add_station(line, p.station);
        for (const WriteConfig& w : config.writes)
            if (w.line == line.name) add_station(line, w.station);
        // A line with no station from any source still gets one, so the list is not empty after a
        // successful read.
        if (line.stations.empty()) add_station(line, line.tag_station);
    }
    return true;
}

// Gives "" when there is nothing to report, which includes ports that are no device, such as tcp:,
// and names that do not parse; read_line reports the latter.
std::string port_missing(const std::string& port)
{
    mvregion::PortName name;
    std::string why;
    if (!mvregion::parse_port_name(port, name, why) || name.kind != mvregion::PortName::Kind::device) return "";
    struct stat st {};
    // Any failure of stat counts, not just a missing file: a directory that may not be searched is
    // reported with its own reason.
    if (stat(name.path.c_str(), &st) == 0) return "";
    return name.path + ": " + std::strerror(errno);
}

// Just the sections function reads path; keys and value ask the runtime, which is given no path
// here, so its configuration must come from the same file for the two to agree.
ConfigSource runtime_config_source(const std::string& path)
{
    ConfigSource source;
    // path is captured by value because the function is called after this one has returned.
    source.sections = [path]() {
        // Every "[NAME]" line, also of a section without keys (the INI
        // reader reports keys only, and an empty section must not pass
        // unseen).
        std::vector<std::string> out;
        // Read as the runtime reads it: a regular file, without waiting.
        std::string text;
        // A file that cannot be read yields no sections, which read_gateway_config then reports as
        // having no line.
        if (!text_file::read(path, text).ok) return out;
        std::istringstream in(text);
        std::string line;
        while (std::getline(in, line)) {
            std::string t = trim(line);
            size_t end = t.find(']');
            if (t.empty() || t[0] != '[' || end == std::string::npos) continue;
            // "[ line A ] x" gives "line A": text after the bracket is ignored and blanks inside
            // it are trimmed. Titles that differ only in case both stay in the list and are merged
            // by read_gateway_config.
            std::string name = trim(t.substr(1, end - 1));
            if (std::find(out.begin(), out.end(), name) == out.end()) out.push_back(name);
        }
        return out;
    };
    source.keys = [](const std::string& section) {
        std::vector<std::string> keys;
        // The callback captures nothing, so it can be passed as a plain function pointer; the
        // vector to fill travels through the void pointer.
        MVRegionConfigKeys(section.c_str(), [](void* to, const char* key) {
            static_cast<std::vector<std::string>*>(to)->push_back(key);
        }, &keys);
        return keys;
    };
    source.value = [](const std::string& section, const std::string& key) {
        const char* v = ConfigString(section.c_str(), key.c_str(), "");
        return std::string(v ? v : "");
    };
    source.environment = [](const std::string& name) {
        // getenv gives a null pointer for an unset variable, which must not reach std::string;
        // unset and empty therefore look the same to the caller.
        const char* v = std::getenv(name.c_str());
        return std::string(v ? v : "");
    };
    source.read_secret = [](const std::string& file, std::string& text, std::string& error) {
        std::string whole;
        text_file::ReadResult read = text_file::read_private(file, whole);
        if (!read.ok) {
            // The reader's own reason is preferred; without one, the system's text for the error
            // number is used.
            error = "cannot use '" + file + "' as a secret: " +
                    (read.problem.empty() ? std::string(std::strerror(read.error)) : read.problem);
            return false;
        }
        // The secret is the first line only. Without a line end, find gives npos and substr takes
        // the whole text. CRs and spaces at the end are cut, so "abc \r" becomes "abc", while
        // blanks in front stay.
        text = whole.substr(0, whole.find('\n'));
        while (!text.empty() && (text.back() == '\r' || text.back() == ' ')) text.pop_back();
        // A file whose first line is blank fails, rather than passing for a password or token that
        // was not given.
        if (text.empty()) {
            error = "'" + file + "' is empty";
            return false;
        }
        return true;
    };
    return source;
}

}  // namespace zarpelt::gateway
