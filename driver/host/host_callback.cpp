// Wrappers around the host's service routine.
#include "host/host_callback.h"

#include <atomic>

#include "entry/target.h"

namespace {
// One machine word, written by command 0 and read by every thread.
std::atomic<uint32_t> hostCallback{0};

HostCallbackRoutine Routine()
{
    // The acquire load pairs with the release store in HostSetCallback, so a thread that sees a
    // new address also sees what was written before it.
    return AddrToPtr<int32_t(int32_t, ...)>(hostCallback.load(std::memory_order_acquire));
}
}  // namespace

// Address 0 unregisters the routine: later wrapper calls then yield their fallback values.
void HostSetCallback(uint32_t routineAddress)
{
    hostCallback.store(routineAddress, std::memory_order_release);
}

int16_t HostTimerCreate(int16_t identifier, TimerRoutine routine)
{
    // One load serves both the test and the call, so a command 0 storing 0 in between cannot turn
    // this into a call through null.
    HostCallbackRoutine callback = Routine();
    if (!callback) return -1;
    // Only the low 16 bits of the result are kept; a failure of -1 stays -1.
    return static_cast<int16_t>(callback(HOST_TIMER_CREATE, static_cast<int32_t>(identifier),
                                         PtrToAddr(reinterpret_cast<void*>(routine))));
}

void HostTimerStart(int16_t handle, int16_t period)
{
    HostCallbackRoutine callback = Routine();
    if (callback) callback(HOST_TIMER_START, static_cast<int32_t>(handle), static_cast<int32_t>(period));
}

void HostTimerStop(int16_t handle)
{
    HostCallbackRoutine callback = Routine();
    if (callback) callback(HOST_TIMER_STOP, static_cast<int32_t>(handle));
}

void HostTimerDelete(int16_t handle)
{
    HostCallbackRoutine callback = Routine();
    if (callback) callback(HOST_TIMER_DELETE, static_cast<int32_t>(handle));
}

uint32_t HostBegin(void)
{
    HostCallbackRoutine callback = Routine();
    return callback ? static_cast<uint32_t>(callback(HOST_BEGIN)) : 0;
}

uint32_t HostEnd(uint32_t stamp)
{
    HostCallbackRoutine callback = Routine();
    // The 0 holds the first argument's place, so the stamp arrives as the second. Without a
    // routine the stamp passed in is dropped and 0 returned.
    return callback ? static_cast<uint32_t>(callback(HOST_END, 0, stamp)) : 0;
}
