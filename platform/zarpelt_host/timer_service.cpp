/*
 * Keeps a fixed table of timers and, beside it, a set ordered by deadline and start order. start()
 * enters a timer in the set; take_due() removes it and records its routine as running; the routine
 * then runs with the mutex released, and its record is erased so that wait_idle() can go on. Three
 * loops drive this: run_due() on the caller's thread, thread_loop() on the service's own, and
 * run_deferred() when a thread leaves its outermost driver call. The mutex guards the table, the
 * set and the record of running routines; the driver call state is per thread and needs no lock.
 */
#include "zarpelt_host/timer_service.h"

#include <algorithm>

namespace zarpelt {
namespace {

// The driver call the thread is in, for the service whose scope opened it.
struct ThreadCall {
    // Set exactly while depth is above 0, so a thread counts calls for one service at a time.
    TimerService* service = nullptr;
    int depth = 0;
    bool deferred = false;  // a timer may have been left to this thread
};
thread_local ThreadCall this_thread_call;

}  // namespace

Millis TimerService::steady_now()
{
    return std::chrono::duration_cast<Millis>(std::chrono::steady_clock::now().time_since_epoch());
}

// The cap keeps the largest handle at 32766, which fits int16_t and leaves -1 free to mean
// failure.
TimerService::TimerService(Clock clock, size_t capacity)
    : clock_(std::move(clock)), timers_(std::min<size_t>(capacity, 32767))
{
}

TimerService::~TimerService() { stop_thread(); }

// Call with the mutex held. The table is never resized, so the pointer stays good, but the timer
// behind it may be deleted once the mutex is released.
TimerService::Timer* TimerService::lookup(int16_t handle)
{
    if (handle < 0 || static_cast<size_t>(handle) >= timers_.size()) return nullptr;
    Timer& timer = timers_[static_cast<size_t>(handle)];
    return timer.in_use ? &timer : nullptr;
}

// The set entry is found by the due and sequence it was inserted with, so call this before
// changing either of them.
void TimerService::disarm(int16_t handle, Timer& timer)
{
    if (!timer.armed) return;
    armed_.erase(Entry{timer.due, timer.sequence, handle});
    timer.armed = false;
}

int16_t TimerService::create(int16_t identifier, TimerRoutine routine)
{
    if (!routine) return -1;
    std::lock_guard<std::mutex> lock(mutex_);
    // Handles go round the table, so a handle just deleted is the last to
    // come back.
    for (size_t tried = 0; tried < timers_.size(); ++tried) {
        // In a table of 4, giving out handle 3 leaves next_handle_ at 4, and the next search
        // starts at 4 % 4 = 0.
        size_t at = (next_handle_ + tried) % timers_.size();
        Timer& timer = timers_[at];
        if (timer.in_use) continue;
        timer = Timer{};
        timer.in_use = true;
        timer.identifier = identifier;
        timer.routine = routine;
        next_handle_ = at + 1;
        return static_cast<int16_t>(at);
    }
    return -1;
}

bool TimerService::start(int16_t handle, int32_t period_ms)
{
    std::lock_guard<std::mutex> lock(mutex_);
    Timer* timer = lookup(handle);
    if (!timer) return false;
    disarm(handle, *timer);
    ThreadCall& call = this_thread_call;
    // Without a timer thread the timer is left to run_due(). A start made on the timer thread
    // itself is not deferred either, since its loop looks at the set again after the routine.
    const bool defer = period_ms <= 0 && call.service == this && call.depth > 0 && thread_.joinable() &&
                       std::this_thread::get_id() != thread_.get_id();
    timer->due = clock_() + Millis(std::max<int32_t>(period_ms, 0));
    // A number of its own for each start keeps the set's keys distinct and runs timers with equal
    // deadlines in the order they were started.
    timer->sequence = next_sequence_++;
    timer->armed = true;
    timer->deferred = defer;
    timer->owner = defer ? std::this_thread::get_id() : std::thread::id();
    armed_.insert(Entry{timer->due, timer->sequence, handle});
    if (defer)
        call.deferred = true;  // the timer thread is not woken: this thread runs it
    else
        changed_.notify_all();
    return true;
}

bool TimerService::stop(int16_t handle)
{
    std::lock_guard<std::mutex> lock(mutex_);
    Timer* timer = lookup(handle);
    if (!timer) return false;
    disarm(handle, *timer);
    return true;
}

bool TimerService::destroy(int16_t handle)
{
    std::lock_guard<std::mutex> lock(mutex_);
    Timer* timer = lookup(handle);
    if (!timer) return false;
    disarm(handle, *timer);
    timer->in_use = false;
    return true;
}

// Call with the mutex held; on true the caller runs the routine after releasing it and then erases
// the call, or wait_idle() would wait for it for good.
bool TimerService::take_due(Millis now, uint64_t limit, TimerRoutine& routine, int16_t& identifier,
                            uint64_t& call, bool owned_only)
{
    const std::thread::id self = std::this_thread::get_id();
    for (const Entry& entry : armed_) {
        if (std::get<0>(entry) > now) return false;
        // Skips instead of ending the search, because deadline order is not start order: with
        // limit 8, an entry due at 5 with sequence 9 is passed over and one due at 6 with sequence
        // 7 is still taken.
        if (std::get<1>(entry) >= limit) continue;
        int16_t handle = std::get<2>(entry);
        Timer& timer = timers_[static_cast<size_t>(handle)];
        if (owned_only && !(timer.deferred && timer.owner == self)) continue;
        // This erases the element that entry refers to, so neither entry nor the loop may be used
        // afterwards.
        disarm(handle, timer);
        routine = timer.routine;
        identifier = timer.identifier;
        // From here the call counts as running: stop() can no longer keep it.
        call = ++call_serial_;
        calls_.emplace(call, self);
        return true;
    }
    return false;
}

void TimerService::finish_call(uint64_t call)
{
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.erase(call);
    call_done_.notify_all();
}

int TimerService::run_due()
{
    uint64_t limit;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Read once before the loop: a routine that starts its timer again with period 0 gets a
        // number at or above the limit, so the loop comes to an end.
        limit = next_sequence_;
    }
    int ran = 0;
    for (;;) {
        TimerRoutine routine;
        int16_t identifier;
        uint64_t call;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!take_due(clock_(), limit, routine, identifier, call)) return ran;
        }
        routine(identifier);
        finish_call(call);
        ++ran;
    }
}

