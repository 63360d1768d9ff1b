// Ports on pseudo-terminals and on a TCP listener: reading without waiting,
// receive notification, a peer that goes away and comes back, and the
// errors of bad names, busy devices and refused connections.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>

#include "host/mvregion.h"
#include "mvregion/port_table.h"
#include "peers.h"
#include "support.h"

namespace {

using testing_support::LogCapture;
using testing_support::Peer;
using testing_support::wait_until;

// What the receive routines saw, by channel.  The routine reads as the
// driver's does: one PortRead per call.
struct Received {
    // Guards the three maps, which the receive routine and the test both use. read_nothing is
    // atomic because it is read and set outside this lock.
    std::mutex mutex;
    std::map<int16_t, uint16_t> handles;
    std::map<int16_t, std::string> text;
    std::map<int16_t, int> calls;
    std::atomic<bool> read_nothing{false};

    // A channel not seen yet reads as empty text, and in calls_of as 0 calls, because the lookup
    // creates the entry.
    std::string of(int16_t channel)
    {
        std::lock_guard<std::mutex> lock(mutex);
        return text[channel];
    }
    int calls_of(int16_t channel)
    {
        std::lock_guard<std::mutex> lock(mutex);
        return calls[channel];
    }
};
// Global because the receive routine is a plain function that is given only a channel number. It
// outlives each test, so SetUp has to clear it.
Received received;

// Looks up the handle by channel, reads once and appends what came. The lock is not held during
// PortRead, so the test can look at the record meanwhile.
void receive(int16_t channel)
{
    uint16_t handle;
    {
        std::lock_guard<std::mutex> lock(received.mutex);
        ++received.calls[channel];
        handle = received.handles[channel];
    }
    // The call has been counted by now, so a test can see that it was asked although the
    // characters stay in the port.
    if (received.read_nothing) return;
    char buffer[64];
    // Goes in as the room in the buffer and comes back as the number of characters read.
    int16_t count = sizeof buffer;
    if (PortRead(handle, buffer, &count) == 0 && count > 0) {
        std::lock_guard<std::mutex> lock(received.mutex);
        received.text[channel].append(buffer, static_cast<size_t>(count));
    }
}

class SerialLayer : public testing::Test {
protected:
    void SetUp() override
    {
        MVRegionSetReopenDelays(5, 50);
        // Here 0 means failure, while PortOpen returns 0 for success.
        ASSERT_NE(SerialStart(0, 0, 0, 0, 0), 0);
        std::lock_guard<std::mutex> lock(received.mutex);
        received.handles.clear();
        received.text.clear();
        received.calls.clear();
        received.read_nothing = false;
    }
    void TearDown() override { SerialStop(); }

    uint16_t open(const std::string& name)
    {
        uint16_t handle = 0;
        // EXPECT, not ASSERT: an ASSERT can only be used in a function that returns void.
        EXPECT_EQ(PortOpen(name.c_str(), &handle), 0) << name << "\n" << log.text();
        return handle;
    }
    void listen(uint16_t handle, int16_t channel)
    {
        {
            std::lock_guard<std::mutex> lock(received.mutex);
            // The handle must be stored before the routine is set, because the routine may run at
            // once and looks its handle up by channel.
            received.handles[channel] = handle;
        }
        EXPECT_EQ(PortSetReceiver(handle, &receive, channel, 1), 0);
    }

    // As a member it exists before SetUp and until after TearDown, so it is there while the ports
    // start and stop.
    LogCapture log;
};

// The behaviours both kinds of port share, run against each kind of peer.
class PortsOfEachKind : public SerialLayer, public testing::WithParamInterface<const char*> {
protected:
    void SetUp() override
    {
        // The base goes first, since PortOpen is refused until SerialStart has run.
        SerialLayer::SetUp();
        peer = std::string(GetParam()) == "pty" ? testing_support::make_pty_peer()
                                                : testing_support::make_tcp_peer();
        // Opening comes before accept, which waits for the connection that the open makes. The TCP
        // peer listens from its constructor on, so one thread can do both steps in turn.
        handle = open(peer->port_name());
        ASSERT_TRUE(peer->accept());
    }

