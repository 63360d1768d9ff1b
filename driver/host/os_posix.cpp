// Linux: the Windows services come from the host process by name, and the
// host calls DllMain itself after dlopen.
#include <pthread.h>

#include "entry/target.h"
#include "host/os_services.h"

extern "C" {
// Maps the driver's system services onto pthread mutexes and two functions the host process
// supplies under their Windows names, and turns the host's DllMain calls into ModuleAttach and
// ModuleDetach. The locks are initialised statically, so no attach call is needed before OsLock.
void OutputDebugStringA(const char* text);
int MessageBoxA(void* owner, const char* text, const char* caption, uint32_t type);
ZP_EXPORT int DllMain(void* instance, uint32_t reason, void* reserved);
}

namespace {
// Recursive, so a thread already holding a lock can take it again; each OsLock then needs its own
// OsUnlock before another thread gets in.
pthread_mutex_t locks[LOCK_COUNT] = {
#define ZP_LOCK_INIT PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP
    ZP_LOCK_INIT, ZP_LOCK_INIT, ZP_LOCK_INIT, ZP_LOCK_INIT, ZP_LOCK_INIT, ZP_LOCK_INIT,
    ZP_LOCK_INIT, ZP_LOCK_INIT, ZP_LOCK_INIT, ZP_LOCK_INIT, ZP_LOCK_INIT, ZP_LOCK_INIT,
    ZP_LOCK_INIT, ZP_LOCK_INIT, ZP_LOCK_INIT, ZP_LOCK_INIT, ZP_LOCK_INIT, ZP_LOCK_INIT,
    ZP_LOCK_INIT, ZP_LOCK_INIT, ZP_LOCK_INIT, ZP_LOCK_INIT, ZP_LOCK_INIT, ZP_LOCK_INIT,
    ZP_LOCK_INIT, ZP_LOCK_INIT, ZP_LOCK_INIT, ZP_LOCK_INIT, ZP_LOCK_INIT, ZP_LOCK_INIT,
    ZP_LOCK_INIT, ZP_LOCK_INIT, ZP_LOCK_INIT,
#undef ZP_LOCK_INIT
};
static_assert(sizeof(locks) / sizeof(locks[0]) == LOCK_COUNT, "one initialiser per lock");
}  // namespace

void OsDebugOutput(const char* line) { OutputDebugStringA(line); }

void OsMessageBox(const char* text) { MessageBoxA(nullptr, text, "Error", 0); }

void OsLock(int index) { pthread_mutex_lock(&locks[index]); }

void OsUnlock(int index) { pthread_mutex_unlock(&locks[index]); }

int DllMain(void*, uint32_t reason, void*)
{
    // Reason 1 is process attach, whose result goes back to the host.
    if (reason == 1) return ModuleAttach();
    if (reason == 0) ModuleDetach();
    return 1;
}
