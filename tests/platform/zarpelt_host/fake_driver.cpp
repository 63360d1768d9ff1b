// A stand-in driver for the loader's tests: it records what the loader does
// with it in the test program (loader_test_record, exported by the program)
// and refuses to load when built with FAKE_REFUSES=1.  On Windows DllMain is
// the real entry, called by the system's loader; on Linux the host calls it.
#include <cstdint>

#ifdef _WIN32
#include <windows.h>

#define FAKE_EXPORT __declspec(dllexport)

namespace {
// A DLL finds the program's export at run time.
void record(const char* event)
{
    using Record = void (*)(const char*);
    auto found = reinterpret_cast<Record>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA(nullptr), "loader_test_record")));
    if (found) found(event);
}
}  // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID)
#else
#define FAKE_EXPORT __attribute__((visibility("default")))

extern "C" void loader_test_record(const char* event);

namespace {
void record(const char* event) { loader_test_record(event); }
}  // namespace

extern "C" FAKE_EXPORT int DllMain(void*, uint32_t reason, void*)
#endif
{
    record(reason == 1 ? "attach" : reason == 0 ? "detach" : "other");
    return reason == 1 && FAKE_REFUSES ? 0 : 1;
}

extern "C" FAKE_EXPORT int32_t Driver(void*) { return 42; }

extern "C" {
FAKE_EXPORT uint32_t DebugMask = 0;
}

__attribute__((destructor)) static void unloaded() { record("unloaded"); }
