// TCP streams to serial device servers through Winsock, started once for
// the process.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <mstcpip.h>
#include <windows.h>

#include "mvregion/system_calls.h"
#include "mvregion/win_connection.h"
#include "mvregion/windows_error.h"

namespace mvregion {
namespace {

// The first call starts Winsock and its outcome is kept, so a failed start is not tried again.
bool winsock_ready()
{
    static const bool ready = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    return ready;
}

// A TCP stream to a serial device server, non-blocking.
class StreamConnection : public WinConnection {
public:
    // Takes over the socket. The reader starts last because run_reader() uses socket_ and event_
    // at once.
    explicit StreamConnection(SOCKET socket) : socket_(socket), event_(WSACreateEvent()) { start(); }
    ~StreamConnection() override
    {
        // The reader must have ended before its socket and event are closed and before this
        // class's part of the object is gone. The base destructor's own finish() then finds no
        // thread to join.
        finish();
        closesocket(socket_);
        WSACloseEvent(event_);
    }

    // Returns how much was taken, which may be less than length. With 1000 bytes, of which send
    // takes 600 and then reports WSAEWOULDBLOCK, the result is 600 with gone false: the caller
    // keeps the other 400. A real error sets gone, but bytes already taken still count.
    long write(const char* text, long length, bool& gone, std::string& why) override
    {
        long written = 0;
        gone = false;
        while (written < length) {
            int n = system_calls().send.get()(socket_, text + written, static_cast<int>(length - written), 0);
            if (n > 0) {
                written += n;
                continue;
            }
            int error = WSAGetLastError();
            if (n < 0 && error == WSAEWOULDBLOCK) break;
            gone = true;
            why = n < 0 ? windows_error_text(static_cast<DWORD>(error)) : "nothing written";
            break;
        }
        return written;
    }

    bool wait_writable(long timeout_ms) override
    {
        fd_set writable;
        FD_ZERO(&writable);
        FD_SET(socket_, &writable);
        // Split into seconds and microseconds: 2500 ms gives 2 and 500000. Winsock ignores the
        // first argument of select; a timeout and a failure both return false.
        timeval wait{static_cast<long>(timeout_ms / 1000), static_cast<long>(timeout_ms % 1000) * 1000};
        return system_calls().select.get()(0, nullptr, &writable, nullptr, &wait) > 0;
    }

    intptr_t native_handle() const override { return static_cast<intptr_t>(socket_); }

private:
    void run_reader() override
    {
        // FD_CLOSE is asked for as well, so that a peer closing an idle connection wakes the
        // reader.
        if (WSAEventSelect(socket_, event_, FD_READ | FD_CLOSE) != 0) {
            hang_up(windows_error_text(static_cast<DWORD>(WSAGetLastError())));
            return;
        }
        for (;;) {
            // Reads until WSAEWOULDBLOCK before waiting, which also picks up input that came
            // before the event was set up.
            for (;;) {
                char chunk[512];
                int n = ::recv(socket_, chunk, sizeof chunk, 0);
                if (n > 0) {
                    // Blocks while the buffer is full, so unread input stays in the socket; false
                    // means the connection is closing.
                    if (!deliver(chunk, static_cast<size_t>(n))) return;
                    continue;
                }
                if (n == 0) {
                    hang_up("the peer closed the connection");
                    return;
                }
                int error = WSAGetLastError();
                if (error == WSAEWOULDBLOCK) break;
                hang_up(windows_error_text(static_cast<DWORD>(error)));
                return;
            }
            // When both are signalled the socket's event wins, being first; the stop is then met
            // in deliver() or at the next wait. Any result but the socket's event ends the reader.
            HANDLE events[2] = {event_, stop_event_};
            if (WaitForMultipleObjects(2, events, FALSE, INFINITE) != WAIT_OBJECT_0) return;
            WSANETWORKEVENTS happened;
            // Called for its side effect of resetting event_, which would otherwise stay signalled
            // and turn the wait into a busy loop. What happened is not examined, since the next
            // recv tells.
            WSAEnumNetworkEvents(socket_, event_, &happened);
        }
    }

