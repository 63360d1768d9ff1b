// The log and trace files: lines appended with one plain line end (the
// system's: CR LF on Windows, read back here in text mode), a file that
// cannot be opened refused.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "mvregion/mvregion_runtime.h"
#include "support.h"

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

}  // namespace
