/*
 * Runs one line and one link in a single poll loop. Each turn advances the link to the present,
 * collects the characters now due, writes what the descriptor takes and then waits in ppoll for
 * input, for room to write or for the link's next event. What could not be written stays in
 * pending and leads the next write. A TCP line outlives its client and goes back to listening; on
 * another line the same loss ends the loop with an error.
 */
#include "serve.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace station {

namespace {

// gone means the other end went away, which a TCP line survives; failed ends the loop on either
// kind of line.
enum class Io { ok, gone, failed };

// Writes as much of pending as the descriptor takes now.
Io write_some(int fd, std::string& pending)
{
    while (!pending.empty()) {
        ssize_t n = ::write(fd, pending.data(), pending.size());
        if (n > 0) {
            pending.erase(0, static_cast<std::size_t>(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // A full descriptor is no failure: the rest stays in pending and the loop then asks
            // for POLLOUT.
            return Io::ok;
        } else {
            return errno == EPIPE || errno == ECONNRESET || errno == EIO ? Io::gone : Io::failed;
        }
    }
    return Io::ok;
}

// Reads everything waiting and hands it to the link.
Io read_all(int fd, Link& link)
{
    // Reads until the descriptor reports EAGAIN, so it must be non-blocking; a blocking one would
    // stall the loop here once the input is drained.
    char buffer[4096];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            link.receive(std::string_view(buffer, static_cast<std::size_t>(n)), Clock::now());
        } else if (n == 0) {
            return Io::gone;
        } else if (errno == EINTR) {
            continue;
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            return Io::ok;
        } else {
            return errno == ECONNRESET || errno == EIO ? Io::gone : Io::failed;
        }
    }
}

}  // namespace

ServeResult serve(Line& line, Link& link, const volatile std::sig_atomic_t& stop, volatile std::sig_atomic_t& wake,
                  const sigset_t& wait_mask, const std::function<void(const std::string&)>& note)
{
    ServeResult result;
    std::string pending;
    // Link and pending are emptied with the client, so the next one gets no characters meant for
    // the last.
    auto lose_client = [&](const char* why) {
        note(std::string("client ") + why);
        line.drop_client();
        link.reset();
        pending.clear();
    };
    auto fail = [&](const char* what) {
        result.error = std::string(what) + " " + line.name() + ": " + std::strerror(errno);
        result.status = 1;
    };

    while (!stop) {
        if (wake) {
            wake = 0;
            link.end_silence();
            note("the silent stations answer from now on");
        }
        Time now = Clock::now();
        link.advance(now);
        pending += link.take_due(now);
        int fd = line.data_fd();
        if (fd >= 0 && !pending.empty()) {
            Io io = write_some(fd, pending);
            if (io == Io::failed) {
                fail("cannot write to");
                return result;
            }
            if (io == Io::gone) {
                if (!line.is_tcp()) {
                    fail("cannot write to");
                    return result;
                }
                lose_client("went away");
                continue;
            }
        } else if (fd < 0) {
            // Nobody is connected: characters that fall due now are dropped, not saved for the
            // next client.
            pending.clear();
        }

        struct pollfd watch {};
        if (fd >= 0) {
            watch.fd = fd;
            // POLLOUT is asked for only with characters left over; an idle descriptor is nearly
            // always writable and would wake the loop at once on each turn.
            watch.events = static_cast<short>(POLLIN | (pending.empty() ? 0 : POLLOUT));
        } else {
            watch.fd = line.listen_fd();
            watch.events = POLLIN;
        }
        struct timespec wait {};
        struct timespec* timeout = nullptr;
        if (std::optional<Time> next = link.next_event()) {
            // An event already past would give a negative time, which ppoll refuses, so it becomes
            // 0. 1500000000 ns splits into 1 s and 500000000 ns.
            long long ns = std::max<long long>(0, (*next - Clock::now()).count());
            wait.tv_sec = static_cast<time_t>(ns / 1000000000);
            wait.tv_nsec = static_cast<long>(ns % 1000000000);
            timeout = &wait;
        }
        int ready = ppoll(&watch, 1, timeout, &wait_mask);
        if (ready < 0) {
            // A signal ended the wait; the head of the loop looks at stop and wake.
            if (errno == EINTR) continue;
            fail("cannot wait on");
            return result;
        }
        if (ready == 0) continue;

        if (fd < 0) {
            std::string peer;
            if (line.accept_client(peer)) {
                ++result.clients;
                link.reset();
                note("client " + peer + " connected");
            }
            continue;
        }
        // A hangup or error is also taken to read_all, whose result tells the end of a client from
        // a failure.
        if (watch.revents & (POLLIN | POLLHUP | POLLERR)) {
            Io io = read_all(fd, link);
            if (io == Io::failed || (io == Io::gone && !line.is_tcp())) {
                fail("cannot read from");
                return result;
            }
            if (io == Io::gone) lose_client("went away");
        }
    }
    return result;
}

}  // namespace station
