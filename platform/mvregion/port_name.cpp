#include "mvregion/port_name.h"

#include "host/port_name.h"

namespace mvregion {
namespace {

// The one reading of names and settings is the driver's (host/port_name.h);
// these are its results as the runtime's records and its reasons as text.

std::string text_of(const TextSpan& span) { return std::string(span.at, span.length); }

PortSettings port_settings_of(const LineSettings& settings)
{
    return {static_cast<int32_t>(settings.baud), static_cast<int8_t>(settings.data_bits), settings.parity,
            static_cast<int8_t>(settings.stop_bits), settings.rs485};
}

LineSettings line_settings_of(const PortSettings& settings)
{
    LineSettings line;
    line.baud = settings.baud;
    line.data_bits = settings.dataBits;
    line.parity = settings.parity;
    line.stop_bits = settings.stopBits;
    line.rs485 = settings.rs485;
    return line;
}

std::string settings_reason(SettingsFault why, const std::string& text, const TextSpan& part)
{
    switch (why) {
    case SETTINGS_EMPTY: return "settings are empty";
    case SETTINGS_SHAPE: return "settings '" + text + "' are not BAUD,FORMAT[,rs485]";
    case SETTINGS_SPEED: return "speed '" + text_of(part) + "' is not a positive number";
    case SETTINGS_FORMAT: return "format '" + text_of(part) + "' is not data bits, parity and stop bits (8N1)";
    case SETTINGS_DATA_BITS: return "data bits '" + text_of(part) + "' are not 5 to 8";
    case SETTINGS_PARITY: return "parity '" + text_of(part) + "' is not N, E, O, M or S";
    case SETTINGS_STOP_BITS: return "stop bits '" + text_of(part) + "' are not 1 or 2";
    case SETTINGS_READ: break;
    }
    return {};
}

}  // namespace

std::string LineSettings::text() const
{
    return std::to_string(baud) + ',' + std::to_string(data_bits) + parity + std::to_string(stop_bits) +
           (rs485 ? ",rs485" : "");
}

int LineSettings::character_bits() const { return CharacterBits(port_settings_of(*this)); }

std::string PortName::label() const
{
    if (kind == Kind::tcp) return "tcp:" + host + ':' + std::to_string(tcp_port);
    return path;
}

bool parse_line_settings(const std::string& text, LineSettings& base, std::string& error)
{
    PortSettings settings = port_settings_of(base);
    TextSpan part{};
    const SettingsFault why = ReadPortSettings(text.data(), text.size(), &settings, &part);
    if (why != SETTINGS_READ) {
        error = settings_reason(why, text, part);
        return false;
    }
    base = line_settings_of(settings);
    return true;
}

bool parse_port_name(const std::string& text, PortName& name, std::string& error, bool listening)
{
    PortNameParts parts;
    TextSpan part{};
    switch (ReadPortName(text.data(), text.size(), &parts, listening, &part)) {
    case NAME_EMPTY: error = "the port name is empty"; return false;
    case NAME_NOT_TCP: error = "'" + text + "' is not tcp:HOST:PORT"; return false;
    case NAME_NO_HOST: error = "'" + text + "' names no host"; return false;
    case NAME_TCP_PORT:
        error = "'" + text + "': port '" + text_of(part) + "' is not a number from " + (listening ? "0" : "1") +
                " to 65535";
        return false;
    case NAME_READ: break;
    }
    PortName parsed;
    if (parts.kind == PORT_TCP) {
        parsed.kind = PortName::Kind::tcp;
        parsed.host = text_of(parts.host);
        parsed.tcp_port = parts.tcpPort;
    } else {
        parsed.path = text_of(parts.path);
        if (parts.hasSettings) parsed.settings = line_settings_of(parts.settings);
    }
    name = parsed;
    return true;
}

}  // namespace mvregion
