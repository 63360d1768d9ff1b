// The two Windows services the driver uses, as Linux hosts provide them: the
// debugger output stream goes to the trace sink, and a message box becomes a
// log line (it never waits for anyone to dismiss it).
#include <cstdint>
#include <string>

#include "mvregion/log.h"

extern "C" {

void OutputDebugStringA(const char* text) { mvregion::trace(text); }

int MessageBoxA(void*, const char* text, const char* caption, uint32_t)
{
    std::string shown = text ? text : "";
    while (!shown.empty() && (shown.back() == '\n' || shown.back() == '\r')) shown.pop_back();
    mvregion::log(mvregion::Level::error, "message box \"%s\": %s", caption ? caption : "", shown.c_str());
    return 1;  // IDOK: the one button
}

}  // extern "C"
