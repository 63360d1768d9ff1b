// Line settings as a COM port's device control block and time-outs (the
// Windows part of the serial layer, apart so that its tests can check every
// field without a port).  Includes <windows.h>: no file that sees the host's
// DCB may include this one.
#pragma once

#include <windows.h>

#include <string>

#include "mvregion/port_name.h"

namespace mvregion {

// Raw (binary, no flow control, no character replaced or dropped, DTR and
// RTS on) with the given settings, over base; false with a reason for data
// bits outside 5..8.  The port itself refuses a speed it cannot do.
bool raw_comm_state(const LineSettings& settings, const ::DCB& base, ::DCB& state, std::string& error);

// Reads that return at once with what there is; a write that may take as
// long as its characters need on the line (11 bits each), twice over, plus
// two seconds.
COMMTIMEOUTS raw_comm_timeouts(const LineSettings& settings);

}  // namespace mvregion
