// A station on the far end of a port, scripted by the test: it collects the
// driver's request lines, and either the test answers them by hand (in any
// order) or a responder answers each one as it arrives.  A small plant of
// values stands behind the default responder: writes store, reads give back.
#pragma once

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

    // Requests with exactly this line (a resend of one already answered)
    // are counted but neither queued nor answered.
    void ignore(const std::string& line);

private:
    void run();
    // Runs a change of the peer's connection (accept, go away, come back)
    // while the reader thread waits between two receives: the reader holds
    // no lock while it receives, so nothing else may change the connection
    // under it.
    template <typename Change>
    auto with_reader_paused(Change change);

    std::unique_ptr<Peer> peer_;
    mutable std::mutex mutex_;
    std::mutex send_mutex_;  // one sender at a time, so that answers do not interleave
    std::condition_variable arrived_;
    std::condition_variable pause_changed_;
    bool pause_wanted_ = false;
    bool reader_paused_ = false;
    std::vector<std::string> ignored_;
    std::deque<StationRequest> pending_;
    int seen_ = 0;
    Responder responder_;
    std::map<std::string, std::vector<std::string>> plant_;
    std::string partial_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace testing_support
