// zarpelt-soak: several channels of the real driver on the real runtime,
// each on a zarpelt-station process behind a TCP relay of the soak's own,
// with every fault at once: the stations drop, garble, split and reorder
// answers and send noise, one station of each line is silent, a station is
// killed and started again, the relay closes its listener and opens it
// again, and the command thread resets and stops channels and cancels
// requests while the traffic flows.
//
// Every read or write DCB is counted: it must end exactly once (completion,
// or the hand-back of StopChannel, a close or a cancel); a read reported
// good must carry the plant's values; and a DCB whose intact answer the
// driver had before the DCB ended must not be reported failed, unless a
// reset, a stop, a cancel or a lost connection came in between.  What the
// driver had when is the driver's own order of events: the runtime's line
// tap (its port reads) and its completions both run under its channel
// lock, and the channel monitor's response line says which event ended a
// slot.  Nothing is judged by the clock.  It prints
//
//   soak: N transactions, lost 0, doubled 0, wrong 0
//
// where wrong counts wrong values reported good and intact answers reported
// failed, and exits 1 when any of the three is not 0.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>

#include "child_process.h"
#include "host/mvregion.h"
#include "mvregion/mvregion_runtime.h"
#include "zarpelt_host/driver_host.h"

namespace {

using Clock = std::chrono::steady_clock;
using zarpelt::Address;
using zarpelt::Raw;

struct Settings {
    long transactions = 100000;
    double seconds = 600;
    int channels = 4;
    int in_flight = 24;  // DCBs outstanding per channel (16 slots and a queue)
    int response_timeout = 250;
    unsigned seed = 1;
    bool quiet = false;
    // A cancel hands the driver the DCB it already holds, with its command
    // rewritten: that write cannot be ordered against the driver's timer and
    // notification threads, which read the same DCB.  DRD reports it, so
    // the run under DRD leaves cancels out.
    bool cancels = true;
    std::vector<std::string> quandel;  // more keys of [QUANDEL]: the line options
    // One request in late_one_in reaches its station only after the
    // time-out times the sends (and up to as long again), each of its
    // sends: the station answers it after the driver has given it up.
    int late_one_in = 20;
    int retries = 2;
    // How often the traffic pauses until every DCB out has ended: a queue
    // that nothing moves on would otherwise be moved on by the next DCB.
    double pause_every_s = 20;
    int late_ms() const { return response_timeout * (retries + 1); }
};

constexpr int stations_per_line = 3;  // 1 and 2 answer, 3 is silent
constexpr int area_size = 200;
constexpr int tags = 64;

int device_value(int station, int address) { return station * 1000 + address; }
int tag_value(int tag) { return 500 + tag; }

std::string plant_text(const Settings& settings)
{
    std::string text = "[QUANDEL]\nDT1 = FLOW:N\n";
    for (const std::string& key : settings.quandel) text += key + "\n";
    for (int s = 1; s <= stations_per_line; ++s) {
        text += "[station " + std::to_string(s) + "]\nLP.size = " + std::to_string(area_size) + "\n";
        for (int a = 0; a < area_size; a += 25) {
            char key[16];
            std::snprintf(key, sizeof key, "LP%04d =", a);
            text += key;
            for (int k = a; k < a + 25 && k < area_size; ++k) text += " " + std::to_string(device_value(s, k));
            text += "\n";
        }
    }
    for (int t = 0; t < tags; ++t) text += "[tag " + std::to_string(t) + "]\nPV = " + std::to_string(tag_value(t)) + "\n";
    return text;
}

// ---- the relay ----

// Carries bytes between the driver's TCP port and the station, both ways,
// and reports every request line the station gets and every answer line
// the driver gets whole.  It can close its listener (and the driver's
// connection) and open it again on the same port, and follows the station
// to a new port.  Requests go to the station line by line; one in
// late_one_in (all its sends) is held back for late_ms to twice that.
class Relay {
public:
    struct Observer {
        virtual ~Observer() = default;
        virtual void request_seen(int seq, const std::string& body) = 0;
        virtual void answer_delivered(const std::string& line) = 0;
    };

    Relay(Observer& observer, const Settings& settings, unsigned seed)
        : observer_(observer), late_one_in_(settings.late_one_in), late_ms_(settings.late_ms()), random_(seed)
    {
        listener_ = listen_on(0);
        sockaddr_in address{};
        socklen_t length = sizeof address;
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { run(); });
    }
    ~Relay()
    {
        stop_ = true;
        thread_.join();
        for (int fd : {listener_, driver_, station_})
            if (fd >= 0) close(fd);
    }

    std::string port_name() const { return "tcp:127.0.0.1:" + std::to_string(port_); }
    void follow_station(int port) { station_port_ = port; }
    // Closes the listener and the driver's connection; reopens after pause.
    void close_listener(std::chrono::milliseconds pause)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        reopen_at_ = Clock::now() + pause;
        close_requested_ = true;
    }
    unsigned long listener_closes() const { return closes_; }
    unsigned long held_back() const { return held_back_; }

