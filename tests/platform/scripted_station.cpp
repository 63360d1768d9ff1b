/*
 * Turns the peer's byte stream into requests on a reader thread, while the test works from its own
 * thread. The loop receives bytes, cuts them at CR LF, counts each line, and then drops it, queues
 * it for next_request or hands it to the responder. One mutex guards the queue, the plant, the
 * responder and the pause flags; a second one orders the sends. The reader receives without a
 * lock, so a change of the connection first parks it and lets it go afterwards.
 */
#include "scripted_station.h"

#include <algorithm>
#include <sstream>

namespace testing_support {
namespace {

std::vector<std::string> words_of(const std::string& text)
{
    std::istringstream in(text);
    std::vector<std::string> words;
    for (std::string w; in >> w;) words.push_back(w);
    return words;
}

std::string two_digits(int seq)
{
    char text[8];
    std::snprintf(text, sizeof text, "%02d", seq);
    return text;
}

}  // namespace

// The thread starts in the body, when the members it uses are all initialized. It polls the peer
// even before accept.
ScriptedStation::ScriptedStation(std::unique_ptr<Peer> peer) : peer_(std::move(peer))
{
    thread_ = std::thread([this] { run(); });
}

// The flag is set under the mutex so that a parked reader cannot miss the wake-up. The join must
// come before the members go, as the reader uses them to its last round.
ScriptedStation::~ScriptedStation()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    pause_changed_.notify_all();
    thread_.join();
}

// The lock is released during the change, which may wait many seconds for a connection, so that
// requests_seen and next_request still work. It must not be called from a responder: that runs on
// the reader thread, which would wait for itself.
template <typename Change>
auto ScriptedStation::with_reader_paused(Change change)
{
    std::unique_lock<std::mutex> lock(mutex_);
    pause_wanted_ = true;
    pause_changed_.wait(lock, [this] { return reader_paused_; });
    lock.unlock();
    auto result = change();
    lock.lock();
    pause_wanted_ = false;
    pause_changed_.notify_all();
    return result;
}

bool ScriptedStation::accept()
{
    return with_reader_paused([this] { return peer_->accept(); });
}

void ScriptedStation::run()
{
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(mutex_);
            if (pause_wanted_ && !stopping_) {
                reader_paused_ = true;
                pause_changed_.notify_all();
                pause_changed_.wait(lock, [this] { return !pause_wanted_ || stopping_; });
                reader_paused_ = false;
            }
            if (stopping_) return;
        }
        // No lock is held here: a peer that is away waits out the time-out.
        std::string got = peer_->receive(4096, 10);
        // Nothing came within the 10 ms, or there is no connection. Going round again is what lets
        // a pause or a stop take effect soon.
        if (got.empty()) continue;
        partial_ += got;
        // One receive may hold several lines or part of one. From "G07 SP ON\r\nG08" the first
        // line is taken, and "G08" stays in partial_ until its end arrives. Only this thread
        // touches partial_, so it needs no lock.
        for (size_t end; (end = partial_.find("\r\n")) != std::string::npos;) {
            StationRequest request;
            request.line = partial_.substr(0, end);
            partial_.erase(0, end + 2);
            // "G07 TG 1 T00012,PV" gives seq 7 and the body " TG 1 T00012,PV". Any other line
            // keeps seq -1 and an empty body, but is counted and passed on all the same.
            if (request.line.size() >= 3 && request.line[0] == 'G') {
                request.seq = std::atoi(request.line.substr(1, 2).c_str());
                request.body = request.line.substr(3);
            }
            Responder responder;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                ++seen_;
                if (std::find(ignored_.begin(), ignored_.end(), request.line) != ignored_.end()) continue;
                // The copy lets the responder run after the lock is released. plant_answer takes
                // the same mutex, so calling it under the lock would deadlock.
                responder = responder_;
                if (!responder) {
                    pending_.push_back(request);
                    arrived_.notify_all();
                }
            }
            if (responder)
                for (const std::string& line : responder(request)) answer(line);
        }
    }
}

