// What went over the line, as the tool and the gateway see it: every request the driver
// built (from the channel monitor, with the DCB it was built for), every
// run of characters the port took or gave (from the runtime's line tap),
// the port's losses and returns (from the runtime's log), and from all of
// it each station's line health.
//
// The monitor routine runs with the driver's channel lock held and the tap
// on the runtime's threads; both only take the watch's own lock, which is
// never held while the tool waits or calls the driver.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

struct ChannelData;

namespace zarpelt::client {

using WallClock = std::chrono::system_clock;
using SteadyClock = std::chrono::steady_clock;

// "2026-12-24T06:07:00.123Z"
std::string rfc3339(WallClock::time_point at);

// How a request ended, in the kinds the health view counts.
enum class FailureKind { none, no_response, garbled, refused, offline, port_lost, not_sent, other };
const char* failure_kind_name(FailureKind kind);  // "no response", "garbled", ...

// One station's line health.
struct Health {
    uint64_t requests = 0;
    uint64_t good = 0;
    std::map<FailureKind, uint64_t> failed;
    uint64_t retries = 0;  // resends of its requests
    std::string last_error;
    std::optional<WallClock::time_point> last_error_at;
    std::vector<double> response_ms;  // from the latest send to the answer

    uint64_t failed_total() const;
    double median_ms() const;  // 0 without samples
    double p95_ms() const;
    double min_ms() const;
    double avg_ms() const;
    double max_ms() const;
    double loss_percent() const;  // failed of requests, 0..100
};

// The sums over all stations, and the summary line of a run, as ping sums
// its up: "25 rounds, 42 requests, 40 ok, 2 failed (1 no response, 1
// garbled), 4.8% loss, 3 retries, response min/avg/max/p95 0.4/1.1/3.2/2.0
// ms" (rounds for poll only, the response times when there are some).
Health total_of(const std::map<uint16_t, Health>& stations);
std::string summary_line(const Health& total, uint64_t skipped_rounds = 0, uint64_t rounds = 0);
nlohmann::ordered_json health_json(const Health& health);

// What the line carried for one DCB.
struct SentRequest {
    int seq = -1;
    uint16_t station = 0;
    std::string text;    // the request as the driver built it, CR LF included
    std::string answer;  // the latest line that came back with its number
    int sends = 0;       // first send and resends
};

struct PortState {
    bool lost = false;
    std::string why;  // of the latest loss
    std::optional<WallClock::time_point> lost_at, back_at;
    uint64_t losses = 0;
};

class LineWatch {
public:
    // The one watch of the process (the monitor routine has no context).
    static LineWatch& instance();

    // Starts watching a channel's record; show puts the line on stderr.
    void attach(ChannelData* channel, bool show);
    // Where each line the watch shows goes besides (a label: "request",
    // "resend", "answer", "noise", "status", "port"; and its text); called
    // with the watch's lock held: it must not call the watch.
    using Output = std::function<void(const char* label, const std::string& text)>;
    void set_output(Output output);
    void detach();

    // Before a DCB is sent: forgets what an earlier DCB at the same address
    // left, so that a request never built finds nothing.
    void forget(const void* dcb);
    // After its completion: what went on the line for it (none when the
    // driver built no request), and the health of its station updated.
    std::optional<SentRequest> complete(const void* dcb, uint16_t station, int32_t driver_status,
                                        FailureKind& kind, std::string& words);

    // A request the tool did not send (its station's unit start failed).
    void not_sent(uint16_t station, const std::string& words);

    std::map<uint16_t, Health> health() const;
    PortState port() const;
    uint64_t noise_lines() const;

    // Entry points of the driver's monitor, the runtime's tap and its log.
    void on_monitor(const char* label, const char* data, uint16_t length);
    void on_tap(int direction, const char* data, int32_t length);
    void on_log(const std::string& line);

private:
    void show(const char* label, const std::string& text);  // with the lock held
    void on_line(const std::string& line);                  // one received line, lock held

    mutable std::mutex mutex_;
    ChannelData* channel_ = nullptr;
    bool show_ = false;
    Output output_;
    std::map<uintptr_t, SentRequest> by_dcb_;
    std::map<int, uintptr_t> by_seq_;  // the DCB whose request holds the number
    std::map<int, SteadyClock::time_point> sent_at_;
    std::vector<std::string> fresh_;  // built, not yet sent: a send of another text is a resend
    std::string received_;            // characters of a line not yet ended
    std::map<uint16_t, Health> health_;
    PortState port_;
    uint64_t noise_ = 0;
};

}  // namespace zarpelt::client
