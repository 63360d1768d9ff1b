/*
 * Asks Windows for the message of an error code, trims its end and appends the number, so the
 * result is never empty.
 */
#include "mvregion/windows_error.h"

#include <windows.h>

namespace mvregion {

std::string windows_error_text(unsigned long code)
{
    char* text = nullptr;
    // The system allocates the buffer and stores its address in text, hence the cast and the
    // LocalFree. Inserts such as %1 stay unexpanded, as no arguments are given.
    DWORD length = FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                      FORMAT_MESSAGE_IGNORE_INSERTS,
                                  nullptr, code, 0, reinterpret_cast<char*>(&text), 0, nullptr);
    std::string result = length && text ? std::string(text, length) : std::string();
    if (text) LocalFree(text);
    while (!result.empty() && (result.back() == '\n' || result.back() == '\r' || result.back() == ' ' ||
                               result.back() == '.'))
        result.pop_back();
    if (result.empty()) result = "system error";
    return result + " (" + std::to_string(code) + ")";
}

}  // namespace mvregion
