// The driver's cost per transaction: the driver on the runtime against
// stations in this process (pseudo-terminals whose far ends one thread
// serves with the simulator's protocol engine, answering at once), run under
// callgrind.  Only the steady run is counted: the statistics are zeroed when
// every channel is open and its unit started, and dumped when the last read
// has ended.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <valgrind/callgrind.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <stdexcept>
#include <thread>

#include "benchmarks.h"
#include "engine.h"
#include "framer.h"
#include "load.h"
#include "plant.h"
#include "raw_pty.h"

namespace bench {
namespace {

// The far ends of `count` pseudo-terminals, answered by one thread.
class InProcessStations {
public:
    explicit InProcessStations(int count) : engine_(station::default_plant())
    {
        for (int i = 0; i < count; ++i) {
            RawPty pty = open_raw_pty();
            End end;
            end.master = pty.master;
            end.slave = pty.slave;
            end.name = pty.name;
            ::fcntl(end.master, F_SETFL, ::fcntl(end.master, F_GETFL) | O_NONBLOCK);
            ends_.push_back(std::move(end));
        }
        thread_ = std::thread([this] { serve(); });
    }

    ~InProcessStations()
    {
        stop_ = true;
        thread_.join();
        for (End& end : ends_) {
            ::close(end.master);
            ::close(end.slave);
        }
    }

    const std::string& port(int i) const { return ends_[static_cast<size_t>(i)].name; }

private:
    struct End {
        int master = -1;
        int slave = -1;  // kept open, so the master side never sees a hang-up
        std::string name;
        station::LineFramer framer;
    };

    void serve()
    {
        std::vector<pollfd> polls;
        for (End& end : ends_) polls.push_back({end.master, POLLIN, 0});
        char buffer[4096];
        while (!stop_) {
            if (::poll(polls.data(), polls.size(), 50) <= 0) continue;
            for (size_t i = 0; i < polls.size(); ++i) {
                if (!(polls[i].revents & POLLIN)) continue;
                End& end = ends_[i];
                ssize_t n = ::read(end.master, buffer, sizeof buffer);
                std::string out;
                for (ssize_t k = 0; k < n; ++k)
                    if (end.framer.push(buffer[k])) out += engine_.handle(end.framer.line()).text;
                if (!send(end.master, out)) polls[i].fd = -1;  // the line has gone: its reads fail
            }
        }
    }

    // Writes all of text, waiting for room when the terminal is full;
    // false on any other error (the line has gone).
    bool send(int fd, const std::string& text)
    {
        size_t written = 0;
        while (written < text.size() && !stop_) {
            ssize_t w = ::write(fd, text.data() + written, text.size() - written);
            if (w > 0) {
                written += static_cast<size_t>(w);
            } else if (w < 0 && errno == EINTR) {
                continue;
            } else if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                pollfd room{fd, POLLOUT, 0};
                ::poll(&room, 1, 50);
            } else {
                return false;
            }
        }
        return true;
    }

    station::Engine engine_;
    std::vector<End> ends_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace

long run_cost(const Paths& paths, int channels, int inflight, long transactions)
{
    InProcessStations stations(channels);
    DriverRig rig(paths);
    std::vector<std::unique_ptr<zarpelt::Channel>> open;
    std::vector<std::unique_ptr<ChannelLoad>> loads;
    const long each = std::max<long>(transactions / channels, 2L * inflight);
    for (int i = 0; i < channels; ++i) {
        std::vector<int16_t> units;
        open.push_back(rig.open(stations.port(i), {"3"}, units));
        loads.push_back(std::make_unique<ChannelLoad>(*open.back(), tag_reads(units[0]), inflight, each));
    }
    CALLGRIND_ZERO_STATS;
    for (auto& load : loads) load->start();
    long done = 0;
    for (auto& load : loads) {
        load->wait_drained();
        done += load->done();
    }
    CALLGRIND_DUMP_STATS_AT("steady run");
    for (auto& channel : open) channel->close();
    return done;
}

}  // namespace bench
