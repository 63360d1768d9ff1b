// Port names and line settings, as the host's serial library reads them:
//
//   /dev/ttyUSB0                a serial device, settings from the host's store
//   /dev/ttyUSB0:19200,8E1      a serial device with its settings in the name
//   COM3:19200                  the same on Windows
//   tcp:HOST:PORT               a serial device server reached over TCP
//
// Settings are BAUD, BAUD,FORMAT or FORMAT, FORMAT being data bits (5..8),
// parity (N, E, O, M or S, any case) and stop bits (1 or 2): 9600,8N1; a
// last ",rs485" (any case) marks an RS-485 adapter whose transmitter the
// port switches.  A device path may itself hold colons
// (/dev/serial/by-path/...:1.0-port0): the text after the last colon counts
// as settings only when it reads as settings.
//
// One reading for the runtime (which opens the port), the driver (whose
// adaptive time-out needs the character time) and the station simulator
// (which paces its line by it).  Plain code over the text in place: no
// allocation, the standard library only.
#pragma once

#include <cstddef>
#include <cstdint>

// A run of characters inside the text that was read.
struct TextSpan {
    const char* at;
    size_t      length;
};

struct PortSettings {
    int32_t baud;
    int8_t  dataBits;  // 5..8
    char    parity;    // 'N', 'E', 'O', 'M' (mark) or 'S' (space)
    int8_t  stopBits;  // 1 or 2
    bool    rs485;
};

// What a port opens with when nothing else is said: 9600,8N1.
constexpr PortSettings DEFAULT_PORT_SETTINGS = {9600, 8, 'N', 1, false};

// Why settings do not read; the span says which part (see each).
enum SettingsFault {
    SETTINGS_READ = 0,
    SETTINGS_EMPTY,         // no text at all
    SETTINGS_SHAPE,         // not BAUD,FORMAT[,rs485] (an empty part); span: the whole text
    SETTINGS_SPEED,         // the speed is no number from 1 to 99999999; span: the speed
    SETTINGS_FORMAT,        // the format is not three characters; span: the format
    SETTINGS_DATA_BITS,     // span: the data bits' character
    SETTINGS_PARITY,        // span: the parity's character
    SETTINGS_STOP_BITS,     // span: the stop bits' character
};

// Reads settings over *settings (a FORMAT alone keeps its speed); on a
// fault *settings is left alone and *fault (when given) names the part.
SettingsFault ReadPortSettings(const char* text, size_t length, PortSettings* settings, TextSpan* fault);

enum PortKind { PORT_DEVICE, PORT_TCP };

enum PortNameFault {
    NAME_READ = 0,
    NAME_EMPTY,
    NAME_NOT_TCP,   // tcp: without a second colon
    NAME_NO_HOST,   // tcp: with an empty host
    NAME_TCP_PORT,  // the TCP port is no number from 1 (0 when listening) to 65535; span: the port
};

struct PortNameParts {
    PortKind     kind;
    TextSpan     path;         // device: the path without settings
    TextSpan     host;         // tcp: the host, without [ ] around it
    uint16_t     tcpPort;      // tcp
    bool         hasSettings;  // device: settings were given in the name
    PortSettings settings;     // device: those settings over DEFAULT_PORT_SETTINGS
};

// Reads a port name.  The name of a listening end (listening) may give TCP
// port 0: any free port.  On a fault *fault (when given) names the part.
PortNameFault ReadPortName(const char* text, size_t length, PortNameParts* parts, bool listening, TextSpan* fault);

// The bits a character takes on the line: start, data, parity (none for N)
// and stop bits.
int CharacterBits(const PortSettings& settings);

// One character's time at the settings' speed, in microseconds, rounded up.
int32_t CharacterMicros(const PortSettings& settings);

// The character time of a port as the name gives it: its own settings, or
// DEFAULT_PORT_SETTINGS for a name without any (a device server, a device
// whose settings the host's store holds) or one that does not read.
int32_t PortNameCharacterMicros(const char* name);
