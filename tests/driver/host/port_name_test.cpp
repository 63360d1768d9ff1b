// A port's character time as its name gives it: what the driver's adaptive
// floor and the simulator's pace take from the host's reading of the name.
#include <gtest/gtest.h>

#include <string>

#include "host/port_name.h"

namespace {

struct CharacterCase {
    const char* title;
    const char* name;
    int bits;
    int32_t micros;
};

class CharacterTimes : public testing::TestWithParam<CharacterCase> {};

TEST_P(CharacterTimes, FollowTheNamesSettings)
{
    const CharacterCase& c = GetParam();
    PortNameParts parts;
    const std::string name = c.name;
    ASSERT_EQ(ReadPortName(name.data(), name.size(), &parts, false, nullptr), NAME_READ);
    EXPECT_EQ(CharacterBits(parts.hasSettings ? parts.settings : DEFAULT_PORT_SETTINGS), c.bits);
    EXPECT_EQ(PortNameCharacterMicros(c.name), c.micros);
}

INSTANTIATE_TEST_SUITE_P(
    Names, CharacterTimes,
    testing::Values(
        // 9600,8N1 where the name gives no settings: 10 bits, 1042 us.
        CharacterCase{"no_settings", "/dev/ttyUSB0", 10, 1042},
        CharacterCase{"device_server", "tcp:127.0.0.1:4001", 10, 1042},
        CharacterCase{"windows_speed", "COM1:19200", 10, 521},
        // Parity and a second stop bit are bits on the line.
        CharacterCase{"even_parity", "/dev/ttyS0:19200,8E1", 11, 573},
        CharacterCase{"two_stop_bits", "COM2:19200,8N2", 11, 573},
        CharacterCase{"seven_odd_two", "/dev/ttyS0:1200,7O2", 11, 9167},
        CharacterCase{"five_bits", "/dev/ttyS0:1200,5N1", 7, 5834},
        CharacterCase{"rs485", "/dev/ttyUSB0:19200,8E1,rs485", 11, 573},
        // A format alone keeps the default speed.
        CharacterCase{"format_alone", "/dev/ttyS0:8E1", 11, 1146},
        // Any positive speed of up to eight digits is the port's.
        CharacterCase{"slow_speed", "/dev/ttyS0:45", 10, 222223},
        CharacterCase{"fast_speed", "/dev/ttyS0:5000000", 10, 2},
        // Settings that do not read are part of the path: the default.
        CharacterCase{"bad_parity", "/dev/ttyS0:19200,8X1", 10, 1042},
        CharacterCase{"signed_speed", "/dev/ttyS0:+19200", 10, 1042},
        CharacterCase{"format_too_long", "/dev/ttyS0:19200,8E12", 10, 1042},
        CharacterCase{"by_path_colons", "/dev/serial/by-path/pci-0000:00:14.0-port0:115200,8E1", 11, 96}),
    [](const auto& info) { return std::string(info.param.title); });

TEST(CharacterTimes, ANameThatDoesNotReadTakesTheDefault)
{
    EXPECT_EQ(PortNameCharacterMicros(nullptr), 1042);
    EXPECT_EQ(PortNameCharacterMicros(""), 1042);
    EXPECT_EQ(PortNameCharacterMicros("tcp:host"), 1042);
}

}  // namespace
