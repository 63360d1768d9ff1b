// The host's timer service, driven by hand with a manual clock, and
// HostCallback on the process's timer thread.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <cstdint>
#include <vector>

#include "entry/target.h"
#include "support.h"
#include "zarpelt_host/host_callback.h"
#include "zarpelt_host/timer_service.h"

namespace {

using zarpelt::Millis;
using zarpelt::TimerService;

// Timer routines get only an identifier, so the fixture is reached through
// a pointer that the routines share.
class TimerServiceTest : public testing::Test {
protected:
    TimerServiceTest() : service([this] { return Millis(now); }, 8) { current = this; }
    ~TimerServiceTest() override { current = nullptr; }

    static void record(int16_t identifier)
    {
        current->fired.push_back(identifier);
        if (current->action) current->action(identifier);
    }

    int16_t make(int16_t identifier) { return service.create(identifier, &TimerServiceTest::record); }

    static TimerServiceTest* current;
    long long now = 1000;
    TimerService service;
    std::vector<int16_t> fired;
    std::function<void(int16_t)> action;
};

TimerServiceTest* TimerServiceTest::current = nullptr;

TEST_F(TimerServiceTest, FiresOncePerStartWhenThePeriodHasRunOut)
{
    int16_t t = make(7);
    ASSERT_GE(t, 0);
    ASSERT_TRUE(service.start(t, 100));
    now += 99;
    EXPECT_EQ(service.run_due(), 0);
    now += 1;
    EXPECT_EQ(service.run_due(), 1);
    now += 1000;
    EXPECT_EQ(service.run_due(), 0) << "one call per start, no repeat";
    EXPECT_EQ(fired, std::vector<int16_t>{7});
}

TEST_F(TimerServiceTest, PeriodZeroIsADeferredCallAndNegativeCountsAsZero)
{
    int16_t a = make(1), b = make(2);
    service.start(a, 0);
    service.start(b, -5);
    EXPECT_TRUE(fired.empty()) << "never called inside start";
    EXPECT_EQ(service.run_due(), 2);
    EXPECT_EQ(fired, (std::vector<int16_t>{1, 2}));
}

TEST_F(TimerServiceTest, DueTimersRunByDeadlineThenByStartOrder)
{
    int16_t a = make(1), b = make(2), c = make(3);
    service.start(a, 50);
    service.start(b, 10);
    service.start(c, 50);
    now += 50;
    service.run_due();
    EXPECT_EQ(fired, (std::vector<int16_t>{2, 1, 3}));
}

TEST_F(TimerServiceTest, StartingAgainMovesTheDeadline)
{
    int16_t t = make(1);
    service.start(t, 100);
    now += 80;
    service.start(t, 100);
    now += 80;
    EXPECT_EQ(service.run_due(), 0);
    now += 20;
    EXPECT_EQ(service.run_due(), 1);
}

TEST_F(TimerServiceTest, StoppedAndDeletedTimersDoNotFire)
{
    int16_t stopped = make(1), deleted = make(2);
    service.start(stopped, 10);
    service.start(deleted, 10);
    EXPECT_TRUE(service.stop(stopped));
    EXPECT_TRUE(service.destroy(deleted));
    now += 10;
    EXPECT_EQ(service.run_due(), 0);
    EXPECT_FALSE(service.start(deleted, 0)) << "a deleted handle names no timer";
    EXPECT_FALSE(service.stop(-1));
    EXPECT_FALSE(service.destroy(99));
    EXPECT_TRUE(service.start(stopped, 0)) << "a stopped timer can be started again";
    EXPECT_EQ(service.run_due(), 1);
    EXPECT_EQ(fired, std::vector<int16_t>{1}) << "the stopped one, not the deleted one";
}

// Two timers are due in the same run; the first one's routine stops the
// second.  A service that collects due timers first and calls them after
// would still call the stopped one.
TEST_F(TimerServiceTest, ARoutineThatStopsAnotherDueTimerKeepsItFromFiring)
{
    int16_t first = make(1), second = make(2);
    action = [&](int16_t id) {
        if (id == 1) service.stop(second);
    };
    service.start(first, 5);
    service.start(second, 5);
    now += 5;
    service.run_due();
    EXPECT_EQ(fired, std::vector<int16_t>{1});
}

TEST_F(TimerServiceTest, RoutinesCreateStartAndDeleteFromInside)
{
    int16_t self = make(1);
    int16_t spawned = -1;
    action = [&](int16_t id) {
        if (id != 1) return;
        service.start(self, 0);  // re-arms itself: left to the next run
        spawned = service.create(9, &TimerServiceTest::record);
        service.start(spawned, 0);
        service.destroy(self);
    };
    service.start(self, 0);
    EXPECT_EQ(service.run_due(), 1) << "work armed by a routine waits for the next run";
    EXPECT_EQ(service.run_due(), 1);
    EXPECT_EQ(fired, (std::vector<int16_t>{1, 9}));
}

TEST_F(TimerServiceTest, AFullTableAnswersMinusOneAndReusesFreedHandlesLast)
{
    std::vector<int16_t> handles;
    for (int i = 0; i < 8; ++i) handles.push_back(make(static_cast<int16_t>(i)));
    for (int16_t h : handles) EXPECT_GE(h, 0);
    EXPECT_EQ(make(99), -1);
    EXPECT_EQ(service.create(1, nullptr), -1);
    service.destroy(handles[3]);
    EXPECT_EQ(make(42), handles[3]);
}

TEST_F(TimerServiceTest, EndMarkGivesTheMillisecondsSinceBegin)
{
    uint32_t stamp = service.begin_mark();
    now += 250;
    EXPECT_EQ(service.end_mark(stamp), 250u);
}

// The host's turnaround: the service runs its thread on a clock that stands
// still, so only period-0 timers are ever due and the timer thread, never
// woken for a deferred timer, waits untouched.
class Turnaround : public testing::Test {
protected:
    Turnaround() : service([] { return Millis(5000); }, 8)
    {
        current = this;
        service.start_thread();
        // One routine through the timer thread: once wait_idle() has seen it
        // end, the thread waits for work, and a deferred timer does not wake it.
        int16_t warm = make(-1);
        service.start(warm, 0);
        testing_support::wait_until([&] { return !taken().empty(); });
        service.wait_idle();
        service.destroy(warm);
        runs.clear();
    }
    ~Turnaround() override
    {
        service.stop_thread();
        current = nullptr;
    }

