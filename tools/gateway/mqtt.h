// One line's connection to the MQTT broker (libmosquitto), on a thread of
// its own:
//
//   PREFIX/LINE/LABEL               {"value":..., "quality":"good", "ts":"...Z", "status":"ok",
//                                   "address":"LEVEL:0"}; PREFIX/LINE/ADDRESS with topics = address
//   PREFIX/LINE/status              {"gateway":"online", "stations":[...]}; the last will
//                                   {"gateway":"offline"} takes its place when the
//                                   gateway goes without saying goodbye
//   PREFIX/LINE/LABEL/set           a write (or .../ADDRESS/set): a JSON value, {"value":..., "id":...},
//                                   or bare text
//   PREFIX/LINE/LABEL/set/result    its answer: {"ok":..., "value":..., "error":..., "id":..., "ts":...}
//
// Messages wait in a queue of their own until the broker has them (QoS 1
// and 2: until it acknowledged them); while the broker is away the queue
// keeps up to its bound, then drops the oldest and counts them.  A
// connection that fails is tried again after reconnect_min, doubling up to
// reconnect_max.  The password is handed to libmosquitto and nowhere else.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "config.h"
#include "input.h"
#include "publish.h"
#include "engine.h"
#include "metrics.h"

struct mosquitto;
struct mosquitto_message;

namespace zarpelt::gateway {

// Whether another client took a connection's client id over, told from how
// the connection ended: the broker said so (MQTT 5, reason 0x8E), or, from a
// broker that closes the old connection without a word (MQTT 3.1.1,
// mosquitto 2.0), three connections in a row closed unasked within 5 s of
// being made while the broker takes every new one.  Of two clients on one
// id the one that has held its connection steadily (more than 30 s once)
// takes the id back; the other, which never has, stops.
class ClientIdWatch {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds quick{5}, steady{30};

    void connected(Clock::time_point now = Clock::now())
    {
        since_ = now;
        said_why_ = false;
        said_taken_ = false;
    }
    // A DISCONNECT from the broker, with its reason code.
    void broker_said(int reason)
    {
        if (reason == 0x8E) said_taken_ = true;  // session taken over
        else if (reason >= 0x80) said_why_ = true;
    }
    bool told_taken() const { return said_taken_.load(); }
    // The broker cannot be reached: closed connections before do not count.
    void unreachable() { quick_losses_ = 0; }
    // The connection ended unasked.
    enum class Loss { other, quick, taken };
    Loss lost(Clock::time_point now = Clock::now())
    {
        if (now - since_ > steady) held_ = true;
        bool fast = now - since_ < quick && !said_why_;
        quick_losses_ = fast ? quick_losses_ + 1 : 0;
        if (said_taken_ || quick_losses_ >= 3) {
            quick_losses_ = 0;
            return Loss::taken;
        }
        return fast ? Loss::quick : Loss::other;
    }
    // Connections in a row closed unasked right after they were made.
    int quick_losses() const { return quick_losses_; }
    // Some connection of this client lasted past `steady`.
    bool held_steadily() const { return held_; }

private:
    Clock::time_point since_{};
    std::atomic<bool> said_why_{false}, said_taken_{false};
    int quick_losses_ = 0;
    bool held_ = false;
};

// A client's user name, password and TLS from the file; false with a message.
bool set_credentials(mosquitto* client, const MqttConfig& config, std::string& error);
// Connects and waits for the broker's CONNACK (up, set by the connect
// callback, which sets error when the broker refused); false with a message.
bool connect_and_wait(mosquitto* client, const MqttConfig& config, const std::atomic<bool>& up,
                      const std::atomic<bool>& stopping, std::string& error);

class MqttLink : public LineSink {
public:
    // write is called on the link's thread for each message on .../set: the
    // address, the value, and where the answer goes.
    using WriteHandler = std::function<void(const std::string& address, const json& value, WriteDone done)>;

    MqttLink(const MqttConfig& config, const std::string& line, WriteHandler write);
    ~MqttLink() override;
    MqttLink(const MqttLink&) = delete;
    MqttLink& operator=(const MqttLink&) = delete;

    // Called on the link's thread at every connection, before anything
    // queued goes out: the line publishes its values and status again.
    void on_session(std::function<void()> handler) { on_session_ = std::move(handler); }
    void start();
    // Retained messages said now and again at every connection (Home
    // Assistant's discovery configs: a broker that lost them has them
    // again), in place of those kept before.
    void keep_retained(const std::map<std::string, std::string>& messages);
    // Before start: "online" on this topic (Home Assistant's birth, PREFIX/status)
    // has what is kept retained said again.
    void say_again_on(const std::string& topic) { again_topic_ = topic; }
    // Queues the gateway's offline status (what the last will says).
    void goodbye();
    // Says goodbye unless it did, waits up to wait for the queue to drain,
    // and disconnects.
    void stop(std::chrono::milliseconds wait = std::chrono::milliseconds(2000));

    void value(const ValueEvent& event) override;
    // Where a value goes: by its label (topics = label) or its address.
    std::string value_topic(const std::string& label, const std::string& address) const;
    const std::string& status_topic() const { return status_topic_; }
    void status(const json& payload) override;
    void refresh(const ValueEvent& event) override;
    void publish(const std::string& topic, const std::string& payload, bool retain);

    bool connected() const { return connected_.load(); }
    // Another client took the link's client id over; the link has stopped.
    bool taken_over() const { return taken_over_.load(); }
    void metrics(Metrics& out) const;
    json snapshot() const;

    static void library_init();
    static void library_cleanup();

private:
    struct Message {
        uint64_t serial;
        std::string topic, payload;
        bool retain;
    };

    void run();
    void serve();
    bool connect();
    void disconnect_and_requeue();
    void send_queued();
    void on_connect(int rc);
    void on_publish(int mid);
    void on_message(const mosquitto_message* message);

    MqttConfig config_;
    std::string line_;
    std::string status_topic_;
    WriteHandler write_;
    std::function<void()> on_session_;
    std::map<std::string, std::string> kept_;  // keep_retained's, by topic
    std::string again_topic_;
    void say_kept_again();
    mosquitto* client_ = nullptr;

    mutable std::mutex mutex_;  // the queue and the counters
    std::deque<Message> queue_;
    std::map<int, Message> in_flight_;  // by message id, until the broker has it
    uint64_t serial_ = 0, dropped_ = 0, delivered_ = 0, reconnects_ = 0, writes_ = 0;
    std::string last_error_;
    std::string last_status_;  // said again at every connection; "" after goodbye
    bool said_goodbye_ = false;
    bool said_goodbye() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return said_goodbye_;
    }
    std::condition_variable changed_;

    std::atomic<bool> connected_{false};
    std::atomic<bool> stopping_{false};
    std::atomic<bool> session_up_{false};  // CONNACK accepted
    std::atomic<bool> taken_over_{false};
    int protocol_ = 5;  // MQTT_PROTOCOL_V5 until the broker refuses it
    bool tried_311_ = false;
    ClientIdWatch id_watch_;
    RefusalLog refusals_;
    std::thread thread_;
};

}  // namespace zarpelt::gateway
