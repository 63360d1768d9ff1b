// The import table of the driver and the runtime's own C interface.
#include "host/mvregion.h"

#include <algorithm>
#include <atomic>
#include <optional>
#include <string>
#include <cstring>
#include <strings.h>
#include <type_traits>

#include "entry/dcb.h"
#include "mvregion/config_store.h"
#include "mvregion/dcb_queue.h"
#include "mvregion/log.h"
#include "mvregion/mvregion_runtime.h"
#include "mvregion/port_table.h"

static_assert(std::is_same<ReceiveRoutine, mvregion::ReceiveRoutine>::value,
              "the runtime calls the driver's receive routine as the driver declares it");

namespace {

// What the host set through the C interface wins over the parameter file.
std::atomic<bool> log_level_set{false};
// Cleared again when the host passes a null sink, so that the next SerialStart may take the file
// named in the parameter file.
std::atomic<bool> log_sink_set{false};
std::atomic<bool> trace_sink_set{false};

// The host's line tap: set before the traffic it watches, so a plain pair
// of atomics does (the context is stored first).
std::atomic<void*> tap_context{nullptr};
std::atomic<MVRegionLineTap> line_tap{nullptr};

// Hands a run of characters to the host's tap; empty runs are not reported. The routine is loaded
// once into a local, so a removal between the test and the call cannot lead to a call through
// null.
void tap(uint16_t handle, int direction, const char* data, int32_t length)
{
    if (MVRegionLineTap t = line_tap.load(); t && data && length > 0) t(tap_context.load(), handle, direction, data, length);
}

// Runs at each SerialStart, before the port table starts. A bad value is logged and leaves the
// setting as it was. The log file is opened before the trace file, so a complaint about the trace
// file already goes to the new log.
void apply_runtime_settings()
{
    using namespace mvregion;
    if (!log_level_set) {
        if (const char* level = config_value(runtime_section, "log_level")) {
            static const char* const names[] = {"error", "warning", "info", "debug"};
            // The position in names is the level number: "warning" is found at 1, which is
            // MVREGION_LOG_WARNING. Reordering the names would change the levels; -1 stands for no
            // match.
            int chosen = -1;
            for (int i = 0; i < 4; ++i)
                if (strcasecmp(level, names[i]) == 0) chosen = i;
            if (chosen < 0)
                log(Level::error, "parameter [%s] log_level = '%s' is not error, warning, info or debug",
                    runtime_section, level);
            else
                set_log_level(chosen);
        }
    }
    if (!log_sink_set) {
        if (const char* file = config_value(runtime_section, "log_file"))
            if (!set_log_file(file))
                log(Level::error, "parameter [%s] log_file = '%s' cannot be opened; the log stays on "
                    "standard error", runtime_section, file);
    }
    if (!trace_sink_set) {
        if (const char* file = config_value(runtime_section, "trace_file"))
            if (!set_trace_file(file))
                log(Level::error, "parameter [%s] trace_file = '%s' cannot be opened; the trace stays on "
                    "standard error", runtime_section, file);
    }
}

// A reason into a host's buffer of size characters, cut to fit.
void copy_reason(const std::string& text, char* reason, int32_t size)
{
    if (!reason || size <= 0) return;
    const size_t n = std::min(text.size(), static_cast<size_t>(size) - 1);
    std::memcpy(reason, text.data(), n);
    reason[n] = '\0';
}

}  // namespace