    struct Run {
        int16_t identifier;
        std::thread::id thread;
        int depth;  // scopes open on that thread when it ran
    };

    static void record(int16_t identifier)
    {
        Turnaround& t = *current;
        {
            std::lock_guard<std::mutex> lock(t.mutex);
            t.runs.push_back({identifier, std::this_thread::get_id(), t.depth});
        }
        if (t.action) t.action(identifier);
    }
    int16_t make(int16_t identifier) { return service.create(identifier, &Turnaround::record); }
    std::vector<Run> taken()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return runs;
    }

    // A driver call of this thread, as DriverLibrary::call makes one.
    template <typename Body>
    void driver_call(Body body)
    {
        TimerService::DriverCall scope(service);
        ++depth;
        body();
        --depth;
    }

    static Turnaround* current;
    TimerService service;
    std::mutex mutex;
    std::vector<Run> runs;
    std::atomic<int> depth{0};
    std::function<void(int16_t)> action;
};

Turnaround* Turnaround::current = nullptr;

TEST_F(Turnaround, APeriodZeroTimerRunsOnTheStartingThreadOnceItsOutermostCallHasReturned)
{
    int16_t a = make(1), b = make(2);
    driver_call([&] {
        service.start(a, 0);
        driver_call([&] { service.start(b, 0); });  // a completion routine calling the driver again
        EXPECT_TRUE(taken().empty()) << "nothing runs inside the call, nor at the end of a nested one";
    });
    auto runs = taken();
    ASSERT_EQ(runs.size(), 2u) << "both ran before the outermost call returned to its caller";
    EXPECT_EQ(runs[0].identifier, 1) << "in start order";
    EXPECT_EQ(runs[1].identifier, 2);
    for (const Run& run : runs) {
        EXPECT_EQ(run.thread, std::this_thread::get_id());
        EXPECT_EQ(run.depth, 0) << "after the call, not inside it";
    }
}

TEST_F(Turnaround, AStoppedDeletedOrPostponedTimerIsNotRunAtTheEndOfTheCall)
{
    int16_t stopped = make(1), deleted = make(2), postponed = make(3), kept = make(4);
    driver_call([&] {
        for (int16_t t : {stopped, deleted, postponed, kept}) service.start(t, 0);
        service.stop(stopped);
        service.destroy(deleted);
        service.start(postponed, 100);  // the clock stands still: never due
    });
    auto runs = taken();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].identifier, 4);
    EXPECT_EQ(service.next_due(), Millis(5100)) << "the postponed timer stays started";
}

