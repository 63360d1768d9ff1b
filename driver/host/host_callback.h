// The host's service routine (HostCallback), registered with command 0.
//
// int32_t HostCallback(int32_t op, ...): every argument after op is one
// 32-bit stack word (16-bit values sign-extended, addresses as they are).
// The driver reaches it only through the wrappers below, each of which
// yields the value of the last column when no routine is registered.
//
//   op 0 create timer (identifier, routine) -> handle, -1 = failed   | -1
//   op 1 start timer  (handle, period)                               | 0
//   op 2 stop timer   (handle)                                       | -
//   op 3 delete timer (handle)                                       | -
//   op 4 begin        ()                    -> stamp                 | 0
//   op 5 end          (0, stamp)            -> stamp                 | 0
//
// A started timer calls its routine once, with the creation identifier, when
// its period has run out; a stopped timer does not call it afterwards unless
// the routine is already running.
#pragma once

#include <cstdint>

typedef int32_t (*HostCallbackRoutine)(int32_t op, ...);
typedef void (*TimerRoutine)(int16_t identifier);

enum HostOperation {
    HOST_TIMER_CREATE = 0,
    HOST_TIMER_START  = 1,
    HOST_TIMER_STOP   = 2,
    HOST_TIMER_DELETE = 3,
    HOST_BEGIN        = 4,
    HOST_END          = 5,
};

void    HostSetCallback(uint32_t routineAddress);
int16_t HostTimerCreate(int16_t identifier, TimerRoutine routine);
void    HostTimerStart(int16_t handle, int16_t period);
void    HostTimerStop(int16_t handle);
void    HostTimerDelete(int16_t handle);
uint32_t HostBegin(void);
uint32_t HostEnd(uint32_t stamp);
