// The part of the Windows serial layer that both kinds of connection share
// (defined here, used by the COM ports, the TCP streams and the watcher):
// every connection has a reader thread of its
// own that waits for input (an overlapped WaitCommEvent and ReadFile on a
// port, WSAEventSelect on a socket) and keeps what arrives in a buffer;
// read() takes from that buffer and never waits.  The notification thread
// waits on one signal that every reader raises, and then looks at the
// buffers of the connections it watches.  Includes <windows.h>: no file that
// sees the host's DCB may include this one.
#pragma once

#include <winsock2.h>
#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "mvregion/serial_port.h"

namespace mvregion {

// Input a connection keeps before its reader waits for room.
inline constexpr size_t buffer_limit = 64 * 1024;

// What every reader raises when it has something new, and what the
// notification thread waits on.  Shared, so that a connection may outlive
// the watcher that watched it.
class Signal {
public:
    void raise()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        raised_ = true;
        wake_.notify_all();
    }
    void clear()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        raised_ = false;
    }
    // Until raised or the deadline (max: none).
    void wait(std::chrono::steady_clock::time_point deadline)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        while (!raised_) {
            // On the system clock, in short steps, like the other waits of the runtime.
            auto now = std::chrono::steady_clock::now();
            if (deadline <= now) return;
            auto step = std::min<std::chrono::steady_clock::duration>(deadline - now, std::chrono::milliseconds(100));
            wake_.wait_until(lock, std::chrono::system_clock::now() + step);
        }
    }

private:
    std::mutex mutex_;
    std::condition_variable wake_;
    bool raised_ = false;
};

// The part both kinds share: the reader thread, its buffer and its end.
class WinConnection : public SerialConnection {
public:
    WinConnection() : stop_event_(CreateEventA(nullptr, TRUE, FALSE, nullptr)) {}
    ~WinConnection() override
    {
        finish();
        CloseHandle(stop_event_);
    }

    long read(char* dest, long wanted, std::string& why) override
    {
        if (wanted <= 0) return 0;
        std::lock_guard<std::mutex> lock(mutex_);
        if (!buffer_.empty()) {
            size_t n = std::min(buffer_.size(), static_cast<size_t>(wanted));
            buffer_.copy(dest, n);
            buffer_.erase(0, n);
            room_.notify_all();
            return static_cast<long>(n);
        }
        if (gone_) {
            why = why_;
            return -1;
        }
        return 0;
    }

    bool usable() override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return !gone_;
    }

    void discard_input() override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        buffer_.clear();
        room_.notify_all();
    }

    // For the notification thread.
    void attach(std::shared_ptr<Signal> signal)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        signal_ = std::move(signal);
    }
    bool has_input()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return !buffer_.empty();
    }
    bool gone()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return gone_;
    }

protected:
    // Starts the reader; the class that defines run_reader() calls it last
    // in its constructor and finish() first in its destructor.
    void start() { thread_ = std::thread([this] { run_reader(); }); }

    // Stops the reader and waits for it.
    void finish()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
            room_.notify_all();
        }
        SetEvent(stop_event_);
        if (thread_.joinable()) thread_.join();
    }

    virtual void run_reader() = 0;

    // Keeps what arrived; waits while the buffer is full.  False when the
    // connection is being closed.
    bool deliver(const char* text, size_t length)
    {
        std::shared_ptr<Signal> signal;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            room_.wait(lock, [this] { return stopping_ || buffer_.size() < buffer_limit; });
            if (stopping_) return false;
            buffer_.append(text, length);
            signal = signal_;
        }
        if (signal) signal->raise();
        return true;
    }

    // The device or the peer has gone; read() says why once the buffer is empty.
    void hang_up(const std::string& why)
    {
        std::shared_ptr<Signal> signal;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stopping_) return;
            gone_ = true;
            why_ = why;
            signal = signal_;
        }
        if (signal) signal->raise();
    }

    bool stopping()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return stopping_;
    }

    HANDLE stop_event_;

private:
    std::mutex mutex_;
    std::condition_variable room_;
    std::string buffer_;
    bool gone_ = false;
    bool stopping_ = false;
    std::string why_;
    std::shared_ptr<Signal> signal_;
    std::thread thread_;
};

}  // namespace mvregion