// Transmit restarts its own timer after a failed build: the next run follows
// on the same thread, again after the routine has returned.
TEST_F(Turnaround, ARoutineRunAtTheEndOfTheCallHandsItsOwnPeriodZeroTimerToTheSameThread)
{
    int16_t t = make(7);
    int left = 3;
    action = [&](int16_t) {
        if (--left > 0) service.start(t, 0);
    };
    driver_call([&] { service.start(t, 0); });
    auto runs = taken();
    ASSERT_EQ(runs.size(), 3u);
    for (const Run& run : runs) EXPECT_EQ(run.thread, std::this_thread::get_id());
}

TEST_F(Turnaround, OutsideADriverCallTheTimerThreadRunsIt)
{
    int16_t t = make(1);
    service.start(t, 0);
    ASSERT_TRUE(testing_support::wait_until([&] { return taken().size() == 1; }));
    EXPECT_NE(taken()[0].thread, std::this_thread::get_id());
}

// Channel::close waits for the routines of every thread before the memory
// goes; a routine that waits for the service itself must not wait for itself.
TEST_F(Turnaround, WaitIdleCoversARoutineRunningOnTheStartingThread)
{
    int16_t t = make(1);
    std::atomic<bool> inside{false}, release{false}, waited{false};
    action = [&](int16_t) {
        service.wait_idle();  // returns: the only routine running is this one
        inside = true;
        while (!release) std::this_thread::yield();
    };
    std::thread caller([&] { driver_call([&] { service.start(t, 0); }); });
    ASSERT_TRUE(testing_support::wait_until([&] { return inside.load(); }));
    std::thread waiter([&] {
        service.wait_idle();
        waited = true;
    });
    // A sleep only gives a wrong wait_idle the chance to return too early.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(waited.load()) << "wait_idle returned while a routine was still running on another thread";
    release = true;
    caller.join();
    waiter.join();
    EXPECT_TRUE(waited.load());
}

TEST(TurnaroundWithoutThread, ADriverCallChangesNothingWhenTestsRunTheTimersByHand)
{
    static int ran;
    ran = 0;
    TimerService service([] { return Millis(0); }, 4);
    int16_t t = service.create(1, [](int16_t) { ++ran; });
    {
        TimerService::DriverCall scope(service);
        service.start(t, 0);
    }
    EXPECT_EQ(ran, 0);
    EXPECT_EQ(service.run_due(), 1);
    EXPECT_EQ(ran, 1);
}

// The process's service through the variadic HostCallback, as the driver
// calls it, on the real timer thread.
std::atomic<int> host_fired{0};
std::atomic<int> host_identifier{0};
void host_routine(int16_t identifier)
{
    host_identifier = identifier;
    host_fired.fetch_add(1);
}

TEST(HostCallback, TimerOperationsReachTheTimerThread)
{
    const uint32_t routine = PtrToAddr(reinterpret_cast<void*>(&host_routine));
    // The identifier of a slot timer has bit 15 set; it comes sign-extended.
    const int16_t identifier = static_cast<int16_t>(0x3005 | 0x8000);
    int32_t handle = HostCallback(0, static_cast<int32_t>(identifier), routine);
    ASSERT_GE(handle, 0);
    HostCallback(1, handle, 0);
    ASSERT_TRUE(testing_support::wait_until([] { return host_fired.load() == 1; }));
    EXPECT_EQ(host_identifier.load(), identifier);

    HostCallback(1, handle, 60000);
    HostCallback(2, handle);
    HostCallback(1, handle, 0);
    ASSERT_TRUE(testing_support::wait_until([] { return host_fired.load() == 2; }));
    HostCallback(3, handle);
    HostCallback(1, handle, 0);  // a deleted handle names no timer
    // A timer started after it and due at once: by the time it fires, the
    // deleted one, had it been started, would have fired before it.
    const int16_t sentinel_identifier = static_cast<int16_t>(0x3006 | 0x8000);
    int32_t sentinel = HostCallback(0, static_cast<int32_t>(sentinel_identifier), routine);
    ASSERT_GE(sentinel, 0);
    HostCallback(1, sentinel, 0);
    ASSERT_TRUE(testing_support::wait_until([&] { return host_identifier.load() == sentinel_identifier; }));
    zarpelt::host_timers().wait_idle();
    EXPECT_EQ(host_fired.load(), 3) << "the deleted timer fired";
    HostCallback(3, sentinel);
    EXPECT_EQ(HostCallback(41), 0) << "operations the driver never issues answer 0";
    uint32_t stamp = static_cast<uint32_t>(HostCallback(4));
    EXPECT_LT(static_cast<uint32_t>(HostCallback(5, 0, stamp)), 60000u);
}

}  // namespace
