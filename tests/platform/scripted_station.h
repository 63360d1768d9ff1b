// A station on the far end of a port, scripted by the test: it collects the
// driver's request lines, and either the test answers them by hand (in any
// order) or a responder answers each one as it arrives.  A small plant of
// values stands behind the default responder: writes store, reads give back.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "peers.h"

namespace testing_support {

struct StationRequest {
    int seq = -1;       // the two digits after the G
    std::string body;   // from the space after the digits, without CR LF
    std::string line;   // the whole line, without CR LF
};

class ScriptedStation {
public:
    // Answers: lines to send (CR LF is added); none = keep silent.
    using Responder = std::function<std::vector<std::string>(const StationRequest&)>;

    explicit ScriptedStation(std::unique_ptr<Peer> peer);
    ~ScriptedStation();

    std::string port_name() const { return peer_->port_name(); }
    bool accept();  // after PortOpen

    // The next request not yet taken; nullopt after the time-out.
    std::optional<StationRequest> next_request(int timeout_ms = 20000);
    int requests_seen() const;
    void answer(const std::string& line);  // CR LF added
    void send_raw(const std::string& text);

    void serve(Responder responder);
    // The plant's answer to a request, as the default responder gives it.
    std::vector<std::string> plant_answer(const StationRequest& request);
    void set_value(const std::string& name, std::vector<std::string> fields);
    std::vector<std::string> value(const std::string& name);

    void go_away();
    bool come_back();

private:
    void run();

    std::unique_ptr<Peer> peer_;
    mutable std::mutex mutex_;
    std::mutex peer_mutex_;
    // Threads waiting for peer_mutex_ to send: the reading thread, which
    // takes the lock again at once after each short read, lets them go first
    // (a plain mutex is not fair: a sender could wait for seconds).
    std::atomic<int> senders_waiting_{0};
    std::condition_variable arrived_;
    std::deque<StationRequest> pending_;
    int seen_ = 0;
    Responder responder_;
    std::map<std::string, std::vector<std::string>> plant_;
    std::string partial_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace testing_support