private:
    static int listen_on(int port)
    {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(port));
        if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 4) != 0) {
            close(fd);
            return -1;
        }
        return fd;
    }

    static int connect_to(int port)
    {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(port));
        if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            close(fd);
            return -1;
        }
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        return fd;
    }

    static void drop(int& fd)
    {
        if (fd >= 0) close(fd);
        fd = -1;
    }

    void run()
    {
        int connected_port = 0;
        while (!stop_) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (close_requested_) {
                    close_requested_ = false;
                    drop(listener_);
                    drop(driver_);
                    to_driver_line_.clear();
                    ++closes_;
                }
                if (listener_ < 0 && Clock::now() >= reopen_at_) listener_ = listen_on(port_);
            }
            if (station_ >= 0 && connected_port != station_port_) drop(station_);
            if (station_ < 0 && station_port_ > 0) {
                station_ = connect_to(station_port_);
                connected_port = station_ >= 0 ? station_port_.load() : 0;
                to_driver_line_.clear();
            }
            send_due();
            pollfd p[3] = {{listener_, POLLIN, 0}, {driver_, POLLIN, 0}, {station_, POLLIN, 0}};
            if (poll(p, 3, 5) <= 0) continue;
            if (p[0].revents & POLLIN) {
                int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd >= 0) {
                    int one = 1;
                    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                    drop(driver_);  // one client at a time, the newest
                    driver_ = fd;
                    to_station_line_.clear();
                    to_driver_line_.clear();
                }
            }
            char buffer[4096];
            if (p[1].revents & (POLLIN | POLLHUP | POLLERR)) {
                ssize_t n = read(driver_, buffer, sizeof buffer);
                if (n <= 0) {
                    drop(driver_);
                } else {
                    requests(buffer, static_cast<size_t>(n));
                }
            }
            if (p[2].revents & (POLLIN | POLLHUP | POLLERR)) {
                ssize_t n = read(station_, buffer, sizeof buffer);
                if (n <= 0) {
                    drop(station_);
                    connected_port = 0;
                } else if (driver_ >= 0) {
                    if (write_all(driver_, buffer, static_cast<size_t>(n))) answers(buffer, static_cast<size_t>(n));
                    else drop(driver_);
                }
            }
        }
    }

    static bool write_all(int fd, const char* data, size_t size)
    {
        while (size > 0) {
            ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
            if (n <= 0) return false;
            data += n;
            size -= static_cast<size_t>(n);
        }
        return true;
    }

    // Whole request lines from the driver: to the station now, or later.
    void requests(const char* data, size_t size)
    {
        const auto now = Clock::now();
        for (size_t i = 0; i < size; ++i) {
            to_station_line_ += data[i];
            if (data[i] != '\n') continue;
            std::string line;
            line.swap(to_station_line_);
            // Whose request it is shows now, whenever the station gets it.
            seen(line);
            // A resend of a late request is as late.
            for (auto l = late_.begin(); l != late_.end();) l = now > l->second ? late_.erase(l) : std::next(l);
            bool late = late_.count(line) != 0;
            if (!late && late_one_in_ > 0 && random_() % static_cast<unsigned>(late_one_in_) == 0) {
                late = true;
                late_[line] = now + std::chrono::milliseconds(8 * late_ms_);
            }
            if (late) {
                ++held_back_;
                held_.push_back({now + std::chrono::milliseconds(late_ms_ + static_cast<int>(random_() % late_ms_)), line});
                // (late_ms_ after the send at the least: after the last
                // expiry, which comes at the same time, give or take the
                // timer's lateness.)
            } else {
                to_station(line);
            }
        }
    }

    void send_due()
    {
        const auto now = Clock::now();
        for (auto h = held_.begin(); h != held_.end();) {
            if (h->first > now) {
                ++h;
                continue;
            }
            to_station(h->second);
            h = held_.erase(h);
        }
    }

    void to_station(const std::string& text)
    {
        if (station_ >= 0 && !write_all(station_, text.data(), text.size())) drop(station_);
    }

    void seen(const std::string& text)
    {
        std::string line = text.substr(0, text.size() - 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.size() > 4 && line[0] == 'G' && std::isdigit(static_cast<unsigned char>(line[1])) &&
            std::isdigit(static_cast<unsigned char>(line[2])) && line[3] == ' ')
            observer_.request_seen(std::stoi(line.substr(1, 2)), line.substr(4));
    }

    void answers(const char* data, size_t size)
    {
        for (size_t i = 0; i < size; ++i) {
            to_driver_line_ += data[i];
            if (data[i] != '\n') continue;
            // Intact means CR LF and nothing else around the text.
            if (to_driver_line_.size() >= 2 && to_driver_line_[to_driver_line_.size() - 2] == '\r')
                observer_.answer_delivered(to_driver_line_.substr(0, to_driver_line_.size() - 2));
            to_driver_line_.clear();
        }
    }

    Observer& observer_;
    const int late_one_in_, late_ms_;
    std::mt19937 random_;
    std::map<std::string, Clock::time_point> late_;  // late request lines, until then
    std::deque<std::pair<Clock::time_point, std::string>> held_;
    std::atomic<unsigned long> held_back_{0};
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<int> station_port_{0};
    std::mutex mutex_;
    bool close_requested_ = false;
    Clock::time_point reopen_at_{};
    std::atomic<unsigned long> closes_{0};
    int port_ = 0;
    int listener_ = -1, driver_ = -1, station_ = -1;
    std::string to_station_line_, to_driver_line_;
};

// ---- one transaction ----

enum class Kind { device_read, tag_read, device_write, silent_read };

