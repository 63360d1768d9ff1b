// The parameter file as the runtime reads it on Linux: only a regular file
// of bounded size, opened without waiting, and every line read as written.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "host/mvregion.h"
#include "support.h"
#include "text_file/text_file.h"

namespace {

class ConfigBounds : public testing::Test {
protected:
    ~ConfigBounds() override { MVRegionSetConfigFile(nullptr); }

    // Names the file and looks up a key, which reads it.
    std::string lookup(const std::string& path, const char* key = "DT1")
    {
        MVRegionSetConfigFile(path.c_str());
        return ConfigString("QUANDEL", key, "default");
    }

    testing_support::TempDir temporary;
    testing_support::LogCapture log;
};

// /dev/zero was read without end at full CPU, a FIFO held the reader in its
// open until a writer came; both are refused at once.
TEST_F(ConfigBounds, OnlyARegularFileOfBoundedSizeIsRead)
{
    const std::string fifo = temporary.file("fifo.ini");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string large = temporary.file("large.ini");
    std::ofstream(large) << "[QUANDEL]\nDT1=FLOW:N\n" << std::string(2 << 20, ';');
    const std::pair<std::string, std::string> cases[] = {
        {"/dev/zero", "not a regular file"},
        {fifo, "not a regular file"},
        {large, "larger than 1048576 bytes"},
    };
    for (const auto& [path, said] : cases) {
        EXPECT_EQ(lookup(path), "default") << path;
        EXPECT_TRUE(log.has_all({"error", "parameter file '" + path + "' cannot be read (" + said + ")"}))
            << log.text();
    }
}

// inih cuts a line longer than its buffer: a long value lost its tail to a
// key named '', a long comment had the whole file ignored and the error
// named the line after it.
TEST_F(ConfigBounds, ALineInihCannotReadWholeIsRefusedWithItsNumber)
{
    const std::string path = temporary.file("plant.ini");
    const std::string cases[] = {
        "[QUANDEL]\nDT1 = FLOW:N\nT7 = " + std::string(300, 'L') + "\nT8 = X\n",
        "[QUANDEL]\nDT1 = FLOW:N\n; " + std::string(300, 'c') + "\nT8 = X\n",
        "[QUANDEL]\nDT1 = FLOW:N\n" + std::string("T7 = A\0B\n", 9),
    };
    const char* said[] = {"is longer than 199 characters", "is longer than 199 characters", "holds a NUL character"};
    for (size_t i = 0; i < 3; ++i) {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << cases[i];
        EXPECT_EQ(lookup(path), "default") << i;
        EXPECT_TRUE(log.has_all({"error", "'" + path + "', line 3: the line " + std::string(said[i])})) << log.text();
    }
    std::string longest = "T7 = " + std::string(194, 'L');
    std::ofstream(path, std::ios::trunc) << "[QUANDEL]\r\n" << longest << "\r\nT8 = X\r\n";
    EXPECT_EQ(lookup(path, "T7"), std::string(194, 'L')) << "199 characters and CR LF are read whole";
    EXPECT_EQ(ConfigString("QUANDEL", "T8", ""), std::string("X"));
}

// A secret is read only from the file itself, looked at through the open
// descriptor: a FIFO does not hold the reader, a symbolic link, a file that
// others may read or that another user owns is refused with the reason.
TEST(SecretFile, OnlyAPrivateRegularFileOfThisUserIsRead)
{
    testing_support::TempDir temporary;
    const std::string good = temporary.file("token");
    std::ofstream(good) << "secret-token\n";
    ASSERT_EQ(chmod(good.c_str(), 0600), 0);
    std::string text;
    ASSERT_TRUE(text_file::read_private(good, text).ok);
    EXPECT_EQ(text, "secret-token\n");

    const std::string fifo = temporary.file("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string link = temporary.file("link");
    ASSERT_EQ(symlink(good.c_str(), link.c_str()), 0);
    const std::string shared = temporary.file("shared");
    std::ofstream(shared) << "secret\n";
    ASSERT_EQ(chmod(shared.c_str(), 0640), 0);
    std::vector<std::pair<std::string, std::string>> cases = {
        {fifo, "not a regular file"},
        {link, "a symbolic link"},
        {shared, "readable or writable by others"},
        {"/dev/zero", "not a regular file"},
    };
    if (geteuid() == 0) {
        const std::string foreign = temporary.file("foreign");
        std::ofstream(foreign) << "secret\n";
        ASSERT_EQ(chmod(foreign.c_str(), 0600), 0);
        ASSERT_EQ(chown(foreign.c_str(), 65534, 65534), 0);
        cases.push_back({foreign, "owned by another user"});
    }
    for (const auto& [path, problem] : cases) {
        text_file::ReadResult r = text_file::read_private(path, text);
        EXPECT_FALSE(r.ok) << path;
        EXPECT_NE(r.problem.find(problem), std::string::npos) << path << ": " << r.problem;
    }
    EXPECT_FALSE(text_file::check_regular(fifo).ok);
    EXPECT_TRUE(text_file::check_regular(link).ok) << "a driver may be reached through a link";
}

}  // namespace
