#include "mvregion/log.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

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
//
// A routine is called at once, on the caller's thread (it must return
// promptly).  Lines for a file or standard error go into a bounded queue
// that a thread of the sink's own writes out, so that a destination that
// stops taking them (a full pipe, a stalled disk) never holds up the thread
// that logs: when the queue is full a line is dropped and counted, and the
// count is written, as a line of its own, after the last line queued before
// the first of them, once the destination takes lines again.  A change of destination and the end of the process first wait a
// little for the queue to be written.
class Sink {
public:
    static constexpr size_t capacity = 4096;  // lines waiting for the writer

    explicit Sink(bool with_level) : with_level_(with_level) {}

    void write(int level, const char* text)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        if (routine_) {
            routine_(context_, level, text);
            return;
        }
        if (queue_.size() >= capacity) {
            // The count goes out right after the last line that was queued.
            if (dropped_ == 0) queue_.back().count_after = true;
            ++dropped_;
            return;
        }
        queue_.push_back({level, text, false});
        if (!writer_started_) {
            writer_started_ = true;
            // The sink is never destroyed: its writer runs until the process ends.
            std::thread([this] { run(); }).detach();
        }
        wake_.notify_one();
    }

    void set_routine(MVRegionSink routine, void* context)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        drain(lock);
        routine_ = routine;
        context_ = context;
        file_.reset();
    }

    bool set_file(const std::string& path)
    {
        std::shared_ptr<std::FILE> file;
        if (!path.empty()) {
            std::FILE* opened = std::fopen(path.c_str(), append_mode);
            if (!opened) return false;
            file.reset(opened, std::fclose);
        }
        std::unique_lock<std::mutex> lock(mutex_);
        drain(lock);
        routine_ = nullptr;
        context_ = nullptr;
        file_ = std::move(file);
        return true;
    }

    // Waits, a little at most, until what is queued has been written.
    void flush()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        drain(lock);
    }

private:
    struct Line {
        int level;
        std::string text;
        bool count_after;  // the dropped lines' count follows it
    };

    void drain(std::unique_lock<std::mutex>& lock)
    {
        idle_.wait_for(lock, std::chrono::seconds(2), [this] { return queue_.empty() && !writing_; });
    }

    void put(std::FILE* out, int level, const std::string& text)
    {
        // A file or the terminal gets one plain line end, whatever the text
        // ended with (trace lines come with LF CR).
        size_t length = text.size();
        while (length > 0 && (text[length - 1] == '\n' || text[length - 1] == '\r')) --length;
        if (with_level_)
            std::fprintf(out, "MVRegion %s: %.*s\n", level_name(level), static_cast<int>(length), text.c_str());
        else
            std::fprintf(out, "%.*s\n", static_cast<int>(length), text.c_str());
        std::fflush(out);
    }

    void run()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            wake_.wait(lock, [this] { return !queue_.empty(); });
            Line line = std::move(queue_.front());
            queue_.pop_front();
            unsigned long dropped = 0;
            if (line.count_after) {
                dropped = dropped_;
                dropped_ = 0;
            }
            std::shared_ptr<std::FILE> file = file_;
            writing_ = true;
            lock.unlock();
            std::FILE* out = file ? file.get() : stderr;
            put(out, line.level, line.text);
            if (dropped)
                put(out, MVREGION_LOG_WARNING,
                    std::to_string(dropped) + (with_level_ ? " log" : " trace") +
                        " lines dropped: their destination did not take them in time");
            lock.lock();
            writing_ = false;
            if (queue_.empty()) idle_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    bool with_level_;
    MVRegionSink routine_ = nullptr;
    void* context_ = nullptr;
    std::shared_ptr<std::FILE> file_;
    std::deque<Line> queue_;
    unsigned long dropped_ = 0;
    bool writing_ = false;
    bool writer_started_ = false;
};

// Built on first use and never destroyed, so that threads still running at
// process exit can log.
Sink& trace_sink();

// What is queued is written before the process ends (within a bound).
void flush_at_exit();

Sink& log_sink()
{
    static Sink* sink = [] {
        std::atexit(flush_at_exit);
        return new Sink(true);
    }();
    return *sink;
}

Sink& trace_sink()
{
    static Sink* sink = [] {
        std::atexit(flush_at_exit);
        return new Sink(false);
    }();
    return *sink;
}

void flush_at_exit()
{
    log_sink().flush();
    trace_sink().flush();
}

std::atomic<int>& threshold()
{
    static std::atomic<int> level{MVREGION_LOG_INFO};
    return level;
}

}  // namespace

bool log_enabled(Level level) { return static_cast<int>(level) <= threshold().load(); }

namespace {

// The topic of the line this thread is handing to the sink: a routine is
// called on the thread that logs, so it can ask for it while it runs.
thread_local MVRegionLogTopicCode current_topic = MVREGION_TOPIC_OTHER;

void write_line(MVRegionLogTopicCode topic, Level level, const char* format, va_list args)
{
    char line[1024];
    std::vsnprintf(line, sizeof line, format, args);
    current_topic = topic;
    log_sink().write(static_cast<int>(level), line);
    current_topic = MVREGION_TOPIC_OTHER;
}

}  // namespace

void log(Level level, const char* format, ...)
{
    if (!log_enabled(level)) return;
    va_list args;
    va_start(args, format);
    write_line(MVREGION_TOPIC_OTHER, level, format, args);
    va_end(args);
}

void log(MVRegionLogTopicCode topic, Level level, const char* format, ...)
{
    if (!log_enabled(level)) return;
    va_list args;
    va_start(args, format);
    write_line(topic, level, format, args);
    va_end(args);
}

MVRegionLogTopicCode log_topic() { return current_topic; }

void set_log_sink(MVRegionSink sink, void* context) { log_sink().set_routine(sink, context); }

void set_log_level(int level)
{
    if (level < MVREGION_LOG_ERROR) level = MVREGION_LOG_ERROR;
    if (level > MVREGION_LOG_DEBUG) level = MVREGION_LOG_DEBUG;
    threshold().store(level);
}

bool set_log_file(const std::string& path) { return log_sink().set_file(path); }

void flush_log() { flush_at_exit(); }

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
