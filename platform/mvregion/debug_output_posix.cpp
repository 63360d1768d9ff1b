// The two Windows services the driver uses, as Linux hosts provide them: the
// debugger output stream goes to the trace sink, and a message box becomes a
// log line (it never waits for anyone to dismiss it).
#include <cstdint>

#include "mvregion/mvregion_runtime.h"

extern "C" {

void OutputDebugStringA(const char* text) { MVRegionTrace(text); }

int MessageBoxA(void*, const char* text, const char* caption, uint32_t)
{
    MVRegionLogMessageBox(caption, text);
    return 1;  // IDOK: the one button
}

}  // extern "C"
