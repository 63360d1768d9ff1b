// COM ports through the communications API, opened for overlapped I/O,
// with the line settings of comm_settings.h.
#include <winsock2.h>
#include <windows.h>

#include "mvregion/comm_settings.h"
#include "mvregion/win_connection.h"
#include "mvregion/windows_error.h"

namespace mvregion {
namespace {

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

// "COM3" names the device \\.\COM3 (the only form that reaches COM10 and
// above); a name that already starts with \\ is used as it is.
std::string device_path(const std::string& name)
{
    if (name.compare(0, 2, "\\\\") == 0) return name;
    return "\\\\.\\" + name;
}

}  // namespace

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

}  // namespace mvregion
