#include "mvregion/log.h"

#include <atomic>
#include <cstdarg>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>

namespace mvregion {
namespace {

// Files the sinks append to are not handed to child processes: 'e'
// (O_CLOEXEC) for the GNU C library, 'N' (_O_NOINHERIT) for the Windows one.
#ifdef _WIN32
constexpr char append_mode[] = "aN";
#else
constexpr char append_mode[] = "ae";
#endif

const char* level_name(int level)
{
    switch (level) {
    case MVREGION_LOG_ERROR: return "error";
    case MVREGION_LOG_WARNING: return "warning";
    case MVREGION_LOG_INFO: return "info";
    default: return "debug";
    }
}

// One sink: a routine with its context, or a file the sink owns, or standard
// error when neither is set.
class Sink {
public:
    explicit Sink(bool with_level) : with_level_(with_level) {}

    void write(int level, const char* text)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (routine_) {
            routine_(context_, level, text);
            return;
        }
        std::FILE* out = file_ ? file_.get() : stderr;
        // A file or the terminal gets one plain line end, whatever the text
        // ended with (trace lines come with LF CR).
        size_t length = std::strlen(text);
        while (length > 0 && (text[length - 1] == '\n' || text[length - 1] == '\r')) --length;
        if (with_level_)
            std::fprintf(out, "MVRegion %s: %.*s\n", level_name(level), static_cast<int>(length), text);
        else
            std::fprintf(out, "%.*s\n", static_cast<int>(length), text);
        std::fflush(out);
    }

    void set_routine(MVRegionSink routine, void* context)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        routine_ = routine;
        context_ = context;
        file_.reset();
    }

    bool set_file(const std::string& path)
    {
        std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(nullptr, std::fclose);
        if (!path.empty()) {
            file.reset(std::fopen(path.c_str(), append_mode));
            if (!file) return false;
        }
        std::lock_guard<std::mutex> lock(mutex_);
        routine_ = nullptr;
        context_ = nullptr;
        file_ = std::move(file);
        return true;
    }

private:
    std::mutex mutex_;
    bool with_level_;
    MVRegionSink routine_ = nullptr;
    void* context_ = nullptr;
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file_{nullptr, std::fclose};
};

// Built on first use and never destroyed, so that threads still running at
// process exit can log.
Sink& log_sink()
{
    static Sink* sink = new Sink(true);
    return *sink;
}

Sink& trace_sink()
{
    static Sink* sink = new Sink(false);
    return *sink;
}

std::atomic<int>& threshold()
{
    static std::atomic<int> level{MVREGION_LOG_INFO};
    return level;
}

}  // namespace

bool log_enabled(Level level) { return static_cast<int>(level) <= threshold().load(); }

void log(Level level, const char* format, ...)
{
    if (!log_enabled(level)) return;
    char line[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    log_sink().write(static_cast<int>(level), line);
}

void set_log_sink(MVRegionSink sink, void* context) { log_sink().set_routine(sink, context); }

void set_log_level(int level)
{
    if (level < MVREGION_LOG_ERROR) level = MVREGION_LOG_ERROR;
    if (level > MVREGION_LOG_DEBUG) level = MVREGION_LOG_DEBUG;
    threshold().store(level);
}

bool set_log_file(const std::string& path) { return log_sink().set_file(path); }

void trace(const char* text)
{
    if (!text) return;
    trace_sink().write(0, text);
}

void set_trace_sink(MVRegionSink sink, void* context) { trace_sink().set_routine(sink, context); }

bool set_trace_file(const std::string& path) { return trace_sink().set_file(path); }

std::string system_error_text(int error)
{
    return std::generic_category().message(error);
}

}  // namespace mvregion
