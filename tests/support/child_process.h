// A program started as a child (POSIX), with pipes on its stdout and
// stderr, read together so that neither fills up while the other is read.
// Every wait has a generous limit that only a hung program reaches.  The
// tools' tests run the station and the tool with it, the benchmarks their
// stations.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

namespace zarpelt {

constexpr auto kRunLimit = std::chrono::seconds(60);

// A program started with pipes on stdout and stderr.
class ChildProcess {
public:
    // When the pipes or the process cannot be made, started() is false,
    // error() says why, and finish() gives -1 without touching any process.
    ChildProcess(const char* program, const std::vector<std::string>& args)
    {
        // Everything the child needs is made before the fork: between fork
        // and execv it may not allocate (another thread may hold the
        // allocator's lock, which the child would wait for for ever).
        std::vector<char*> argv{const_cast<char*>(program)};
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        int out[2] = {-1, -1}, err[2] = {-1, -1};
        if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
            error_ = std::string("pipe2: ") + std::strerror(errno);
            close_all({out[0], out[1], err[0], err[1]});
            return;
        }
        const pid_t pid = fork();
        if (pid == 0) {
            dup2(out[1], 1);
            dup2(err[1], 2);
            execv(program, argv.data());
            _exit(127);
        }
        if (pid < 0) {
            error_ = std::string("fork: ") + std::strerror(errno);
            close_all({out[0], out[1], err[0], err[1]});
            return;
        }
        pid_ = pid;
        close(out[1]);
        close(err[1]);
        out_ = out[0];
        err_ = err[0];
    }

    ~ChildProcess()
    {
        if (pid_ > 0 && !reaped_) {
            kill(pid_, SIGKILL);
            while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
            }
        }
        if (out_ >= 0) close(out_);
        if (err_ >= 0) close(err_);
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Reads both pipes until stdout holds `until`, or until both end;
    // false when the limit passes first.
    bool read(const std::string& until = "")
    {
        if (pid_ <= 0) return false;
        auto deadline = std::chrono::steady_clock::now() + kRunLimit;
        while (until.empty() ? (out_open_ || err_open_) : out_text_.find(until) == std::string::npos) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            struct pollfd p[2] = {{out_open_ ? out_ : -1, POLLIN, 0}, {err_open_ ? err_ : -1, POLLIN, 0}};
            if (!out_open_ && !err_open_) return until.empty();
            if (poll(p, 2, static_cast<int>(left.count())) <= 0) continue;
            drain(p[0], out_, out_open_, out_text_);
            drain(p[1], err_, err_open_, err_text_);
        }
        return true;
    }

    // Sends a signal to the child while it runs.
    void signal(int sig)
    {
        if (pid_ > 0 && !reaped_) kill(pid_, sig);
    }

    // Waits for the end; the exit status, or -1 when it did not exit by
    // itself within the limit.
    // A child that was never started gives -1: no signal goes to pid -1
    // (every process this user may signal) and no wait to any child.
    int finish(int sig = 0)
    {
        if (pid_ <= 0 || reaped_) return -1;
        if (sig) kill(pid_, sig);
        bool ended = read();
        if (!ended) kill(pid_, SIGKILL);
        int status = 0;
        pid_t waited;
        do {
            waited = waitpid(pid_, &status, 0);
        } while (waited < 0 && errno == EINTR);
        reaped_ = true;
        return ended && waited == pid_ && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    bool started() const { return pid_ > 0; }
    const std::string& error() const { return error_; }
    const std::string& out() const { return out_text_; }
    pid_t pid() const { return pid_; }
    const std::string& err() const { return err_text_; }

private:
    static void close_all(std::initializer_list<int> fds)
    {
        for (int fd : fds)
            if (fd >= 0) close(fd);
    }

    static void drain(const pollfd& p, int fd, bool& open, std::string& text)
    {
        if (!(p.revents & (POLLIN | POLLHUP | POLLERR))) return;
        char buffer[4096];
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) text.append(buffer, static_cast<size_t>(n));
        else if (n == 0 || errno != EINTR) open = false;
    }

    pid_t pid_ = -1;
    bool reaped_ = false;
    int out_ = -1, err_ = -1;
    bool out_open_ = true, err_open_ = true;
    std::string out_text_, err_text_;
    std::string error_;
};

// The line name after "zarpelt-station: listening on ", once the station
// has printed it.
inline std::optional<std::string> station_listening(ChildProcess& station)
{
    const std::string marker = "zarpelt-station: listening on ";
    if (!station.read("\n") || station.out().rfind(marker, 0) != 0) return std::nullopt;
    return station.out().substr(marker.size(), station.out().find('\n') - marker.size());
}

}  // namespace zarpelt
