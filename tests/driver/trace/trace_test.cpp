// Trace lines, dumps and the monitor's bounds.
#include "fixture/driver_host.h"

namespace {
// Checks the text the driver adds to the host's trace under different mask bits. An expiry makes
// the driver dump its receive buffer, so the dump tests put a read in flight, feed characters that
// do not complete it, clear the trace and expire slot 0. The lines are then picked out by their
// tag.
class Trace : public DriverHost {
protected:
    // A read in flight on slot 0, so that an expiry dumps the receive buffer.
    Channel& ChannelWithReadInFlight()
    {
        Channel& channel = Open("COM1");
        int16_t lu = UnitUp(channel, 1);
        Send(IoDcb(channel, 4, lu, UnitTypeWord(0, 1, 0), 0, 1, 1, 16));
        RunTransmit(channel);
        return channel;
    }
    std::vector<std::string> LinesTagged(const std::string& tag)
    {
        std::vector<std::string> lines;
        // The two extra characters are the ": " after the tag, so "Timeout" has to match nine
        // characters at the very start of a line.
        for (const std::string& line : FakeMv()->trace)
            if (line.compare(0, tag.size() + 2, tag + ": ") == 0) lines.push_back(line);
        return lines;
    }
};

TEST_F(Trace, EntryLinesAreTagTextAndLfCr)
{
    // Set before the open, which is what writes these lines.
    Mask() = 0x80;
    Open("COM1");
    EXPECT_TRUE(TraceHas("ENTRY: OpenChannel()\n\r"));
    EXPECT_TRUE(TraceHas("ENTRY: InitChannel()\n\r"));
}

struct DumpCase {
    const char* name;
    std::string received;
    std::string line;
};
void PrintTo(const DumpCase& c, std::ostream* os) { *os << c.name; }

class TraceDump : public Trace, public testing::WithParamInterface<DumpCase> {};

TEST_P(TraceDump, ShowsControlCharactersBelow20AsHex)
{
    const DumpCase& c = GetParam();
    Channel& channel = ChannelWithReadInFlight();
    Mask() = 0x20;
    if (!c.received.empty()) Feed(channel, c.received);
    FakeMv()->trace.clear();
    Expire(channel, 0);
    std::vector<std::string> lines = LinesTagged("Timeout");
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], c.line);
}

// "OK\r\n" stays in the buffer despite its line end because it has fewer than six characters. The
// limit is decimal: 19 is shown as [0x13], while ESC, 27, passes through unchanged.
INSTANTIATE_TEST_SUITE_P(Buffers, TraceDump,
                         testing::Values(DumpCase{"letters and CR LF", "OK\r\n", "Timeout: OK[0xD][0xA]\n\r"},
                                         DumpCase{"NUL, ESC and 19", std::string("O\0\x1b\x13", 4),
                                                  "Timeout: O[0x0]\x1b[0x13]\n\r"},
                                         DumpCase{"empty buffer", "", "Timeout: \n\r"}),
                         CaseName());

TEST_F(Trace, ADumpTooLongForItsBufferIsCutVisibly)
{
    Channel& channel = ChannelWithReadInFlight();
    Mask() = 0x20;
    // One more character would fill the buffer and have it discarded, leaving nothing to dump.
    // Each byte prints as the five characters "[0x1]", 2395 in all, far beyond the 599 allowed.
    Feed(channel, std::string(479, '\x01'));  // no message end: 479 characters held
    FakeMv()->trace.clear();
    Expire(channel, 0);
    std::vector<std::string> lines = LinesTagged("Timeout");
    ASSERT_FALSE(lines.empty());
    EXPECT_LE(lines[0].size(), 599u);
    EXPECT_EQ(lines[0].substr(lines[0].size() - 5), "...\n\r");
    EXPECT_EQ(lines[0].substr(0, 19), "Timeout: [0x1][0x1]");
}

TEST_F(Trace, NoDumpWithoutItsBit)
{
    Channel& channel = ChannelWithReadInFlight();
    Mask() = 0xFFFFFFFF & ~0x20u;
    FakeMv()->trace.clear();
    Expire(channel, 0);
    EXPECT_TRUE(LinesTagged("Timeout").size() == 1);  // the 0x40 line only
    EXPECT_EQ(LinesTagged("Timeout")[0], "Timeout: Current Resp buff Slot 0, chan 0\n\r");
}

TEST_F(Trace, NothingIsWrittenWhileTheMaskIsZero)
{
    Channel& channel = ChannelWithReadInFlight();
    Expire(channel, 0);
    Feed(channel, "garbage\r\n");
    EXPECT_TRUE(FakeMv()->trace.empty());
}
}  // namespace
