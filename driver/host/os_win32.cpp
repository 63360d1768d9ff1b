// Windows: kernel32 and user32 services; DllMain is the loader's entry.
// This file sees no host record, so the DCB of <windows.h> meets no other.
#include <windows.h>

#include "host/os_services.h"

namespace {
CRITICAL_SECTION locks[LOCK_COUNT];
}

void OsDebugOutput(const char* line) { OutputDebugStringA(line); }

void OsMessageBox(const char* text) { MessageBoxA(nullptr, text, "Error", MB_OK); }

void OsLock(int index) { EnterCriticalSection(&locks[index]); }

void OsUnlock(int index) { LeaveCriticalSection(&locks[index]); }

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID)
{
    switch (reason) {
    case DLL_PROCESS_ATTACH:
        // A refused attach is followed by the loader's detach call, which
        // gives the locks back; deleting them here as well would delete twice.
        for (CRITICAL_SECTION& lock : locks) InitializeCriticalSection(&lock);
        return ModuleAttach() ? TRUE : FALSE;
    case DLL_PROCESS_DETACH:
        ModuleDetach();
        for (CRITICAL_SECTION& lock : locks) DeleteCriticalSection(&lock);
        return TRUE;
    default:
        return TRUE;
    }
}
