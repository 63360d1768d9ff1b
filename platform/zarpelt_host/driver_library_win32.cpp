// Windows: LoadLibrary, whose loader runs the driver's DllMain itself
// (attach at load, detach at FreeLibrary).  The driver's imports from
// MVRegion.dll are bound by the loader, by ordinal.
//
// The driver's trace lines and message boxes go to the system's own
// OutputDebugStringA and MessageBoxA.  Once the driver is loaded, its two
// imports of them are pointed at copies that first hand the text to the
// runtime (the trace sink, the log), as on Linux, and then call the system's
// routine: a debugger still sees every line and a box still shows.
//
// <windows.h> has a DCB of its own (the serial port's); this file needs
// none of it, so it is renamed on the way in and the host's DCB, which
// driver_library.h declares, is the only one.
#define DCB WIN32_SERIAL_DCB
#include <windows.h>
#undef DCB

#include "zarpelt_host/driver_library.h"
#include "zarpelt_host/import_redirect.h"

#include "host/mvregion.h"
#include "mvregion/mvregion_runtime.h"
#include "mvregion/windows_error.h"

namespace zarpelt {
namespace {

void log_error(const std::string& text) { MVRegionLogAbout(MVREGION_TOPIC_DRIVER_LOAD, MVREGION_LOG_ERROR, text.c_str()); }

void WINAPI copy_debug_output(LPCSTR text)
{
    MVRegionTrace(text);
    OutputDebugStringA(text);
}

int WINAPI copy_message_box(HWND owner, LPCSTR text, LPCSTR caption, UINT type)
{
    MVRegionLogMessageBox(caption, text);
    return MessageBoxA(owner, text, caption, type);
}

}  // namespace

bool DriverLibrary::make_runtime_global(const std::string& path, std::string& error)
{
    // A module loaded once serves every later import of its name.
    if (LoadLibraryA(path.c_str())) return true;
    error = "cannot load the runtime '" + path + "': " + mvregion::windows_error_text(GetLastError());
    log_error(error);
    return false;
}

std::unique_ptr<DriverLibrary> DriverLibrary::load(const std::string& path, std::string& error)
{
    // Referenced so that a host linking zarpelt_host imports MVRegion.dll
    // itself, before any driver.
    static void* const runtime_anchor = reinterpret_cast<void*>(&SerialStart);
    (void)runtime_anchor;

    // No "cannot find the DLL" box from the system: the error comes back here.
    UINT previous = SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
    HMODULE module = LoadLibraryA(path.c_str());
    DWORD code = GetLastError();
    SetErrorMode(previous);
    if (!module) {
        error = code == ERROR_DLL_INIT_FAILED ? "driver refused to load: '" + path + "'"
                                              : "cannot load the driver '" + path + "': " + mvregion::windows_error_text(code);
        log_error(error);
        return nullptr;
    }
    auto driver = reinterpret_cast<Entry>(reinterpret_cast<void*>(GetProcAddress(module, "Driver")));
    auto main = reinterpret_cast<Main>(reinterpret_cast<void*>(GetProcAddress(module, "DllMain")));
    auto mask = reinterpret_cast<uint32_t*>(GetProcAddress(module, "DebugMask"));
    if (!driver) {
        error = "'" + path + "' is not a driver: it exports no Driver";
        log_error(error);
        FreeLibrary(module);
        return nullptr;
    }
    redirect_import(module, "OutputDebugStringA", reinterpret_cast<void*>(&copy_debug_output));
    redirect_import(module, "MessageBoxA", reinterpret_cast<void*>(&copy_message_box));
    return std::unique_ptr<DriverLibrary>(new DriverLibrary(module, path, driver, main, mask));
}

DriverLibrary::~DriverLibrary()
{
    // The loader calls DllMain(module, 0, 0) on the way out.
    FreeLibrary(static_cast<HMODULE>(handle_));
}

}  // namespace zarpelt
