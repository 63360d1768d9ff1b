// What differs between systems in the serial layer, behind one header:
// opening a connection (a serial device or a TCP stream to a device server),
// moving characters without waiting, and the notification thread that waits
// for input on every open connection.  On POSIX systems one file
// (serial_port_posix.cpp); on Windows one per job: COM ports
// (com_port_win32.cpp), TCP streams and the Winsock start-up
// (tcp_stream_win32.cpp), the notification thread (port_watcher_win32.cpp),
// over the reader thread both kinds of connection share (win_connection.h).
// The rules above it (port table, receive routines, reopen) are shared.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "mvregion/port_name.h"

namespace mvregion {

// Why an open failed: the kind decides nothing but the text of the log line
// and the code PortOpen returns.
enum class OpenFailure { none, not_found, busy, refused, unsupported, system };

// One open connection.  Destroying it closes it and gives a device back its
// former line settings.
class SerialConnection {
public:
    virtual ~SerialConnection() = default;

    // Reads at most wanted characters without waiting: the number read (0
    // when nothing is waiting), or -1 when the device or the peer has gone
    // (why then says how).
    virtual long read(char* dest, long wanted, std::string& why) = 0;

    // Writes without waiting: the number of characters the system took.
    // gone is set when the device or the peer has gone.
    virtual long write(const char* text, long length, bool& gone, std::string& why) = 0;

    // Waits at most timeout_ms until the system takes characters again;
    // false when it does not (or when this kind of connection cannot wait:
    // its write already waited as long as it may).
    virtual bool wait_writable(long timeout_ms) { (void)timeout_ms; return false; }

    // False when the device or the peer is known to have gone.
    virtual bool usable() = 0;

    // Drops characters that arrived but were not read.
    virtual void discard_input() = 0;

    // The system's handle that the notification thread waits on.
    virtual intptr_t native_handle() const = 0;

    // False when the system gives this connection's name to another device
    // once this one has gone (a pseudo-terminal opened by its own numbered
    // name): reopening that name would take another program's terminal.
    virtual bool returns_under_its_name() const { return true; }
};

struct OpenOptions {
    LineSettings settings;
    long connect_timeout_ms = 3000;
};

// Each system's two kinds of port: a serial device and a TCP stream.  On
// failure they return nullptr with the kind and a reason.
std::unique_ptr<SerialConnection> open_device(const PortName& name, const OpenOptions& options,
                                              OpenFailure& failure, std::string& error);
std::unique_ptr<SerialConnection> open_stream(const PortName& name, const OpenOptions& options,
                                              OpenFailure& failure, std::string& error);

// Opens a port of either kind.
inline std::unique_ptr<SerialConnection> open_connection(const PortName& name, const OpenOptions& options,
                                                         OpenFailure& failure, std::string& error)
{
    failure = OpenFailure::none;
    return name.kind == PortName::Kind::tcp ? open_stream(name, options, failure, error)
                                            : open_device(name, options, failure, error);
}

// The notification thread.  For each watched connection it calls on_ready
// with the connection's key when input is waiting or the connection hung up;
// on_ready runs on the watcher's thread with no lock of the watcher held.
class PortWatcher {
public:
    enum class Next { keep, pause };  // pause: no progress; wait a little before the next call
    using Ready = std::function<Next(uint32_t key, bool hangup)>;

    static std::unique_ptr<PortWatcher> create(Ready on_ready);
    virtual ~PortWatcher() = default;  // stops and joins the thread

    // Watches a connection under key; input wanted or only hang-ups.
    virtual void watch(const SerialConnection& connection, uint32_t key, bool input) = 0;
    virtual void want_input(uint32_t key, bool input) = 0;
    // After unwatch no further call for key starts; the connection may then
    // be destroyed.
    virtual void unwatch(uint32_t key) = 0;

    virtual std::thread::id thread_id() const = 0;
};

}  // namespace mvregion
