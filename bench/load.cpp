/*
 * Two load generators, each with one thread that tops up the reads outstanding on a channel, and a
 * function that turns completion times into a rate. ChannelLoad keeps its pending reads local to
 * the thread, which returns only when none is left, so joining it also settles the reads. ScanLoad
 * keeps them in the object, where they survive stop() until the destructor. Both stamp a read when
 * their own loop sees it ended, so the times include the loop's delay in noticing.
 */
#include "load.h"

#include "figures.h"

#include <algorithm>
#include <deque>
#include <memory>

namespace bench {

ChannelLoad::ChannelLoad(zarpelt::Channel& channel, std::vector<Read> mix, int outstanding, long limit)
    : channel_(channel), mix_(std::move(mix)), outstanding_(outstanding), limit_(limit)
{
}

ChannelLoad::~ChannelLoad() { finish(); }

void ChannelLoad::start() { thread_ = std::thread([this] { run(); }); }

void ChannelLoad::finish()
{
    // Set before the join: with no limit the thread would otherwise go on replacing each read that
    // ends, and the join would never return.
    stop_ = true;
    if (thread_.joinable()) thread_.join();
}

// Leaves stop_ alone, so it returns by itself only for a load with a limit; with limit 0 another
// thread would have to stop the load.
void ChannelLoad::wait_drained()
{
    if (thread_.joinable()) thread_.join();
}

void ChannelLoad::run()
{
    struct Pending {
        std::unique_ptr<zarpelt::Request> request;
        double since;
    };
    std::deque<Pending> pending;
    size_t next = 0;
    long submitted = 0;
    auto submit = [&] {
        const Read& r = mix_[next];
        next = (next + 1) % mix_.size();
        pending.push_back(Pending{channel_.submit_read(r.lu, r.address, r.raw, r.count), now_seconds()});
        ++submitted;
    };
    // With a limit of 5 and 3 outstanding, three reads go out at first and the last two as earlier
    // ones end; after that pending only shrinks.
    auto may_submit = [&] { return !stop_ && (limit_ == 0 || submitted < limit_); };
    while (static_cast<int>(pending.size()) < outstanding_ && may_submit()) submit();
    // On a clean line the stations answer in request order, so the oldest
    // read ends first; a read that waits for a retry must not hold up those
    // behind it, so every read that has ended is taken wherever it stands.
    constexpr double kNever = 60;  // seconds after which a read counts as never ending
    while (!pending.empty()) {
        // The wait is on the oldest read alone, so its time-out bounds how late the end of a
        // younger one is noticed.
        pending.front().request->wait(std::chrono::milliseconds(2));
        int ended = 0;
        for (auto it = pending.begin(); it != pending.end();) {
            zarpelt::Request& request = *it->request;
            if (request.completions() > 0) {
                if (request.outcome().ok()) {
                    end_times_.push_back(now_seconds());
                    ++done_;
                } else {
                    ++failed_;
                }
            } else if (now_seconds() - it->since > kNever) {
                ++failed_;
                (void)it->request.release();  // the driver still holds it: its memory stays
            } else {
                ++it;
                continue;
            }
            it = pending.erase(it);
            ++ended;
        }
        // Replacements are submitted after the scan because push_back on a deque invalidates the
        // iterator used in it.
        for (; ended > 0 && may_submit(); --ended) submit();
    }
    drained_ = true;
}

ScanLoad::ScanLoad(zarpelt::Channel& channel, std::vector<Read> list, int outstanding, bool per_kind)
    : channel_(channel), list_(std::move(list)), outstanding_(outstanding), per_kind_(per_kind)
{
    // The flag holds a completion that arrives while the thread is busy outside the wait; a bare
    // notify would be lost then.
    channel_.set_completion_listener([this] {
        std::lock_guard<std::mutex> lock(mutex_);
        signalled_ = true;
        wake_.notify_one();
    });
}

ScanLoad::~ScanLoad()
{
    stop();
    // The channel has closed: a read it still held was released without
    // completion, or completed; either way the driver is done with it.
    pending_.clear();
}

void ScanLoad::start() { thread_ = std::thread([this] { run(); }); }

void ScanLoad::stop()
{
    stop_ = true;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        signalled_ = true;
        wake_.notify_one();
    }
    if (thread_.joinable()) thread_.join();
}

std::vector<ScanLoad::Ended> ScanLoad::ended() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return ended_;
}

void ScanLoad::run()
{
    size_t next = 0;
    while (!stop_) {
        auto submit = [this](size_t kind) {
            const Read& r = list_[kind];
            Pending p{kind, now_seconds(), nullptr};
            p.request = channel_.submit_read(r.lu, r.address, r.raw, r.count);
            pending_.push_back(std::move(p));
        };
        if (per_kind_) {
            // 32 outstanding over 5 kinds gives 6 each, 30 in all. With more kinds than
            // outstanding each still gets 1, so the total then exceeds outstanding_.
            const int quota = std::max(1, outstanding_ / static_cast<int>(list_.size()));
            for (size_t kind = 0; kind < list_.size() && !stop_; ++kind)
                for (int n = static_cast<int>(std::count_if(pending_.begin(), pending_.end(),
                                                            [kind](const Pending& p) { return p.kind == kind; }));
                     n < quota; ++n)
                    submit(kind);
        }
        while (!per_kind_ && static_cast<int>(pending_.size()) < outstanding_ && !stop_) {
            submit(next);
            next = (next + 1) % list_.size();
        }
        {
            std::unique_lock<std::mutex> lock(mutex_);
            wake_.wait_for(lock, std::chrono::milliseconds(50), [this] { return signalled_; });
            signalled_ = false;
        }
        // Reads found ended in one pass share this time.
        const double now = now_seconds();
        // Gathered without the lock, since pending_ belongs to this thread; only the append to
        // ended_ needs the mutex.
        std::vector<Ended> seen;
        for (auto it = pending_.begin(); it != pending_.end();) {
            if (it->request->completions() == 0) {
                ++it;
                continue;
            }
            seen.push_back({it->kind, it->submitted, now, it->request->outcome().ok()});
            it = pending_.erase(it);
        }
        std::lock_guard<std::mutex> lock(mutex_);
        ended_.insert(ended_.end(), seen.begin(), seen.end());
    }
}

// The binary searches need ascending times, which ChannelLoad gives by appending from one thread
// on a steady clock. N ends span N - 1 intervals: ends at 10, 10.5, 11, 11.5 and 12 give 4 / 2 = 2
// reads per second.
double rate_between(const std::vector<double>& end_times, double from, double to)
{
    auto first = std::lower_bound(end_times.begin(), end_times.end(), from);
    auto last = std::upper_bound(end_times.begin(), end_times.end(), to);
    if (last - first < 2) return 0;
    return static_cast<double>(last - first - 1) / (*(last - 1) - *first);
}

std::vector<Read> tag_and_device_reads(int16_t tag_lu, int16_t device_lu)
{
    return {
        {tag_lu, zarpelt::Address::tag(12), zarpelt::Raw::real, 1},
        {device_lu, zarpelt::Address::device(17, 3, 20), zarpelt::Raw::integer, 2},
    };
}

std::vector<Read> tag_reads(int16_t lu) { return {{lu, zarpelt::Address::tag(12), zarpelt::Raw::real, 1}}; }

}  // namespace bench