struct Transaction {
    std::unique_ptr<zarpelt::Request> request;
    Kind kind = Kind::device_read;
    Raw raw = Raw::integer;
    int station = 0, address = 0, count = 1;
    std::string key;      // what its request names: "D 1 20" or "T 5"
    std::string answer;   // the body of an intact answer
    int seq = -1;         // the sequence number its request carried on the line
    bool disturbed = false;      // a reset, stop, cancel or lost connection came while it was out
    std::string disturbances;    // which, in order
    bool ended_by_command = false;  // handed back by StopChannel, a close or a cancel
    bool intact = false;  // the relay handed its intact answer to the driver's connection before it ended
    // The driver's own port reads returned its intact answer, CR LF
    // included, before its completion: both happen under the driver's
    // channel lock, so this is the order the driver saw them in.
    bool read_in_time = false;
    int completions = 0;   // counted on the driver's thread
    // What ended it, from the channel monitor's "Response" line that comes
    // right before a completion: the framed answer at the start of the
    // receive buffer when an answer ended the slot, else "".
    std::string end_line;
    Clock::time_point stopped_at{};  // a StopChannel came while it was out
    bool ended = false;
};

// "A07 DG 1 #3 20 21 22": the answer line of a sequence number and a body.
std::string answer_line(int seq, const std::string& body)
{
    char number[16];
    std::snprintf(number, sizeof number, "A%02d ", seq);
    return number + body;
}

// The monitor text the driver handed over last on this thread.  The driver
// sends its "Response %X " line (with the receive buffer) right before it
// completes a slot's DCB, on the same thread: the completion reads it there.
thread_local std::string monitor_text, monitor_data;

int32_t monitor_print(const char* text, const char* data, uint16_t length)
{
    monitor_text = text ? text : "";
    monitor_data.assign(data ? data : "", data ? length : 0);
    return 0;
}

struct Counts {
    long transactions = 0, good = 0, failed = 0, lost = 0, doubled = 0, wrong_values = 0, intact_failed = 0;
    long wrong_after_disturbance = 0;
    long commanded = 0, resets = 0, stops = 0, cancels = 0, kills = 0, listener_closes = 0, reopens = 0;
    long pauses = 0, stalled = 0;
    // Of the failed: its intact answer reached the driver's connection but
    // the driver's read of it came after the slot had ended (its time-out
    // fired first): no fault.
    long answered_after_end = 0;
    long ended_unsent = 0;  // of the failed: ended by the driver without being sent
    std::map<int, long> statuses;  // driver status of failures
};

// ---- one channel ----

class Line;

// The runtime's line tap sees every run of characters the driver's port
// reads returned, on the driver's thread and under its channel lock; each
// goes to the line whose port it came from.
class Taps {
public:
    static Taps& instance()
    {
        static Taps taps;
        return taps;
    }
    void attach(uint16_t handle, Line* line)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto it = lines_.begin(); it != lines_.end();) it = it->second == line ? lines_.erase(it) : std::next(it);
        lines_[handle] = line;
    }
    static void tap(void*, uint16_t handle, int direction, const char* data, int32_t length);

private:
    std::mutex mutex_;
    std::map<uint16_t, Line*> lines_;
};

class Line : public Relay::Observer {
public:
    Line(int number, const std::string& station_program, const std::string& plant_path, const Settings& settings)
        : number_(number), station_program_(station_program), plant_path_(plant_path), settings_(settings),
          random_(settings.seed * 7919u + static_cast<unsigned>(number))
    {
        start_station();
    }
    ~Line() { station_.reset(); }