std::optional<StationRequest> ScriptedStation::next_request(int timeout_ms)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    std::unique_lock<std::mutex> lock(mutex_);
    // The queue is looked at before the deadline, so a time-out of 0 still takes a request that is
    // already there.
    while (pending_.empty()) {
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        // A plain timed wait on the system clock, which thread checkers follow.
        arrived_.wait_until(lock, std::chrono::system_clock::now() + std::chrono::milliseconds(20));
    }
    StationRequest request = pending_.front();
    pending_.pop_front();
    return request;
}

int ScriptedStation::requests_seen() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_;
}

void ScriptedStation::answer(const std::string& line) { send_raw(line + "\r\n"); }

void ScriptedStation::send_raw(const std::string& text)
{
    std::lock_guard<std::mutex> lock(send_mutex_);
    peer_->send(text);
}

void ScriptedStation::ignore(const std::string& line)
{
    std::lock_guard<std::mutex> lock(mutex_);
    ignored_.push_back(line);
    // A resend may have been queued before this call, so waiting copies go too. They stay counted
    // in seen_.
    pending_.erase(std::remove_if(pending_.begin(), pending_.end(),
                                  [&](const StationRequest& r) { return r.line == line; }),
                   pending_.end());
}

void ScriptedStation::serve(Responder responder)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Requests already queued stay there for next_request. An empty responder brings queueing
    // back.
    responder_ = std::move(responder);
}

void ScriptedStation::set_value(const std::string& name, std::vector<std::string> fields)
{
    std::lock_guard<std::mutex> lock(mutex_);
    plant_[name] = std::move(fields);
}

std::vector<std::string> ScriptedStation::value(const std::string& name)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // An unknown name yields an empty list, and the lookup leaves an empty entry behind.
    return plant_[name];
}

// G07 TG 1 T00012,PV            -> A07 TG 1 <value>
// G08 DG 3 #2 LP0020PV          -> A08 DG 3 #2 <value> <value>
// G09 TS 1 T00012,PV 25.5       -> A09 TS 1
// G10 DS 3 2 LP0020PV 150 151   -> A10 DS 3 2
// G11 SP ON                     -> A11 SP
std::vector<std::string> ScriptedStation::plant_answer(const StationRequest& request)
{
    std::vector<std::string> w = words_of(request.body);
    const std::string head = "A" + two_digits(request.seq) + " ";
    if (w.empty()) return {};
    std::lock_guard<std::mutex> lock(mutex_);
    if (w[0] == "SP") return {head + "SP"};
    if (w[0] == "TG" && w.size() >= 3) {
        auto& v = plant_[w[2]];
        return {head + "TG 1 " + (v.empty() ? std::string("0") : v[0])};
    }
    if (w[0] == "TS" && w.size() >= 4) {
        plant_[w[2]] = {w.begin() + 3, w.end()};
        return {head + "TS 1"};
    }
    if (w[0] == "DG" && w.size() >= 4) {
        // Skips the '#', so "#2" gives 2.
        int count = std::atoi(w[2].c_str() + 1);
        auto& v = plant_[w[3]];
        std::string text = head + "DG " + w[1] + " #" + std::to_string(count);
        // Missing values are filled with "0": a count of 3 with only 150 stored answers "150 0 0".
        for (int i = 0; i < count; ++i) text += " " + (i < static_cast<int>(v.size()) ? v[static_cast<size_t>(i)] : "0");
        return {text};
    }
    if (w[0] == "DS" && w.size() >= 5) {
        plant_[w[3]] = {w.begin() + 4, w.end()};
        return {head + "DS " + w[1] + " " + w[2]};
    }
    // An unknown or too short request gets no answer, which the driver sees as silence.
    return {};
}

void ScriptedStation::go_away()
{
    with_reader_paused([this] {
        peer_->go_away();
        // with_reader_paused keeps the result in a variable, so the change has to return
        // something.
        return true;
    });
}

bool ScriptedStation::come_back()
{
    // A TCP peer waits here for the runtime's reconnect.
    // The reader is paused, and the test thread that sends is this one.
    return with_reader_paused([this] { return peer_->come_back(); });
}

}  // namespace testing_support
