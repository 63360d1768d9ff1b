// A child program with its output read back, and one that cannot be
// started: it touches no other process (no signal to pid -1, no wait for
// any child).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <vector>

#include "child_process.h"

namespace {

using zarpelt::ChildProcess;

TEST(ChildProcess, ItsOutputAndExitStatusComeBack)
{
    ChildProcess p("/bin/sh", {"-c", "echo out; echo err >&2; exit 3"});
    ASSERT_TRUE(p.started()) << p.error();
    EXPECT_EQ(p.finish(), 3);
    EXPECT_EQ(p.out(), "out\n");
    EXPECT_EQ(p.err(), "err\n");
}

TEST(ChildProcess, AProgramThatCannotRunExitsWith127)
{
    ChildProcess p("/nonexistent/zp_program", {});
    ASSERT_TRUE(p.started()) << p.error();
    EXPECT_EQ(p.finish(), 127);
}

TEST(ChildProcess, OneThatCannotStartTouchesNoOtherProcess)
{
    // Another child, ended and not yet waited for: a wait for any child
    // would take its status.
    ChildProcess other("/bin/sh", {"-c", "exit 5"});
    ASSERT_TRUE(other.started()) << other.error();
    ASSERT_TRUE(other.read()) << "its pipes close when it ends";

    // No descriptor left for the pipes.
    rlimit before{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
    rlimit low = before;
    low.rlim_cur = 64;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<int> taken;
    for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) taken.push_back(fd);
    ChildProcess failed("/bin/true", {});
    for (int fd : taken) close(fd);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &before), 0);

    EXPECT_FALSE(failed.started());
    EXPECT_NE(failed.error().find("pipe2"), std::string::npos) << failed.error();
    EXPECT_FALSE(failed.read());
    EXPECT_EQ(failed.finish(), -1);
    EXPECT_EQ(failed.finish(), -1);
    EXPECT_EQ(other.finish(), 5) << "its status was taken by another wait";
}

}  // namespace
