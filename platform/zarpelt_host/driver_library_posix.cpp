// Linux: dlopen, and the driver's DllMain called by hand.
#include "zarpelt_host/driver_library.h"

#include <dlfcn.h>

#include <cstring>

#include "host/mvregion.h"
#include "mvregion/mvregion_runtime.h"
#include "text_file/text_file.h"

namespace zarpelt {
namespace {

// dlerror clears its text once read, so this is called once per failure, before any other dl call;
// the fallback avoids building a std::string from null.
std::string last_error()
{
    const char* text = ::dlerror();
    return text ? text : "unknown error";
}

void log_error(const std::string& text) { MVRegionLogAbout(MVREGION_TOPIC_DRIVER_LOAD, MVREGION_LOG_ERROR, text.c_str()); }

}  // namespace

bool DriverLibrary::make_runtime_global(const std::string& path, std::string& error)
{
    // The handle is dropped and never closed, so the library stays loaded, with its names global.
    if (::dlopen(path.c_str(), RTLD_NOW | RTLD_GLOBAL)) return true;
    error = "cannot load the runtime '" + path + "': " + last_error();
    log_error(error);
    return false;
}

std::unique_ptr<DriverLibrary> DriverLibrary::load(const std::string& path, std::string& error)
{
    // Referenced so that linking zarpelt_host always brings libMVRegion.so
    // into the process, with its names global, before any driver.
    static void* const runtime_anchor = reinterpret_cast<void*>(&SerialStart);
    (void)runtime_anchor;

    // dlopen would wait on a FIFO for good: only a regular file is loaded.
    text_file::ReadResult regular = text_file::check_regular(path);
    if (!regular.ok) {
        error = "cannot load the driver '" + path + "': " +
                (regular.problem.empty() ? std::string(std::strerror(regular.error)) : regular.problem);
        log_error(error);
        return nullptr;
    }
    ::dlerror();
    // RTLD_NOW makes a missing function fail here rather than in the middle of a later driver
    // call; RTLD_LOCAL keeps the exports of several loaded drivers apart.
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        error = "cannot load the driver '" + path + "': " + last_error();
        log_error(error);
        return nullptr;
    }
    auto driver = reinterpret_cast<Entry>(::dlsym(handle, "Driver"));
    auto main = reinterpret_cast<Main>(::dlsym(handle, "DllMain"));
    // DebugMask is optional: without it mask is null, set_debug_mask does nothing and debug_mask
    // answers 0.
    auto mask = static_cast<uint32_t*>(::dlsym(handle, "DebugMask"));
    if (!driver || !main) {
        error = "'" + path + "' is not a driver: it exports no " + (driver ? "DllMain" : "Driver");
        log_error(error);
        ::dlclose(handle);
        return nullptr;
    }
    // On a refusal no DriverLibrary exists yet, so DllMain gets no matching call with 0; the
    // handle is just closed.
    if (main(handle, 1, nullptr) == 0) {
        error = "driver refused to load: '" + path + "'";
        log_error(error);
        ::dlclose(handle);
        return nullptr;
    }
    return std::unique_ptr<DriverLibrary>(new DriverLibrary(handle, path, driver, main, mask));
}

DriverLibrary::~DriverLibrary()
{
    // Must come before dlclose, which may unmap the code main_ points at; load never builds an
    // object with a null main_.
    main_(handle_, 0, nullptr);
    ::dlclose(handle_);
}

}  // namespace zarpelt
