// A stand-in driver for the loader's tests: it records what the loader does
// with it in the test program (loader_test_record, exported by the program)
// and refuses to load when built with FAKE_REFUSES=1.
#include <cstdint>

struct DCB;

extern "C" void loader_test_record(const char* event);

extern "C" __attribute__((visibility("default"))) int DllMain(void*, uint32_t reason, void*)
{
    loader_test_record(reason == 1 ? "attach" : reason == 0 ? "detach" : "other");
    return reason == 1 && FAKE_REFUSES ? 0 : 1;
}

extern "C" __attribute__((visibility("default"))) int32_t Driver(DCB*) { return 42; }

extern "C" {
__attribute__((visibility("default"))) uint32_t DebugMask = 0;
}

__attribute__((destructor)) static void unloaded() { loader_test_record("unloaded"); }
