// Keeps a channel busy: a thread that holds a fixed number of reads
// outstanding on one channel, submitting the next as soon as one ends, taken
// in turn from a mix of reads.  Reads end through the driver's completion
// routine on the runtime's threads; the load only waits for them.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <cstdint>
#include <thread>
#include <vector>

#include "zarpelt_host/driver_host.h"

namespace bench {

// One kind of read of the mix.
struct Read {
    int16_t lu;
    zarpelt::Address address;
    zarpelt::Raw raw;
    int16_t count;
};

class ChannelLoad {
public:
    // limit: the number of reads to submit in all, 0 for no limit.
    ChannelLoad(zarpelt::Channel& channel, std::vector<Read> mix, int outstanding, long limit = 0);
    ~ChannelLoad();  // finish()
    ChannelLoad(const ChannelLoad&) = delete;
    ChannelLoad& operator=(const ChannelLoad&) = delete;

    void start();
    // Submits no more reads, waits for those outstanding and for the thread.
    void finish();
    // Waits until the limit has been submitted and every read has ended.
    void wait_drained();

    long done() const { return done_.load(); }      // reads that ended well
    long failed() const { return failed_.load(); }  // reads that ended with a failure or never
    bool drained() const { return drained_.load(); }  // limit reached and every read ended
    // Steady-clock seconds at which each good read was seen to end; read it
    // after finish().
    const std::vector<double>& end_times() const { return end_times_; }

private:
    void run();

    zarpelt::Channel& channel_;
    std::vector<Read> mix_;
    int outstanding_;
    long limit_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> drained_{false};
    std::atomic<long> done_{0};
    std::atomic<long> failed_{0};
    std::vector<double> end_times_;
    std::thread thread_;
};

// A scan as an I/O server runs it: reads taken in turn from a list (one per
// station, say), a fixed number kept outstanding, the next submitted as soon
// as any read ends, in whatever order they end.  Every read that ends is
// kept with its times.  stop() submits no more and leaves the reads still
// held by the driver to the channel's close; the load frees them when it
// goes, so it must go after the channel has closed.
class ScanLoad {
public:
    struct Ended {
        size_t kind;       // index into the list
        double submitted;  // steady-clock seconds
        double ended;
        bool ok;
    };

    // per_kind: each read of the list keeps its own share of outstanding
    // (outstanding / the list's size), resubmitted as it ends, as an I/O
    // server with a DCB per point does; else the next read is taken in turn.
    ScanLoad(zarpelt::Channel& channel, std::vector<Read> list, int outstanding, bool per_kind = false);
    ~ScanLoad();
    ScanLoad(const ScanLoad&) = delete;
    ScanLoad& operator=(const ScanLoad&) = delete;

    void start();
    void stop();
    // The reads that have ended so far, in the order they were seen to end.
    std::vector<Ended> ended() const;

private:
    struct Pending {
        size_t kind;
        double submitted;
        std::unique_ptr<zarpelt::Request> request;
    };
    void run();

    zarpelt::Channel& channel_;
    std::vector<Read> list_;
    int outstanding_;
    bool per_kind_;
    std::vector<Pending> pending_;  // the load thread's own until stop()
    mutable std::mutex mutex_;      // guards ended_ and signalled_
    std::condition_variable wake_;
    bool signalled_ = false;
    std::vector<Ended> ended_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Reads per second over the reads that ended from `from` to `to` (seconds on
// the steady clock), timed from the first of them to the last; 0 with fewer
// than two.
double rate_between(const std::vector<double>& end_times, double from, double to);

// The mix of the line benchmarks: a tag read of a real and a device read of
// two words, in turn.  tag_lu and device_lu are units started on the tag
// station and on station 3.
std::vector<Read> tag_and_device_reads(int16_t tag_lu, int16_t device_lu);

// Tag reads of a real only.
std::vector<Read> tag_reads(int16_t lu);

}  // namespace bench
