// Ports on each kind of peer this system has (pseudo-terminals where there
// are any, a TCP listener everywhere): reading without waiting, receive
// notification, a peer that goes away and comes back, and the errors of bad
// names and refused connections.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "mvregion/mvregion_runtime.h"
#include "serial_layer.h"

namespace {

using testing_support::LogCapture;
using testing_support::Peer;
using testing_support::received;
using testing_support::receive;
using testing_support::SerialLayer;
using testing_support::wait_until;

// The behaviours both kinds of port share, run against each kind of peer.
class PortsOfEachKind : public SerialLayer, public testing::WithParamInterface<const char*> {
protected:
    void SetUp() override
    {
        SerialLayer::SetUp();
        peer = testing_support::make_peer(GetParam());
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

    EXPECT_EQ(PortWrite(handle, "G00 SP ON \r\n", 12), 12);
    EXPECT_EQ(peer->receive(12), "G00 SP ON \r\n");

    ASSERT_TRUE(peer->send("A00 SP\r\n"));
    std::string got;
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
    EXPECT_EQ(received.calls_of(0), 0);
}

// A removed routine is not called again: characters that arrive afterwards
// wait for a read.  The second port proves the notification thread has
// looked at its ports since.
// The host's timer service runs the work a receive routine left for its
// thread in the after hook: both hooks bracket the routine on its thread.
TEST_P(PortsOfEachKind, TheReceiveHooksBracketEachRoutineCallOnItsThread)
{
    static std::mutex mutex;
    static std::vector<std::string> order;
    static std::set<std::thread::id> threads;
    order.clear();
    threads.clear();
    auto note = [](const char* what) {
        std::lock_guard<std::mutex> lock(mutex);
        order.push_back(what);
        threads.insert(std::this_thread::get_id());
    };
    static void (*noted)(const char*) = nullptr;
    noted = note;
    MVRegionSetReceiveHooks([](void* context) { noted(static_cast<const char*>(context)); },
                            [](void*) { noted("after"); }, const_cast<char*>("before"));
    ASSERT_EQ(PortSetReceiver(handle, [](int16_t channel) { noted("routine"); receive(channel); }, 6, 1), 0);
    {
        std::lock_guard<std::mutex> lock(received.mutex);
        received.handles[6] = handle;
    }
    ASSERT_TRUE(peer->send("A02 TS 1\r\n"));
    ASSERT_TRUE(wait_until([&] { return received.of(6) == "A02 TS 1\r\n"; }));
    MVRegionSetReceiveHooks(nullptr, nullptr, nullptr);
    ASSERT_EQ(PortSetReceiver(handle, nullptr, 6, 1), 0);
    MVRegionWaitIdle();  // the after hook is part of the call
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_GE(order.size(), 3u);
    for (size_t i = 0; i + 2 < order.size(); i += 3) {
        EXPECT_EQ(order[i], "before");
        EXPECT_EQ(order[i + 1], "routine");
        EXPECT_EQ(order[i + 2], "after");
    }
    EXPECT_EQ(order.size() % 3, 0u);
    EXPECT_EQ(threads.size(), 1u) << "all on the notification thread";
}

TEST_P(PortsOfEachKind, ARemovedRoutineIsNotCalledAgain)
{
    auto sentinel_peer = testing_support::make_peer(GetParam());
    uint16_t sentinel = open(sentinel_peer->port_name());
    ASSERT_TRUE(sentinel_peer->accept());
    listen(handle, 1);
    listen(sentinel, 2);
    ASSERT_TRUE(peer->send("x"));
    ASSERT_TRUE(wait_until([&] { return received.of(1) == "x"; }));

    ASSERT_EQ(PortSetReceiver(handle, nullptr, 1, 1), 0);
    MVRegionWaitIdle();
    const int calls = received.calls_of(1);
    ASSERT_TRUE(peer->send("late"));
    ASSERT_TRUE(sentinel_peer->send("s"));
    ASSERT_TRUE(wait_until([&] { return received.of(2) == "s"; }));
    ASSERT_TRUE(sentinel_peer->send("t"));  // a second full round
    ASSERT_TRUE(wait_until([&] { return received.of(2) == "st"; }));
    EXPECT_EQ(received.calls_of(1), calls);

    std::string polled;
    ASSERT_TRUE(wait_until([&] {
        char buffer[8];
        int16_t n = sizeof buffer;
        PortRead(handle, buffer, &n);
        polled.append(buffer, static_cast<size_t>(std::max<int16_t>(n, 0)));
        return polled == "late";
    }));
}

// What the host's port watch hears, in order.
struct PortEvents {
    std::mutex mutex;
    std::vector<std::string> heard;  // "lost HANDLE: REASON", "back HANDLE"

