// The driver's entry layer: the dispatcher, the one completion path and the
// driver information block.
#pragma once

#include "entry/dcb.h"
#include "entry/driver_info.h"

// The information block handed to the host with command 16.  The host may
// change it; the driver reads the fields it uses at every use.
extern DriverInfoBlock DriverInfo;

extern "C" ZP_EXPORT int32_t Driver(DCB* dcb);

int32_t DriverDispatch(DCB* dcb);

// Finishes a DCB: maps driverStatus to hostStatus, hands hostStamp back to
// the host, clears busy and calls the completion routine.  Returns that
// routine's result, or 0 when there is none.  The DCB belongs to the host
// again from the moment busy is cleared.
int32_t CompleteDCB(DCB* dcb);

// Stores status into driverStatus and completes the DCB.
int32_t CompleteWith(DCB* dcb, int32_t status);

// The same for a request ended without being sent because of its unit's
// state (a demoted unit, a late unit's bound): a failure is not reported to
// the host one by one (the channel counts them); the unit's change of state
// is reported once, by the request that went through it.
int32_t CompleteUnreported(DCB* dcb, int32_t status);
