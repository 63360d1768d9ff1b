#include <winsock2.h>
#include <windows.h>
#include <io.h>

#include "system.h"

namespace zarpelt::client {

bool can_redraw(std::FILE* stream)
{
    if (_isatty(_fileno(stream)) == 0) return false;
    HANDLE console = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
    DWORD mode = 0;
    if (!GetConsoleMode(console, &mode)) return false;
    const DWORD controls = 0x0004;  // ENABLE_VIRTUAL_TERMINAL_PROCESSING
    return (mode & controls) != 0 || SetConsoleMode(console, mode | controls) != 0;
}

std::string program_directory()
{
    char path[MAX_PATH];
    DWORD length = GetModuleFileNameA(nullptr, path, sizeof path);
    if (length == 0 || length >= sizeof path) return "";
    std::string file(path, length);
    size_t slash = file.find_last_of("\\/");
    return slash == std::string::npos ? "" : file.substr(0, slash);
}

Loopback::Loopback()
{
    WSADATA data;
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return;
    SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) {
        WSACleanup();
        return;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int length = sizeof address;
    if (::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(s, 4) != 0 ||
        ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::closesocket(s);
        WSACleanup();
        return;
    }
    socket_ = static_cast<long long>(s);
    name_ = "tcp:127.0.0.1:" + std::to_string(ntohs(address.sin_port));
}

Loopback::~Loopback()
{
    if (socket_ >= 0) {
        ::closesocket(static_cast<SOCKET>(socket_));
        WSACleanup();
    }
}

}  // namespace zarpelt::client
