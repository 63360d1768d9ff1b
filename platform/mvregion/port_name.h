// Port names and line settings: the rules every system shares, and the
// station simulator with them (the library mvregion_lines).  The reading
// itself is the driver's (host/port_name.h, library zar_pelt_rules), so that
// the driver's character time and the simulator's pace follow the same name
// the same way; here it gives the runtime's records and reasons.
//
//   /dev/ttyUSB0                a serial device, settings from the store
//   /dev/ttyUSB0:19200,8E1      a serial device with its settings in the name
//   tcp:HOST:PORT               a serial device server reached over TCP
//
// Settings are BAUD, BAUD,FORMAT or FORMAT, FORMAT being data bits (5..8),
// parity (N, E, O, M or S, any case) and stop bits (1 or 2): 9600,8N1; a
// last ",rs485" (any case) has the port switch an RS-485 adapter's
// transmitter on while it sends (Linux TIOCSRS485, Windows RTS toggle).  A
// device path may itself hold colons (/dev/serial/by-path/...:1.0-port0);
// the text after the last colon counts as settings only when it reads as
// settings.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace mvregion {

struct LineSettings {
    long baud = 9600;
    int data_bits = 8;
    char parity = 'N';  // N, E, O, M (mark), S (space)
    int stop_bits = 1;
    bool rs485 = false;  // the port switches the transmitter on while it sends (half-duplex RS-485)

    bool operator==(const LineSettings& other) const
    {
        return baud == other.baud && data_bits == other.data_bits && parity == other.parity &&
               stop_bits == other.stop_bits && rs485 == other.rs485;
    }
    std::string text() const;  // "9600,8N1", "9600,8N1,rs485"
    int character_bits() const;  // start, data, parity and stop bits: 10 for 8N1, 11 for 8E1 and 8N2
};

struct PortName {
    enum class Kind { device, tcp };
    Kind kind = Kind::device;
    std::string path;                     // device: the path without settings
    std::string host;                     // tcp
    uint16_t tcp_port = 0;                // tcp
    std::optional<LineSettings> settings; // device: settings given in the name

    // What logs and sections call the port: the path, or tcp:HOST:PORT.
    std::string label() const;
};

// Reads a port name; on failure returns false with a reason in error.  The
// name of a listening end (listening) may give TCP port 0: any free port.
bool parse_port_name(const std::string& text, PortName& name, std::string& error, bool listening = false);

// Reads settings over base (a FORMAT alone keeps base's speed); on failure
// returns false with a reason and leaves base alone.
bool parse_line_settings(const std::string& text, LineSettings& base, std::string& error);

}  // namespace mvregion
