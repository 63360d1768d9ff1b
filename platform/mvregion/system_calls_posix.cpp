/*
 * Builds the process's one table of system calls on first use, each entry starting as the POSIX
 * function itself.
 */
#include "mvregion/system_calls.h"

#include <fcntl.h>
#include <unistd.h>

namespace mvregion {
namespace {

// The system declares open() with a variable argument list, so its address does not fit the
// table's two-argument pointer type.
int open_file(const char* path, int flags) { return ::open(path, flags); }

}  // namespace

SystemCalls& system_calls()
{
    // Entries stand in the order of the SystemCalls members.
    static SystemCalls table{
        SystemCall<int (*)(const char*, int)>(&open_file),
        SystemCall<ssize_t (*)(int, void*, size_t)>(&::read),
        SystemCall<ssize_t (*)(int, const void*, size_t)>(&::write),
        SystemCall<ssize_t (*)(int, void*, size_t, int)>(&::recv),
        SystemCall<ssize_t (*)(int, const void*, size_t, int)>(&::send),
        SystemCall<int (*)(int, const sockaddr*, socklen_t)>(&::connect),
        SystemCall<int (*)(pollfd*, nfds_t, int)>(&::poll),
        SystemCall<int (*)(const char*, const char*, const addrinfo*, addrinfo**)>(&::getaddrinfo),
        SystemCall<void (*)(addrinfo*)>(&::freeaddrinfo),
    };
    return table;
}

}  // namespace mvregion
