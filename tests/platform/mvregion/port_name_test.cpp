// Port names and line settings.
#include <gtest/gtest.h>

#include "mvregion/port_name.h"

namespace {

using mvregion::LineSettings;
using mvregion::PortName;

// One port name that must parse, with the parts expected from it.
struct NameCase {
    const char* title;
    const char* text;
    PortName::Kind kind;
    // Compared with the host for a tcp name and with the path for a device.
    const char* path_or_host;
    // Checked for tcp names only; the device rows carry 0 as a filler.
    uint16_t tcp_port;
    const char* settings;  // nullptr: none in the name
};

class PortNames : public testing::TestWithParam<NameCase> {};

TEST_P(PortNames, ReadAsExpected)
{
    const NameCase& c = GetParam();
    PortName name;
    std::string error;
    ASSERT_TRUE(mvregion::parse_port_name(c.text, name, error)) << error;
    EXPECT_EQ(name.kind, c.kind);
    if (c.kind == PortName::Kind::tcp) {
        EXPECT_EQ(name.host, c.path_or_host);
        EXPECT_EQ(name.tcp_port, c.tcp_port);
    } else {
        EXPECT_EQ(name.path, c.path_or_host);
    }
    // Both sides must agree on whether the name held settings. It is an ASSERT because the next
    // step dereferences the optional.
    ASSERT_EQ(name.settings.has_value(), c.settings != nullptr);
    if (c.settings) {
        // The comparison uses the normalised text, not the spelling in the name: "4800" comes back
        // as "4800,8N1", and "7o2" as "9600,7O2".
        EXPECT_EQ(name.settings->text(), c.settings);
    }
}

// Text after a colon counts as settings only if it reads as settings; otherwise it stays in the
// path. So "/dev/ttyUSB0:19200,8X1" is not an error here but a device of that whole name without
// settings, since X is no parity. The brackets of an IPv6 host set its colons apart from the one
// before the port, and are not part of the host.
INSTANTIATE_TEST_SUITE_P(
    Names, PortNames,
    testing::Values(
        NameCase{"plain_device", "/dev/ttyUSB0", PortName::Kind::device, "/dev/ttyUSB0", 0, nullptr},
        NameCase{"speed_and_format", "/dev/ttyUSB0:19200,8E1", PortName::Kind::device, "/dev/ttyUSB0", 0,
                 "19200,8E1"},
        NameCase{"speed_only", "/dev/ttyS1:4800", PortName::Kind::device, "/dev/ttyS1", 0, "4800,8N1"},
        NameCase{"format_only_lower_case", "/dev/ttyS1:7o2", PortName::Kind::device, "/dev/ttyS1", 0,
                 "9600,7O2"},
        // udev's by-path names hold colons that are no settings.
        NameCase{"colons_in_the_path", "/dev/serial/by-path/pci-0000:00:14.0-usb-0:2:1.0-port0",
                 PortName::Kind::device, "/dev/serial/by-path/pci-0000:00:14.0-usb-0:2:1.0-port0", 0, nullptr},
        NameCase{"by_path_with_settings", "/dev/serial/by-path/pci-0000:00:14.0-port0:115200,8N2",
                 PortName::Kind::device, "/dev/serial/by-path/pci-0000:00:14.0-port0", 0, "115200,8N2"},
        NameCase{"rs485", "/dev/ttyUSB0:19200,8E1,rs485", PortName::Kind::device, "/dev/ttyUSB0", 0,
                 "19200,8E1,rs485"},
        NameCase{"bad_settings_stay_in_the_path", "/dev/ttyUSB0:19200,8X1", PortName::Kind::device,
                 "/dev/ttyUSB0:19200,8X1", 0, nullptr},
        NameCase{"tcp", "tcp:127.0.0.1:4001", PortName::Kind::tcp, "127.0.0.1", 4001, nullptr},
        NameCase{"tcp_host_name", "tcp:moxa-3.plant:950", PortName::Kind::tcp, "moxa-3.plant", 950, nullptr},
        NameCase{"tcp_ipv6", "tcp:[::1]:4001", PortName::Kind::tcp, "::1", 4001, nullptr}),
    [](const auto& info) { return std::string(info.param.title); });

// A name that must be refused, with a piece of the message that has to explain why.
struct BadName {
    const char* title;
    const char* text;
    const char* reason;  // part of the error text
};

class BadPortNames : public testing::TestWithParam<BadName> {};

TEST_P(BadPortNames, AreRefusedWithAReason)
{
    PortName name;
    std::string error;
    EXPECT_FALSE(mvregion::parse_port_name(GetParam().text, name, error));
    // Only a part of the message is looked for, so its wording can change around that part.
    EXPECT_NE(error.find(GetParam().reason), std::string::npos) << error;
}

// Ports 0 and 65536 lie just outside the range on either side. 65536 matters because the port is
// kept in 16 bits, where it would wrap to 0.
INSTANTIATE_TEST_SUITE_P(Names, BadPortNames,
                         testing::Values(BadName{"empty", "", "empty"},
                                         BadName{"tcp_without_port", "tcp:host", "tcp:HOST:PORT"},
                                         BadName{"tcp_without_host", "tcp::4001", "no host"},
                                         BadName{"tcp_port_zero", "tcp:host:0", "1 to 65535"},
                                         BadName{"tcp_port_too_big", "tcp:host:65536", "1 to 65535"},
                                         BadName{"tcp_port_not_a_number", "tcp:host:http", "1 to 65535"}),
                         [](const auto& info) { return std::string(info.param.title); });

struct SettingsCase {
    const char* text;
    bool good;
    // For a good text this is the complete normalised result; for a bad one it is a part of the
    // error message.
    const char* result_or_reason;
};

TEST(LineSettings, ReadOverABaseOrRefuseWithAReason)
{
    // A part left out is taken from the base, which is 9600,8N1 here: "19200" gives 19200,8N1 and
    // "8E2" gives 9600,8E2. An empty part next to a comma is refused instead, as in "19200," and
    // ",8N1".
    const SettingsCase cases[] = {
        {"9600,8N1", true, "9600,8N1"},   {"19200", true, "19200,8N1"},  {"8E2", true, "9600,8E2"},
        {"1200,5M1", true, "1200,5M1"},   {"38400,6s1", true, "38400,6S1"},
        {"", false, "empty"},             {"19200,", false, "BAUD,FORMAT"}, {",8N1", false, "BAUD,FORMAT"},
        {"0,8N1", false, "positive"},     {"9600,9N1", false, "data bits"}, {"9600,8X1", false, "parity"},
        {"9600,8N3", false, "stop bits"}, {"9600,8N1x", false, "format"},    {"fast", false, "format"},
        // An RS-485 adapter whose transmitter the port switches.
        {"19200,8E1,rs485", true, "19200,8E1,rs485"}, {"19200,RS485", true, "19200,8N1,rs485"},
        {"rs485", true, "9600,8N1,rs485"}, {",rs485", false, "BAUD,FORMAT"}, {"9600,8N1,rs232", false, "format"},
    };
    for (const SettingsCase& c : cases) {
        // A fresh object for each row, because parsing reads over what is already there; a shared
        // one would carry the speed of one row into the next.
        LineSettings settings;
        std::string error;
        bool good = mvregion::parse_line_settings(c.text, settings, error);
        EXPECT_EQ(good, c.good) << "'" << c.text << "'";
        // Branches on the expected outcome, so a row with the wrong outcome is still compared with
        // the text it should have given.
        if (c.good) {
            EXPECT_EQ(settings.text(), c.result_or_reason) << "'" << c.text << "'";
        } else {
            EXPECT_NE(error.find(c.result_or_reason), std::string::npos) << "'" << c.text << "': " << error;
            // "9600,8X1" could not show a half-done change of speed, as 9600 is the default, but
            // "19200," can: a parser that stored the speed before finding the format missing would
            // leave 19200 behind.
            EXPECT_EQ(settings, LineSettings{}) << "a refused text leaves the base alone";
        }
    }
}

}  // namespace