    SOCKET socket_;
    WSAEVENT event_;
};

}  // namespace

// Tries the host's addresses in the order found and returns a stream on the first that connects.
// When none does, the result is null, and failure and error describe the last address tried.
std::unique_ptr<SerialConnection> open_stream(const PortName& name, const OpenOptions& options,
                                              OpenFailure& failure, std::string& error)
{
    if (!winsock_ready()) {
        failure = OpenFailure::system;
        error = "Winsock does not start";
        return nullptr;
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* found = nullptr;
    const SystemCalls& calls = system_calls();
    // getaddrinfo returns its error code directly, so WSAGetLastError is not asked.
    int status = calls.getaddrinfo.get()(name.host.c_str(), std::to_string(name.tcp_port).c_str(), &hints, &found);
    if (status != 0) {
        failure = OpenFailure::not_found;
        error = "host not found: " + windows_error_text(static_cast<DWORD>(status));
        return nullptr;
    }
    std::unique_ptr<addrinfo, void(WSAAPI*)(addrinfo*)> addresses(found, calls.freeaddrinfo.get());
    // Stands only if the list is empty; each address that fails overwrites it.
    failure = OpenFailure::refused;
    error = "no address";
    for (addrinfo* a = found; a; a = a->ai_next) {
        SOCKET s = ::socket(a->ai_family, a->ai_socktype, a->ai_protocol);
        if (s == INVALID_SOCKET) {
            failure = OpenFailure::system;
            error = windows_error_text(static_cast<DWORD>(WSAGetLastError()));
            continue;
        }
        // A child process that inherited the handle would hold the connection open after this
        // process closed it.
        SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
        // Must come before connect, so that the wait can be limited; the stream's writes rely on
        // it too.
        u_long non_blocking = 1;
        ::ioctlsocket(s, FIONBIO, &non_blocking);
        int e = 0;
        if (calls.connect.get()(s, a->ai_addr, static_cast<int>(a->ai_addrlen)) != 0) {
            e = WSAGetLastError();
            if (e == WSAEWOULDBLOCK) {
                // Winsock reports a failed connect in the third set, not among the writable
                // sockets, so both are watched.
                fd_set writable, failed;
                FD_ZERO(&writable);
                FD_ZERO(&failed);
                FD_SET(s, &writable);
                FD_SET(s, &failed);
                // The limit holds for each address: three silent ones at 2000 ms take about 6
                // seconds.
                timeval limit{static_cast<long>(options.connect_timeout_ms / 1000),
                              static_cast<long>(options.connect_timeout_ms % 1000) * 1000};
                int ready = calls.select.get()(0, nullptr, &writable, &failed, &limit);
                if (ready == 0) {
                    e = WSAETIMEDOUT;
                } else {
                    int length = sizeof e;
                    e = 0;
                    if (::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&e), &length) != 0)
                        e = WSAGetLastError();
                    // The socket was reported as failed but holds no error code; without this it
                    // would pass as connected.
                    if (e == 0 && FD_ISSET(s, &failed)) e = WSAECONNREFUSED;
                }
            }
        }
        if (e != 0) {
            ::closesocket(s);
            // A device server that refuses or does not answer in time: PORT_REFUSED.
            failure = e == WSAECONNREFUSED || e == WSAETIMEDOUT ? OpenFailure::refused : OpenFailure::system;
            error = e == WSAETIMEDOUT ? "no answer within " + std::to_string(options.connect_timeout_ms) + " ms"
                                      : windows_error_text(static_cast<DWORD>(e));
            continue;
        }
        BOOL on = TRUE;
        ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
        // A device server that vanishes without closing is noticed by the
        // keep-alive probes within about half a minute.
        ::setsockopt(s, SOL_SOCKET, SO_KEEPALIVE, reinterpret_cast<const char*>(&on), sizeof on);
        // Switched on, with the first probe after 10000 ms of silence and 5000 ms between
        // unanswered ones.
        tcp_keepalive keepalive{1, 10000, 5000};
        DWORD returned = 0;
        ::WSAIoctl(s, SIO_KEEPALIVE_VALS, &keepalive, sizeof keepalive, nullptr, 0, &returned, nullptr, nullptr);
        failure = OpenFailure::none;
        error.clear();
        return std::make_unique<StreamConnection>(s);
    }
    return nullptr;
}

}  // namespace mvregion
