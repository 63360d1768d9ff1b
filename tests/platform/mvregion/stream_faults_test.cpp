// TCP streams when the network misbehaves, on both systems, made to happen
// through the runtime's table of system calls: a device server that never
// answers the connect, a host name that no name server knows (answered
// without asking one: a test sends nothing off the machine), and a peer
// that stops taking characters in the middle of a request.  This file
// reaches the port table itself, not the driver's C interface, whose DCB
// record <windows.h> would meet.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

#include "mvregion/port_table.h"
#include "mvregion/system_calls.h"
#include "peers.h"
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

// The peer takes the first four characters and then no more: there is no
// room for the rest (the wait for room is replaced, so the test does not
// spend the write time-out).
std::atomic<int> sends{0};
#ifdef _WIN32
int WSAAPI four_then_full(SOCKET s, const char* text, int size, int flags)
{
    if (sends++ > 0) {
        WSASetLastError(WSAEWOULDBLOCK);
        return SOCKET_ERROR;
    }
    return system_calls().send.system()(s, text, std::min(size, 4), flags);
}
int WSAAPI no_room(int count, fd_set* readable, fd_set* writable, fd_set* failed, timeval* limit)
{
    if (!writable) return system_calls().select.system()(count, readable, writable, failed, limit);
    FD_ZERO(writable);
    return 0;
}
#define ZP_WRITE_WAIT select
#else
ssize_t four_then_full(int fd, const void* text, size_t size, int flags)
{
    if (sends++ > 0) {
        errno = EAGAIN;
        return -1;
    }
    return system_calls().send.system()(fd, text, std::min<size_t>(size, 4), flags);
}
int no_room(pollfd* fds, nfds_t count, int timeout_ms)
{
    if (count != 1 || !(fds[0].events & POLLOUT)) return system_calls().poll.system()(fds, count, timeout_ms);
    fds[0].revents = 0;
    return 0;
}
#define ZP_WRITE_WAIT poll
#endif

// The write reports what went out and warns; the port stays; the next
// write first ends the torn request's line, so that the station takes it
// for a bad line of its own and the next request whole.
TEST_F(ConnectFaults, AWriteThePeerDoesNotTakeIsCutAndTheLineIsEndedBeforeTheNext)
{
    auto peer = testing_support::make_tcp_peer();
    uint16_t handle = 0;
    ASSERT_EQ(PortTable::instance().open(peer->port_name().c_str(), &handle), mvregion::PORT_OK) << log.text();
    ASSERT_TRUE(peer->accept());
    const std::string torn = "G00 TG 1 LEVEL,PV\r\n";
    {
        sends = 0;
        SystemCallReplaced send(system_calls().send, &four_then_full);
        SystemCallReplaced wait(system_calls().ZP_WRITE_WAIT, &no_room);
        EXPECT_EQ(PortTable::instance().write(handle, torn.data(), static_cast<uint16_t>(torn.size())), 4);
        EXPECT_TRUE(log.has_all({"warning", "4 of 19 characters written in 1000 ms", "ended before the next write"}))
            << log.text();
        EXPECT_EQ(PortTable::instance().check(handle), mvregion::PORT_OK);
    }
    EXPECT_EQ(PortTable::instance().write(handle, "G01 SP ON \r\n", 12), 12);
    EXPECT_EQ(peer->receive(18), "G00 \r\nG01 SP ON \r\n");
    EXPECT_FALSE(log.has("lost")) << log.text();
}

}  // namespace
