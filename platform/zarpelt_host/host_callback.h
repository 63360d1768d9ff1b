// The host's service routine, handed to the driver with command 0.
//
//   int32_t HostCallback(int32_t op, ...)
//
// Every argument after op is one 32-bit word (16-bit values sign-extended,
// addresses as they are):
//   op 0 create (identifier, routine) -> handle, -1 = failed
//   op 1 start  (handle, period in ms)      op 2 stop (handle)
//   op 3 delete (handle)
//   op 4 begin  ()                      -> stamp: the clock in ms
//   op 5 end    (0, stamp)              -> ms since that begin mark
// Any other op returns 0.  The timers live in host_timers(): one timer
// service for the process, with its timer thread started at first use.  Its
// driver calls (TimerService::DriverCall) are DriverLibrary::call and the
// serial layer's receive routine calls, so a period-0 timer that either
// starts runs on the same thread right after it.
#pragma once

#include <cstdint>

#include "zarpelt_host/timer_service.h"

extern "C" int32_t HostCallback(int32_t op, ...);

namespace zarpelt {

TimerService& host_timers();

// HostCallback's address as the driver's InitParams carries it.
uint32_t host_callback_address();

}  // namespace zarpelt
