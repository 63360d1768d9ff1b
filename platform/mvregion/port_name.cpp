/*
 * Turns port names and line settings from text into values and back into the text that logs show.
 * A name starting with tcp: is split into host and port; other text is a device path, whose part
 * after the last colon is tried as settings. The two public parsers work on local values and
 * assign the caller's object at the end, so a failed parse leaves it unchanged and puts a reason
 * in error.
 */
#include "mvregion/port_name.h"

#include <cctype>
#include <strings.h>

namespace mvregion {
namespace {

// Empty text is not a number. Signs and spaces are refused too, so the conversions that follow see
// digits alone. The cast is needed because isdigit is undefined for negative char values.
bool all_digits(const std::string& text)
{
    if (text.empty()) return false;
    for (char c : text)
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

// The three characters are checked before a field is written: "7e2" gives 7 data bits, parity 'E'
// and 2 stop bits.
bool parse_format(const std::string& text, LineSettings& settings, std::string& error)
{
    if (text.size() != 3) {
        error = "format '" + text + "' is not data bits, parity and stop bits (8N1)";
        return false;
    }
    char parity = static_cast<char>(std::toupper(static_cast<unsigned char>(text[1])));
    if (text[0] < '5' || text[0] > '8') {
        error = "data bits '" + text.substr(0, 1) + "' are not 5 to 8";
        return false;
    }
    if (parity != 'N' && parity != 'E' && parity != 'O' && parity != 'M' && parity != 'S') {
        error = "parity '" + text.substr(1, 1) + "' is not N, E, O, M or S";
        return false;
    }
    if (text[2] != '1' && text[2] != '2') {
        error = "stop bits '" + text.substr(2, 1) + "' are not 1 or 2";
        return false;
    }
    settings.data_bits = text[0] - '0';
    settings.parity = parity;
    settings.stop_bits = text[2] - '0';
    return true;
}

}  // namespace

std::string LineSettings::text() const
{
    return std::to_string(baud) + ',' + std::to_string(data_bits) + parity + std::to_string(stop_bits) +
           (rs485 ? ",rs485" : "");
}

std::string PortName::label() const
{
    if (kind == Kind::tcp) return "tcp:" + host + ':' + std::to_string(tcp_port);
    return path;
}

bool parse_line_settings(const std::string& text, LineSettings& base, std::string& error)
{
    if (text.empty()) {
        error = "settings are empty";
        return false;
    }
    // Starting from base keeps what the text leaves out: over 9600,8N1, "7E1" gives 9600,7E1 and
    // "19200" gives 19200,8N1.
    LineSettings settings = base;
    std::string rest = text;
    static const char rs485[] = "rs485";
    const size_t mark = sizeof rs485 - 1;
    auto is_rs485 = [&](const std::string& word) { return word.size() == mark && strncasecmp(word.c_str(), rs485, mark) == 0; };
    // A lone "rs485" changes just the flag. No text switches the flag off once base has it on.
    if (is_rs485(rest)) {
        settings.rs485 = true;
        base = settings;
        return true;
    }
    size_t last = rest.rfind(',');
    // The suffix is cut before the first comma is looked for; otherwise "19200,rs485" would offer
    // "rs485" as the format.
    if (last != std::string::npos && is_rs485(rest.substr(last + 1))) {
        settings.rs485 = true;
        rest.resize(last);
        if (rest.empty()) {
            error = "settings '" + text + "' are not BAUD,FORMAT[,rs485]";
            return false;
        }
    }
    const std::string& whole = text;
    std::string speed = rest;
    std::string format;
    size_t comma = rest.find(',');
    if (comma != std::string::npos) {
        speed = rest.substr(0, comma);
        format = rest.substr(comma + 1);
        if (speed.empty() || format.empty()) {
            error = "settings '" + whole + "' are not BAUD,FORMAT[,rs485]";
            return false;
        }
    } else if (!all_digits(rest)) {
        // Without a comma, digits alone are a speed and anything else must be a format, so "8N1"
        // lands here.
        speed.clear();
        format = rest;
    }
    if (!speed.empty()) {
        // The digit and length tests come before stol, which therefore gets at most 99999999 and
        // cannot throw or overflow.
        if (!all_digits(speed) || speed.size() > 8 || std::stol(speed) == 0) {
            error = "speed '" + speed + "' is not a positive number";
            return false;
        }
        settings.baud = std::stol(speed);
    }
    if (!format.empty() && !parse_format(format, settings, error)) return false;
    base = settings;
    return true;
}

bool parse_port_name(const std::string& text, PortName& name, std::string& error, bool listening)
{
    PortName parsed;
    if (text.empty()) {
        error = "the port name is empty";
        return false;
    }
    if (text.compare(0, 4, "tcp:") == 0) {
        std::string rest = text.substr(4);
        // Splitting at the last colon lets the host hold colons itself: tcp:[a:b]:4001 gives host
        // a:b, its brackets removed below, and port 4001.
        size_t colon = rest.rfind(':');
        if (colon == std::string::npos) {
            error = "'" + text + "' is not tcp:HOST:PORT";
            return false;
        }
        std::string host = rest.substr(0, colon);
        std::string port = rest.substr(colon + 1);
        if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
            host = host.substr(1, host.size() - 2);
        if (host.empty()) {
            error = "'" + text + "' names no host";
            return false;
        }
        const long lowest = listening ? 0 : 1;
        if (!all_digits(port) || port.size() > 5 || std::stol(port) < lowest || std::stol(port) > 65535) {
            error = "'" + text + "': port '" + port + "' is not a number from " + std::to_string(lowest) +
                    " to 65535";
            return false;
        }
        parsed.kind = PortName::Kind::tcp;
        parsed.host = host;
        parsed.tcp_port = static_cast<uint16_t>(std::stol(port));
        name = parsed;
        return true;
    }
    parsed.path = text;
    size_t colon = text.rfind(':');
    if (colon != std::string::npos && colon > 0) {
        // Starts from the defaults and not from the store, so a name ending in ":8E1" means
        // 9600,8E1.
        LineSettings settings;
        std::string ignored;
        // A failure here is no error: the colon then belongs to the path, which stays whole.
        if (parse_line_settings(text.substr(colon + 1), settings, ignored)) {
            parsed.path = text.substr(0, colon);
            parsed.settings = settings;
        }
    }
    name = parsed;
    return true;
}

}  // namespace mvregion
