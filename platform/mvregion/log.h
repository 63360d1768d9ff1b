// The runtime's log and trace sinks.
//
// log() formats one line and hands it to the log sink when its level is
// within the threshold; trace() hands a text to the trace sink.  Both sinks
// start as standard error and are replaceable (mvregion_runtime.h).  Safe
// from every thread; lines never interleave.  Neither waits for a file or
// standard error: a bounded queue and a thread of each sink's own write
// them, and lines that find the queue full are dropped and counted (the
// count is logged once the destination takes lines again).
#pragma once

#include <cstdio>
#include <string>

#include "mvregion/mvregion_runtime.h"

namespace mvregion {

enum class Level { error = MVREGION_LOG_ERROR, warning = MVREGION_LOG_WARNING,
                   info = MVREGION_LOG_INFO, debug = MVREGION_LOG_DEBUG };

void log(Level level, const char* format, ...) __attribute__((format(printf, 2, 3)));
// A line about one of the topics a host may show in its own words
// (MVRegionLogTopicCode).
void log(MVRegionLogTopicCode topic, Level level, const char* format, ...) __attribute__((format(printf, 3, 4)));
// The topic of the line being handed to the sink routine on this thread.
MVRegionLogTopicCode log_topic();
bool log_enabled(Level level);

void set_log_sink(MVRegionSink sink, void* context);
void set_log_level(int level);
// Appends log lines to a file (in place of the current sink); false when it
// cannot be opened.
bool set_log_file(const std::string& path);
// Waits (at most a few seconds) until the queued log and trace lines are written.
void flush_log();

void trace(const char* text);
void set_trace_sink(MVRegionSink sink, void* context);
bool set_trace_file(const std::string& path);

// The text of a system error number ("No such file or directory").
std::string system_error_text(int error);

}  // namespace mvregion