    bool attach(zarpelt::DriverHost& host, std::string& error)
    {
        zarpelt::Outcome outcome;
        channel_ = host.open(relay_.port_name(), stations_per_line, &outcome);
        if (!channel_) {
            error = "open of " + relay_.port_name() + ": driver status " + std::to_string(outcome.driver_status);
            return false;
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            read_line_.clear();
        }
        Taps::instance().attach(channel_->data().portHandle, this);
        // A completion not preceded by its monitor line (a unit start, a
        // reset's, a failed build's) leaves nothing for the next one.
        channel_->set_completion_listener([] { monitor_text.clear(); });
        // Command 15, monitor mode 0: every request built, and every
        // completed slot's response line.
        zarpelt::Request monitor;
        monitor.dcb().command = CMD_SET_MONITOR;
        monitor.dcb().channel = channel_->index();
        monitor.dcb().LU = 0;
        monitor.dcb().completion = PtrToAddr(reinterpret_cast<void*>(&monitor_print));
        host.send(monitor);
        for (int s = 1; s <= stations_per_line; ++s) {
            int16_t lu = -1;
            zarpelt::Outcome up;
            // A unit start may meet every fault of the line too.  While the
            // runtime is still connecting the port again (its listener was
            // closed a moment ago) the port check refuses at once: that is
            // asked again, after a short pause, until the port is up, not
            // counted as an attempt.  (The runtime offers no wait for a
            // port's state.)
            const auto port_deadline = Clock::now() + std::chrono::seconds(120);
            for (int attempt = 0; attempt < 10 && !up.ok();) {
                up = channel_->init_unit(std::to_string(s), &lu, std::chrono::milliseconds(20000));
                if (up.driver_status == ST_PORT_CHECK && Clock::now() < port_deadline) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                    continue;
                }
                ++attempt;
            }
            if (!up.ok()) {
                error = "unit start of station " + std::to_string(s) + ": driver status " +
                        std::to_string(up.driver_status);
                return false;
            }
            lus_[s] = lu;
        }
        return true;
    }

    // Keeps the line busy: new DCBs up to the window, the ended ones counted.
    void step(bool submit, Counts& counts)
    {
        collect(counts);
        while (submit && static_cast<int>(out_.size()) < settings_.in_flight && counts.transactions < settings_.transactions) {
            if (!submit_one()) break;
            ++counts.transactions;
        }
    }

    // The disturbances, from the command thread.
    void reset(Counts& counts) { disturb("reset"); channel_->command(CMD_RESET_CHANNEL); ++counts.resets; }
    void stop(Counts& counts)
    {
        disturb("stop");
        channel_->command(CMD_STOP_CHANNEL);
        ++counts.stops;
        // Which DCBs it handed back shows at the channel's next close, when
        // the driver holds none of them any more: the fields of a DCB the
        // driver still holds are not the host's to read.
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto& t : out_) t->stopped_at = Clock::now();
    }
    void cancel_newest(Counts& counts)
    {
        // No lock of the soak's is held across a call of the driver: its
        // threads take them under the channel's lock.
        Transaction* t = nullptr;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (out_.empty()) return;
            t = out_.back().get();
            if (t->completions || t->ended_by_command) return;
            t->disturbed = true;
            t->disturbances += " cancel";
        }
        DCB& dcb = t->request->dcb();
        dcb.command = CMD_CANCEL;
        dcb.driverStatus = 0;
        driver_send(dcb);
        const bool withdrawn = dcb.driverStatus != ST_NOT_QUEUED;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (withdrawn) t->ended_by_command = true;
        }
        ++counts.cancels;
    }
    void kill_station(Counts& counts)
    {
        disturb("station killed");
        station_.reset();  // SIGKILL
        start_station();
        ++counts.kills;
    }
    // Closes the channel, as a host that reloads its lines does; attach
    // opens it again, into whichever ChannelTable entry is free then.
    void close_channel(Counts& counts)
    {
        disturb("closed and opened again");
        channel_->close();
        judge_closed(counts);
        // The record stays while late completions are looked for.
        closed_.push_back(std::move(channel_));
    }
    // Waits, sending nothing, until every DCB out has ended; one still out
    // after limit waits for nothing that will come.
    void settle(Counts& counts, std::chrono::milliseconds limit)
    {
        if (wait_out(counts, limit)) return;
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto& t : out_) {
            ++counts.stalled;
            std::fprintf(stderr, "soak: channel %d: %s still out %lld ms after the traffic paused\n", number_,
                         t->key.c_str(), static_cast<long long>(limit.count()));
        }
    }
    unsigned long held_back() const { return relay_.held_back(); }
    void close_listener(Counts& counts)
    {
        disturb("listener closed");
        relay_.close_listener(std::chrono::milliseconds(100));
        ++counts.listener_closes;
    }

    // Waits for the ones still out (what never ends is lost), then closes
    // the channel: from then on the driver holds none of its DCBs, and
    // those a stop handed back are judged.
    void finish(Counts& counts, std::chrono::milliseconds limit)
    {
        wait_out(counts, limit);
        std::deque<std::unique_ptr<Transaction>> never;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            for (auto& t : out_) {
                ++counts.lost;
                std::fprintf(stderr, "soak: channel %d: %s never ended (%d completions)\n", number_, t->key.c_str(),
                             t->completions);
            }
            never.swap(out_);  // kept until the driver has let go of them
        }
        ended_unsent_ = read_ended_unsent();
        channel_->close();
        judge_closed(counts);
        closed_.push_back(std::move(channel_));
    }

    // The requests the driver ended without sending them (its statistics'
    // demotedCount: a demoted or late station's, taken off the host's queue
    // into the driver's hold), since the channel was last opened.
    long ended_unsent() const { return ended_unsent_; }

    void close()
    {
        if (channel_) channel_->close();
        // Every DCB stays until the channel is closed: a late second
        // completion would still be counted.
        std::lock_guard<std::mutex> lock(mutex_);
        done_.clear();
    }

    long doubled_after_end()
    {
        long doubled = 0;
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto& t : done_)
            if (t->completions + (t->ended_by_command ? 1 : 0) > 1) ++doubled;
        return doubled;
    }

    // Relay::Observer, on the relay's thread.  A resend carries the number
    // of its first send; a first send is the DCB out with that key that has
    // none yet (a key is out once at a time, a stopped DCB apart).
    void request_seen(int seq, const std::string& body) override
    {
        std::string key = key_of(body);
        std::lock_guard<std::mutex> lock(mutex_);
        owner_.erase(seq);
        Transaction* first = nullptr;
        for (auto* list : {&out_, &parked_})
            for (auto& t : *list) {
                if (t->ended || t->key != key) continue;
                if (t->seq == seq) {
                    owner_[seq] = t.get();
                    return;
                }
                if (t->seq < 0 && !first) first = t.get();
            }
        if (first) {
            first->seq = seq;
            owner_[seq] = first;
        }
    }
    void answer_delivered(const std::string& line) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (Transaction* t = answered(line); t && t->completions == 0) t->intact = true;
    }

    // The runtime's tap: characters the driver's port read returned, on the
    // driver's thread with its channel lock held.
    void driver_read(const char* data, size_t size)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (size_t i = 0; i < size; ++i) {
            read_line_ += data[i];
            if (data[i] != '\n') {
                if (read_line_.size() > 4096) read_line_.clear();
                continue;
            }
            std::string line;
            line.swap(read_line_);
            if (line.size() < 2 || line[line.size() - 2] != '\r') continue;
            line.resize(line.size() - 2);
            if (Transaction* t = answered(line); t && t->completions == 0) t->read_in_time = true;
        }
    }

