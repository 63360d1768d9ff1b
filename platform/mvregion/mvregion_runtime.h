// The runtime's own C interface, beside the driver's import table.
//
// libMVRegion.so serves the driver through the names of driver/host/mvregion.h
// (and OutputDebugStringA / MessageBoxA).  A host program sets the runtime up
// through the functions below, all C linkage, safe to call from any thread.
// Every function may be called before SerialStart; the settings they make
// apply from then on.
#pragma once

#include <cstdint>

extern "C" {

enum MVRegionLogLevel {
    MVREGION_LOG_ERROR   = 0,
    MVREGION_LOG_WARNING = 1,
    MVREGION_LOG_INFO    = 2,
    MVREGION_LOG_DEBUG   = 3,
};

// Receives one finished line (no line end) of the log or of the trace.  The
// sink is called with the sink's own lock held, one line at a time, from any
// thread; it must return promptly and must not log itself.
typedef void (*MVRegionSink)(void* context, int level, const char* line);

// Names the parameter file read by ConfigString and by the runtime's own
// sections.  0 or "" forgets the file (every key then takes its default).
// Without a call, the environment variable MVREGION_CONFIG names it.  The
// file is read at the first look-up after the call.
void MVRegionSetConfigFile(const char* path);

// Calls each once for every key that the parameter file sets in section (in
// lower case, in alphabetical order), so that a host can name keys it does
// not know; returns how many there were.
int32_t MVRegionConfigKeys(const char* section, void (*each)(void* context, const char* key), void* context);

// Calls each once for every section of the parameter file, also one without
// keys, as the file first spells it and in the file's order; returns how
// many there were.
int32_t MVRegionConfigSections(void (*each)(void* context, const char* section), void* context);

// Why the latest reading of the parameter file failed: 0 when it was read
// (or no file is named), 1 when it could not be read, 2 when a line of it
// is malformed; the reason, as the runtime's log line words it ("parameter
// file 'plant.ini', line 3: not a [section], ..."), goes into reason (at most
// size - 1 characters and a NUL; reason may be 0).  Reads the file now when
// it has not been read since it was named.
int32_t MVRegionConfigFailure(char* reason, int32_t size);

// Why the latest PortOpen of portName (the same text) failed: the status it
// returned, or 0 when that open succeeded or the name was never opened; the
// reason ("cannot open the device: No such file or directory") goes into
// reason as above.  A host tells its user why with it; the log's wording is
// no part of this interface.
int16_t MVRegionPortFailure(const char* portName, char* reason, int32_t size);

// Replaces the log sink; 0 restores the default (standard error).
void MVRegionSetLogSink(MVRegionSink sink, void* context);

// What a log line is about.  A host that tells its user of these in its own
// words (from the calls named) leaves their log lines out by topic; the
// wording of a line is no part of this interface.
enum MVRegionLogTopicCode {
    MVREGION_TOPIC_OTHER        = 0,
    MVREGION_TOPIC_PORT_OPEN    = 1,  // a port did not open (MVRegionPortFailure)
    MVREGION_TOPIC_PORT_LOST    = 2,  // an open port was lost (MVRegionSetPortWatch)
    MVREGION_TOPIC_CONFIG_FILE  = 3,  // the parameter file failed (MVRegionConfigFailure)
    MVREGION_TOPIC_ERROR_REPORT = 4,  // the driver's ReportError
    MVREGION_TOPIC_MESSAGE_BOX  = 5,  // the driver's MessageBoxA
    MVREGION_TOPIC_DRIVER_LOAD  = 6,  // the driver (or the runtime) did not load; the loader returns why
};
// The topic of the line that the log sink is being handed; called from
// within the sink routine (on its thread), MVREGION_TOPIC_OTHER elsewhere.
int32_t MVRegionLogTopic(void);
// Lines above this level are dropped (default MVREGION_LOG_INFO).
void MVRegionSetLogLevel(int level);
// Writes one line to the runtime's log (for host code that shares it).
void MVRegionLog(int level, const char* text);
// The same, for a line about one of the topics above (MVRegionLogTopicCode).
void MVRegionLogAbout(int32_t topic, int level, const char* text);

// Replaces the trace sink that OutputDebugStringA writes to; 0 restores the
// default (standard error).  The sink gets each trace text as the driver
// handed it over, line end included; the level argument is always 0.
void MVRegionSetTraceSink(MVRegionSink sink, void* context);
// Appends trace lines to a file instead; 0 or "" returns to standard error.
// Returns 0 when the file could not be opened (the sink is then unchanged).
int MVRegionSetTraceFile(const char* path);

// Hands a text to the trace sink, as the driver's OutputDebugStringA does
// on Linux; a Windows host that copies the driver's debugger output calls it.
void MVRegionTrace(const char* text);
// Writes the error line that stands for a message box of the driver
// (caption and text, line ends cut), as its MessageBoxA does on Linux.
void MVRegionLogMessageBox(const char* caption, const char* text);

// Delays of the background reopen of a lost port: the first try after
// minimum milliseconds, doubling up to maximum.
void MVRegionSetReopenDelays(int32_t minimumMs, int32_t maximumMs);

// Sees every run of characters as it passes a port: what the driver wrote
// (direction 1, the characters the port took) and what it read (direction 0),
// on the thread that moved it, with the port's handle.  A host shows or
// counts the line's traffic with it; it must return promptly and must not
// call port operations.  0 removes it.
// Hears of every loss and return of a port: lost 1 with the reason ("read
// failed: Input/output error") when it is lost, lost 0 when the background
// reopen has it back; with the port's handle, on the thread that saw it and
// with the port's lock held: it must return promptly and must not call port
// operations.  0 removes it.  (The log says the same in its own words.)
typedef void (*MVRegionPortWatch)(void* context, uint16_t portHandle, int lost, const char* reason);
void MVRegionSetPortWatch(MVRegionPortWatch watch, void* context);

typedef void (*MVRegionLineTap)(void* context, uint16_t portHandle, int direction, const char* data,
                                int32_t length);
void MVRegionSetLineTap(MVRegionLineTap tap, void* context);

// Brackets every call of a receive routine on the notification thread:
// before runs right before the routine and after right after it returns,
// both as part of the call (MVRegionWaitIdle waits for them too).  The
// host's timer service uses them to run, on the notification thread, the
// work that the routine left for it (see zarpelt_host/timer_service.h).
// before and after 0 remove them.
typedef void (*MVRegionCallHook)(void* context);
void MVRegionSetReceiveHooks(MVRegionCallHook before, MVRegionCallHook after, void* context);

// Waits until no receive routine that was running at the call is still
// running (returns at once on the notification thread itself).  A host calls
// it after removing a receive routine and before freeing what the routine
// uses or unloading its code.
void MVRegionWaitIdle(void);

}  // extern "C"
