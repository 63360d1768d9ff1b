// The station's line on a terminal device: the settings it is opened with
// replace whatever an earlier program left on the device, and come back at
// close.  A pseudo-terminal stands in for the device; it keeps most of the
// flags it is given, so the test looks at the record itself.
#include <gtest/gtest.h>

#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <string>

#include "line.h"
#include "mvregion/termios_settings.h"

namespace station {
namespace {

class TerminalLine : public ::testing::Test {
protected:
    void SetUp() override
    {
        char name[256];
        ASSERT_EQ(openpty(&master_, &slave_, name, nullptr, nullptr), 0);
        name_ = name;
    }
    void TearDown() override
    {
        if (slave_ >= 0) ::close(slave_);
        if (master_ >= 0) ::close(master_);
    }

    // Leaves the device as a program using mark parity, two stop bits and
    // hardware flow control would.
    termios leave_dirty()
    {
        termios dirty{};
        EXPECT_EQ(tcgetattr(slave_, &dirty), 0);
        dirty.c_cflag |= PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS;
        dirty.c_iflag |= IXON | IXOFF;
        dirty.c_lflag |= ECHO | ICANON;
        EXPECT_EQ(tcsetattr(slave_, TCSANOW, &dirty), 0);
        EXPECT_EQ(tcgetattr(slave_, &dirty), 0);
        return dirty;
    }

    int master_ = -1;
    int slave_ = -1;
    std::string name_;
};

TEST_F(TerminalLine, OpensRawWithItsOwnSettingsAndRestoresTheOldOnes)
{
    const termios before = leave_dirty();
    ASSERT_NE(before.c_cflag & CMSPAR, 0u) << "this system does not keep CMSPAR on a pseudo-terminal";
    {
        LineSpec wanted;
        std::string error;
        ASSERT_TRUE(parse_line_spec(name_ + ":19200,8E1", wanted, error)) << error;
        std::unique_ptr<Line> line = Line::open(wanted, error);
        ASSERT_TRUE(line) << error;
        termios now{};
        ASSERT_EQ(tcgetattr(slave_, &now), 0);
        EXPECT_EQ(now.c_cflag & CMSPAR, 0u) << "mark or space parity left on the line";
        EXPECT_EQ(now.c_cflag & (PARODD | CSTOPB | CRTSCTS), 0u);
        EXPECT_EQ(now.c_iflag & (IXON | IXOFF), 0u);
        EXPECT_EQ(now.c_lflag & (ECHO | ICANON), 0u);
        EXPECT_EQ(cfgetospeed(&now), B19200);
    }
    termios after{};
    ASSERT_EQ(tcgetattr(slave_, &after), 0);
    EXPECT_EQ(after.c_cflag, before.c_cflag);
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
}

// A pseudo-terminal keeps 8 data bits without parity; when that leaves its
// settings as they were, the C library called a parity asked for EINVAL, and
// the station could not open a terminal that a killed run had left at
// 19200,8N1 as 19200,8E1 ("Invalid argument").
TEST_F(TerminalLine, TakesAParityOnATerminalLeftAtTheSameSpeed)
{
    for (const char* settings : {"19200,8E1", "9600,8O2"}) {
        SCOPED_TRACE(settings);
        LineSpec wanted;
        std::string error;
        ASSERT_TRUE(parse_line_spec(name_ + ":" + settings, wanted, error)) << error;
        mvregion::LineSettings plain = wanted.settings;
        plain.parity = 'N';
        termios base{}, left{};
        ASSERT_EQ(tcgetattr(slave_, &base), 0);
        ASSERT_TRUE(mvregion::raw_termios(plain, base, left, error)) << error;
        left.c_cc[VMIN] = 1;  // as the station's own line sets it
        ASSERT_EQ(tcsetattr(slave_, TCSANOW, &left), 0);
        std::unique_ptr<Line> line = Line::open(wanted, error);
        EXPECT_TRUE(line) << error;
    }
}

}  // namespace
}  // namespace station