    std::unique_ptr<Peer> peer;
    uint16_t handle = 0;
};

TEST_P(PortsOfEachKind, ReadDoesNotWaitAndWriteReturnsWhatWasWritten)
{
    char buffer[16];
    int16_t count = sizeof buffer;
    EXPECT_EQ(PortRead(handle, buffer, &count), 0);
    EXPECT_EQ(count, 0) << "nothing waiting reads as nothing, at once";

    // The text has 12 characters with its CR LF, and PortWrite returns the number written, not an
    // error code.
    EXPECT_EQ(PortWrite(handle, "G00 SP ON \r\n", 12), 12);
    EXPECT_EQ(peer->receive(12), "G00 SP ON \r\n");

    ASSERT_TRUE(peer->send("A00 SP\r\n"));
    std::string got;
    // The 8 characters need at least two reads of 4, and may arrive in smaller pieces. A negative
    // count is taken as 0, as it would turn into a huge size in the cast.
    ASSERT_TRUE(wait_until([&] {
        char part[4];
        int16_t n = sizeof part;  // at most what was asked for
        EXPECT_EQ(PortRead(handle, part, &n), 0);
        EXPECT_LE(n, 4);
        got.append(part, static_cast<size_t>(std::max<int16_t>(n, 0)));
        return got.size() >= 8;
    }));
    EXPECT_EQ(got, "A00 SP\r\n");
    EXPECT_EQ(PortCheck(handle), 0);
}

TEST_P(PortsOfEachKind, TheReceiveRoutineIsCalledWithItsChannel)
{
    listen(handle, 5);
    ASSERT_TRUE(peer->send("A01 TS 1\r\n"));
    ASSERT_TRUE(wait_until([&] { return received.of(5) == "A01 TS 1\r\n"; })) << received.of(5);
    // Channel 0 was never registered, so a call under it would mean that the channel number got
    // lost.
    EXPECT_EQ(received.calls_of(0), 0);
}

// A removed routine is not called again: characters that arrive afterwards
// wait for a read.  The second port proves the notification thread has
// looked at its ports since.
TEST_P(PortsOfEachKind, ARemovedRoutineIsNotCalledAgain)
{
    auto sentinel_peer = testing_support::make_pty_peer();
    uint16_t sentinel = open(sentinel_peer->port_name());
    listen(handle, 1);
    listen(sentinel, 2);
    ASSERT_TRUE(peer->send("x"));
    ASSERT_TRUE(wait_until([&] { return received.of(1) == "x"; }));

    ASSERT_EQ(PortSetReceiver(handle, nullptr, 1, 1), 0);
    MVRegionWaitIdle();
    // Read only after the routine is removed and MVRegionWaitIdle has returned, because any call
    // counted later fails the comparison below.
    const int calls = received.calls_of(1);
    ASSERT_TRUE(peer->send("late"));
    ASSERT_TRUE(sentinel_peer->send("s"));
    ASSERT_TRUE(wait_until([&] { return received.of(2) == "s"; }));
    // The round that reported "s" may have passed the first port before "late" arrived. "t" is
    // sent only once "s" has been seen, so it needs a later look at the ports.
    ASSERT_TRUE(sentinel_peer->send("t"));  // a second full round
    ASSERT_TRUE(wait_until([&] { return received.of(2) == "st"; }));
    EXPECT_EQ(received.calls_of(1), calls);

    std::string polled;
    // Shows that "late" was kept and not dropped: polling gathers it, in one piece or several,
    // once no routine takes it.
    ASSERT_TRUE(wait_until([&] {
        char buffer[8];
        int16_t n = sizeof buffer;
        PortRead(handle, buffer, &n);
        polled.append(buffer, static_cast<size_t>(std::max<int16_t>(n, 0)));
        return polled == "late";
    }));
}

TEST_P(PortsOfEachKind, APeerThatGoesIsReportedAndTheSameHandleWorksWhenItComesBack)
{
    listen(handle, 3);
    peer->go_away();
    // The loss is noticed in the background, so the test polls for it before checking what reads
    // and writes do on a lost port.
    ASSERT_TRUE(wait_until([&] { return PortCheck(handle) != 0; }));
    char buffer[8];
    int16_t count = sizeof buffer;
    EXPECT_NE(PortRead(handle, buffer, &count), 0);
    // count went in as 8, so a failed read has to set it to 0 and not leave it alone.
    EXPECT_EQ(count, 0);
    EXPECT_EQ(PortWrite(handle, "G01\r\n", 5), 0) << "nothing can be written to a lost port";
    EXPECT_TRUE(log.has_all({"lost", "reopening"})) << log.text();

    ASSERT_TRUE(peer->come_back());
    // come_back returns when the peer has its connection, which can be before the runtime marks
    // the port as good again.
    ASSERT_TRUE(wait_until([&] { return PortCheck(handle) == 0; })) << log.text();
    EXPECT_TRUE(log.has("is back")) << log.text();
    ASSERT_TRUE(peer->send("A02 TS 1\r\n"));
    ASSERT_TRUE(wait_until([&] { return received.of(3) == "A02 TS 1\r\n"; })) << "the routine survives the reopen";
    EXPECT_EQ(PortWrite(handle, "G03\r\n", 5), 5);
    EXPECT_EQ(peer->receive(5), "G03\r\n");
}

// A channel that closes leaves its port open (the driver never closes
// one); the next open of that name gets the same handle, while a port in use
// is busy.
TEST_P(PortsOfEachKind, ANameInUseIsBusyAndAReleasedOneComesBackUnderItsHandle)
{
    // The port has been open since SetUp, but it is the routine that makes its name busy. Once the
    // routine is removed, the same open succeeds and gives the old handle.
    listen(handle, 0);
    uint16_t second = 0;
    EXPECT_EQ(PortOpen(peer->port_name().c_str(), &second), mvregion::PORT_BUSY);
    EXPECT_TRUE(log.has_all({"busy", "another channel"})) << log.text();
    ASSERT_EQ(PortSetReceiver(handle, nullptr, 0, 1), 0);
    EXPECT_EQ(PortOpen(peer->port_name().c_str(), &second), 0);
    EXPECT_EQ(second, handle);
}

// Each test above runs once per kind, and the kind becomes the end of its name, which may hold
// only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Peers, PortsOfEachKind, testing::Values("pty", "tcp"),
                         [](const auto& info) { return std::string(info.param); });