    static void note(void* context, uint16_t handle, int lost, const char* reason)
    {
        auto& events = *static_cast<PortEvents*>(context);
        std::lock_guard<std::mutex> lock(events.mutex);
        events.heard.push_back(lost ? "lost " + std::to_string(handle) + ": " + reason
                                    : "back " + std::to_string(handle));
    }
    std::vector<std::string> seen()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return heard;
    }
};

TEST_P(PortsOfEachKind, APeerThatGoesIsReportedAndTheSameHandleWorksWhenItComesBack)
{
    PortEvents events;
    MVRegionSetPortWatch(&PortEvents::note, &events);
    listen(handle, 3);
    peer->go_away();
    ASSERT_TRUE(wait_until([&] { return PortCheck(handle) != 0; }));
    char buffer[8];
    int16_t count = sizeof buffer;
    EXPECT_NE(PortRead(handle, buffer, &count), 0);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(PortWrite(handle, "G01\r\n", 5), 0) << "nothing can be written to a lost port";
    EXPECT_TRUE(log.has_all({"warning: {topic 2} ", "lost", "reopening"})) << log.text();

    ASSERT_TRUE(peer->come_back());
    ASSERT_TRUE(wait_until([&] { return PortCheck(handle) == 0; })) << log.text();
    EXPECT_TRUE(log.has("is back")) << log.text();
    // The host hears of both from the watch, the reason with the loss.
    ASSERT_TRUE(wait_until([&] { return events.seen().size() >= 2; })) << log.text();
    EXPECT_EQ(events.seen().size(), 2u);
    MVRegionSetPortWatch(nullptr, nullptr);
    const std::string lost = "lost " + std::to_string(handle) + ": ";
    EXPECT_EQ(events.seen()[0].rfind(lost, 0), 0u) << events.seen()[0];
    EXPECT_GT(events.seen()[0].size(), lost.size()) << "with its reason";
    EXPECT_NE(log.text().find(events.seen()[0].substr(lost.size())), std::string::npos) << log.text();
    EXPECT_EQ(events.seen()[1], "back " + std::to_string(handle));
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
    listen(handle, 0);
    uint16_t second = 0;
    EXPECT_EQ(PortOpen(peer->port_name().c_str(), &second), mvregion::PORT_BUSY);
    EXPECT_TRUE(log.has_all({"busy", "another channel"})) << log.text();
    EXPECT_EQ(MVRegionPortFailure(peer->port_name().c_str(), nullptr, 0), mvregion::PORT_BUSY);
    ASSERT_EQ(PortSetReceiver(handle, nullptr, 0, 1), 0);
    EXPECT_EQ(PortOpen(peer->port_name().c_str(), &second), 0);
    EXPECT_EQ(second, handle);
    EXPECT_EQ(MVRegionPortFailure(peer->port_name().c_str(), nullptr, 0), 0) << "an open that worked clears it";
}

// (A write that the peer does not take is cut after the write time-out,
// made to happen through the runtime's system calls: stream_faults_test.cpp.)

INSTANTIATE_TEST_SUITE_P(Peers, PortsOfEachKind, testing::ValuesIn(testing_support::peer_kinds()),
                         [](const auto& info) { return std::string(info.param); });

// Failures every system reports alike; each system's devices have tests of
// their own (serial_device_*_test.cpp).
// (A host that is not found and a connect that hangs are faked through the
// runtime's system calls: stream_faults_test.cpp.)
TEST_F(SerialLayer, ConnectionsThatCannotOpenGiveACodeAndALogLine)
{
    const testing_support::ClosedTcpPort closed;
    const testing_support::OpenError cases[] = {
        {"refused", closed.name(), mvregion::PORT_REFUSED, "refused"},
        {"bad name", "tcp:host", mvregion::PORT_BAD_NAME, "tcp:HOST:PORT"},
    };
    expect_open_errors(cases);
}

TEST_F(SerialLayer, UnknownHandlesAreRefused)
{
    char buffer[4];
    int16_t count = sizeof buffer;
    EXPECT_EQ(PortRead(77, buffer, &count), mvregion::PORT_BAD_HANDLE);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(PortWrite(77, "x", 1), 0);
    EXPECT_NE(PortCheck(77), 0);
    EXPECT_NE(PortSetReceiver(77, &receive, 0, 1), 0);
}

TEST(SerialLayerStopped, PortOpenBeforeSerialStartIsRefused)
{
    LogCapture log;
    auto peer = testing_support::make_tcp_peer();
    uint16_t handle = 0;
    EXPECT_EQ(PortOpen(peer->port_name().c_str(), &handle), mvregion::PORT_NOT_STARTED);
    EXPECT_TRUE(log.has("not started")) << log.text();
}

// A routine that takes nothing (its buffer is full) is asked again later,
// not in a tight loop, and is served again once it reads.  The runtime
// waits 20 ms before it asks again; a loaded machine makes the calls fewer,
// never more, so the bound below holds on any machine, and a tight loop
// would make thousands.
TEST_F(SerialLayer, ARoutineThatReadsNothingIsAskedAgainAndThenServed)
{
    auto peer = testing_support::make_tcp_peer();
    uint16_t handle = open(peer->port_name());
    ASSERT_TRUE(peer->accept());
    received.read_nothing = true;
    const auto begin = std::chrono::steady_clock::now();
    listen(handle, 4);
    ASSERT_TRUE(peer->send("A05 TS 1\r\n"));
    ASSERT_TRUE(wait_until([&] { return received.calls_of(4) >= 3; }));
    const int calls = received.calls_of(4);
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin).count();
    EXPECT_LE(calls, 2 + elapsed / 10) << calls << " calls in " << elapsed << " ms";
    received.read_nothing = false;
    ASSERT_TRUE(wait_until([&] { return received.of(4) == "A05 TS 1\r\n"; }));
}

}  // namespace
