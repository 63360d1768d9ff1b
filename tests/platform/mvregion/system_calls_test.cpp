// The serial layer on POSIX systems when the system misbehaves, made to
// happen on purpose through the runtime's table of system calls: writes
// that take part of the text, EAGAIN, EINTR, a device that vanishes and
// comes back.  (A connect that never completes, a host that is not found
// and a peer that takes no more, which both systems fake, are in
// stream_faults_test.cpp.)
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "mvregion/system_calls.h"
#include "serial_layer.h"

namespace {

using mvregion::SystemCallReplaced;
using mvregion::system_calls;
using testing_support::received;
using testing_support::SerialLayer;
using testing_support::wait_until;

// What the replacements do, set by each test; the calls come on the
// notification thread and the test's own.
std::atomic<int> calls{0};
std::atomic<int> fail_with{0};      // errno of the failures; 0: every call passes
std::atomic<int> passes_left{0};    // calls that pass before the failures begin
std::atomic<int> failures_left{0};  // how many calls fail before they pass again
std::atomic<size_t> most{0};        // characters a call moves at most; 0: any

bool fails_now()
{
    ++calls;
    if (fail_with == 0) return false;
    if (passes_left > 0) {
        --passes_left;
        return false;
    }
    if (failures_left <= 0) return false;
    --failures_left;
    errno = fail_with;
    return true;
}
size_t cut(size_t size) { return most ? std::min(size, most.load()) : size; }

ssize_t faulty_write(int fd, const void* buffer, size_t size)
{
    return fails_now() ? -1 : system_calls().write.system()(fd, buffer, cut(size));
}
ssize_t faulty_send(int fd, const void* buffer, size_t size, int flags)
{
    return fails_now() ? -1 : system_calls().send.system()(fd, buffer, cut(size), flags);
}
ssize_t faulty_read(int fd, void* buffer, size_t size)
{
    return fails_now() ? -1 : system_calls().read.system()(fd, buffer, cut(size));
}
ssize_t faulty_recv(int fd, void* buffer, size_t size, int flags)
{
    return fails_now() ? -1 : system_calls().recv.system()(fd, buffer, cut(size), flags);
}

class Faults : public SerialLayer, public testing::WithParamInterface<const char*> {
protected:
    void SetUp() override
    {
        SerialLayer::SetUp();
        calls = 0;
        fail_with = 0;
        passes_left = 0;
        failures_left = 0;
        most = 0;
        peer = testing_support::make_peer(GetParam());
        handle = open(peer->port_name());
        ASSERT_TRUE(peer->accept());
    }

    bool stream() const { return std::string(GetParam()) == "tcp"; }

    // The layer's writes (or reads) of this kind of port replaced.
    std::unique_ptr<SystemCallReplaced<ssize_t (*)(int, const void*, size_t)>> device_writes;
    std::unique_ptr<SystemCallReplaced<ssize_t (*)(int, const void*, size_t, int)>> stream_writes;
    std::unique_ptr<SystemCallReplaced<ssize_t (*)(int, void*, size_t)>> device_reads;
    std::unique_ptr<SystemCallReplaced<ssize_t (*)(int, void*, size_t, int)>> stream_reads;
    void replace_writes()
    {
        if (stream())
            stream_writes = std::make_unique<SystemCallReplaced<ssize_t (*)(int, const void*, size_t, int)>>(
                system_calls().send, &faulty_send);
        else
            device_writes = std::make_unique<SystemCallReplaced<ssize_t (*)(int, const void*, size_t)>>(
                system_calls().write, &faulty_write);
    }
    void replace_reads()
    {
        if (stream())
            stream_reads = std::make_unique<SystemCallReplaced<ssize_t (*)(int, void*, size_t, int)>>(
                system_calls().recv, &faulty_recv);
        else
            device_reads = std::make_unique<SystemCallReplaced<ssize_t (*)(int, void*, size_t)>>(
                system_calls().read, &faulty_read);
    }

    // Reads through PortRead until text has come, or the time-out.
    std::string read_until(const std::string& text)
    {
        std::string got;
        wait_until([&] {
            char buffer[32];
            int16_t n = sizeof buffer;
            EXPECT_EQ(PortRead(handle, buffer, &n), 0) << log.text();
            got.append(buffer, static_cast<size_t>(std::max<int16_t>(n, 0)));
            return got.size() >= text.size();
        });
        return got;
    }

