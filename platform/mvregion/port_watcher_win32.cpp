// The notification thread of the Windows serial layer: one signal that
// every connection's reader raises.
#include <algorithm>
#include <atomic>
#include <map>
#include <vector>

#include "mvregion/win_connection.h"

namespace mvregion {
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
