/*
 * Fills the process's one table with the Winsock functions when it is first asked for.
 */
#include "mvregion/system_calls.h"

namespace mvregion {

SystemCalls& system_calls()
{
    // Built once, even with several threads calling; entries follow the member order of
    // SystemCalls.
    static SystemCalls table{
        SystemCall<int(WSAAPI*)(SOCKET, const char*, int, int)>(&::send),
        SystemCall<int(WSAAPI*)(SOCKET, const sockaddr*, int)>(&::connect),
        SystemCall<int(WSAAPI*)(int, fd_set*, fd_set*, fd_set*, timeval*)>(&::select),
        SystemCall<int(WSAAPI*)(const char*, const char*, const addrinfo*, addrinfo**)>(&::getaddrinfo),
        SystemCall<void(WSAAPI*)(addrinfo*)>(&::freeaddrinfo),
    };
    return table;
}

}  // namespace mvregion