TimerService::DriverCall::DriverCall(TimerService& service)
    : service_(this_thread_call.depth == 0 || this_thread_call.service == &service ? &service : nullptr)
{
    if (service_) service_->enter_driver_call();
}

TimerService::DriverCall::~DriverCall()
{
    if (service_) service_->leave_driver_call();
}

// A call for a second service is not counted while another one's is open; leave_driver_call()
// passes over it by the same test, so the pairs stay balanced.
void TimerService::enter_driver_call()
{
    ThreadCall& call = this_thread_call;
    if (call.depth == 0) call.service = this;
    if (call.service == this) ++call.depth;
}

void TimerService::leave_driver_call()
{
    ThreadCall& call = this_thread_call;
    if (call.service != this || call.depth == 0) return;
    // With depth still 1, a scope opened inside a deferred routine goes to 2 and back and does not
    // start a second run_deferred().
    if (call.depth == 1 && call.deferred) run_deferred();  // still counted as in the call
    if (--call.depth == 0) call.service = nullptr;
}

void TimerService::run_deferred()
{
    // Each routine runs as a driver call of this thread: a timer it starts
    // with period 0 is run by the next round of this loop.
    for (;;) {
        // The flag is only a hint, as the timer may have been stopped or taken by the timer thread
        // since; take_due() decides.
        this_thread_call.deferred = false;
        TimerRoutine routine;
        int16_t identifier;
        uint64_t call;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!take_due(clock_(), UINT64_MAX, routine, identifier, call, true)) return;
        }
        routine(identifier);
        finish_call(call);
    }
}

std::optional<Millis> TimerService::next_due() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (armed_.empty()) return std::nullopt;
    return std::get<0>(*armed_.begin());
}

void TimerService::start_thread()
{
    // The new thread first waits for this mutex, so it sees thread_ already assigned.
    std::lock_guard<std::mutex> lock(mutex_);
    if (thread_.joinable()) return;
    quit_ = false;
    thread_ = std::thread([this] { thread_loop(); });
}

void TimerService::stop_thread()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!thread_.joinable() || std::this_thread::get_id() == thread_.get_id()) return;
        quit_ = true;
        changed_.notify_all();
    }
    // Joins with the mutex released, because the loop needs it to wake up and see quit_.
    thread_.join();
    thread_ = std::thread();
}

bool TimerService::on_timer_thread() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return thread_.joinable() && std::this_thread::get_id() == thread_.get_id();
}

void TimerService::thread_loop()
{
    std::unique_lock<std::mutex> lock(mutex_);
    // Looked at between routines: a stop lets the current routine finish and leaves the remaining
    // timers armed.
    while (!quit_) {
        if (armed_.empty()) {
            changed_.wait(lock);
            continue;
        }
        Millis now = clock_();
        Millis due = std::get<0>(*armed_.begin());
        if (due > now) {
            // Waits on the system clock in short steps: a step of the system
            // clock then costs at most one step, and the wait stays a plain
            // timed wait that thread checkers (helgrind, DRD) follow.
            Millis step = std::min(due - now, Millis(100));
            // A deadline 250 ms away is waited for in steps of 100, 100 and 50 ms, with the set
            // read afresh after each, since a start or stop may have changed its first entry.
            changed_.wait_until(lock, std::chrono::system_clock::now() + step);
            continue;
        }
        TimerRoutine routine;
        int16_t identifier;
        uint64_t call;
        if (!take_due(now, UINT64_MAX, routine, identifier, call)) continue;
        lock.unlock();
        routine(identifier);
        lock.lock();
        // Done in place, since finish_call() would lock the mutex this thread already holds.
        calls_.erase(call);
        call_done_.notify_all();
    }
}

void TimerService::wait_idle()
{
    std::unique_lock<std::mutex> lock(mutex_);
    const std::thread::id self = std::this_thread::get_id();
    if (thread_.joinable() && self == thread_.get_id()) return;
    // Routines that begin later get higher numbers and are not waited for, so a steady flow of
    // timers cannot hold the caller here.
    const uint64_t serial = call_serial_;
    call_done_.wait(lock, [&] {
        for (const auto& running : calls_) {
            if (running.first > serial) break;
            if (running.second != self) return false;
        }
        return true;
    });
}

uint32_t TimerService::begin_mark() const { return static_cast<uint32_t>(clock_().count()); }

uint32_t TimerService::end_mark(uint32_t begin) const
{
    // The unsigned difference stays right when the count wraps: from 0xFFFFFFF0 to 0x10 gives
    // 0x20, 32 ms.
    return static_cast<uint32_t>(clock_().count()) - begin;
}

}  // namespace zarpelt
