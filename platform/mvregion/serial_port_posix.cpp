// The serial layer on Linux: termios devices, TCP streams and an epoll
// notification thread.
#include "mvregion/serial_port.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/serial.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <map>
#include <mutex>

#include "mvregion/log.h"
#include "mvregion/system_calls.h"
#include "mvregion/termios_settings.h"

namespace mvregion {
namespace {

std::string errno_text(int error) { return system_error_text(error); }

SystemCalls& sys() { return system_calls(); }

// Reads and writes of a file descriptor, shared by devices and streams.
class FdConnection : public SerialConnection {
public:
    // Takes ownership of fd, which the destructor closes. stream picks recv and send over read and
    // write, and decides what a read of 0 means.
    explicit FdConnection(int fd, bool stream) : fd_(fd), stream_(stream) {}
    ~FdConnection() override
    {
        if (fd_ >= 0) ::close(fd_);
    }

    // Gives the bytes read, 0 when nothing waits now, or -1 with why filled in once the line has
    // ended or failed. It doesn't wait, since both open functions make the descriptor
    // non-blocking.
    long read(char* dest, long wanted, std::string& why) override
    {
        if (wanted <= 0) return 0;
        for (;;) {
            ssize_t n = stream_ ? sys().recv.get()(fd_, dest, static_cast<size_t>(wanted), 0)
                                : sys().read.get()(fd_, dest, static_cast<size_t>(wanted));
            if (n > 0) return static_cast<long>(n);
            if (n == 0) {
                // A stream's 0 is its end.  A raw terminal (VMIN 0, VTIME 0)
                // reads 0 also when nothing waits; only a hang-up ends it.
                if (!stream_ && usable()) return 0;
                why = stream_ ? "the peer closed the connection" : "the device hung up";
                return -1;
            }
            // A signal cut the call short before any byte came, so it is simply made again.
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
            why = errno_text(errno);
            return -1;
        }
    }

    // A short count with gone false means the kernel's buffer is full: of 100 bytes it may take
    // 60, and the caller sends the other 40 after wait_writable(). With gone true the count still
    // covers what was accepted before the failure.
    long write(const char* text, long length, bool& gone, std::string& why) override
    {
        long written = 0;
        gone = false;
        while (written < length) {
            // Without MSG_NOSIGNAL, sending to a peer that has closed would raise SIGPIPE, which
            // ends the process by default; with it the send fails with EPIPE and sets gone.
            ssize_t n = stream_ ? sys().send.get()(fd_, text + written, static_cast<size_t>(length - written),
                                                   MSG_NOSIGNAL)
                                : sys().write.get()(fd_, text + written, static_cast<size_t>(length - written));
            if (n > 0) {
                written += n;
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
            gone = true;
            why = n < 0 ? errno_text(errno) : "nothing written";
            break;
        }
        return written;
    }

    bool wait_writable(long timeout_ms) override
    {
        pollfd p{fd_, POLLOUT, 0};
        int n;
        do {
            n = sys().poll.get()(&p, 1, static_cast<int>(timeout_ms));
        } while (n < 0 && errno == EINTR);
        // A time-out, a failed poll and a hang-up without POLLOUT all give false, so false alone
        // does not tell that the line has ended.
        return n > 0 && (p.revents & POLLOUT) != 0;
    }

    // Polls with a time-out of 0, so it never waits. For a stream, POLLRDHUP makes it false as
    // soon as the peer stops sending, even while bytes it sent earlier are still unread.
    bool usable() override
    {
        pollfd p{fd_, static_cast<short>(POLLIN | POLLRDHUP), 0};
        // A failure of poll itself is not taken for a hang-up.
        if (sys().poll.get()(&p, 1, 0) < 0) return true;
        return (p.revents & (POLLHUP | POLLERR | POLLNVAL | POLLRDHUP)) == 0;
    }

    // Reads until nothing waits or the line ends. The reason for an end is dropped here.
    void discard_input() override
    {
        char scratch[512];
        std::string ignored;
        while (read(scratch, sizeof scratch, ignored) > 0) {
        }
    }

    intptr_t native_handle() const override { return fd_; }

protected:
    int fd_;
    bool stream_;
};

// A terminal device in raw mode; its former settings come back at close.
class DeviceConnection : public FdConnection {
public:
    DeviceConnection(int fd, const termios& saved, bool numbered_pty)
        : FdConnection(fd, false), saved_(saved), numbered_pty_(numbered_pty)
    {
    }
    // Runs before the base destructor closes fd_, so the descriptor is still open for both calls.
    // Moving the close into this class ahead of them would leave the old settings unrestored.
    ~DeviceConnection() override
    {
        ::tcsetattr(fd_, TCSANOW, &saved_);
        ::ioctl(fd_, TIOCNXCL);
    }

