// Line settings as a COM port's device control block and time-outs
// (comm_settings.h), for the runtime's COM ports.
#include "mvregion/comm_settings.h"

#include <algorithm>

namespace mvregion {

bool raw_comm_state(const LineSettings& settings, const ::DCB& base, ::DCB& state, std::string& error)
{
    if (settings.data_bits < 5 || settings.data_bits > 8) {
        error = "data bits " + std::to_string(settings.data_bits) + " are not 5 to 8";
        return false;
    }
    state = base;
    state.DCBlength = sizeof state;
    state.BaudRate = static_cast<DWORD>(settings.baud);
    state.ByteSize = static_cast<BYTE>(settings.data_bits);
    switch (settings.parity) {
    case 'E': state.Parity = EVENPARITY; break;
    case 'O': state.Parity = ODDPARITY; break;
    case 'M': state.Parity = MARKPARITY; break;
    case 'S': state.Parity = SPACEPARITY; break;
    default: state.Parity = NOPARITY; break;
    }
    state.StopBits = settings.stop_bits == 2 ? TWOSTOPBITS : ONESTOPBIT;
    state.fBinary = TRUE;
    state.fParity = settings.parity != 'N';
    state.fOutxCtsFlow = FALSE;
    state.fOutxDsrFlow = FALSE;
    state.fDtrControl = DTR_CONTROL_ENABLE;
    state.fDsrSensitivity = FALSE;
    state.fTXContinueOnXoff = TRUE;
    state.fOutX = FALSE;
    state.fInX = FALSE;
    state.fErrorChar = FALSE;
    state.fNull = FALSE;
    // RS-485: RTS raised while characters go out, so that the adapter's
    // transmitter is on only then.
    state.fRtsControl = settings.rs485 ? RTS_CONTROL_TOGGLE : RTS_CONTROL_ENABLE;
    state.fAbortOnError = FALSE;
    return true;
}

COMMTIMEOUTS raw_comm_timeouts(const LineSettings& settings)
{
    COMMTIMEOUTS timeouts{};
    timeouts.ReadIntervalTimeout = MAXDWORD;
    timeouts.WriteTotalTimeoutMultiplier = static_cast<DWORD>(std::max(1L, 2 * 11000 / std::max(1L, settings.baud)));
    timeouts.WriteTotalTimeoutConstant = 2000;
    return timeouts;
}

}  // namespace mvregion