    std::unique_ptr<testing_support::Peer> peer;
    uint16_t handle = 0;
};

// The system takes three characters a call: PortWrite goes on until it has
// written all of them.
TEST_P(Faults, AShortWriteIsFinishedByTheNextCalls)
{
    replace_writes();
    most = 3;
    const std::string text = "G07 TG 1 T00012,PV\r\n";
    EXPECT_EQ(PortWrite(handle, text.data(), static_cast<uint16_t>(text.size())), static_cast<int16_t>(text.size()));
    EXPECT_EQ(calls.load(), static_cast<int>((text.size() + 2) / 3));
    EXPECT_EQ(peer->receive(text.size()), text);
    EXPECT_EQ(PortCheck(handle), 0);
}

// The system takes four characters and then has no room (EAGAIN) for a
// moment: PortWrite waits for room and writes the rest, and the port stays.
TEST_P(Faults, EagainOnWriteWaitsForRoomAndWritesTheRest)
{
    replace_writes();
    most = 4;
    fail_with = EAGAIN;
    passes_left = 1;
    failures_left = 1;
    const std::string text = "G01 SP ON \r\n";
    EXPECT_EQ(PortWrite(handle, text.data(), static_cast<uint16_t>(text.size())), 12);
    EXPECT_EQ(calls.load(), 4) << "four characters, no room, then four and four";
    EXPECT_EQ(peer->receive(text.size()), text);
    EXPECT_EQ(PortCheck(handle), 0) << log.text();
    EXPECT_FALSE(log.has("lost")) << log.text();
    EXPECT_FALSE(log.has("characters written in")) << log.text();
}

TEST_P(Faults, EagainOnReadReadsNothingAndKeepsThePort)
{
    replace_reads();
    fail_with = EAGAIN;
    failures_left = 3;
    ASSERT_TRUE(peer->send("A01 SP\r\n"));
    for (int i = 0; i < 3; ++i) {
        char buffer[16];
        int16_t n = sizeof buffer;
        EXPECT_EQ(PortRead(handle, buffer, &n), 0);
        EXPECT_EQ(n, 0);
    }
    EXPECT_EQ(PortCheck(handle), 0);
    EXPECT_EQ(read_until("A01 SP\r\n"), "A01 SP\r\n");
    EXPECT_FALSE(log.has("lost")) << log.text();
}

// A signal interrupts every other call: nothing is lost, nothing is doubled.
TEST_P(Faults, EintrIsRetriedInReadsAndWrites)
{
    replace_writes();
    replace_reads();
    fail_with = EINTR;
    most = 5;
    const std::string out = "G04 DG 3 #2 LP0020PV\r\n";
    failures_left = 1;
    EXPECT_EQ(PortWrite(handle, out.data(), static_cast<uint16_t>(out.size())), static_cast<int16_t>(out.size()));
    EXPECT_EQ(peer->receive(out.size()), out);
    const std::string in = "A04 DG 3 #2 150 151\r\n";
    ASSERT_TRUE(peer->send(in));
    std::string got;
    ASSERT_TRUE(wait_until([&] {
        failures_left = 1;  // each PortRead meets one EINTR first
        char buffer[32];
        int16_t n = sizeof buffer;
        EXPECT_EQ(PortRead(handle, buffer, &n), 0);
        got.append(buffer, static_cast<size_t>(std::max<int16_t>(n, 0)));
        return got.size() >= in.size();
    }));
    EXPECT_EQ(got, in);
    EXPECT_EQ(PortCheck(handle), 0);
    EXPECT_FALSE(log.has("lost")) << log.text();
}

INSTANTIATE_TEST_SUITE_P(Peers, Faults, testing::ValuesIn(testing_support::peer_kinds()),
                         [](const auto& info) { return std::string(info.param); });

// A USB adapter pulled out: reads fail with EIO and the device's name is
// gone until it is plugged in again.  The port is lost, the layer tries to
// reopen it, and the same handle works once the device is back.
std::string vanished_path;
std::mutex vanished_mutex;
int vanished_open(const char* path, int flags)
{
    {
        std::lock_guard<std::mutex> lock(vanished_mutex);
        if (path == vanished_path) {
            errno = ENOENT;
            return -1;
        }
    }
    return system_calls().open.system()(path, flags);
}
ssize_t vanished_read(int, void*, size_t)
{
    errno = EIO;
    return -1;
}

TEST_F(SerialLayer, ADeviceThatVanishesIsLostAndComesBackUnderItsHandle)
{
    auto peer = testing_support::make_pty_peer();
    const uint16_t handle = open(peer->port_name());
    listen(handle, 7);
    {
        std::lock_guard<std::mutex> lock(vanished_mutex);
        vanished_path = peer->port_name();
    }
    {
        SystemCallReplaced open(system_calls().open, &vanished_open);
        SystemCallReplaced read(system_calls().read, &vanished_read);
        ASSERT_TRUE(peer->send("A01 SP\r\n"));  // the routine's read meets the EIO
        ASSERT_TRUE(wait_until([&] { return PortCheck(handle) != 0; }));
        EXPECT_TRUE(log.has_all({"lost", "Input/output error", "reopening"})) << log.text();
        ASSERT_TRUE(wait_until([&] { return log.has_all({"not back yet", "No such file"}); })) << log.text();
        EXPECT_EQ(PortWrite(handle, "G02\r\n", 5), 0);
    }
    ASSERT_TRUE(wait_until([&] { return PortCheck(handle) == 0; })) << log.text();
    EXPECT_TRUE(log.has("is back")) << log.text();
    ASSERT_TRUE(peer->send("A03 SP\r\n"));
    ASSERT_TRUE(wait_until([&] { return received.of(7).find("A03 SP\r\n") != std::string::npos; }))
        << received.of(7);
    EXPECT_EQ(PortWrite(handle, "G04\r\n", 5), 5);
    EXPECT_EQ(peer->receive(5), "G04\r\n");
}

}  // namespace