    void discard_input() override { ::tcflush(fd_, TCIFLUSH); }
    bool returns_under_its_name() const override { return !numbered_pty_; }

private:
    termios saved_;
    bool numbered_pty_;
};

// The kernel's pseudo-terminal slaves (majors 136..143) opened by their own
// name, /dev/pts/N, and not through a link that someone moves to the next
// one: once the master side has gone, the kernel hands N to the next
// terminal opened on the machine.
bool numbered_pty(int fd, const std::string& path)
{
    struct stat link {};
    struct stat device {};
    // lstat looks at the path itself, without following it. A link to /dev/pts/4 therefore gives
    // false, although fstat below would find a pseudo-terminal behind the descriptor.
    if (::lstat(path.c_str(), &link) != 0 || S_ISLNK(link.st_mode)) return false;
    if (::fstat(fd, &device) != 0 || !S_ISCHR(device.st_mode)) return false;
    const unsigned m = major(device.st_rdev);
    // /dev/pts/3 is device 136:3 and gives true; a serial port with major 4 gives false.
    return m >= 136 && m <= 143;
}

// The device's own RS-485 mode: RTS high while it sends, low after, so that
// a half-duplex adapter switches its transmitter with the characters.
bool rs485_on(int fd, std::string& error)
{
    // The zeroed delay fields ask for no extra time between switching RTS and the characters.
    serial_rs485 mode{};
    mode.flags = SER_RS485_ENABLED | SER_RS485_RTS_ON_SEND;
    if (::ioctl(fd, TIOCSRS485, &mode) == 0) return true;
    error = "the device cannot switch an RS-485 transmitter (TIOCSRS485: " + errno_text(errno) + ")";
    return false;
}

}  // namespace

std::unique_ptr<SerialConnection> open_device(const PortName& name, const OpenOptions& options,
                                              OpenFailure& failure, std::string& error)
{
    termios raw;
    {
        // Tries the settings on an empty termios first, so that unsupported ones are turned down
        // before the device is opened or changed.
        termios probe{};
        if (!raw_termios(options.settings, probe, raw, error)) {
            failure = OpenFailure::unsupported;
            return nullptr;
        }
    }
    // O_NOCTTY keeps the port from becoming the controlling terminal of the process. O_NONBLOCK
    // keeps open from waiting for a carrier, and later makes read and write return instead of
    // blocking.
    int fd = sys().open.get()(name.path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        // Kept at once, because later calls may change errno.
        int e = errno;
        failure = e == ENOENT || e == ENODEV || e == ENXIO ? OpenFailure::not_found
                  : e == EBUSY                           ? OpenFailure::busy
                                                         : OpenFailure::system;
        error = errno_text(e);
        // Serial devices belong to the group dialout on most systems.
        if (e == EACCES) error += " (serial devices are usually open to the group 'dialout': sudo usermod -aG dialout $USER, then log in again)";
        return nullptr;
    }
    // The one way out after a successful open: it closes fd, which also drops the lock. The
    // arguments are evaluated before the call, so an errno_text(errno) passed in still describes
    // the step that failed and not the close.
    auto fail = [&](OpenFailure kind, const std::string& why) {
        ::close(fd);
        failure = kind;
        error = why;
        return nullptr;
    };
    if (!::isatty(fd)) return fail(OpenFailure::unsupported, "not a serial device (no terminal)");
    // An exclusive lock keeps a second opener, in this process or another, out.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0)
        return fail(errno == EWOULDBLOCK ? OpenFailure::busy : OpenFailure::system,
                    errno == EWOULDBLOCK ? "in use by another program" : errno_text(errno));
    termios saved;
    if (::tcgetattr(fd, &saved) != 0) return fail(OpenFailure::system, errno_text(errno));
    // Starts from the device's own settings this time and replaces what the probe left in raw.
    // saved stays untouched for the restore at close.
    raw_termios(options.settings, saved, raw, error);
    if (!set_termios(fd, raw)) return fail(OpenFailure::system, errno_text(errno));
    if (options.settings.rs485 && !rs485_on(fd, error)) return fail(OpenFailure::unsupported, error);
    ::ioctl(fd, TIOCEXCL);
    ::tcflush(fd, TCIFLUSH);
    // The connection owns fd from here on. The lock lasts as long as the descriptor, so the port
    // stays taken until the connection is destroyed.
    return std::make_unique<DeviceConnection>(fd, saved, numbered_pty(fd, name.path));
}

std::unique_ptr<SerialConnection> open_stream(const PortName& name, const OpenOptions& options,
                                              OpenFailure& failure, std::string& error)
{
    addrinfo hints{};
    // Both IPv4 and IPv6 addresses are asked for; the loop below tries them in the order the
    // resolver gives.
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const SystemCalls& calls = sys();
    int status = calls.getaddrinfo.get()(name.host.c_str(), std::to_string(name.tcp_port).c_str(), &hints, &found);
    if (status != 0) {
        failure = OpenFailure::not_found;
        error = std::string("host not found: ") + ::gai_strerror(status);
        return nullptr;
    }
    // Frees the list on every return below, including the one from inside the loop.
    std::unique_ptr<addrinfo, void (*)(addrinfo*)> addresses(found, calls.freeaddrinfo.get());
    // Stands only if the list is empty. Each failed address overwrites failure and error, so the
    // caller hears about the last one tried.
    failure = OpenFailure::refused;
    error = "no address";
    for (addrinfo* a = found; a; a = a->ai_next) {
        // Non-blocking from the start, so connect reports EINPROGRESS instead of waiting, and the
        // connection's reads and writes don't block later.
        int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) {
            failure = OpenFailure::system;
            error = errno_text(errno);
            continue;
        }
        int result = calls.connect.get()(fd, a->ai_addr, a->ai_addrlen);
        int e = result == 0 ? 0 : errno;
        if (e == EINPROGRESS) {
            pollfd p{fd, POLLOUT, 0};
            int ready;
            do {
                // The limit holds for each address: with 3000 ms and two silent addresses the call
                // takes about 6 seconds.
                ready = calls.poll.get()(&p, 1, static_cast<int>(options.connect_timeout_ms));
            } while (ready < 0 && errno == EINTR);
            if (ready == 0) {
                e = ETIMEDOUT;
            } else {
                // A socket turns writable when connect fails as well as when it succeeds. SO_ERROR
                // tells which: it puts 0 in e for a connection, or the error code.
                socklen_t length = sizeof e;
                if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &e, &length) != 0) e = errno;
            }
        }
        if (e != 0) {
            ::close(fd);
            // A device server that refuses or does not answer in time: PORT_REFUSED.
            failure = e == ECONNREFUSED || e == ETIMEDOUT ? OpenFailure::refused : OpenFailure::system;
            error = e == ETIMEDOUT ? "no answer within " + std::to_string(options.connect_timeout_ms) + " ms"
                                   : errno_text(e);
            continue;
        }
        // Without TCP_NODELAY, small writes could be held back until earlier ones are
        // acknowledged.
        int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        // A device server that vanishes without closing is noticed by the
        // keep-alive probes within about half a minute.
        ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
        // The first probe goes out after 10 idle seconds, and three unanswered ones 5 seconds
        // apart end the connection: 10 + 3 * 5 = 25 seconds.
        int idle = 10, interval = 5, probes = 3;
        ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
        ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
        ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
        failure = OpenFailure::none;
        error.clear();
        return std::make_unique<FdConnection>(fd, true);
    }
    return nullptr;
}

