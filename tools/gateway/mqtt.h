// One line's connection to the MQTT broker (libmosquitto), on a thread of
// its own:
//
//   PREFIX/LINE/ADDRESS             {"value":..., "quality":"good", "ts":"...Z", "status":"ok"}
//   PREFIX/LINE/status              {"gateway":"online", "stations":[...]}; the last will
//                                   {"gateway":"offline"} takes its place when the
//                                   gateway goes without saying goodbye
//   PREFIX/LINE/ADDRESS/set         a write: a JSON value, {"value":..., "id":...}, or bare text
//   PREFIX/LINE/ADDRESS/set/result  its answer: {"ok":..., "value":..., "error":..., "id":..., "ts":...}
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
#include "line.h"
#include "metrics.h"

struct mosquitto;
struct mosquitto_message;

namespace zarpelt::gateway {

class MqttLink : public LineSink {
public:
    // write is called on the link's thread for each message on .../set: the
    // address, the value, and where the answer goes.
    using WriteHandler = std::function<void(const std::string& address, const json& value, WriteDone done)>;

    MqttLink(const MqttConfig& config, const std::string& line, WriteHandler write);
    ~MqttLink() override;
    MqttLink(const MqttLink&) = delete;
    MqttLink& operator=(const MqttLink&) = delete;

    void start();
    // Queues the gateway's offline status (what the last will says).
    void goodbye();
    // Says goodbye unless it did, waits up to wait for the queue to drain,
    // and disconnects.
    void stop(std::chrono::milliseconds wait = std::chrono::milliseconds(2000));

    void value(const std::string& address, const json& payload) override;
    void status(const json& payload) override;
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
    int quick_losses_ = 0;  // connections in a row the broker closed right after they were made
    std::atomic<bool> broker_said_why_{false};  // a DISCONNECT with a reason came
    RefusalLog refusals_;
    std::thread thread_;
};

}  // namespace zarpelt::gateway
