// The host's timer service, driven by hand with a manual clock, and
// HostCallback on the process's timer thread.
#include <gtest/gtest.h>

#include <atomic>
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
    // The service asks the lambda for the time, so a test moves its clock by adding to now, and a
    // timer fires only inside a run_due call on the test's own thread. The 8 is the number of
    // timers the table holds.
    TimerServiceTest() : service([this] { return Millis(now); }, 8) { current = this; }
    ~TimerServiceTest() override { current = nullptr; }

    // The call is logged before the action runs, so fired keeps the order of the calls even when
    // the action stops, creates or deletes timers.
    static void record(int16_t identifier)
    {
        current->fired.push_back(identifier);
        if (current->action) current->action(identifier);
    }

    int16_t make(int16_t identifier) { return service.create(identifier, &TimerServiceTest::record); }

    static TimerServiceTest* current;
    // Declared ahead of service, because members are initialised in this order and the service's
    // clock reads this value.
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
    // Started at 1000 with period 100, the timer is due at 1100: nothing runs at 1099, and at
    // exactly 1100 it does.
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
    // With the clock still at 1000 both timers are due at once, so the order of the starts decides
    // the order of the calls.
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
    // At 1050 all three are due. The second has the earliest deadline, 1010, and goes first; the
    // other two share 1050 and follow in the order they were started.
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
    // The clock is now 1160, past the first deadline of 1100 but short of the 1180 set by the
    // second start at 1080. A call here would mean that the old deadline had survived.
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
    // The routine of timer 9 comes through this action too; the check of the identifier keeps it
    // from creating yet another timer.
    action = [&](int16_t id) {
        if (id != 1) return;
        service.start(self, 0);  // re-arms itself: left to the next run
        spawned = service.create(9, &TimerServiceTest::record);
        service.start(spawned, 0);
        service.destroy(self);
    };
    service.start(self, 0);
    EXPECT_EQ(service.run_due(), 1) << "work armed by a routine waits for the next run";
    // Only the spawned timer is left for this run: deleting self also dropped the start it had
    // just given itself.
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
    // With the other seven handles still in use, the freed one is the only handle the table can
    // give out.
    EXPECT_EQ(make(42), handles[3]);
}

TEST_F(TimerServiceTest, EndMarkGivesTheMillisecondsSinceBegin)
{
    uint32_t stamp = service.begin_mark();
    now += 250;
    EXPECT_EQ(service.end_mark(stamp), 250u);
}

// The process's service through the variadic HostCallback, as the driver
// calls it, on the real timer thread.
std::atomic<int> host_fired{0};
// Both values are written on the timer thread and read on the test's thread, hence the atomics.
std::atomic<int> host_identifier{0};
void host_routine(int16_t identifier)
{
    // Stored before the count goes up, so a test that has seen the new count also reads the
    // identifier of that call.
    host_identifier = identifier;
    host_fired.fetch_add(1);
}

TEST(HostCallback, TimerOperationsReachTheTimerThread)
{
    const uint32_t routine = PtrToAddr(reinterpret_cast<void*>(&host_routine));
    // The identifier of a slot timer has bit 15 set; it comes sign-extended.
    const int16_t identifier = static_cast<int16_t>(0x3005 | 0x8000);
    // 0x3005 with bit 15 set is 0xB005, which is -20475 as an int16_t; widening to int32_t keeps
    // that value, and the routine must get it back unchanged.
    int32_t handle = HostCallback(0, static_cast<int32_t>(identifier), routine);
    ASSERT_GE(handle, 0);
    HostCallback(1, handle, 0);
    ASSERT_TRUE(testing_support::wait_until([] { return host_fired.load() == 1; }));
    EXPECT_EQ(host_identifier.load(), identifier);

    // A period of 60000 ms cannot run out within the 20 seconds wait_until allows, so the second
    // call has to come from the later start with period 0.
    HostCallback(1, handle, 60000);
    HostCallback(2, handle);
    HostCallback(1, handle, 0);
    ASSERT_TRUE(testing_support::wait_until([] { return host_fired.load() == 2; }));
    HostCallback(3, handle);
    HostCallback(1, handle, 0);
    zarpelt::host_timers().wait_idle();
    EXPECT_EQ(HostCallback(41), 0) << "operations the driver never issues answer 0";
    uint32_t stamp = static_cast<uint32_t>(HostCallback(4));
    // The clock is real here, so only an upper bound can be checked. The stamp goes through the
    // signed return value and back to unsigned with its bits unchanged.
    EXPECT_LT(static_cast<uint32_t>(HostCallback(5, 0, stamp)), 60000u);
}

}  // namespace