namespace {

// epoll over every watched connection, plus an eventfd to wake the thread.
class EpollWatcher : public PortWatcher {
public:
    explicit EpollWatcher(Ready on_ready) : on_ready_(std::move(on_ready))
    {
        epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
        wake_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.u64 = wake_key;
        ::epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &event);
        // Started last, because run() uses epoll_ and wake_ at once.
        thread_ = std::thread([this] { run(); });
    }

    ~EpollWatcher() override
    {
        // Set before the wake. The other way round, the thread could use up the wake, still find
        // stopping_ false and sleep on, and join would not return. The watcher must not be
        // destroyed from on_ready_, as the thread would then join itself.
        stopping_ = true;
        wake();
        thread_.join();
        ::close(wake_);
        ::close(epoll_);
    }

    void watch(const SerialConnection& connection, uint32_t key, bool input) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        Watch& w = watches_[key];
        // Only the number is kept. Call unwatch() before the connection is destroyed, or a later
        // change for this key could reach an unrelated descriptor that was given the same number.
        w.fd = static_cast<int>(connection.native_handle());
        w.input = input;
        w.paused = false;
        epoll_event event = event_for(key, input);
        ::epoll_ctl(epoll_, EPOLL_CTL_ADD, w.fd, &event);
    }

    // Also ends a running pause. The thread needs no wake, since epoll_ctl takes effect on an
    // epoll_wait already in progress.
    void want_input(uint32_t key, bool input) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = watches_.find(key);
        if (it == watches_.end()) return;
        it->second.input = input;
        it->second.paused = false;
        epoll_event event = event_for(key, input);
        ::epoll_ctl(epoll_, EPOLL_CTL_MOD, it->second.fd, &event);
    }

    void unwatch(uint32_t key) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = watches_.find(key);
        if (it == watches_.end()) return;
        ::epoll_ctl(epoll_, EPOLL_CTL_DEL, it->second.fd, nullptr);
        watches_.erase(it);
    }

    std::thread::id thread_id() const override { return thread_.get_id(); }