TEST_F(SerialLayer, ADeviceOpensRawWithItsSettingsAndGetsItsOldOnesBack)
{
    auto peer = testing_support::make_pty_peer();
    // A second descriptor on the same terminal lets the test read the settings that the runtime
    // makes. O_NOCTTY keeps the terminal from becoming the controlling one of the test process.
    int mine = ::open(peer->port_name().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(mine, 0);
    termios before;
    ASSERT_EQ(tcgetattr(mine, &before), 0);
    ASSERT_TRUE(before.c_lflag & ICANON) << "a fresh terminal starts in canonical mode";

    // 19200 baud, 7 data bits, even parity, 2 stop bits; the 2 is what sets CSTOPB below.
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

    // Stopping is what puts the old settings back, so it is done here, while the test can still
    // look. TearDown then stops a second time, which has to do no harm.
    SerialStop();
    termios after;
    ASSERT_EQ(tcgetattr(mine, &after), 0);
    EXPECT_TRUE(after.c_lflag & ICANON);
    EXPECT_EQ(cfgetospeed(&after), cfgetospeed(&before));
    ::close(mine);
}

struct OpenError {
    const char* title;
    // A string, since some names are put together at run time from a terminal's name or a port
    // number.
    std::string name;
    int16_t code;
    const char* logged;
};

TEST_F(SerialLayer, PortsThatCannotOpenGiveACodeAndALogLine)
{
    auto held = testing_support::make_pty_peer();
    // Another program holds this one (an exclusive lock, as the runtime takes).
    int other = ::open(held->port_name().c_str(), O_RDWR | O_NOCTTY);
    // A flock belongs to the open file, not to the process, so the runtime's own open of this
    // terminal meets the lock as if another program held it. LOCK_NB makes a failure show at once
    // instead of hanging.
    ASSERT_EQ(flock(other, LOCK_EX | LOCK_NB), 0);

    // The odd speed is tried on the locked terminal and must still give PORT_UNSUPPORTED, so a
    // speed error wins over a busy one. The .invalid domain is reserved and never resolves, so
    // that case does not depend on the network.
    const OpenError cases[] = {
        {"no such device", "/dev/ttyNOSUCH7", mvregion::PORT_NOT_FOUND, "No such file"},
        {"settings misread", "/dev/ttyNOSUCH7:19200,8X1", mvregion::PORT_NOT_FOUND, "not read as settings"},
        {"not a terminal", "/dev/null", mvregion::PORT_UNSUPPORTED, "not a serial device"},
        {"odd speed", held->port_name() + ":12345", mvregion::PORT_UNSUPPORTED, "speed 12345"},
        {"busy elsewhere", held->port_name(), mvregion::PORT_BUSY, "in use by another program"},
        {"refused", "tcp:127.0.0.1:" + std::to_string(testing_support::closed_tcp_port()), mvregion::PORT_REFUSED,
         "refused"},
        {"unknown host", "tcp:no-such-host.invalid:4001", mvregion::PORT_NOT_FOUND, "host not found"},
        {"bad name", "tcp:host", mvregion::PORT_BAD_NAME, "tcp:HOST:PORT"},
    };
    for (const OpenError& c : cases) {
        // Cleared for each case, so that a line logged by an earlier one cannot satisfy the check.
        log.clear();
        // A recognizable value that shows whether a failed open wrote to the handle.
        uint16_t handle = 0xBEEF;
        EXPECT_EQ(PortOpen(c.name.c_str(), &handle), c.code) << c.title;
        EXPECT_EQ(handle, 0xBEEF) << c.title << ": no handle written";
        EXPECT_TRUE(log.has_all({"error", c.name, c.logged})) << c.title << "\n" << log.text();
    }
    ::close(other);
}

TEST_F(SerialLayer, UnknownHandlesAreRefused)
{
    char buffer[4];
    int16_t count = sizeof buffer;
    EXPECT_EQ(PortRead(77, buffer, &count), mvregion::PORT_BAD_HANDLE);
    EXPECT_EQ(count, 0);
    // PortWrite has no error code: a bad handle shows only as 0 characters written.
    EXPECT_EQ(PortWrite(77, "x", 1), 0);
    EXPECT_NE(PortCheck(77), 0);
    EXPECT_NE(PortSetReceiver(77, &receive, 0, 1), 0);
}

// Uses no fixture, so nothing calls SerialStart. The fixture's tests each stop the runtime at
// their end, so this holds in any order.
TEST(SerialLayerStopped, PortOpenBeforeSerialStartIsRefused)
{
    LogCapture log;
    auto peer = testing_support::make_pty_peer();
    uint16_t handle = 0;
    EXPECT_EQ(PortOpen(peer->port_name().c_str(), &handle), mvregion::PORT_NOT_STARTED);
    EXPECT_TRUE(log.has("not started")) << log.text();
}

// A routine that takes nothing (its buffer is full) is asked again later,
// not in a tight loop, and is served again once it reads.
TEST_F(SerialLayer, ARoutineThatReadsNothingIsAskedAgainAndThenServed)
{
    auto peer = testing_support::make_pty_peer();
    uint16_t handle = open(peer->port_name());
    // Set before the routine is registered, so that even its first call takes nothing.
    received.read_nothing = true;
    listen(handle, 4);
    ASSERT_TRUE(peer->send("A05 TS 1\r\n"));
    // One answer was sent, so three calls mean that the routine is asked again about the same
    // unread characters.
    ASSERT_TRUE(wait_until([&] { return received.calls_of(4) >= 3; }));
    // Nothing more is sent: the next repeated call finds the flag off and reads what has been
    // waiting.
    received.read_nothing = false;
    ASSERT_TRUE(wait_until([&] { return received.of(4) == "A05 TS 1\r\n"; }));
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
        // CMSPAR makes the parity bit constant, and PARODD then picks its value: set for mark
        // ('M'), clear for space ('S').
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
        // Starts with flags that the result must not keep, so the checks show that they are
        // cleared and were not merely absent. For 8N1, both PARENB and CSTOPB have to go.
        termios base{};
        base.c_cflag = CRTSCTS | CS8 | PARENB | PARODD | CSTOPB;  // left over from an earlier user
        base.c_iflag = IXON | IXOFF | ICRNL;
        base.c_lflag = ECHO | ICANON;
        termios raw{};
        std::string error;
        ASSERT_TRUE(mvregion::raw_termios(c.settings, base, raw, error)) << error;
        EXPECT_EQ(cfgetospeed(&raw), c.speed);
        EXPECT_EQ(cfgetispeed(&raw), c.speed);
        // The size is a field of several bits, so the old CS8 must be masked out first; CS7 merely
        // added to it would still read as 8 bits.
        EXPECT_EQ(raw.c_cflag & CSIZE, c.size);
        EXPECT_EQ(raw.c_cflag & (PARENB | PARODD | CMSPAR), c.parity);
        EXPECT_EQ((raw.c_cflag & CSTOPB) != 0, c.two_stops);
        EXPECT_EQ(raw.c_cflag & CRTSCTS, 0u);
        // CLOCAL ignores the modem control lines, and CREAD turns the receiver on.
        EXPECT_EQ(raw.c_cflag & (CLOCAL | CREAD), tcflag_t(CLOCAL | CREAD));
        EXPECT_EQ(raw.c_iflag & (IXON | IXOFF | ICRNL), 0u);
        EXPECT_EQ(raw.c_lflag & (ECHO | ICANON), 0u);
        // With VMIN and VTIME both 0, a read returns at once with what is there, even if that is
        // nothing.
        EXPECT_EQ(raw.c_cc[VMIN], 0);
        EXPECT_EQ(raw.c_cc[VTIME], 0);
    }
}

TEST(RawTermios, RefusesWhatTheSystemCannotDo)
{
    termios base{}, raw{};
    std::string error;
    // termios on Linux has a constant for each standard speed and none for 12345. It also has
    // sizes for only 5 to 8 data bits, so 9 is refused below. The message has to name the setting
    // at fault.
    EXPECT_FALSE(mvregion::raw_termios({12345, 8, 'N', 1}, base, raw, error));
    EXPECT_NE(error.find("12345"), std::string::npos);
    EXPECT_FALSE(mvregion::raw_termios({9600, 9, 'N', 1}, base, raw, error));
    EXPECT_NE(error.find("data bits"), std::string::npos);
}

}  // namespace
