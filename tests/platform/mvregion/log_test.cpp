// The log and trace files: lines appended with one plain line end (the
// system's: CR LF on Windows, read back here in text mode), a file that
// cannot be opened refused, a destination that stops reading never holding
// up the thread that logs.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>

#include "mvregion/log.h"
#include "mvregion/mvregion_runtime.h"
#include "support.h"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

std::string content(const std::string& path)
{
    std::ifstream file(path);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

TEST(TraceFile, AppendsEachTextAsOneLine)
{
    testing_support::TempDir temporary;
    const std::string path = temporary.file("trace.txt");
    std::ofstream(path) << "earlier\n";
    ASSERT_EQ(MVRegionSetTraceFile(path.c_str()), 1);
    MVRegionTrace("ENTRY: OpenChannel()\n\r");
    MVRegionTrace("TX: G00 SP ON\n\r");
    ASSERT_EQ(MVRegionSetTraceFile(nullptr), 1) << "back to standard error, the file closed";
    EXPECT_EQ(content(path), "earlier\nENTRY: OpenChannel()\nTX: G00 SP ON\n");
}

TEST(TraceFile, AFileThatCannotBeOpenedIsRefused)
{
    testing_support::TempDir temporary;
    testing_support::LogCapture log;
    const std::string missing = temporary.file("no/such/directory/trace.txt");
    EXPECT_EQ(MVRegionSetTraceFile(missing.c_str()), 0);
    EXPECT_TRUE(log.has_all({"error", "trace file", "cannot be opened"})) << log.text();
}

#ifndef _WIN32
// Reproduction: the log's lines were written on the caller's thread, so a
// log file that nobody read (a full pipe) held up the driver's threads.  A
// pipe that is never read: every line is logged (this returns at all), the
// lines beyond the queue are dropped, and once the pipe is read again the
// count of them comes first.
TEST(LogFile, ADestinationThatStopsReadingNeverHoldsUpTheCaller)
{
    testing_support::TempDir temporary;
    const std::string path = temporary.file("log.fifo");
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    const int reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    ASSERT_TRUE(mvregion::set_log_file(path));
    const std::string filler(100, 'x');
    for (int i = 0; i < 20000; ++i) mvregion::log(mvregion::Level::error, "line %d %s", i, filler.c_str());

    // Read again: the queued lines come, then the count of those dropped.
    // A line logged until one of them comes through ends the reading.
    std::string taken;
    int markers = 0;
    EXPECT_TRUE(testing_support::wait_until([&] {
        char buffer[65536];
        ssize_t n;
        while ((n = ::read(reader, buffer, sizeof buffer)) > 0) taken.append(buffer, static_cast<size_t>(n));
        if (taken.find("the last line\n") != std::string::npos) return true;
        mvregion::log(mvregion::Level::error, "the last line");
        ++markers;
        return false;
    })) << taken.size() << " bytes taken";
    EXPECT_EQ(taken.find("MVRegion error: line 0 "), 0u) << "the queued lines first, in order";
    long dropped = 0, written = 0;
    std::istringstream lines(taken);
    for (std::string line; std::getline(lines, line);) {
        const size_t count = line.find(" log lines dropped: their destination did not take them in time");
        if (count == std::string::npos) {
            ++written;
        } else {
            dropped += std::stol(line.substr(line.find(": ") + 2));
        }
    }
    EXPECT_GT(dropped, 0);
    // Every line logged before it, written or counted (markers logged after
    // the one that came through may still wait in the queue).
    long markersTaken = 0;
    for (size_t at = taken.find("the last line"); at != std::string::npos; at = taken.find("the last line", at + 1))
        ++markersTaken;
    EXPECT_GE(written + dropped, 20000 + markersTaken);
    EXPECT_LE(written + dropped, 20000 + markers);
    mvregion::set_log_file("");
    ::close(reader);
}
#endif

}  // namespace
