/*
 * Turns the driver's variadic service calls into calls on one process-wide TimerService, and
 * brackets calls into the driver so that the service knows when they end. The first use of
 * host_timers() creates the service, starts its thread, hooks the receive routines and publishes
 * the pointer that DriverLibrary::call reads.
 */
#include "zarpelt_host/host_callback.h"

#include <atomic>
#include <cstdarg>

#include "entry/target.h"
#include "host/host_callback.h"
#include "mvregion/mvregion_runtime.h"
#include "zarpelt_host/driver_library.h"

namespace zarpelt {

namespace {
std::atomic<TimerService*> started_service{nullptr};
}  // namespace

TimerService& host_timers()
{
    // Never destroyed: timer routines may run until the process ends.
    static TimerService* service = [] {
        auto* created = new TimerService(TimerService::steady_now);
        created->start_thread();
        // The receive routines are driver calls too.
        MVRegionSetReceiveHooks([](void* timers) { static_cast<TimerService*>(timers)->enter_driver_call(); },
                                [](void* timers) { static_cast<TimerService*>(timers)->leave_driver_call(); },
                                created);
        // Published last, so a thread in DriverLibrary::call that sees the pointer finds the
        // thread started and the hooks set.
        started_service.store(created);
        return created;
    }();
    return *service;
}

int32_t DriverLibrary::call(DCB* dcb) const
{
    // Before the driver's first timer there is nothing to run after the
    // call, and the service (with its thread) is not started for it.
    TimerService* timers = started_service.load();
    if (!timers) return driver_(dcb);
    // The scope ends only after driver_ has returned and its result is saved.
    TimerService::DriverCall scope(*timers);
    return driver_(dcb);
}

uint32_t host_callback_address() { return PtrToAddr(reinterpret_cast<void*>(&HostCallback)); }

}  // namespace zarpelt

extern "C" int32_t HostCallback(int32_t op, ...)
{
    zarpelt::TimerService& timers = zarpelt::host_timers();
    va_list args;
    va_start(args, op);
    int32_t result = 0;
    switch (op) {
    case HOST_TIMER_CREATE: {
        // Read in separate statements because the order in which function arguments are evaluated
        // is unspecified, while va_arg must follow the caller's order.
        int32_t identifier = va_arg(args, int32_t);
        uint32_t routine = va_arg(args, uint32_t);
        result = timers.create(static_cast<int16_t>(identifier),
                               AddrToPtr<void(int16_t)>(routine));
        break;
    }
    case HOST_TIMER_START: {
        int32_t handle = va_arg(args, int32_t);
        int32_t period = va_arg(args, int32_t);
        timers.start(static_cast<int16_t>(handle), period);
        break;
    }
    case HOST_TIMER_STOP: timers.stop(static_cast<int16_t>(va_arg(args, int32_t))); break;
    case HOST_TIMER_DELETE: timers.destroy(static_cast<int16_t>(va_arg(args, int32_t))); break;
    case HOST_BEGIN: result = static_cast<int32_t>(timers.begin_mark()); break;
    case HOST_END: {
        // Skips the unused first word so that the next va_arg yields the stamp; begun at 1000 and
        // ended at 1250, the result is 250.
        va_arg(args, int32_t);
        uint32_t stamp = va_arg(args, uint32_t);
        result = static_cast<int32_t>(timers.end_mark(stamp));
        break;
    }
    default: break;
    }
    // The cases break rather than return so that va_end is always reached.
    va_end(args);
    return result;
}
