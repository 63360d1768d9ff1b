// Small helpers for the runtime's tests: a log capture, a wait for a
// condition with a generous time-out (never a sleep to let things settle),
// and a temporary directory.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "mvregion/mvregion_runtime.h"
#include "temp_dir.h"

namespace testing_support {

// Polls cheaply until the condition holds; false after the time-out.
inline bool wait_until(const std::function<bool()>& condition,
                       std::chrono::milliseconds timeout = std::chrono::seconds(20))
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return condition();
        std::this_thread::yield();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// A fresh directory of the test's own (tests/support/temp_dir.h).
using zarpelt::TempDir;

// Collects the runtime's log lines while it lives (at debug level); a line
// with a topic (MVRegionLogTopic) is kept as "LEVEL: {topic N} TEXT".
class LogCapture {
public:
    LogCapture()
    {
        MVRegionSetLogSink(&LogCapture::sink, this);
        MVRegionSetLogLevel(MVREGION_LOG_DEBUG);
    }
    ~LogCapture()
    {
        MVRegionSetLogSink(nullptr, nullptr);
        MVRegionSetLogLevel(MVREGION_LOG_INFO);
    }

    bool has(const std::string& part) const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& line : lines_)
            if (line.find(part) != std::string::npos) return true;
        return false;
    }
    bool has_all(std::initializer_list<std::string> parts) const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& line : lines_) {
            bool all = true;
            for (const auto& part : parts) all = all && line.find(part) != std::string::npos;
            if (all) return true;
        }
        return false;
    }
    std::string text() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        std::string all;
        for (const auto& line : lines_) all += line + '\n';
        return all;
    }
    void clear()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.clear();
    }

private:
    static void sink(void* context, int level, const char* line)
    {
        auto* self = static_cast<LogCapture*>(context);
        std::lock_guard<std::mutex> lock(self->mutex_);
        static const char* const names[] = {"error", "warning", "info", "debug"};
        const int topic = MVRegionLogTopic();
        self->lines_.push_back(std::string(names[level & 3]) + ": " +
                               (topic ? "{topic " + std::to_string(topic) + "} " : std::string()) + line);
    }

    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

}  // namespace testing_support
