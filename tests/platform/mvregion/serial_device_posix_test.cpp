// Serial devices on POSIX systems: raw mode with the given settings on a
// pseudo-terminal, the old settings back at stop, the errors of missing,
// unsuitable and busy devices, and the termios flags of each setting.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <sys/file.h>
#include <termios.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "mvregion/port_name.h"
#include "mvregion/termios_settings.h"
#include "serial_layer.h"

namespace {

using testing_support::SerialLayer;

TEST_F(SerialLayer, ADeviceOpensRawWithItsSettingsAndGetsItsOldOnesBack)
{
    auto peer = testing_support::make_pty_peer();
    int mine = ::open(peer->port_name().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(mine, 0);
    termios before;
    ASSERT_EQ(tcgetattr(mine, &before), 0);
    ASSERT_TRUE(before.c_lflag & ICANON) << "a fresh terminal starts in canonical mode";

    open(peer->port_name() + ":19200,7E2");
    termios during;
    ASSERT_EQ(tcgetattr(mine, &during), 0);
    EXPECT_FALSE(during.c_lflag & (ICANON | ECHO | ISIG));
    EXPECT_FALSE(during.c_oflag & OPOST);
    // A pseudo-terminal keeps 8 data bits without parity whatever it is
    // told; speed and stop bits it takes.
    EXPECT_TRUE(during.c_cflag & CSTOPB);
    EXPECT_TRUE(during.c_cflag & CLOCAL);
    EXPECT_EQ(cfgetospeed(&during), static_cast<speed_t>(B19200));

    SerialStop();
    termios after;
    ASSERT_EQ(tcgetattr(mine, &after), 0);
    EXPECT_TRUE(after.c_lflag & ICANON);
    EXPECT_EQ(cfgetospeed(&after), cfgetospeed(&before));
    ::close(mine);
}

// A pseudo-terminal keeps 8 data bits without parity whatever it is told.
// When that leaves its settings as they were (a run of 19200,8N1 that was
// killed left them so), the C library reports EINVAL for a parity asked
// for: 19200,8E1 then failed to open ("Invalid argument") while 9600,8E1
// and, once the terminal had other settings, 19200,8E1 itself opened.
TEST_F(SerialLayer, APseudoTerminalTakesAParityWhateverItsSettingsWere)
{
    std::vector<decltype(testing_support::make_pty_peer())> peers;  // open until the serial layer stops
    for (const char* settings : {"19200,8E1", "19200,8O1", "9600,8E2", "19200,7M1"}) {
        SCOPED_TRACE(settings);
        mvregion::LineSettings asked;
        std::string error;
        ASSERT_TRUE(mvregion::parse_line_settings(settings, asked, error)) << error;
        peers.push_back(testing_support::make_pty_peer());
        int mine = ::open(peers.back()->port_name().c_str(), O_RDWR | O_NOCTTY);
        ASSERT_GE(mine, 0);
        // What the pseudo-terminal keeps of those settings: 8 bits, no parity.
        mvregion::LineSettings kept = asked;
        kept.data_bits = 8;
        kept.parity = 'N';
        termios before, left;
        ASSERT_EQ(tcgetattr(mine, &before), 0);
        ASSERT_TRUE(mvregion::raw_termios(kept, before, left, error)) << error;
        ASSERT_EQ(tcsetattr(mine, TCSANOW, &left), 0);

        open(peers.back()->port_name() + ":" + settings);
        termios during;
        ASSERT_EQ(tcgetattr(mine, &during), 0);
        EXPECT_EQ(cfgetospeed(&during), cfgetospeed(&left));
        EXPECT_EQ((during.c_cflag & CSTOPB) != 0, asked.stop_bits == 2);
        ::close(mine);
    }
}

TEST_F(SerialLayer, DevicesThatCannotOpenGiveACodeAndALogLine)
{
    auto held = testing_support::make_pty_peer();
    // Another program holds this one (an exclusive lock, as the runtime takes).
    int other = ::open(held->port_name().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_EQ(flock(other, LOCK_EX | LOCK_NB), 0);

    const testing_support::OpenError cases[] = {
        {"no such device", "/dev/ttyNOSUCH7", mvregion::PORT_NOT_FOUND, "No such file"},
        {"settings misread", "/dev/ttyNOSUCH7:19200,8X1", mvregion::PORT_NOT_FOUND, "not read as settings"},
        {"not a terminal", "/dev/null", mvregion::PORT_UNSUPPORTED, "not a serial device"},
        {"odd speed", held->port_name() + ":12345", mvregion::PORT_UNSUPPORTED, "speed 12345"},
        {"busy elsewhere", held->port_name(), mvregion::PORT_BUSY, "in use by another program"},
    };
    expect_open_errors(cases);
    ::close(other);
}

// A pseudo-terminal named by its own number has gone for good once its
// master side closes: the kernel gives /dev/pts/N to the next terminal
// opened, which is somebody else's.  Its port is not reopened, and PortOpen
// of the name opens whatever terminal holds it now, under a new handle.
TEST_F(SerialLayer, ANumberedPseudoTerminalThatHungUpIsNotReopened)
{
    int master = -1;
    int slave = -1;
    ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    const std::string name = ::ttyname(slave);
    ::close(slave);
    const uint16_t handle = open(name);
    listen(handle, 6);
    // A port under a link, opened after the numbered one: the reopen thread
    // looks at the ports in handle order, so once this one is back, it has
    // passed the numbered one since that was lost.
    auto sentinel_peer = testing_support::make_pty_peer();
    const uint16_t sentinel = open(sentinel_peer->port_name());
    ::close(master);
    ASSERT_TRUE(testing_support::wait_until([&] { return PortCheck(handle) != 0; }));
    EXPECT_TRUE(log.has_all({"lost", "not reopened"})) << log.text();

    // Terminals of this test's own until one has the number again (the
    // kernel gives the lowest free one; another program may have taken it
    // meanwhile, and its terminal is never touched).
    std::vector<std::pair<int, int>> mine;
    bool have_name = false;
    for (int i = 0; i < 16 && !have_name; ++i) {
        int m = -1, s = -1;
        ASSERT_EQ(::openpty(&m, &s, nullptr, nullptr, nullptr), 0);
        mine.emplace_back(m, s);
        have_name = ::ttyname(s) == name;
    }

    sentinel_peer->go_away();
    ASSERT_TRUE(testing_support::wait_until([&] { return PortCheck(sentinel) != 0; }));
    ASSERT_TRUE(sentinel_peer->come_back());
    ASSERT_TRUE(testing_support::wait_until([&] { return PortCheck(sentinel) == 0; })) << log.text();
    EXPECT_NE(PortCheck(handle), 0);
    EXPECT_EQ(PortWrite(handle, "G00\r\n", 5), 0);
    EXPECT_FALSE(log.has("'" + name + "' (handle " + std::to_string(handle) + ") is back")) << log.text();

    if (have_name) {
        uint16_t fresh = 0;
        ASSERT_EQ(PortOpen(name.c_str(), &fresh), 0) << log.text();
        EXPECT_NE(fresh, handle);
        EXPECT_EQ(PortWrite(fresh, "G01\r\n", 5), 5);
    }
    for (auto [m, s] : mine) {
        ::close(s);
        ::close(m);
    }
}

}  // namespace

// The flags each line setting turns into (a pseudo-terminal ignores most of
// them, so they are checked on the termios record itself).
#include "mvregion/termios_settings.h"

namespace {

TEST(RawTermios, SettingsBecomeFlags)
{
    struct Case {
        mvregion::LineSettings settings;
        speed_t speed;
        tcflag_t size;
        tcflag_t parity;  // the PARENB/PARODD/CMSPAR bits expected
        bool two_stops;
    };
    const Case cases[] = {
        {{9600, 8, 'N', 1}, B9600, CS8, 0, false},
        {{19200, 8, 'E', 1}, B19200, CS8, PARENB, false},
        {{115200, 7, 'O', 2}, B115200, CS7, PARENB | PARODD, true},
        {{1200, 7, 'M', 1}, B1200, CS7, PARENB | PARODD | CMSPAR, false},
        {{4800, 5, 'S', 2}, B4800, CS5, PARENB | CMSPAR, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.settings.text());
        termios base{};
        base.c_cflag = CRTSCTS | CS8 | PARENB | PARODD | CSTOPB;  // left over from an earlier user
        base.c_iflag = IXON | IXOFF | ICRNL;
        base.c_lflag = ECHO | ICANON;
        termios raw{};
        std::string error;
        ASSERT_TRUE(mvregion::raw_termios(c.settings, base, raw, error)) << error;
        EXPECT_EQ(cfgetospeed(&raw), c.speed);
        EXPECT_EQ(cfgetispeed(&raw), c.speed);
        EXPECT_EQ(raw.c_cflag & CSIZE, c.size);
        EXPECT_EQ(raw.c_cflag & (PARENB | PARODD | CMSPAR), c.parity);
        EXPECT_EQ((raw.c_cflag & CSTOPB) != 0, c.two_stops);
        EXPECT_EQ(raw.c_cflag & CRTSCTS, 0u);
        EXPECT_EQ(raw.c_cflag & (CLOCAL | CREAD), tcflag_t(CLOCAL | CREAD));
        EXPECT_EQ(raw.c_iflag & (IXON | IXOFF | ICRNL), 0u);
        EXPECT_EQ(raw.c_lflag & (ECHO | ICANON), 0u);
        EXPECT_EQ(raw.c_cc[VMIN], 0);
        EXPECT_EQ(raw.c_cc[VTIME], 0);
    }
}

TEST(RawTermios, RefusesWhatTheSystemCannotDo)
{
    termios base{}, raw{};
    std::string error;
    EXPECT_FALSE(mvregion::raw_termios({12345, 8, 'N', 1}, base, raw, error));
    EXPECT_NE(error.find("12345"), std::string::npos);
    EXPECT_FALSE(mvregion::raw_termios({9600, 9, 'N', 1}, base, raw, error));
    EXPECT_NE(error.find("data bits"), std::string::npos);
}

}  // namespace
