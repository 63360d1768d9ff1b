// The ports of the process: handles, receive routines and the background
// reopen of lost ports.  Shared by every system; the system's part sits
// behind serial_port.h.
//
// Threads: PortOpen, PortSetReceiver and PortCheck run on the command
// thread, PortWrite on timer threads, PortRead on the notification thread
// (or the command thread when the host polls).  Each port has its own lock,
// held only around the port's own state and never while a receive routine
// runs; a routine may call back into any port operation.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "mvregion/serial_port.h"

namespace mvregion {

typedef void (*ReceiveRoutine)(int16_t channel);

// Results of the port operations, as the driver receives them.
enum PortCode : int16_t {
    PORT_OK           = 0,
    PORT_BAD_NAME     = 1,    // PortOpen: the name is not a port name
    PORT_NOT_FOUND    = 2,    // PortOpen: no such device or host
    PORT_BUSY         = 3,    // PortOpen: in use by another channel or program
    PORT_REFUSED      = 4,    // PortOpen: the device server refused or did not answer
    PORT_UNSUPPORTED  = 5,    // PortOpen: not a serial device, or settings it cannot take
    PORT_SYSTEM       = 6,    // PortOpen: any other failure of the system
    PORT_NOT_STARTED  = 7,    // PortOpen: SerialStart has not been called
    PORT_BAD_HANDLE   = 101,  // no port has this handle
    PORT_LOST         = 102,  // the device or the peer has gone; reopening in the background
};

class PortTable {
public:
    static PortTable& instance();

    bool start();
    void stop();

    int16_t open(const char* name, uint16_t* handle);

    // Why the latest open of a port name (the text given to PortOpen)
    // failed: the code it returned and the reason in words, as the log line
    // gives it after "PortOpen('NAME'): ".  None when that open succeeded or
    // the name was never opened.  The host reads it; the driver never does.
    struct Refusal {
        int16_t code = PORT_OK;
        std::string reason;
    };
    std::optional<Refusal> refusal(const std::string& name);
    int16_t set_receiver(uint16_t handle, ReceiveRoutine routine, int16_t channel);
    int16_t check(uint16_t handle);
    int16_t read(uint16_t handle, char* dest, int16_t* count);
    int16_t write(uint16_t handle, const char* text, uint16_t length);

    void set_reopen_delays(long minimum_ms, long maximum_ms);
    // Told of every loss (lost true, with the reason) and return of a port.
    using PortWatch = void (*)(void* context, uint16_t handle, int lost, const char* reason);
    void set_port_watch(PortWatch watch, void* context);
    // Hooks run around every receive routine call (mvregion_runtime.h).
    using CallHook = void (*)(void* context);
    void set_receive_hooks(CallHook before, CallHook after, void* context);
    void wait_idle();

private:
    struct Port;
    using Clock = std::chrono::steady_clock;

    std::shared_ptr<Port> find(uint16_t handle);
    // Logs and records a failed open; returns code.  hint, when given, is a
    // second log line and part of the recorded reason.
    int16_t refuse(const std::string& name, int16_t code, const std::string& reason, const std::string& hint = "");
    void opened(const std::string& name);
    PortWatcher::Next on_ready(uint32_t key, bool hangup);
    // With the port's lock held: tells the host's watch.
    void tell(uint16_t handle, bool lost, const std::string& why);
    // Called with the port's lock held: drops the connection and queues the reopen.
    void lose(Port& port, const std::string& why);
    // Writes text, waiting while the system takes no more, for at most
    // write_timeout_ms_ in all; the number of characters written.
    long write_within(Port& port, const char* text, long length);
    void reopen_loop();

    // The table, the threads and the settings below.  Lock order: a port's
    // lock, then mutex_, then reopen_mutex_ or call_mutex_; mutex_ is never
    // held while a port's lock is taken.
    std::mutex mutex_;
    std::vector<std::shared_ptr<Port>> ports_;  // handle h is ports_[h - 1]
    std::unique_ptr<PortWatcher> watcher_;
    std::thread reopener_;
    // Leaf lock: taken under a port's lock to wake the reopen thread.
    std::mutex reopen_mutex_;
    std::condition_variable reopen_wake_;
    bool reopen_pending_ = false;
    bool reopen_stop_ = false;
    bool started_ = false;
    bool stopping_ = false;
    long reopen_min_ms_ = 250;
    long reopen_max_ms_ = 5000;
    bool delays_set_ = false;
    long connect_timeout_ms_ = 3000;
    long write_timeout_ms_ = 1000;  // how long one write may wait for a peer that has stopped reading

    // The host's port watch: set before the ports it watches, so a pair of
    // atomics does (the context is stored first).
    std::atomic<void*> watch_context_{nullptr};
    std::atomic<PortWatch> watch_{nullptr};

    // The latest failed open of each name (leaf lock).
    std::mutex refusals_mutex_;
    std::map<std::string, Refusal> refusals_;

    // Receive routine calls, for wait_idle().
    std::mutex call_mutex_;
    std::condition_variable call_done_;
    bool calling_ = false;
    uint64_t call_serial_ = 0;
    CallHook before_ = nullptr;
    CallHook after_ = nullptr;
    void* hook_context_ = nullptr;
};

}  // namespace mvregion