private:
    using Clock = std::chrono::steady_clock;
    // Keys are 32 bits wide, so even the largest, 4294967295, differs from this 64-bit value.
    static constexpr uint64_t wake_key = ~uint64_t{0};
    static constexpr auto pause_time = std::chrono::milliseconds(20);

    struct Watch {
        int fd = -1;
        bool input = false;
        bool paused = false;
        // Has a meaning only while paused is true.
        Clock::time_point resume;
    };

    static epoll_event event_for(uint32_t key, bool input)
    {
        epoll_event event{};
        // Hang-ups (EPOLLHUP, EPOLLERR) are always reported.
        event.events = EPOLLRDHUP | (input ? EPOLLIN : 0u);
        event.data.u64 = key;
        return event;
    }

    void wake()
    {
        // An eventfd takes an 8-byte number and adds it to its counter, so several wakes merge
        // into one event.
        uint64_t one = 1;
        ssize_t ignored = ::write(wake_, &one, sizeof one);
        (void)ignored;
    }

    // Milliseconds until the earliest paused watch resumes, -1 when none.
    int resume_pauses()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto now = Clock::now();
        long long soonest = -1;
        for (auto& [key, w] : watches_) {
            if (!w.paused) continue;
            if (w.resume <= now) {
                w.paused = false;
                epoll_event event = event_for(key, w.input);
                ::epoll_ctl(epoll_, EPOLL_CTL_MOD, w.fd, &event);
                continue;
            }
            // The cast rounds down, hence the + 1: with 0.4 ms left it would give 0, and the
            // thread would spin until the pause ends. 19.4 ms becomes 20.
            long long left =
                std::chrono::duration_cast<std::chrono::milliseconds>(w.resume - now).count() + 1;
            if (soonest < 0 || left < soonest) soonest = left;
        }
        return static_cast<int>(soonest);
    }

    // Takes EPOLLIN away for pause_time. The watch is level-triggered, so input left unread would
    // otherwise make epoll_wait return at once, again and again. resume_pauses() puts it back.
    void pause(uint32_t key)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = watches_.find(key);
        // The key may have been unwatched by on_ready_ or another thread in the meantime.
        if (it == watches_.end() || !it->second.input) return;
        it->second.paused = true;
        it->second.resume = Clock::now() + pause_time;
        epoll_event event = event_for(key, false);
        ::epoll_ctl(epoll_, EPOLL_CTL_MOD, it->second.fd, &event);
    }

    void run()
    {
        epoll_event events[32];
        while (!stopping_) {
            // Worked out anew each round, so a pause set in the last one shortens the next wait.
            int timeout = resume_pauses();
            int n = ::epoll_wait(epoll_, events, 32, timeout);
            // EINTR falls through: with n at -1 the loop below is skipped and the wait starts
            // again.
            if (n < 0 && errno != EINTR) {
                log(Level::error, "notification thread: epoll_wait failed (%s)", errno_text(errno).c_str());
                break;
            }
            for (int i = 0; i < n && !stopping_; ++i) {
                if (events[i].data.u64 == wake_key) {
                    // Reading sets the counter back to 0; otherwise the wake descriptor would stay
                    // ready and epoll_wait would never sleep.
                    uint64_t count;
                    ssize_t ignored = ::read(wake_, &count, sizeof count);
                    (void)ignored;
                    continue;
                }
                uint32_t key = static_cast<uint32_t>(events[i].data.u64);
                bool hangup = (events[i].events & (EPOLLHUP | EPOLLERR | EPOLLRDHUP)) != 0;
                // Called without mutex_ held, so on_ready_ may itself call want_input() or
                // unwatch(). Holding the lock here would deadlock, as the mutex is not recursive.
                if (on_ready_(key, hangup) == Next::pause) pause(key);
            }
        }
    }

    Ready on_ready_;
    int epoll_ = -1;
    int wake_ = -1;
    std::atomic<bool> stopping_{false};
    std::mutex mutex_;
    std::map<uint32_t, Watch> watches_;
    std::thread thread_;
};

}  // namespace

std::unique_ptr<PortWatcher> PortWatcher::create(Ready on_ready)
{
    return std::make_unique<EpollWatcher>(std::move(on_ready));
}

}  // namespace mvregion
