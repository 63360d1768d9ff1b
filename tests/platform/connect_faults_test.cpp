// The TCP streams' open when the network misbehaves, on both systems, made
// to happen through the runtime's table of system calls: a device server
// that never answers the connect, and a host name that no name server
// knows (answered without asking one: a test sends nothing off the
// machine).  This file reaches the port table itself, not the driver's C
// interface, whose DCB record <windows.h> would meet.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

#include "mvregion/port_table.h"
#include "mvregion/system_calls.h"
#include "support.h"

namespace {

using mvregion::PortTable;
using mvregion::SystemCallReplaced;
using mvregion::system_calls;

class ConnectFaults : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(PortTable::instance().start()); }
    void TearDown() override { PortTable::instance().stop(); }

    // The open fails with code, writes no handle, and logs an error line
    // naming the port and the reason.
    void expect_open_error(const std::string& name, int16_t code, const char* logged)
    {
        uint16_t handle = 0xBEEF;
        EXPECT_EQ(PortTable::instance().open(name.c_str(), &handle), code);
        EXPECT_EQ(handle, 0xBEEF) << "no handle written";
        EXPECT_TRUE(log.has_all({"error", name, logged})) << log.text();
    }

    testing_support::LogCapture log;
};

// The layer waits its connect time-out (here the wait itself is replaced,
// so the test does not spend it) and fails the open as refused.
std::atomic<long> connect_wait_ms{-1};
#ifdef _WIN32
int WSAAPI hanging_connect(SOCKET, const sockaddr*, int)
{
    WSASetLastError(WSAEWOULDBLOCK);
    return SOCKET_ERROR;
}
int WSAAPI nothing_happens(int, fd_set* readable, fd_set* writable, fd_set* failed, timeval* limit)
{
    for (fd_set* set : {readable, writable, failed})
        if (set) FD_ZERO(set);
    connect_wait_ms = limit ? limit->tv_sec * 1000L + limit->tv_usec / 1000 : -1;
    return 0;
}
#define ZP_CONNECT_WAIT select
#else
int hanging_connect(int, const sockaddr*, socklen_t)
{
    errno = EINPROGRESS;
    return -1;
}
int nothing_happens(pollfd* fds, nfds_t count, int timeout_ms)
{
    for (nfds_t i = 0; i < count; ++i) fds[i].revents = 0;
    connect_wait_ms = timeout_ms;
    return 0;
}
#define ZP_CONNECT_WAIT poll
#endif

TEST_F(ConnectFaults, AConnectThatHangsFailsAsRefusedAfterTheConnectTimeout)
{
    SystemCallReplaced connect(system_calls().connect, &hanging_connect);
    SystemCallReplaced wait(system_calls().ZP_CONNECT_WAIT, &nothing_happens);
    connect_wait_ms = -1;
    expect_open_error("tcp:127.0.0.1:4001", mvregion::PORT_REFUSED, "no answer within 3000 ms");
    EXPECT_EQ(connect_wait_ms.load(), 3000);
}

std::atomic<int> lookups{0};
int MVREGION_SYSCALL no_such_host(const char* host, const char*, const addrinfo*, addrinfo** found)
{
    if (std::strcmp(host, "station-server.example") == 0) ++lookups;
    *found = nullptr;
    return EAI_NONAME;
}

TEST_F(ConnectFaults, AHostThatIsNotFoundGivesACodeAndALogLine)
{
    SystemCallReplaced lookup(system_calls().getaddrinfo, &no_such_host);
    lookups = 0;
    expect_open_error("tcp:station-server.example:4001", mvregion::PORT_NOT_FOUND, "host not found");
    EXPECT_EQ(lookups.load(), 1);
}

}  // namespace
