// The serial layer on Windows: COM ports through the communications API, TCP
// streams through Winsock, and the notification thread.
//
// Every connection has a reader thread of its own that waits for input (an
// overlapped WaitCommEvent and ReadFile on a port, WSAEventSelect on a
// socket) and keeps what arrives in a buffer; read() takes from that buffer
// and never waits.  The notification thread waits on one signal that every
// reader raises, and then looks at the buffers of the connections it
// watches.  This file sees no host record, so the DCB of <windows.h> (the
// port's device control block) meets no other.
#include "mvregion/serial_port.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <mstcpip.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <vector>

#include "mvregion/comm_settings.h"
#include "mvregion/log.h"
#include "mvregion/system_calls.h"
#include "mvregion/windows_error.h"

namespace mvregion {
namespace {

// Input a connection keeps before its reader waits for room.
constexpr size_t buffer_limit = 64 * 1024;

bool winsock_ready()
{
    static const bool ready = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    return ready;
}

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

// A COM port, opened for overlapped I/O.
class PortConnection : public WinConnection {
public:
    PortConnection(HANDLE handle, const ::DCB& saved_state, const COMMTIMEOUTS& saved_timeouts)
        : handle_(handle), saved_state_(saved_state), saved_timeouts_(saved_timeouts)
    {
        start();
    }
    ~PortConnection() override
    {
        finish();
        ::DCB state = saved_state_;
        COMMTIMEOUTS timeouts = saved_timeouts_;
        SetCommState(handle_, &state);
        SetCommTimeouts(handle_, &timeouts);
        CloseHandle(handle_);
    }

    long write(const char* text, long length, bool& gone, std::string& why) override
    {
        gone = false;
        if (length <= 0) return 0;
        OVERLAPPED overlapped{};
        overlapped.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        DWORD written = 0;
        // The port's write time-out (set at open) bounds the wait.
        if (!WriteFile(handle_, text, static_cast<DWORD>(length), &written, &overlapped)) {
            DWORD error = GetLastError();
            if (error != ERROR_IO_PENDING || !GetOverlappedResult(handle_, &overlapped, &written, TRUE)) {
                error = GetLastError();
                gone = true;
                why = windows_error_text(error);
            }
        }
        CloseHandle(overlapped.hEvent);
        return static_cast<long>(written);
    }

    intptr_t native_handle() const override { return reinterpret_cast<intptr_t>(handle_); }

    void discard_input() override
    {
        PurgeComm(handle_, PURGE_RXCLEAR);
        WinConnection::discard_input();
    }

private:
    // Waits for one overlapped operation or for the stop; false on the stop
    // (the operation is cancelled) or a failure (error set).
    bool complete(OVERLAPPED& overlapped, DWORD& count, DWORD& error)
    {
        HANDLE events[2] = {overlapped.hEvent, stop_event_};
        if (WaitForMultipleObjects(2, events, FALSE, INFINITE) != WAIT_OBJECT_0) {
            CancelIo(handle_);
            GetOverlappedResult(handle_, &overlapped, &count, TRUE);
            error = 0;
            return false;
        }
        if (!GetOverlappedResult(handle_, &overlapped, &count, FALSE)) {
            error = GetLastError();
            return false;
        }
        return true;
    }

    void run_reader() override
    {
        OVERLAPPED overlapped{};
        overlapped.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        DWORD error = 0;
        for (;;) {
            error = 0;
            // Everything that waits: the port's read time-outs make ReadFile
            // return at once with what there is.
            for (;;) {
                char chunk[512];
                DWORD got = 0;
                ResetEvent(overlapped.hEvent);
                if (!ReadFile(handle_, chunk, sizeof chunk, &got, &overlapped)) {
                    error = GetLastError();
                    if (error != ERROR_IO_PENDING || !complete(overlapped, got, error)) goto end;
                }
                if (got == 0) break;
                if (!deliver(chunk, got)) goto end;
            }
            DWORD mask = 0;
            ResetEvent(overlapped.hEvent);
            if (!WaitCommEvent(handle_, &mask, &overlapped)) {
                error = GetLastError();
                DWORD ignored = 0;
                if (error != ERROR_IO_PENDING || !complete(overlapped, ignored, error)) goto end;
            }
            if (mask & EV_ERR || mask == 0) {
                // A framing error or an overrun: clear it so that reading
                // goes on.  A wait that ends with no event at all is how some
                // drivers report a port that is going away: if the port no
                // longer answers it has gone, else a short pause keeps such
                // a driver from making this a busy loop.
                DWORD errors = 0;
                COMSTAT status{};
                if (!ClearCommError(handle_, &errors, &status)) {
                    error = GetLastError();
                    goto end;
                }
                if (mask == 0 && WaitForSingleObject(stop_event_, 10) == WAIT_OBJECT_0) {
                    error = 0;
                    goto end;
                }
            }
        }
    end:
        if (error != 0 && !stopping()) hang_up(windows_error_text(error));
        CloseHandle(overlapped.hEvent);
    }

