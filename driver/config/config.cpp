// Loading the protocol configuration from the host's parameter store.
#include "config/config.h"

#include <atomic>

#include "host/mvregion.h"
#include "host/os_services.h"
#include "trace/trace.h"

namespace {
const char SECTION[] = "QUANDEL";

// The line options on, one bit per LINE_OPTION_KEYS entry.  Read on every channel's threads without the configuration lock.
std::atomic<uint32_t> LineOptions{0};

const char* ReadFromStore(const char* key, void*) { return ConfigString(SECTION, key, ""); }

void TraceRefusal(const char* key, int c, const char* earlier, void*)
{
    if (!(DebugMask & TR_PROTO)) return;
    if (earlier)
        TraceLine("LoadConfiguration", "%s repeats the name of %s, entry not loaded", key, earlier);
    else
        TraceLine("LoadConfiguration", "%s holds a control character (0x%02X), entry not loaded", key, c);
}
}  // namespace

void LoadConfiguration(void)
{
    ConfigLock();
    LoadNames(ReadFromStore, TraceRefusal, nullptr);

    LineOptions.store(ReadLineOptions(ReadFromStore, nullptr), std::memory_order_relaxed);
    ConfigUnlock();
}

bool LineOptionOn(int option) { return (LineOptions.load(std::memory_order_relaxed) & static_cast<uint32_t>(option)) != 0; }

void ConfigLock(void) { OsLock(LOCK_CONFIG); }

void ConfigUnlock(void) { OsUnlock(LOCK_CONFIG); }
