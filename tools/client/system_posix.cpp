#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>

#include "system.h"

namespace zarpelt::client {

bool can_redraw(std::FILE* stream) { return ::isatty(::fileno(stream)) == 1; }

std::string program_directory()
{
    char path[PATH_MAX];
    ssize_t length = ::readlink("/proc/self/exe", path, sizeof path);
    if (length <= 0 || static_cast<size_t>(length) >= sizeof path) return "";
    std::string file(path, static_cast<size_t>(length));
    return file.substr(0, file.rfind('/'));
}

Loopback::Loopback()
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 4) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(fd);
        return;
    }
    socket_ = fd;
    name_ = "tcp:127.0.0.1:" + std::to_string(ntohs(address.sin_port));
}

Loopback::~Loopback()
{
    if (socket_ >= 0) ::close(static_cast<int>(socket_));
}

}  // namespace zarpelt::client