    HANDLE handle_;
    ::DCB saved_state_;
    COMMTIMEOUTS saved_timeouts_;
};

// A TCP stream to a serial device server, non-blocking.
class StreamConnection : public WinConnection {
public:
    explicit StreamConnection(SOCKET socket) : socket_(socket), event_(WSACreateEvent()) { start(); }
    ~StreamConnection() override
    {
        finish();
        closesocket(socket_);
        WSACloseEvent(event_);
    }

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
        timeval wait{static_cast<long>(timeout_ms / 1000), static_cast<long>(timeout_ms % 1000) * 1000};
        return system_calls().select.get()(0, nullptr, &writable, nullptr, &wait) > 0;
    }

    intptr_t native_handle() const override { return static_cast<intptr_t>(socket_); }

private:
    void run_reader() override
    {
        if (WSAEventSelect(socket_, event_, FD_READ | FD_CLOSE) != 0) {
            hang_up(windows_error_text(static_cast<DWORD>(WSAGetLastError())));
            return;
        }
        for (;;) {
            for (;;) {
                char chunk[512];
                int n = ::recv(socket_, chunk, sizeof chunk, 0);
                if (n > 0) {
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
            HANDLE events[2] = {event_, stop_event_};
            if (WaitForMultipleObjects(2, events, FALSE, INFINITE) != WAIT_OBJECT_0) return;
            WSANETWORKEVENTS happened;
            WSAEnumNetworkEvents(socket_, event_, &happened);
        }
    }

    SOCKET socket_;
    WSAEVENT event_;
};

// "COM3" names the device \\.\COM3 (the only form that reaches COM10 and
// above); a name that already starts with \\ is used as it is.
std::string device_path(const std::string& name)
{
    if (name.compare(0, 2, "\\\\") == 0) return name;
    return "\\\\.\\" + name;
}

}  // namespace

bool raw_comm_state(const LineSettings& settings, const ::DCB& base, ::DCB& state, std::string& error)
{
    if (settings.data_bits < 5 || settings.data_bits > 8) {
        error = "data bits " + std::to_string(settings.data_bits) + " are not 5 to 8";
        return false;
    }
    state = base;
    state.DCBlength = sizeof state;
    state.BaudRate = static_cast<DWORD>(settings.baud);
    state.ByteSize = static_cast<BYTE>(settings.data_bits);
    switch (settings.parity) {
    case 'E': state.Parity = EVENPARITY; break;
    case 'O': state.Parity = ODDPARITY; break;
    case 'M': state.Parity = MARKPARITY; break;
    case 'S': state.Parity = SPACEPARITY; break;
    default: state.Parity = NOPARITY; break;
    }
    state.StopBits = settings.stop_bits == 2 ? TWOSTOPBITS : ONESTOPBIT;
    state.fBinary = TRUE;
    state.fParity = settings.parity != 'N';
    state.fOutxCtsFlow = FALSE;
    state.fOutxDsrFlow = FALSE;
    state.fDtrControl = DTR_CONTROL_ENABLE;
    state.fDsrSensitivity = FALSE;
    state.fTXContinueOnXoff = TRUE;
    state.fOutX = FALSE;
    state.fInX = FALSE;
    state.fErrorChar = FALSE;
    state.fNull = FALSE;
    // RS-485: RTS raised while characters go out, so that the adapter's
    // transmitter is on only then.
    state.fRtsControl = settings.rs485 ? RTS_CONTROL_TOGGLE : RTS_CONTROL_ENABLE;
    state.fAbortOnError = FALSE;
    return true;
}

COMMTIMEOUTS raw_comm_timeouts(const LineSettings& settings)
{
    COMMTIMEOUTS timeouts{};
    timeouts.ReadIntervalTimeout = MAXDWORD;
    timeouts.WriteTotalTimeoutMultiplier = static_cast<DWORD>(std::max(1L, 2 * 11000 / std::max(1L, settings.baud)));
    timeouts.WriteTotalTimeoutConstant = 2000;
    return timeouts;
}

std::unique_ptr<SerialConnection> open_device(const PortName& name, const OpenOptions& options,
                                              OpenFailure& failure, std::string& error)
{
    const LineSettings& settings = options.settings;
    {
        ::DCB probe{};
        if (!raw_comm_state(settings, probe, probe, error)) {
            failure = OpenFailure::unsupported;
            return nullptr;
        }
    }
    HANDLE handle = CreateFileA(device_path(name.path).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        DWORD e = GetLastError();
        // A COM port that another program holds answers "access denied".
        failure = e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND || e == ERROR_INVALID_NAME
                      ? OpenFailure::not_found
                  : e == ERROR_ACCESS_DENIED || e == ERROR_SHARING_VIOLATION ? OpenFailure::busy
                                                                             : OpenFailure::system;
        error = failure == OpenFailure::busy ? "in use by another program (" + windows_error_text(e) + ")"
                                             : windows_error_text(e);
        return nullptr;
    }
    auto fail = [&](OpenFailure kind, const std::string& why) {
        CloseHandle(handle);
        failure = kind;
        error = why;
        return nullptr;
    };
    ::DCB saved_state{};
    saved_state.DCBlength = sizeof saved_state;
    COMMTIMEOUTS saved_timeouts{};
    if (!GetCommState(handle, &saved_state) || !GetCommTimeouts(handle, &saved_timeouts))
        return fail(OpenFailure::unsupported, "not a serial device (" + windows_error_text(GetLastError()) + ")");

    ::DCB state;
    raw_comm_state(settings, saved_state, state, error);
    if (!SetCommState(handle, &state))
        return fail(OpenFailure::unsupported, "the device does not take " + settings.text() + " (" +
                                                  windows_error_text(GetLastError()) + ")");

    COMMTIMEOUTS timeouts = raw_comm_timeouts(settings);
    if (!SetCommTimeouts(handle, &timeouts) || !SetCommMask(handle, EV_RXCHAR | EV_ERR)) {
        DWORD e = GetLastError();
        SetCommState(handle, &saved_state);
        return fail(OpenFailure::system, windows_error_text(e));
    }
    SetupComm(handle, 4096, 4096);
    PurgeComm(handle, PURGE_RXCLEAR | PURGE_TXCLEAR);
    failure = OpenFailure::none;
    return std::make_unique<PortConnection>(handle, saved_state, saved_timeouts);
}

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
    int status = calls.getaddrinfo.get()(name.host.c_str(), std::to_string(name.tcp_port).c_str(), &hints, &found);
    if (status != 0) {
        failure = OpenFailure::not_found;
        error = "host not found: " + windows_error_text(static_cast<DWORD>(status));
        return nullptr;
    }
    std::unique_ptr<addrinfo, void(WSAAPI*)(addrinfo*)> addresses(found, calls.freeaddrinfo.get());
    failure = OpenFailure::refused;
    error = "no address";
    for (addrinfo* a = found; a; a = a->ai_next) {
        SOCKET s = ::socket(a->ai_family, a->ai_socktype, a->ai_protocol);
        if (s == INVALID_SOCKET) {
            failure = OpenFailure::system;
            error = windows_error_text(static_cast<DWORD>(WSAGetLastError()));
            continue;
        }
        SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
        u_long non_blocking = 1;
        ::ioctlsocket(s, FIONBIO, &non_blocking);
        int e = 0;
        if (calls.connect.get()(s, a->ai_addr, static_cast<int>(a->ai_addrlen)) != 0) {
            e = WSAGetLastError();
            if (e == WSAEWOULDBLOCK) {
                fd_set writable, failed;
                FD_ZERO(&writable);
                FD_ZERO(&failed);
                FD_SET(s, &writable);
                FD_SET(s, &failed);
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
        tcp_keepalive keepalive{1, 10000, 5000};
        DWORD returned = 0;
        ::WSAIoctl(s, SIO_KEEPALIVE_VALS, &keepalive, sizeof keepalive, nullptr, 0, &returned, nullptr, nullptr);
        failure = OpenFailure::none;
        error.clear();
        return std::make_unique<StreamConnection>(s);
    }
    return nullptr;
}

namespace {

// The notification thread: reports each watched connection that has input
// (when input is wanted) or has gone, level by level like the Linux one.
class SignalWatcher : public PortWatcher {
public:
    explicit SignalWatcher(Ready on_ready) : on_ready_(std::move(on_ready)), signal_(std::make_shared<Signal>())
    {
        thread_ = std::thread([this] { run(); });
    }

    ~SignalWatcher() override
    {
        stopping_ = true;
        signal_->raise();
        thread_.join();
    }

    void watch(const SerialConnection& connection, uint32_t key, bool input) override
    {
        // Every connection of this system is a WinConnection; the watcher
        // only hands it the signal and asks for its state.
        auto& watched = const_cast<WinConnection&>(static_cast<const WinConnection&>(connection));
        {
            std::lock_guard<std::mutex> lock(mutex_);
            watches_[key] = Watch{&watched, input, false, {}};
            watched.attach(signal_);
        }
        signal_->raise();
    }

    void want_input(uint32_t key, bool input) override
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            auto it = watches_.find(key);
            if (it == watches_.end()) return;
            it->second.input = input;
            it->second.paused = false;
        }
        signal_->raise();
    }

    void unwatch(uint32_t key) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = watches_.find(key);
        if (it == watches_.end()) return;
        it->second.connection->attach(nullptr);
        watches_.erase(it);
    }

