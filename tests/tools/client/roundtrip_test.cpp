// What the tool reads from an address text, handed to the driver's command
// 13 (AddressToText), gives the same text back: what the driver prints, a
// person can type.  The channel is open (on a local socket nobody answers)
// so that the driver has loaded the tag names.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <random>
#include <string>

#include "session.h"
#include "system.h"

namespace zarpelt::client {
namespace {

class RoundTrip : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // A name of its own: CTest runs each test of this suite as a program
        // of its own, side by side, and each removes its file at the end.
        config_path = testing::TempDir() + "zarpelt_roundtrip_" + std::to_string(std::random_device{}()) + ".ini";
        std::ofstream(config_path) << "[QUANDEL]\nDT1 = SP:N\nDT3 = MODE:S\nDT127 = LAST:I\n"
                                      "T12 = LEVEL\nT20 = A:B\nT1023 = EDGE\n";
        Settings s;
        s.config_path = config_path;
        s.driver_path = ZP_DRIVER_PATH;
        session = new Session(s);
        std::string error;
        ASSERT_TRUE(session->read_config(error)) << error;
        ASSERT_TRUE(session->load_driver(error)) << error;
        loopback = new Loopback;
        ASSERT_FALSE(loopback->port_name().empty());
        ASSERT_TRUE(session->open(1, error, loopback->port_name())) << error;
    }

    static void TearDownTestSuite()
    {
        delete session;
        delete loopback;
        std::remove(config_path.c_str());
    }

    // The driver's text of what the tool read from text.
    std::string driver_text(const std::string& text)
    {
        AddressParts parts;
        std::string error;
        EXPECT_TRUE(parse_address(text, session->config().names, parts, error)) << text << ": " << error;
        return session->address_text(parts);
    }

    static std::string config_path;
    static Session* session;
    static Loopback* loopback;
};

std::string RoundTrip::config_path;
Session* RoundTrip::session = nullptr;
Loopback* RoundTrip::loopback = nullptr;

TEST_F(RoundTrip, EveryFormTheDriverPrintsReadsBackTheSame)
{
    const char* const texts[] = {
        "T00013:0:3",  "T00013:0",     "T00000:127:255", "T01024:1",  "T65531:0",   // tags without a name
        "LEVEL:0:3",   "LEVEL:0",      "A:B:1",          "EDGE:3:7",                 // named tags
        "5:LP0020:1:0", "5:LP0020:1",  "0:AN65535:127:255", "3:SD0000:0", "7:CI0010:3:7",
        "65531:DO0001:3", "65535:SU0042:0",  "3:?0000:0",      "3:?0000:0:0", "32767:TM9999:1",
    };
    for (const char* text : texts) EXPECT_EQ(driver_text(text), text);
}

TEST_F(RoundTrip, OtherSpellingsBecomeTheDriversText)
{
    struct Case {
        const char* typed;
        const char* printed;
    };
    const Case cases[] = {
        {"T12:SP", "LEVEL:1"},      {"level:0:3", "LEVEL:0:3"},  {"t13:MODE", "T00013:3"},
        {"5:lp20:SP", "5:LP0020:1"}, {"5:LP20:LAST:255", "5:LP0020:127:255"}, {"65531:DO1:0", "65531:DO0001:0"},
    };
    for (const Case& c : cases) EXPECT_EQ(driver_text(c.typed), c.printed) << c.typed;
}

}  // namespace
}  // namespace zarpelt::client
