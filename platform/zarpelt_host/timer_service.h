// The host's timer service behind HostCallback operations 0 to 3.
//
// A started timer calls its routine once, with its creation identifier, when
// its period has run out (period 0: as soon as the service gets to it, a
// deferred call).  Starting a timer that is already started moves its
// deadline.  A stopped or deleted timer does not call its routine afterwards,
// unless that routine is already running.  Any operation may be called from
// any thread, also from inside a timer routine; no lock of the service is
// held while a routine runs.
//
// Time comes from the clock given at construction, so tests move it by hand
// and drive the service with run_due(); a program lets one timer thread
// (start_thread) do that with the steady clock.  Either run_due() or the
// thread runs the routines, not both.
//
// The host's turnaround: while the timer thread runs, a timer started with
// period 0 by a thread that is inside a driver call (a DriverCall scope: the
// host's Driver calls, the receive routine calls of the serial layer) is not
// handed to the timer thread.  The starting thread runs it itself as soon as
// its outermost driver call has returned, never inside it, with the same
// rules as the timer thread: a timer stopped, deleted or started again
// before that does not run (or runs at its new deadline), and it runs
// exactly once even when the timer thread happens to take it first.  So the
// completion of an answer and the next request written happen on one thread
// without a hand-over, while a routine still never runs inside the call that
// started its timer.  Routines of different timers may then run on two
// threads at once (the driver locks each channel); wait_idle() covers every
// thread's routines.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <tuple>
#include <vector>

namespace zarpelt {

using Millis = std::chrono::milliseconds;
typedef void (*TimerRoutine)(int16_t identifier);

class TimerService {
public:
    using Clock = std::function<Millis()>;  // a monotonic count of milliseconds

    // The steady clock of the system.
    static Millis steady_now();

    explicit TimerService(Clock clock = steady_now, size_t capacity = 4096);
    ~TimerService();  // stops the thread
    TimerService(const TimerService&) = delete;
    TimerService& operator=(const TimerService&) = delete;

    // A handle 0..capacity-1, or -1 when the table is full or routine is null.
    int16_t create(int16_t identifier, TimerRoutine routine);
    // Each returns false for a handle that names no timer.  A negative
    // period counts as 0.
    bool start(int16_t handle, int32_t period_ms);
    bool stop(int16_t handle);
    bool destroy(int16_t handle);

    // Runs, on the calling thread, every timer whose deadline has come by
    // the clock's time and that was started before this call; a routine that
    // starts a timer again leaves it to the next call.  Returns how many ran.
    int run_due();
    // The earliest deadline of a started timer.
    std::optional<Millis> next_due() const;
    Millis now() const { return clock_(); }

    void start_thread();
    void stop_thread();
    bool on_timer_thread() const;

    // Waits until no routine that was running at the call is still running,
    // except those of the calling thread (returns at once on the timer thread).
    void wait_idle();

    // Marks the calling thread as inside a driver call for as long as the
    // scope lives; scopes nest.  Leaving the outermost scope runs the timers
    // this thread started with period 0 inside it (see above).
    class DriverCall {
    public:
        explicit DriverCall(TimerService& service);
        ~DriverCall();
        DriverCall(const DriverCall&) = delete;
        DriverCall& operator=(const DriverCall&) = delete;

    private:
        TimerService* service_;  // null when another service's scope is open on this thread
    };
    // The same for a caller that cannot hold a scope (a C hook pair).
    void enter_driver_call();
    void leave_driver_call();

    // Marks of HostCallback operations 4 and 5: begin gives the clock in
    // milliseconds, end gives the milliseconds since that mark.
    uint32_t begin_mark() const;
    uint32_t end_mark(uint32_t begin) const;

private:
    struct Timer {
        bool in_use = false;
        bool armed = false;
        int16_t identifier = 0;
        TimerRoutine routine = nullptr;
        Millis due{0};
        uint64_t sequence = 0;
        bool deferred = false;      // period 0, left to the starting thread
        std::thread::id owner{};    // that thread
    };
    using Entry = std::tuple<Millis, uint64_t, int16_t>;  // deadline, start order, handle

    Timer* lookup(int16_t handle);
    void disarm(int16_t handle, Timer& timer);
    // Takes the first timer due by now and started before limit; false when
    // none.  With owned_only, only the calling thread's deferred timers.
    bool take_due(Millis now, uint64_t limit, TimerRoutine& routine, int16_t& identifier,
                  uint64_t& call, bool owned_only = false);
    void finish_call(uint64_t call);
    // Runs the calling thread's deferred timers, at the end of its driver call.
    void run_deferred();
    void thread_loop();

    Clock clock_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;    // for the timer thread
    std::condition_variable call_done_;  // for wait_idle
    std::vector<Timer> timers_;
    std::set<Entry> armed_;
    uint64_t next_sequence_ = 1;
    size_t next_handle_ = 0;
    std::map<uint64_t, std::thread::id> calls_;  // routines running: call number, thread
    uint64_t call_serial_ = 0;
    bool quit_ = false;
    std::thread thread_;
};

}  // namespace zarpelt