    std::thread::id thread_id() const override { return thread_.get_id(); }

private:
    using Clock = std::chrono::steady_clock;
    static constexpr auto pause_time = std::chrono::milliseconds(20);

    struct Watch {
        WinConnection* connection;
        bool input;
        bool paused;
        Clock::time_point resume;
    };
    struct Report {
        uint32_t key;
        bool hangup;
        bool input;
    };

    // The connections to report now; deadline: when the first pause ends.
    std::vector<Report> due(Clock::time_point& deadline)
    {
        std::vector<Report> reports;
        std::lock_guard<std::mutex> lock(mutex_);
        auto now = Clock::now();
        deadline = Clock::time_point::max();
        for (auto& [key, w] : watches_) {
            if (w.paused && w.resume > now) {
                deadline = std::min(deadline, w.resume);
                continue;
            }
            w.paused = false;
            bool gone = w.connection->gone();
            bool input = w.input && w.connection->has_input();
            if (gone || input) reports.push_back(Report{key, gone, input});
        }
        return reports;
    }

    void pause(uint32_t key)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = watches_.find(key);
        if (it == watches_.end()) return;
        it->second.paused = true;
        it->second.resume = Clock::now() + pause_time;
    }

    void run()
    {
        while (!stopping_) {
            signal_->clear();
            Clock::time_point deadline;
            std::vector<Report> reports = due(deadline);
            for (const Report& report : reports) {
                if (stopping_) break;
                Next next = on_ready_(report.key, report.hangup);
                // A hang-up with nothing left to read that the port table let
                // stand is asked about again after a pause, not in a loop.
                if (next == Next::pause || (report.hangup && !report.input)) pause(report.key);
            }
            if (reports.empty()) signal_->wait(deadline);
        }
    }

    Ready on_ready_;
    std::shared_ptr<Signal> signal_;
    std::atomic<bool> stopping_{false};
    std::mutex mutex_;
    std::map<uint32_t, Watch> watches_;
    std::thread thread_;
};

}  // namespace

std::unique_ptr<PortWatcher> PortWatcher::create(Ready on_ready)
{
    return std::make_unique<SignalWatcher>(std::move(on_ready));
}

}  // namespace mvregion