private:
    void driver_send(DCB& dcb);

    // The DCB out whose intact answer a line is, or nullptr.
    Transaction* answered(const std::string& line)
    {
        if (line.size() < 4 || line[0] != 'A' || !std::isdigit(static_cast<unsigned char>(line[1])) ||
            !std::isdigit(static_cast<unsigned char>(line[2])))
            return nullptr;
        auto found = owner_.find(std::stoi(line.substr(1, 2)));
        if (found == owner_.end()) return nullptr;
        Transaction* t = found->second;
        return !t->ended && line == answer_line(t->seq, t->answer) ? t : nullptr;
    }

    // On the driver's thread, at each completion of a DCB of the soak's.
    void completed(Transaction& t)
    {
        std::string line;
        if (monitor_text.rfind("Response ", 0) == 0 && monitor_text.rfind("Response Error", 0) != 0) {
            size_t end = monitor_data.find("\r\n");
            if (end != std::string::npos) line = monitor_data.substr(0, end);
        }
        monitor_text.clear();
        std::lock_guard<std::mutex> lock(mutex_);
        if (t.completions++ == 0) t.end_line = line;
    }

    // Waits until every DCB out has ended, at most limit; false if some did not.
    bool wait_out(Counts& counts, std::chrono::milliseconds limit)
    {
        const auto deadline = Clock::now() + limit;
        for (;;) {
            collect(counts);
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (out_.empty()) return true;
            }
            if (Clock::now() >= deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }

    // Right after the channel's close: the driver holds none of its DCBs
    // now (the close ended those on the line with 20 and handed the queued
    // ones back, as a stop does), so every one that has not completed must
    // have been handed back, by a stop or by the close: busy 0, host status
    // 8194.  What shows neither was lost.
    void judge_closed(Counts& counts)
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            for (auto& t : parked_) out_.push_back(std::move(t));
            parked_.clear();
            for (auto it = out_.begin(); it != out_.end();) {
                Transaction& t = **it;
                if (t.completions || t.ended_by_command) {
                    ++it;
                    continue;
                }
                const DCB& dcb = t.request->dcb();
                if (dcb.busy == 0 && dcb.hostStatus == HOST_STOPPED) {
                    t.ended_by_command = true;
                    ++it;
                    continue;
                }
                ++counts.lost;
                std::fprintf(stderr, "soak: channel %d: %s neither completed nor handed back when the channel "
                             "closed (busy %d, host status %d)\n", number_, t.key.c_str(), dcb.busy, dcb.hostStatus);
                it = out_.erase(it);
            }
        }
        collect(counts);
    }

    void start_station()
    {
        std::vector<std::string> args = {"--plant", plant_path_, "--seed", std::to_string(settings_.seed + 31 * number_ + restarts_++),
                                         "--drop", "0.01", "--garble", "0.01", "--noise", "0.02", "--split", "9",
                                         "--split-gap", "1", "--reorder", "--reorder-hold", "5",
                                         "--silent", "3", "tcp:127.0.0.1:0"};
        station_ = std::make_unique<zarpelt::ChildProcess>(station_program_.c_str(), args);
        std::optional<std::string> name = zarpelt::station_listening(*station_);
        if (!name) {
            std::fprintf(stderr, "soak: the station did not start: %s\n", station_->err().c_str());
            std::exit(2);
        }
        relay_.follow_station(std::stoi(name->substr(name->rfind(':') + 1)));
    }

    static std::string key_of(const std::string& body)
    {
        // "DG 1 #3 LP0020PV", "DS 1 2 LP0020PV 1 2", "TG 1 T00005,PV"
        if (body.compare(0, 3, "TG ") == 0 || body.compare(0, 3, "TS ") == 0) {
            size_t t = body.find(" T", 4);
            return t == std::string::npos ? "" : "T " + std::to_string(std::atoi(body.c_str() + t + 2));
        }
        if (body.compare(0, 3, "DG ") == 0 || body.compare(0, 3, "DS ") == 0) {
            int station = std::atoi(body.c_str() + 3);
            size_t lp = body.find(" LP");
            return lp == std::string::npos ? "" : "D " + std::to_string(station) + " " +
                                                      std::to_string(std::atoi(body.c_str() + lp + 3));
        }
        return "";
    }

    void disturb(const char* what)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto& t : out_) {
            t->disturbed = true;
            t->disturbances += std::string(" ") + what;
        }
    }

    bool submit_one()
    {
        auto t = std::make_unique<Transaction>();
        int roll = static_cast<int>(random_() % 100);
        t->kind = roll < 45 ? Kind::device_read : roll < 65 ? Kind::tag_read : roll < 97 ? Kind::device_write
                                                                                       : Kind::silent_read;
        std::set<std::string> used;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            for (auto& o : out_) used.insert(o->key);
        }
        for (int tries = 0; tries < 20; ++tries) {
            if (t->kind == Kind::tag_read) {
                t->address = static_cast<int>(random_() % tags);
                t->key = "T " + std::to_string(t->address);
            } else {
                t->station = t->kind == Kind::silent_read ? 3 : 1 + static_cast<int>(random_() % 2);
                t->count = 1 + static_cast<int>(random_() % (t->kind == Kind::device_write ? 4 : 8));
                t->address = static_cast<int>(random_() % (area_size - t->count + 1));
                t->key = "D " + std::to_string(t->station) + " " + std::to_string(t->address);
            }
            if (!used.count(t->key)) break;
            t->key.clear();
        }
        if (t->key.empty()) return false;
        const Raw raws[] = {Raw::integer, Raw::long_integer, Raw::real};
        t->raw = t->kind == Kind::device_write ? Raw::integer : t->kind == Kind::tag_read ? Raw::real : raws[random_() % 3];
        std::string values;
        for (int k = 0; k < t->count; ++k) values += " " + std::to_string(device_value(t->station, t->address + k));
        switch (t->kind) {
        case Kind::tag_read: t->answer = "TG 1 " + std::to_string(tag_value(t->address)); break;
        case Kind::device_write: t->answer = "DS " + std::to_string(t->station) + " " + std::to_string(t->count); break;
        default: t->answer = "DG " + std::to_string(t->station) + " #" + std::to_string(t->count) + values; break;
        }
        Transaction* raw = t.get();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            out_.push_back(std::move(t));
        }
        int16_t lu = lus_[raw->kind == Kind::tag_read ? 1 : raw->station];
        // PV (item 0) of the area's words, or of the tag.
        Address address = raw->kind == Kind::tag_read ? Address::tag(static_cast<uint16_t>(raw->address), 0)
                                                       : Address::device(17, static_cast<uint16_t>(raw->station),
                                                                         static_cast<uint16_t>(raw->address), 0);
        std::unique_ptr<zarpelt::Request> request;
        if (raw->kind == Kind::device_write) {
            std::vector<uint16_t> words;
            for (int k = 0; k < raw->count; ++k) words.push_back(static_cast<uint16_t>(device_value(raw->station, raw->address + k)));
            request = channel_->prepare_write(lu, address, raw->raw, static_cast<int16_t>(raw->count), words.data(),
                                              words.size() * 2);
        } else {
            request = channel_->prepare_read(lu, address, raw->raw, static_cast<int16_t>(raw->count));
        }
        // Noted before the driver has it: it may complete within the call.
        request->on_completion([this, raw] { completed(*raw); });
        {
            std::lock_guard<std::mutex> lock(mutex_);
            raw->request = std::move(request);
        }
        driver_send(raw->request->dcb());
        return true;
    }

    // Element k of a read's data, as a number.
    static double element(const Transaction& t, int k)
    {
        const std::vector<uint8_t>& data = t.request->buffer();
        if (t.raw == Raw::integer) {
            uint16_t v;
            std::memcpy(&v, data.data() + 2 * k, 2);
            return v;
        }
        if (t.raw == Raw::long_integer) {
            int32_t v;
            std::memcpy(&v, data.data() + 4 * k, 4);
            return v;
        }
        float v;
        std::memcpy(&v, data.data() + 4 * k, 4);
        return v;
    }

    // The values a read holds, as text.
    static std::string values_of(const Transaction& t)
    {
        std::string text;
        for (int k = 0; k < t.count; ++k) {
            char one[32];
            std::snprintf(one, sizeof one, " %g", element(t, k));
            text += one;
        }
        return text;
    }

    static bool values_right(const Transaction& t)
    {
        for (int k = 0; k < t.count; ++k) {
            double expected = t.kind == Kind::tag_read ? tag_value(t.address) : device_value(t.station, t.address + k);
            if (element(t, k) != expected) return false;
        }
        return true;
    }

    void collect(Counts& counts)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto it = out_.begin(); it != out_.end();) {
            Transaction& t = **it;
            if (!t.request) {
                ++it;
                continue;
            }
            // Past every time-out and retry, a DCB out during a stop that has
            // not completed was most likely handed back by it: it waits apart
            // (no pause waits for it), and the channel's next close tells.
            if (!t.completions && !t.ended_by_command && t.stopped_at != Clock::time_point{} &&
                Clock::now() - t.stopped_at > std::chrono::seconds(3)) {
                parked_.push_back(std::move(*it));
                it = out_.erase(it);
                continue;
            }
            int ends = t.completions + (t.ended_by_command ? 1 : 0);
            if (ends == 0) {
                ++it;
                continue;
            }
            t.ended = true;
            for (auto o = owner_.begin(); o != owner_.end();)
                o = o->second == &t ? owner_.erase(o) : std::next(o);
            zarpelt::Outcome outcome = t.request->outcome();
            if (ends > 1) {
                ++counts.doubled;
                std::fprintf(stderr, "soak: channel %d: %s ended %d times\n", number_, t.key.c_str(), ends);
            } else if (t.ended_by_command) {
                ++counts.commanded;
            } else if (outcome.ok()) {
                ++counts.good;
                if (t.kind != Kind::device_write && !values_right(t)) {
                    ++counts.wrong_values;
                    if (t.disturbed) ++counts.wrong_after_disturbance;
                    if (!settings_.quiet)
                        std::fprintf(stderr, "soak: channel %d: %s (%d elements) reported good with%s, not %s; came while "
                                     "it was out:%s\n", number_, t.key.c_str(), t.count, values_of(t).c_str(),
                                     t.answer.c_str(), t.disturbed ? t.disturbances.c_str() : " nothing");
                }
            } else {
                ++counts.failed;
                ++counts.statuses[outcome.driver_status];
                // The driver had read the intact answer before the slot
                // ended, or the answer itself ended it, and it reported a
                // failure all the same.  An answer the driver read only after
                // the slot's time-out had ended it is no fault, however close
                // the two came.
                const bool by_answer = t.seq >= 0 && t.end_line == answer_line(t.seq, t.answer);
                if (!t.disturbed && (t.read_in_time || by_answer)) {
                    ++counts.intact_failed;
                    if (!settings_.quiet)
                        std::fprintf(stderr, "soak: channel %d: %s had its answer intact and ended with %d (%s)\n",
                                     number_, t.key.c_str(), outcome.driver_status,
                                     by_answer ? "its answer ended the slot"
                                               : "the driver had read the answer before the slot ended");
                } else if (t.intact && !t.disturbed) {
                    ++counts.answered_after_end;
                }
            }
            done_.push_back(std::move(*it));
            it = out_.erase(it);
        }
        // One that completed after all is counted as any other.
        for (auto p = parked_.begin(); p != parked_.end();) {
            if ((*p)->completions) {
                (*p)->stopped_at = {};
                out_.push_back(std::move(*p));
                p = parked_.erase(p);
            } else {
                ++p;
            }
        }
        // Ended DCBs are kept a while, to see a late second completion.
        while (done_.size() > 4096) {
            Transaction& old = *done_.front();
            if (old.completions + (old.ended_by_command ? 1 : 0) > 1) ++counts.doubled;
            done_.pop_front();
        }
    }

    long read_ended_unsent()
    {
        uint8_t stats[176] = {};
        channel_->command(14, 0, stats);
        uint32_t demoted = 0;
        std::memcpy(&demoted, stats + 12, sizeof demoted);
        return demoted;
    }

    int number_;
    std::string station_program_, plant_path_;
    const Settings& settings_;
    std::mt19937 random_;
    std::unique_ptr<zarpelt::ChildProcess> station_;
    int restarts_ = 0;
    std::unique_ptr<zarpelt::Channel> channel_;
    std::vector<std::unique_ptr<zarpelt::Channel>> closed_;
    std::map<int, int16_t> lus_;
    std::mutex mutex_;
    std::deque<std::unique_ptr<Transaction>> out_, done_;
    std::deque<std::unique_ptr<Transaction>> parked_;  // out during a stop, no completion yet
    std::map<int, Transaction*> owner_;  // sequence number -> the DCB whose request last carried it
    std::string read_line_;  // what the driver's port reads returned, to the next LF
    long ended_unsent_ = 0;
    // Last: its thread calls the observer as soon as it runs.
    Relay relay_{*this, settings_, settings_.seed * 104729u + static_cast<unsigned>(number_)};
};

