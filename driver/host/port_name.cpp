// Port names and line settings (host/port_name.h).
#include "host/port_name.h"

#include <cstring>

namespace {

bool AllDigits(const char* text, size_t length)
{
    // An empty run is no number: DigitsValue then yields -1, so a missing port is not read as 0.
    if (length == 0) return false;
    for (size_t i = 0; i < length; ++i)
        if (text[i] < '0' || text[i] > '9') return false;
    return true;
}

// The value of a run of at most maxDigits decimal digits; -1 otherwise.
int64_t DigitsValue(const char* text, size_t length, size_t maxDigits)
{
    // Leading zeros count towards maxDigits: with a limit of 5, 00080 reads as 80 and 000080 is
    // refused. The limit also keeps the sum below from overflowing.
    if (!AllDigits(text, length) || length > maxDigits) return -1;
    int64_t value = 0;
    for (size_t i = 0; i < length; ++i) value = value * 10 + (text[i] - '0');
    return value;
}

char Upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool IsRs485(const char* text, size_t length)
{
    static const char mark[] = "RS485";
    if (length != sizeof mark - 1) return false;
    for (size_t i = 0; i < length; ++i)
        if (Upper(text[i]) != mark[i]) return false;
    return true;
}

const char* LastOf(const char* text, size_t length, char c)
{
    // i stays one ahead of the character looked at, so the unsigned index cannot wrap below 0 and
    // an empty text falls through to nullptr.
    for (size_t i = length; i > 0; --i)
        if (text[i - 1] == c) return text + i - 1;
    return nullptr;
}

SettingsFault Fault(SettingsFault why, const char* at, size_t length, TextSpan* fault)
{
    if (fault) *fault = {at, length};
    return why;
}

// All three characters are checked before the first store, so a fault leaves *settings as it was;
// 7e1 stores 7, 'E' and 1.
SettingsFault ReadFormat(const char* text, size_t length, PortSettings* settings, TextSpan* fault)
{
    if (length != 3) return Fault(SETTINGS_FORMAT, text, length, fault);
    const char parity = Upper(text[1]);
    if (text[0] < '5' || text[0] > '8') return Fault(SETTINGS_DATA_BITS, text, 1, fault);
    if (parity != 'N' && parity != 'E' && parity != 'O' && parity != 'M' && parity != 'S')
        return Fault(SETTINGS_PARITY, text + 1, 1, fault);
    if (text[2] != '1' && text[2] != '2') return Fault(SETTINGS_STOP_BITS, text + 2, 1, fault);
    settings->dataBits = static_cast<int8_t>(text[0] - '0');
    settings->parity = parity;
    settings->stopBits = static_cast<int8_t>(text[2] - '0');
    return SETTINGS_READ;
}

}  // namespace

SettingsFault ReadPortSettings(const char* text, size_t length, PortSettings* base, TextSpan* fault)
{
    if (length == 0) return Fault(SETTINGS_EMPTY, text, 0, fault);
    // Parts are read into a copy: 19200,9N1 has a good speed but faults in the format, and the
    // caller's speed must not change then.
    PortSettings settings = *base;
    if (IsRs485(text, length)) {
        base->rs485 = true;
        return SETTINGS_READ;
    }
    size_t rest = length;
    // Only the last part can be the mark. In 19200,8E1,rs485 the last comma is at index 9, so rest
    // becomes 9 and the code below sees 19200,8E1.
    if (const char* last = LastOf(text, length, ',')) {
        const size_t after = static_cast<size_t>(last - text) + 1;
        if (IsRs485(last + 1, length - after)) {
            settings.rs485 = true;
            rest = after - 1;
            if (rest == 0) return Fault(SETTINGS_SHAPE, text, length, fault);
        }
    }
    TextSpan speed = {text, rest};
    TextSpan format = {text + rest, 0};
    // The split is at the first comma, so a surplus part stays in the format and fails its length
    // check: 9600,8N1,x gives the format 8N1,x.
    if (const char* comma = static_cast<const char*>(memchr(text, ',', rest))) {
        speed.length = static_cast<size_t>(comma - text);
        format = {comma + 1, rest - speed.length - 1};
        if (speed.length == 0 || format.length == 0) return Fault(SETTINGS_SHAPE, text, length, fault);
    } else if (!AllDigits(text, rest)) {
        speed.length = 0;
        format = {text, rest};
    }
    if (speed.length) {
        // Eight digits at most fit int32_t; the test below catches both 0 and the -1 of a text
        // that is no number.
        const int64_t baud = DigitsValue(speed.at, speed.length, 8);
        if (baud <= 0) return Fault(SETTINGS_SPEED, speed.at, speed.length, fault);
        settings.baud = static_cast<int32_t>(baud);
    }
    if (format.length) {
        const SettingsFault why = ReadFormat(format.at, format.length, &settings, fault);
        if (why != SETTINGS_READ) return why;
    }
    *base = settings;
    return SETTINGS_READ;
}