extern "C" {

// The arguments are ignored: the runtime's settings come from the parameter file and the C
// interface. A call while the layer already runs applies the file settings again and returns 1.
int16_t SerialStart(int32_t, int32_t, int32_t, int32_t, int32_t)
{
    apply_runtime_settings();
    return mvregion::PortTable::instance().start() ? 1 : 0;
}

void SerialStop(void) { mvregion::PortTable::instance().stop(); }

int16_t PortOpen(const char* portName, uint16_t* portHandle)
{
    // The driver hands over the handle field of its channel record, which is
    // not aligned: store it byte by byte.
    uint16_t handle = 0;
    // A null portHandle is passed on as null, which open() refuses with PORT_BAD_NAME, so the copy
    // below does not meet a null destination.
    int16_t result = mvregion::PortTable::instance().open(portName, portHandle ? &handle : nullptr);
    if (result == 0) std::memcpy(portHandle, &handle, sizeof handle);
    return result;
}

int16_t PortSetReceiver(uint16_t portHandle, ReceiveRoutine routine, int16_t channel, int32_t)
{
    return mvregion::PortTable::instance().set_receiver(portHandle, routine, channel);
}

int16_t PortCheck(uint16_t portHandle) { return mvregion::PortTable::instance().check(portHandle); }

int16_t PortRead(uint16_t portHandle, char* dest, int16_t* count)
{
    int16_t result = mvregion::PortTable::instance().read(portHandle, dest, count);
    // On success *count holds the number delivered, no longer the room offered. The tap runs after
    // the table has released the port's lock, on the caller's thread.
    if (result == 0 && count) tap(portHandle, 0, dest, *count);
    return result;
}

int16_t PortWrite(uint16_t portHandle, const char* text, uint16_t length)
{
    int16_t result = mvregion::PortTable::instance().write(portHandle, text, length);
    // A write may be cut short: if the port took 12 of 20 characters, the tap sees the first 12. A
    // line end that the table sends to finish an earlier torn line is not shown to the tap.
    if (result > 0) tap(portHandle, 1, text, result);  // the characters the port took
    return result;
}

void QueueAppend(void* queueHeader, DCB* dcb) { mvregion::queue_append(queueHeader, dcb); }

DCB* QueuePop(void* queueHeader) { return mvregion::queue_pop(queueHeader); }

uint8_t QueueRemove(void* queueHeader, DCB* dcb) { return mvregion::queue_remove(queueHeader, dcb) ? 1 : 0; }

const char* ConfigString(const char* section, const char* key, const char* defaultText)
{
    return mvregion::config_string(section, key, defaultText);
}

void ReportError(DCB* dcb)
{
    if (!dcb) {
        mvregion::log(MVREGION_TOPIC_ERROR_REPORT, mvregion::Level::error, "driver error report without a DCB");
        return;
    }
    mvregion::log(MVREGION_TOPIC_ERROR_REPORT, mvregion::Level::error,
                  "driver error report: command %d, channel %d, unit %d: driver status %ld, host status %d",
                  dcb->command, dcb->channel, dcb->LU, static_cast<long>(dcb->driverStatus), dcb->hostStatus);
}

void MVRegionSetConfigFile(const char* path) { mvregion::set_config_file(path ? path : ""); }

int32_t MVRegionConfigKeys(const char* section, void (*each)(void* context, const char* key), void* context)
{
    // The calls run over a local copy of the names, so a key's pointer holds during its call and
    // must be copied to be kept. With a null routine the keys are just counted.
    const std::vector<std::string> keys = mvregion::config_keys(section);
    if (each)
        for (const std::string& key : keys) each(context, key.c_str());
    return static_cast<int32_t>(keys.size());
}

int32_t MVRegionConfigSections(void (*each)(void* context, const char* section), void* context)
{
    const std::vector<std::string> sections = mvregion::config_sections();
    if (each)
        for (const std::string& section : sections) each(context, section.c_str());
    return static_cast<int32_t>(sections.size());
}

int32_t MVRegionConfigFailure(char* reason, int32_t size)
{
    const mvregion::ConfigFailure failure = mvregion::config_failure();
    copy_reason(failure.reason, reason, size);
    switch (failure.outcome) {
    case mvregion::ConfigStore::Outcome::unreadable: return 1;
    case mvregion::ConfigStore::Outcome::malformed: return 2;
    default: return 0;
    }
}

int16_t MVRegionPortFailure(const char* portName, char* reason, int32_t size)
{
    std::optional<mvregion::PortTable::Refusal> refusal =
        mvregion::PortTable::instance().refusal(portName ? portName : "(null)");
    copy_reason(refusal ? refusal->reason : "", reason, size);
    return refusal ? refusal->code : 0;
}

int32_t MVRegionLogTopic(void) { return mvregion::log_topic(); }

void MVRegionSetLogSink(MVRegionSink sink, void* context)
{
    log_sink_set = sink != nullptr;
    mvregion::set_log_sink(sink, context);
}

void MVRegionSetLogLevel(int level)
{
    log_level_set = true;
    mvregion::set_log_level(level);
}

void MVRegionLogAbout(int32_t topic, int level, const char* text)
{
    if (level < MVREGION_LOG_ERROR) level = MVREGION_LOG_ERROR;
    if (level > MVREGION_LOG_DEBUG) level = MVREGION_LOG_DEBUG;
    if (topic < MVREGION_TOPIC_OTHER || topic > MVREGION_TOPIC_DRIVER_LOAD) topic = MVREGION_TOPIC_OTHER;
    mvregion::log(static_cast<MVRegionLogTopicCode>(topic), static_cast<mvregion::Level>(level), "%s",
                  text ? text : "");
}

void MVRegionLog(int level, const char* text) { MVRegionLogAbout(MVREGION_TOPIC_OTHER, level, text); }

void MVRegionSetTraceSink(MVRegionSink sink, void* context)
{
    trace_sink_set = sink != nullptr;
    mvregion::set_trace_sink(sink, context);
}

int MVRegionSetTraceFile(const char* path)
{
    std::string name = path ? path : "";
    if (!mvregion::set_trace_file(name)) {
        mvregion::log(mvregion::Level::error, "trace file '%s' cannot be opened", name.c_str());
        return 0;
    }
    // An empty name means standard error again and clears the flag, which lets the next
    // SerialStart open the parameter file's trace_file. After a failed open the flag keeps its
    // value, as the sink does.
    trace_sink_set = !name.empty();
    return 1;
}

void MVRegionTrace(const char* text) { mvregion::trace(text); }

void MVRegionLogMessageBox(const char* caption, const char* text)
{
    std::string shown = text ? text : "";
    while (!shown.empty() && (shown.back() == '\n' || shown.back() == '\r')) shown.pop_back();
    mvregion::log(MVREGION_TOPIC_MESSAGE_BOX, mvregion::Level::error, "message box \"%s\": %s", caption ? caption : "", shown.c_str());
}

void MVRegionSetReopenDelays(int32_t minimumMs, int32_t maximumMs)
{
    mvregion::PortTable::instance().set_reopen_delays(minimumMs, maximumMs);
}

void MVRegionSetPortWatch(MVRegionPortWatch watch, void* context)
{
    mvregion::PortTable::instance().set_port_watch(watch, context);
}

void MVRegionSetLineTap(MVRegionLineTap t, void* context)
{
    // The routine is taken down first and stored last, so a thread that loads the new routine also
    // finds the new context.
    line_tap.store(nullptr);
    tap_context.store(context);
    line_tap.store(t);
}

void MVRegionSetReceiveHooks(MVRegionCallHook before, MVRegionCallHook after, void* context)
{
    mvregion::PortTable::instance().set_receive_hooks(before, after, context);
}

void MVRegionWaitIdle(void) { mvregion::PortTable::instance().wait_idle(); }

}  // extern "C"