zarpelt::DriverHost* the_host = nullptr;
void Line::driver_send(DCB& dcb) { the_host->driver().call(&dcb); }

void Taps::tap(void*, uint16_t handle, int direction, const char* data, int32_t length)
{
    if (direction != 0) return;  // what the driver wrote
    Taps& taps = instance();
    std::lock_guard<std::mutex> lock(taps.mutex_);
    auto found = taps.lines_.find(handle);
    if (found != taps.lines_.end()) found->second->driver_read(data, static_cast<size_t>(length));
}

}  // namespace

int main(int argc, char** argv)
{
    Settings settings;
    std::string station_program, driver_path;
    CLI::App app("zarpelt-soak: the driver on the runtime against zarpelt-station processes under every fault "
                 "at once", "zarpelt-soak");
    app.add_option("STATION_PROGRAM", station_program, "the zarpelt-station program")->required();
    app.add_option("DRIVER", driver_path, "the driver library")->required();
    app.add_option("--transactions", settings.transactions, "reads and writes to send")
        ->capture_default_str()->check(CLI::PositiveNumber);
    app.add_option("--seconds", settings.seconds, "stop sending after S seconds")
        ->capture_default_str()->check(CLI::PositiveNumber);
    app.add_option("--channels", settings.channels, "channels, each with its own station process")
        ->capture_default_str()->check(CLI::Range(1, 32));
    app.add_option("--seed", settings.seed, "seed of the soak's and the stations' choices")->capture_default_str();
    app.add_flag("--quiet", settings.quiet, "no progress and no line per fault found");
    bool no_cancel = false;
    app.add_flag("--no-cancel", no_cancel, "no cancels (the run under DRD)");
    app.add_option("--quandel", settings.quandel, "one more key of [QUANDEL], such as RetryGarbled=1 (a line option)")
        ->type_name("KEY=V")->allow_extra_args(false);
    app.add_option("--late", settings.late_one_in,
                   "one request in N reaches its station after the time-out times the sends (0: none)")
        ->capture_default_str()->check(CLI::NonNegativeNumber);
    app.add_option("--pause-every", settings.pause_every_s,
                   "the traffic pauses until every DCB has ended, every S seconds")
        ->capture_default_str()->check(CLI::PositiveNumber);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        return app.exit(e) == 0 ? 0 : 2;
    }
    settings.cancels = !no_cancel;
    signal(SIGPIPE, SIG_IGN);

    const std::string plant = (std::filesystem::temp_directory_path() /
                               ("zarpelt-soak-" + std::to_string(getpid()) + ".ini")).string();
    std::ofstream(plant) << plant_text(settings);
    MVRegionSetConfigFile(plant.c_str());
    MVRegionSetReopenDelays(5, 50);
    MVRegionSetLogLevel(MVREGION_LOG_ERROR);
    MVRegionSetLogSink([](void*, int, const char*) {}, nullptr);

    std::string error;
    auto driver = zarpelt::DriverLibrary::load(driver_path, error);
    if (!driver) {
        std::fprintf(stderr, "zarpelt-soak: %s\n", error.c_str());
        return 2;
    }
    auto host = std::make_unique<zarpelt::DriverHost>(*driver);
    MVRegionSetLineTap(&Taps::tap, nullptr);
    the_host = host.get();
    host->info().responseTimeout = settings.response_timeout;
    host->info().retryLimit = static_cast<uint8_t>(settings.retries);

    std::vector<std::unique_ptr<Line>> lines;
    for (int c = 0; c < settings.channels; ++c) {
        lines.push_back(std::make_unique<Line>(c, station_program, plant, settings));
        if (!lines.back()->attach(*host, error)) {
            std::fprintf(stderr, "zarpelt-soak: channel %d: %s\n", c, error.c_str());
            return 2;
        }
    }

    Counts counts;
    std::mt19937 random(settings.seed);
    const auto start = Clock::now();
    const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(settings.seconds));
    auto next_disturbance = start + std::chrono::milliseconds(300);
    auto next_progress = start + std::chrono::seconds(10);
    const auto pause_every = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(settings.pause_every_s));
    auto next_pause = start + pause_every;
    while (counts.transactions < settings.transactions && Clock::now() < end) {
        for (auto& line : lines) line->step(true, counts);
        const auto now = Clock::now();
        if (now >= next_disturbance) {
            Line& line = *lines[random() % lines.size()];
            switch (random() % 10) {
            case 0: case 1: line.reset(counts); break;
            case 2: line.stop(counts); break;
            case 3: case 4: case 5:
                if (settings.cancels) line.cancel_newest(counts);
                break;
            case 6: line.kill_station(counts); break;
            case 7: line.close_listener(counts); break;
            case 8: {
                // Every line closed and opened again in another order: each
                // port lands in another ChannelTable entry.
                std::vector<size_t> order(lines.size());
                for (size_t i = 0; i < order.size(); ++i) order[i] = i;
                std::shuffle(order.begin(), order.end(), random);
                for (size_t i : order) lines[i]->close_channel(counts);
                std::shuffle(order.begin(), order.end(), random);
                for (size_t i : order)
                    if (!lines[i]->attach(*host, error)) {
                        std::fprintf(stderr, "zarpelt-soak: channel %zu opened again: %s\n", i, error.c_str());
                        return 2;
                    }
                ++counts.reopens;
                break;
            }
            default: break;
            }
            next_disturbance = now + std::chrono::milliseconds(100 + random() % 400);
        }
        if (now >= next_pause) {
            for (auto& line : lines) line->settle(counts, std::chrono::seconds(30));
            ++counts.pauses;
            next_pause = Clock::now() + pause_every;
        }
        if (now >= next_progress && !settings.quiet) {
            double s = std::chrono::duration<double>(now - start).count();
            std::fprintf(stderr, "soak: %.0f s: %ld transactions (%.0f/s), good %ld, failed %ld\n", s,
                         counts.transactions, counts.transactions / s, counts.good, counts.failed);
            next_progress = now + std::chrono::seconds(10);
        }
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    for (auto& line : lines) line->finish(counts, std::chrono::seconds(30));
    for (auto& line : lines) counts.doubled += line->doubled_after_end();
    for (auto& line : lines) counts.ended_unsent += line->ended_unsent();
    unsigned long held_back = 0;
    for (auto& line : lines) held_back += line->held_back();
    for (auto& line : lines) line->close();
    MVRegionSetLineTap(nullptr, nullptr);
    lines.clear();
    zarpelt::Request release;
    release.dcb().command = CMD_RELEASE_SERIAL;
    host->send(release);
    host.reset();
    std::remove(plant.c_str());

    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::string statuses;
    for (const auto& [status, n] : counts.statuses) statuses += " " + std::to_string(status) + ":" + std::to_string(n);
    std::printf("soak: %d channels, %.0f s; good %ld, failed %ld (driver status:count%s; ended unsent %ld), "
                "ended by stop or cancel %ld; "
                "resets %ld, stops %ld, cancels %ld, stations killed %ld, listener closed %ld, lines reopened %ld, "
                "sends held back late %lu; pauses %ld, stalled %ld; wrong values %ld, intact answers reported failed %ld "
                "(answers the driver read after their time-out %ld)\n",
                settings.channels, seconds, counts.good, counts.failed, statuses.c_str(), counts.ended_unsent,
                counts.commanded, counts.resets, counts.stops, counts.cancels, counts.kills, counts.listener_closes,
                counts.reopens, held_back, counts.pauses, counts.stalled, counts.wrong_values, counts.intact_failed,
                counts.answered_after_end);
    const long wrong = counts.wrong_values + counts.intact_failed;
    // A DCB that waited for nothing at a pause was stranded: lost there.
    const long lost = counts.lost + counts.stalled;
    std::printf("soak: %ld transactions, lost %ld, doubled %ld, wrong %ld\n", counts.transactions, lost,
                counts.doubled, wrong);
    return lost == 0 && counts.doubled == 0 && wrong == 0 ? 0 : 1;
}
