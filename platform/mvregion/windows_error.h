// The text of a Windows error code (GetLastError, WSAGetLastError), as
// FormatMessageA gives it, without its line end and with the number:
// "Access denied (5)".  Windows only: compiled into MVRegion.dll and into
// zarpelt_host.
#pragma once

#include <string>

namespace mvregion {

std::string windows_error_text(unsigned long code);

}  // namespace mvregion
