// Where the station listens: a pseudo-terminal, a serial device or a TCP
// port, each reached through one file descriptor once a client is there.
#pragma once

#include <termios.h>

#include <memory>
#include <string>
#include <string_view>

#include "mvregion/port_name.h"

namespace station {

struct LineSpec {
    enum class Kind { pty, serial, tcp };
    Kind kind = Kind::pty;
    // tcp
    std::string host;
    int port = 0;
    // serial
    std::string device;
    mvregion::LineSettings settings;
};

// "pty", "tcp:HOST:PORT" or "DEVICE[:SETTINGS]" with SETTINGS BAUD,
// BAUD,FORMAT or FORMAT (9600,8N1; 8E1): the driver's host's port names,
// read by the host's own rules (port 0 picks a free TCP port).
bool parse_line_spec(std::string_view text, LineSpec& spec, std::string& error);

class Line {
public:
    static std::unique_ptr<Line> open(const LineSpec& spec, std::string& error);
    ~Line();
    Line(const Line&) = delete;
    Line& operator=(const Line&) = delete;

    // What a client opens or connects to: "/dev/pts/7", "tcp:127.0.0.1:4711".
    const std::string& name() const { return name_; }

    // The descriptor to read requests from and write answers to; -1 while a
    // TCP line has no client.
    int data_fd() const { return data_fd_; }

    // TCP only: the listening socket, to poll while there is no client.
    int listen_fd() const { return listen_fd_; }

    // TCP only: takes the next waiting client; false when none was waiting.
    bool accept_client(std::string& peer);

    // TCP only: the client has gone or failed; wait for the next one.
    void drop_client();

    bool is_tcp() const { return kind_ == LineSpec::Kind::tcp; }

private:
    Line() = default;
    LineSpec::Kind kind_ = LineSpec::Kind::pty;
    std::string name_;
    int data_fd_ = -1;
    int listen_fd_ = -1;
    int pty_slave_fd_ = -1;  // kept open so the master never sees a hang-up
    bool restore_termios_ = false;
    struct termios saved_termios_ {};
};

}  // namespace station
