#include "station_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace bench {
namespace {

constexpr const char* kReady = "zarpelt-station: listening on ";

// Reads from fd until a LF or the deadline (ms); the text without the LF.
std::string read_line(int fd, int timeout_ms)
{
    std::string text;
    char c;
    while (true) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, timeout_ms) <= 0) break;
        if (::read(fd, &c, 1) != 1) break;
        if (c == '\n') break;
        text.push_back(c);
    }
    return text;
}

std::string read_all(int fd)
{
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
    return text;
}

}  // namespace

StationProcess::StationProcess(const std::string& program, const std::vector<std::string>& options)
{
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
        throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    std::vector<std::string> words{program};
    words.insert(words.end(), options.begin(), options.end());
    words.push_back("pty");
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);

    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
    if (pid_ == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        ::dup2(err[1], STDERR_FILENO);
        ::execv(program.c_str(), argv.data());
        std::fprintf(stderr, "cannot run %s: %s\n", program.c_str(), std::strerror(errno));
        ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    out_ = out[0];
    err_ = err[0];

    std::string ready = read_line(out_, 10000);
    if (ready.compare(0, std::strlen(kReady), kReady) != 0) {
        stop();
        throw std::runtime_error("zarpelt-station did not start: " + ready);
    }
    line_ = ready.substr(std::strlen(kReady));
}

StationProcess::~StationProcess() { stop(); }

StationStatistics StationProcess::stop()
{
    StationStatistics stats;
    if (pid_ <= 0) return stats;
    ::kill(pid_, SIGTERM);
    std::string text = read_all(err_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    ::close(out_);
    ::close(err_);
    out_ = err_ = -1;

    const char* requests = std::strstr(text.c_str(), "zarpelt-station: requests ");
    const char* sent = std::strstr(text.c_str(), "zarpelt-station: answers sent ");
    const char* bytes = std::strstr(text.c_str(), "zarpelt-station: bytes in ");
    stats.valid = requests && sent && bytes &&
                  std::sscanf(requests, "zarpelt-station: requests %ld: answered %ld", &stats.requests,
                              &stats.answered) == 2 &&
                  std::sscanf(sent, "zarpelt-station: answers sent %ld", &stats.answers_sent) == 1 &&
                  std::sscanf(bytes, "zarpelt-station: bytes in %ld, bytes out %ld", &stats.bytes_in,
                              &stats.bytes_out) == 2;
    return stats;
}

}  // namespace bench
