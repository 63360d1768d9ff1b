// The system calls of the serial layer, reached through one table (as a
// database engine reaches its file system through its syscall table), so
// that a test can put its own function in place of one and make the system
// misbehave on purpose: a write that takes only part of the text, EAGAIN,
// EINTR, a connect that never completes, a device that vanishes, a host
// name that is not found.  Each entry starts as the system's own function
// and goes back to it on reset().
//
// On POSIX systems the layer's connections go through the table (opening,
// reading, writing, connecting, waiting, name look-up); the notification
// thread's own wake-up descriptor does not.  On Windows the TCP streams'
// connect, their writes, the waits for both and the name look-up do; the
// COM ports, and the streams' reads on reader threads of their own, do not.
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
// The calling convention of the system's socket functions, which a
// replacement must have too.
#define MVREGION_SYSCALL WSAAPI
#else
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>
#define MVREGION_SYSCALL
#endif

#include <atomic>

namespace mvregion {

template <typename Function>
class SystemCall {
public:
    explicit SystemCall(Function system) : system_(system), current_(system) {}

    // The function in use now; any thread, at any time.
    Function get() const { return current_.load(std::memory_order_acquire); }
    // The system's own, for a replacement that passes some calls through.
    Function system() const { return system_; }
    // Puts f in place (nullptr: the system's own); the one before it.
    Function set(Function f) { return current_.exchange(f ? f : system_, std::memory_order_acq_rel); }
    void reset() { set(nullptr); }

private:
    const Function system_;
    std::atomic<Function> current_;
};

struct SystemCalls {
#ifdef _WIN32
    SystemCall<int(WSAAPI*)(SOCKET s, const char* buffer, int size, int flags)> send;
    SystemCall<int(WSAAPI*)(SOCKET s, const sockaddr* address, int length)> connect;
    SystemCall<int(WSAAPI*)(int count, fd_set* readable, fd_set* writable, fd_set* failed, timeval* limit)>
        select;
#else
    SystemCall<int (*)(const char* path, int flags)> open;
    SystemCall<ssize_t (*)(int fd, void* buffer, size_t size)> read;
    SystemCall<ssize_t (*)(int fd, const void* buffer, size_t size)> write;
    SystemCall<ssize_t (*)(int fd, void* buffer, size_t size, int flags)> recv;
    SystemCall<ssize_t (*)(int fd, const void* buffer, size_t size, int flags)> send;
    SystemCall<int (*)(int fd, const sockaddr* address, socklen_t length)> connect;
    SystemCall<int (*)(pollfd* fds, nfds_t count, int timeout_ms)> poll;
#endif
    SystemCall<int(MVREGION_SYSCALL*)(const char* host, const char* service, const addrinfo* hints,
                                      addrinfo** found)>
        getaddrinfo;
    SystemCall<void(MVREGION_SYSCALL*)(addrinfo* found)> freeaddrinfo;
};

// The process's table.
SystemCalls& system_calls();

// Puts a replacement in place for its life and the former function back
// after it (tests).
template <typename Function>
class SystemCallReplaced {
public:
    SystemCallReplaced(SystemCall<Function>& call, Function replacement) : call_(call), before_(call.set(replacement))
    {
    }
    ~SystemCallReplaced() { call_.set(before_); }
    SystemCallReplaced(const SystemCallReplaced&) = delete;
    SystemCallReplaced& operator=(const SystemCallReplaced&) = delete;

private:
    SystemCall<Function>& call_;
    Function before_;
};

}  // namespace mvregion