PortNameFault ReadPortName(const char* text, size_t length, PortNameParts* parts, bool listening, TextSpan* fault)
{
    if (length == 0) return NAME_EMPTY;
    PortNameParts parsed = {PORT_DEVICE, {text, length}, {text, 0}, 0, false, DEFAULT_PORT_SETTINGS};
    if (length >= 4 && memcmp(text, "tcp:", 4) == 0) {
        const char* rest = text + 4;
        // The last colon ends the host, so an IPv6 address keeps its own: tcp:[::1]:4001 gives
        // host ::1 and port 4001.
        const char* colon = LastOf(rest, length - 4, ':');
        if (!colon) return NAME_NOT_TCP;
        TextSpan host = {rest, static_cast<size_t>(colon - rest)};
        const TextSpan port = {colon + 1, static_cast<size_t>(text + length - colon - 1)};
        if (host.length >= 2 && host.at[0] == '[' && host.at[host.length - 1] == ']') host = {host.at + 1, host.length - 2};
        if (host.length == 0) return NAME_NO_HOST;
        const int64_t number = DigitsValue(port.at, port.length, 5);
        if (number < (listening ? 0 : 1) || number > 65535) {
            if (fault) *fault = port;
            return NAME_TCP_PORT;
        }
        parsed.kind = PORT_TCP;
        parsed.host = host;
        parsed.tcpPort = static_cast<uint16_t>(number);
        *parts = parsed;
        return NAME_READ;
    }
    const char* colon = LastOf(text, length, ':');
    if (colon && colon > text) {
        const size_t at = static_cast<size_t>(colon - text);
        // Text that does not read as settings is no error but part of the path, so no span is
        // asked for; parsed then keeps the whole text and the defaults. COM3:19200 gives path COM3
        // and 19200 over 8N1.
        if (ReadPortSettings(colon + 1, length - at - 1, &parsed.settings, nullptr) == SETTINGS_READ) {
            parsed.path.length = at;
            parsed.hasSettings = true;
        }
    }
    *parts = parsed;
    return NAME_READ;
}

int CharacterBits(const PortSettings& settings)
{
    return 1 + settings.dataBits + (settings.parity == 'N' ? 0 : 1) + settings.stopBits;
}

int32_t CharacterMicros(const PortSettings& settings)
{
    // A speed of 0 would divide by zero, so the default stands in for 0 and below.
    const int64_t baud = settings.baud > 0 ? settings.baud : DEFAULT_PORT_SETTINGS.baud;
    // Adding baud - 1 rounds up: 8N1 has 10 bits, which take 1041.7 at 9600 and give 1042.
    return static_cast<int32_t>((CharacterBits(settings) * 1000000LL + baud - 1) / baud);
}

int32_t PortNameCharacterMicros(const char* name)
{
    PortNameParts parts;
    // parts is filled only when the name reads, so hasSettings must be tested last.
    const bool given = name && ReadPortName(name, strlen(name), &parts, false, nullptr) == NAME_READ && parts.hasSettings;
    return CharacterMicros(given ? parts.settings : DEFAULT_PORT_SETTINGS);
}
