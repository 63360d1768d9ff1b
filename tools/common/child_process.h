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
#include <optional>
#include <string>
#include <vector>

namespace zarpelt {

constexpr auto kRunLimit = std::chrono::seconds(60);

// A program started with pipes on stdout and stderr.
class ChildProcess {
public:
    ChildProcess(const char* program, const std::vector<std::string>& args)
    {
        int out[2], err[2];
        if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], 1);
            dup2(err[1], 2);
            std::vector<char*> argv{const_cast<char*>(program)};
            for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execv(program, argv.data());
            _exit(127);
        }
        close(out[1]);
        close(err[1]);
        out_ = out[0];
        err_ = err[0];
    }

    ~ChildProcess()
    {
        if (pid_ > 0 && !reaped_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0) close(out_);
        if (err_ >= 0) close(err_);
    }

    // Reads both pipes until stdout holds `until`, or until both end;
    // false when the limit passes first.
    bool read(const std::string& until = "")
    {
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
    int finish(int sig = 0)
    {
        if (sig) kill(pid_, sig);
        bool ended = read();
        if (!ended) kill(pid_, SIGKILL);
        int status = 0;
        waitpid(pid_, &status, 0);
        reaped_ = true;
        return ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    const std::string& out() const { return out_text_; }
    pid_t pid() const { return pid_; }
    const std::string& err() const { return err_text_; }

private:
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
