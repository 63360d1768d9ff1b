// Loading a driver library the way the I/O server does.
//
// Windows (driver_library_win32.cpp): LoadLibrary, whose loader calls
// DllMain and binds the driver's ordinal imports from MVRegion.dll; a
// driver whose DllMain answers 0 fails to load and is reported as refusing.
// FreeLibrary in the destructor makes the loader call DllMain(handle, 0, 0).
// Linux (driver_library_posix.cpp): the runtime's names (libMVRegion.so) must be global before the driver is
// loaded: a host links libMVRegion.so (zarpelt_host does) or calls
// make_runtime_global() first.  load() opens the driver with RTLD_NOW and
// RTLD_LOCAL and calls DllMain(handle, 1, 0); a driver that answers 0 is
// closed again and reported as refusing to load.  The destructor calls
// DllMain(handle, 0, 0) and then closes the library; by then no timer or
// receive routine of the driver may be left (close its channels first).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

struct DCB;

namespace zarpelt {

class DriverLibrary {
public:
    static std::unique_ptr<DriverLibrary> load(const std::string& path, std::string& error);
    // Opens a runtime library with RTLD_GLOBAL so that a driver loaded later
    // finds its names; false with the reason on failure.
    static bool make_runtime_global(const std::string& path, std::string& error);

    ~DriverLibrary();
    DriverLibrary(const DriverLibrary&) = delete;
    DriverLibrary& operator=(const DriverLibrary&) = delete;

    // The driver's entry, as a driver call of the host's timer service
    // (host_callback.h): the timers the call starts with period 0 run on
    // this thread once it has returned.
    int32_t call(DCB* dcb) const;
    // The driver's DebugMask word.
    void set_debug_mask(uint32_t mask) const
    {
        if (mask_) *mask_ = mask;
    }
    uint32_t debug_mask() const { return mask_ ? *mask_ : 0; }
    const std::string& path() const { return path_; }

private:
    using Entry = int32_t (*)(DCB*);
    using Main = int (*)(void*, uint32_t, void*);
    DriverLibrary(void* handle, std::string path, Entry driver, Main main, uint32_t* mask)
        : handle_(handle), path_(std::move(path)), driver_(driver), main_(main), mask_(mask)
    {
    }

    void* handle_;
    std::string path_;
    Entry driver_;
    Main main_;
    uint32_t* mask_;
};

}  // namespace zarpelt
