/*
 * Runs one line's MQTT session on a thread of its own and moves messages between that session and
 * the rest of the gateway. Callers on other threads put messages into a queue under one mutex; the
 * link's thread sends them, holds them as in flight until the library reports them done, and puts
 * them back if the connection ends first. Incoming writes go to a handler, whose answer comes back
 * through the same queue. The serving loop connects, says the retained state again, pumps the
 * library and decides after each loss whether to reconnect or give the client id up. Handlers must
 * be in place before the thread starts, and stopping says goodbye, drains the queue and then
 * joins.
 */
#include "mqtt.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <algorithm>
#include <vector>

#include "input.h"
#include "mvregion/mvregion_runtime.h"

namespace zarpelt::gateway {
namespace {

void log(int level, const std::string& text) { MVRegionLog(level, text.c_str()); }

// libmosquitto's own limit of messages in flight is 20 by default; the
// link keeps to it, so that every other message waits in the link's queue.
constexpr size_t most_in_flight = 20;

// The last will and goodbye() both use this text, so a subscriber reads the same status whether
// the gateway left in order or vanished.
std::string offline_payload(const std::string& line)
{
    return json_text(json{{"gateway", "offline"}, {"line", line}});
}

}  // namespace

// libmosquitto wants this before any other of its calls and the cleanup after the last one. Both
// are per process, not per link.
void MqttLink::library_init() { mosquitto_lib_init(); }
void MqttLink::library_cleanup() { mosquitto_lib_cleanup(); }

MqttLink::MqttLink(const MqttConfig& config, const std::string& line, WriteHandler write)
    : config_(config), line_(line), status_topic_(config.prefix + "/" + line + "/status"), write_(std::move(write)),
      refusals_("mqtt " + line + ": a message")
{
}

// Says no goodbye; that is stop()'s part. After stop() the thread is already joined and only the
// client is left to free. The client goes last because the thread uses it until it ends.
MqttLink::~MqttLink()
{
    stopping_ = true;
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
    if (client_) mosquitto_destroy(client_);
}

// on_session_ and again_topic_ are read on the new thread without a lock, so both must be set
// before this call.
void MqttLink::start() { thread_ = std::thread([this] { run(); }); }

void MqttLink::goodbye()
{
    std::lock_guard<std::mutex> lock(mutex_);
    // With no last status, a reconnect during the shutdown does not put an online status in front
    // of the goodbye.
    last_status_.clear();
    said_goodbye_ = true;
    // Goes to the back, unlike status(), so that the values queued before it reach the broker
    // while the line still counts as online.
    queue_.push_back({++serial_, status_topic_, offline_payload(line_), true});
}

void MqttLink::stop(std::chrono::milliseconds wait)
{
    if (!thread_.joinable()) return;
    // said_goodbye() and goodbye() each take mutex_, which is not recursive, so neither may be
    // called with it held.
    if (!said_goodbye()) goodbye();
    {
        // The block gives the lock back before the join below: the thread needs mutex_ to finish
        // its pass, and joining with it held would hang.
        std::unique_lock<std::mutex> lock(mutex_);
        // Both must be empty, as a message sent but not acknowledged has left queue_ and is only
        // in in_flight_. With the broker away the wait runs its full length.
        changed_.wait_for(lock, wait, [this] { return queue_.empty() && in_flight_.empty(); });
    }
    stopping_ = true;
    changed_.notify_all();
    thread_.join();
}

std::string MqttLink::value_topic(const std::string& label, const std::string& address) const
{
    // With prefix "plant", line "l1", label "Level" and address "T1:0" this gives plant/l1/Level
    // by label and plant/l1/T1:0 by address. A value without a label falls back to its address.
    return config_.prefix + "/" + line_ + "/" + (config_.topics_by_label && !label.empty() ? label : address);
}

namespace {

// A value's payload on its topic: the address always in it (the topic may
// carry the label).
std::string value_text(const ValueEvent& e)
{
    json payload = e.payload;
    payload["address"] = e.address;
    return json_text(payload);
}

}  // namespace

void MqttLink::value(const ValueEvent& e) { publish(value_topic(e.label, e.address), value_text(e), config_.retain); }

void MqttLink::refresh(const ValueEvent& e)
{
    // A message of the topic still queued carries the value's latest state.
    const std::string topic = value_topic(e.label, e.address);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const Message& m : queue_)
            if (m.topic == topic) return;
    }
    publish(topic, value_text(e), config_.retain);
}

void MqttLink::keep_retained(const std::map<std::string, std::string>& messages)
{
    {
        // Only the swap is under the lock; publish() takes the same mutex for each message.
        std::lock_guard<std::mutex> lock(mutex_);
        kept_ = messages;
    }
    for (auto& [topic, payload] : messages) publish(topic, payload, true);
}

void MqttLink::say_kept_again()
{
    // What is kept retained goes out again, unless it is still queued.
    std::map<std::string, std::string> kept;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Works on a copy, so that publish() can lock again and the topics still queued can be
        // struck out without changing what is kept.
        kept = kept_;
        for (const Message& m : queue_) kept.erase(m.topic);
    }
    for (auto& [topic, payload] : kept) publish(topic, payload, true);
}

void MqttLink::status(const json& payload)
{
    // The status goes first and takes the place of older ones still
    // queued; it is never dropped for the values.
    std::string text = json_text(payload);
    std::lock_guard<std::mutex> lock(mutex_);
    // Kept beyond the queue: serve() says it again after each new connection, even when this
    // message was delivered long ago.
    last_status_ = text;
    queue_.erase(std::remove_if(queue_.begin(), queue_.end(), [&](const Message& m) { return m.topic == status_topic_; }),
                 queue_.end());
    // With "status A, value 1, value 2" queued, status B leaves "status B, value 1, value 2".
    queue_.push_front({++serial_, status_topic_, text, true});
}

void MqttLink::publish(const std::string& topic, const std::string& payload, bool retain)
{
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.push_back({++serial_, topic, payload, retain});
    // The bound counts a queued status but never picks it for dropping. With a bound of 3 and
    // "status, v1, v2" queued, adding v3 makes 4, and v1 goes. If only statuses are left the loop
    // ends, even above the bound.
    while (queue_.size() > config_.queue) {
        auto oldest = std::find_if(queue_.begin(), queue_.end(), [&](const Message& m) { return m.topic != status_topic_; });
        if (oldest == queue_.end()) break;
        queue_.erase(oldest);
        ++dropped_;
    }
}

bool MqttLink::connect()
{
    if (client_) mosquitto_destroy(client_);
    // A new client for every connection: what an old one still held is in
    // the link's own queue again, and nothing is sent twice by the library.
    client_ = mosquitto_new(config_.client_id.c_str(), true, this);
    if (!client_) {
        last_error_ = "cannot make an MQTT client";
        return false;
    }
    // MQTT 5 where the broker speaks it: its DISCONNECT says why, and a take-over
    // of the client id by another client is told from a lost connection.
    mosquitto_int_option(client_, MOSQ_OPT_PROTOCOL_VERSION, protocol_);
    std::string will = offline_payload(line_);
    // The will must be set before connecting, since it travels in the CONNECT packet. It is
    // retained, on the same topic as the status, so it replaces the last online status for late
    // subscribers too.
    mosquitto_will_set(client_, status_topic_.c_str(), static_cast<int>(will.size()), will.data(), 1, true);
    if (!set_credentials(client_, config_, last_error_)) return false;
    mosquitto_connect_callback_set(client_, [](mosquitto*, void* self, int rc) {
        static_cast<MqttLink*>(self)->on_connect(rc);
    });
    mosquitto_publish_callback_set(client_, [](mosquitto*, void* self, int mid) {
        static_cast<MqttLink*>(self)->on_publish(mid);
    });
    mosquitto_message_callback_set(client_, [](mosquitto*, void* self, const mosquitto_message* m) {
        auto* link = static_cast<MqttLink*>(self);
        // The callback is called from C code, which an exception must not pass through, so it is
        // caught here and not left to run().
        try {
            link->on_message(m);
        } catch (const std::exception& e) {
            link->refusals_.refuse("the broker", std::string("it could not be handled: ") + e.what(),
                                   std::string("on ") + (m->topic ? m->topic : ""));
        }
    });
    mosquitto_disconnect_v5_callback_set(client_, [](mosquitto*, void* self, int rc, const mosquitto_property*) {
        auto* link = static_cast<MqttLink*>(self);
        link->id_watch_.broker_said(rc);  // a reason code, or the library's own error (below 0x80)
    });
    // Still true from the connection before; left so, connect_and_wait() would return at once
    // without a CONNACK.
    session_up_ = false;
    return connect_and_wait(client_, config_, session_up_, stopping_, last_error_);
}

bool set_credentials(mosquitto* client, const MqttConfig& config, std::string& error)
{
    if (!config.username.empty())
        mosquitto_username_pw_set(client, config.username.c_str(), config.password.empty() ? nullptr : config.password.c_str());
    // Without a CA file the connection is plain, and the certificate, key and tls_insecure
    // settings have no effect.
    if (config.tls_ca.empty()) return true;
    int rc = mosquitto_tls_set(client, config.tls_ca.c_str(), nullptr,
                               config.tls_cert.empty() ? nullptr : config.tls_cert.c_str(),
                               config.tls_key.empty() ? nullptr : config.tls_key.c_str(), nullptr);
    if (rc != MOSQ_ERR_SUCCESS) {
        error = std::string("TLS: ") + mosquitto_strerror(rc);
        return false;
    }
    if (config.tls_insecure) mosquitto_tls_insecure_set(client, true);
    return true;
}

bool connect_and_wait(mosquitto* client, const MqttConfig& config, const std::atomic<bool>& up,
                      const std::atomic<bool>& stopping, std::string& error)
{
    int rc = mosquitto_connect(client, config.host.c_str(), config.port, config.keepalive);
    if (rc != MOSQ_ERR_SUCCESS) {
        // MOSQ_ERR_ERRNO only says that a system call failed; the cause is in errno, which must be
        // read before another call changes it.
        error = rc == MOSQ_ERR_ERRNO ? std::string(strerror(errno)) : mosquitto_strerror(rc);
        return false;
    }
    // Wait for the broker's CONNACK.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(config.keepalive);
    // The callbacks run inside mosquitto_loop(), on this thread, so up and error change only
    // there. The 50 ms slices let a stop be noticed soon, and error must be empty on entry, or the
    // first pass counts as a refusal.
    while (!up && !stopping && std::chrono::steady_clock::now() < deadline) {
        rc = mosquitto_loop(client, 50, 1);
        if (rc != MOSQ_ERR_SUCCESS) {
            if (error.empty()) error = mosquitto_strerror(rc);
            return false;
        }
        if (!error.empty()) return false;  // refused in the connect callback
    }
    return up;
}

void MqttLink::on_connect(int rc)
{
    if (rc != 0) {
        // A 3.1.1 broker answers with its own return code 1, a newer one with the MQTT 5 reason
        // code; both mean the protocol version. serve() sees the changed protocol_ and tries again
        // without a delay.
        if (protocol_ == MQTT_PROTOCOL_V5 && (rc == MQTT_RC_UNSUPPORTED_PROTOCOL_VERSION || rc == 1)) {
            // A broker of MQTT 3.1.1 only: it is spoken from now on.
            protocol_ = MQTT_PROTOCOL_V311;
            last_error_ = "the broker does not speak MQTT 5; 3.1.1 from now on";
            return;
        }
        last_error_ = std::string("the broker refused the connection: ") +
                      (protocol_ == MQTT_PROTOCOL_V5 ? mosquitto_reason_string(rc) : mosquitto_connack_string(rc));
        return;
    }
    // The + stands for exactly one topic level, so the link's own answers on .../set/result do not
    // match and do not come back. The subscription is made at each connection because the session
    // is a clean one and the broker forgets it.
    std::string writes = config_.prefix + "/" + line_ + "/+/set";
    mosquitto_subscribe(client_, nullptr, writes.c_str(), config_.qos);
    if (!again_topic_.empty()) mosquitto_subscribe(client_, nullptr, again_topic_.c_str(), config_.qos);
    session_up_ = true;
}

void MqttLink::on_publish(int mid)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // An id that is not in the map is not counted here: with QoS 0 the call can come before
    // send_queued() has stored the message, and serve() counts it then.
    if (in_flight_.erase(mid)) ++delivered_;
    changed_.notify_all();
}

void MqttLink::on_message(const mosquitto_message* m)
{
    std::string topic = m->topic ? m->topic : "";
    if (!again_topic_.empty() && topic == again_topic_) {
        if (std::string(static_cast<const char*>(m->payload), static_cast<size_t>(std::max(m->payloadlen, 0))) == "online")
            say_kept_again();
        return;
    }
    std::string head = config_.prefix + "/" + line_ + "/";
    const std::string tail = "/set";
    // The <= also turns away an empty address: with prefix "plant" and line "l1", plant/l1//set
    // has 13 characters, just the 9 of the head and the 4 of the tail.
    if (topic.size() <= head.size() + tail.size() || topic.compare(0, head.size(), head) != 0 ||
        topic.compare(topic.size() - tail.size(), tail.size(), tail) != 0)
        return;
    // For plant/l1/T1/set this takes 15 - 9 - 4 = 2 characters from position 9, "T1". It may be a
    // label or an address; the handler gets it as it came.
    std::string address = topic.substr(head.size(), topic.size() - head.size() - tail.size());
    std::string_view payload(static_cast<const char*>(m->payload), m->payload ? static_cast<size_t>(m->payloadlen) : 0);
    std::string result_topic = topic + "/result";
    std::string why;
    std::optional<SetMessage> message = read_set_payload(payload, why);
    if (!message) {
        refusals_.refuse("the broker", why, "on " + topic);
        // The sender gets an answer to an unreadable write too, but without an id, since none
        // could be read. Answers are not retained, so a later subscriber does not take an old one
        // for its own.
        publish(result_topic, json_text(json{{"ok", false}, {"error", why}, {"ts", rfc3339(SystemClock::now())}}), false);
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++writes_;
    }
    // The answer may come later and from another thread, as publish() only queues it under the
    // lock. It holds a pointer to this link, which must therefore outlive it.
    write_(address, message->value, [this, result_topic, id = message->id](const json& result) {
        json answer = result;
        if (!id.is_null()) answer["id"] = id;
        publish(result_topic, json_text(answer), false);
    });
}

void MqttLink::disconnect_and_requeue()
{
    // exchange() tells a lost session from a connection attempt that never succeeded, so that
    // reconnects_ and the warning count each loss once, however many retries follow.
    bool was = connected_.exchange(false);
    {
        // What the broker did not acknowledge goes out again, first and in order.
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<Message> back;
        for (auto& [mid, m] : in_flight_) back.push_back(m);
        in_flight_.clear();
        // The map is ordered by message id, and ids are 16 bits wide and wrap. Serials 10 and 11
        // sent as ids 65535 and 1 would come out reversed; sorting by serial restores the order.
        std::sort(back.begin(), back.end(), [](const Message& a, const Message& b) { return a.serial < b.serial; });
        queue_.insert(queue_.begin(), back.begin(), back.end());
        while (queue_.size() > config_.queue) {
            queue_.pop_front();
            ++dropped_;
        }
        if (was) ++reconnects_;
    }
    if (was) log(MVREGION_LOG_WARNING, "mqtt " + line_ + ": lost the broker " + config_.host + ":" +
                                           std::to_string(config_.port) + "; values wait in memory (up to " +
                                           std::to_string(config_.queue) + ")");
}

void MqttLink::send_queued()
{
    for (;;) {
        Message m;
        {
            // The lock is not held during mosquitto_publish(), which may call on_publish() on this
            // very thread, and that takes mutex_ again.
            std::lock_guard<std::mutex> lock(mutex_);
            if (queue_.empty() || in_flight_.size() >= most_in_flight) return;
            m = queue_.front();
            queue_.pop_front();
        }
        int mid = 0;
        int rc = mosquitto_publish(client_, &mid, m.topic.c_str(), static_cast<int>(m.payload.size()), m.payload.data(),
                                   config_.qos, m.retain);
        std::lock_guard<std::mutex> lock(mutex_);
        if (rc != MOSQ_ERR_SUCCESS) {
            // Back to the front, so the order holds for the next try.
            queue_.push_front(m);
            return;
        }
        // QoS 0 may have called on_publish already, before the id was known.
        in_flight_.emplace(mid, m);
    }
}

void MqttLink::run()
{
    // Nothing a library throws ends the link's thread: it logs and goes on.
    while (!stopping_ && !taken_over_) {
        try {
            serve();
            // A normal return means a stop or a take-over, and both end the thread; only an
            // exception leads to another round.
            return;
        } catch (const std::exception& e) {
            log(MVREGION_LOG_ERROR, "mqtt " + line_ + ": " + e.what() + "; the connection is made again");
        }
        disconnect_and_requeue();
        std::unique_lock<std::mutex> lock(mutex_);
        // The condition looks at stopping_ alone, so the other notifications on changed_ do not
        // shorten the pause.
        changed_.wait_for(lock, config_.reconnect_min, [this] { return stopping_.load(); });
    }
}

void MqttLink::serve()
{
    auto delay = config_.reconnect_min;
    bool failed_before = false;
    while (!stopping_) {
        last_error_.clear();
        if (!connect()) {
            if (protocol_ == MQTT_PROTOCOL_V311 && !tried_311_) {
                tried_311_ = true;  // the broker refused MQTT 5: again at once
                continue;
            }
            // Logs the first failure and then those at the longest delay. With 1000 ms up to 8000
            // ms the waits are 1, 2, 4, 8, 8 s, and attempts 1, 4, 5 and later are logged.
            if (!failed_before || delay == config_.reconnect_max)
                log(MVREGION_LOG_WARNING, "mqtt " + line_ + ": cannot connect to " + config_.host + ":" +
                                              std::to_string(config_.port) + " (" + last_error_ + "); next try in " +
                                              std::to_string(delay.count()) + " ms");
            failed_before = true;
            id_watch_.unreachable();  // the broker is away: not a take-over
            disconnect_and_requeue();
            std::unique_lock<std::mutex> lock(mutex_);
            changed_.wait_for(lock, delay, [this] { return stopping_.load(); });
            delay = std::min(delay * 2, config_.reconnect_max);
            continue;
        }
        connected_ = true;
        failed_before = false;
        id_watch_.connected();
        // Called without mutex_ held, as the handler publishes through this link. What it queues
        // is sent only in the loop below.
        if (on_session_) on_session_();
        say_kept_again();
        {
            // The broker may have sent the last will while the link was away
            // (a connection that went silent): the status is said again.
            // It goes first and takes the place of older ones still queued;
            // it is never dropped for the values.
            std::lock_guard<std::mutex> lock(mutex_);
            if (!last_status_.empty()) {
                queue_.erase(std::remove_if(queue_.begin(), queue_.end(),
                                            [&](const Message& m) { return m.topic == status_topic_; }),
                             queue_.end());
                queue_.push_front({++serial_, status_topic_, last_status_, true});
            }
        }
        delay = config_.reconnect_min;
        log(MVREGION_LOG_INFO, "mqtt " + line_ + ": connected to " + config_.host + ":" + std::to_string(config_.port) +
                                   " as " + config_.client_id + (config_.username.empty() ? "" : " (user " + config_.username + ")"));
        while (!stopping_) {
            // Publishing from another thread does not wake the loop, so a new message waits for
            // the next pass, roughly 20 ms at most on an idle connection.
            send_queued();
            int rc = mosquitto_loop(client_, 20, 1);
            if (rc != MOSQ_ERR_SUCCESS) break;
            if (id_watch_.told_taken()) break;
            {
                // QoS 0: on_publish may come before in_flight_ knew the id.
                std::lock_guard<std::mutex> lock(mutex_);
                // One QoS applies to all messages of the link, so with 0 no acknowledgement is due
                // and the whole map counts as delivered. Those on_publish() already erased are not
                // counted twice.
                if (config_.qos == 0) {
                    delivered_ += in_flight_.size();
                    in_flight_.clear();
                    changed_.notify_all();
                }
            }
        }
        if (stopping_) {
            for (int i = 0; i < 10; ++i) mosquitto_loop(client_, 10, 1);  // what the last loop wrote goes out
            // An orderly DISCONNECT makes the broker discard the last will. connected_ is then
            // cleared directly, without disconnect_and_requeue(), so a stop is not counted as a
            // lost connection.
            mosquitto_disconnect(client_);
            mosquitto_loop(client_, 10, 1);
            connected_ = false;
            break;
        }
        // Must be asked once for each loss, since lost() also advances the count of quick ones. A
        // link that never lasted 30 s and is closed after 2 s three times running gets quick,
        // quick, taken, and stops here. One that once lasted 40 s gets the same answers but goes
        // on and takes the id back.
        ClientIdWatch::Loss loss = id_watch_.lost();
        if (loss == ClientIdWatch::Loss::taken && !id_watch_.held_steadily()) {
            taken_over_ = true;
            connected_ = false;
            log(MVREGION_LOG_ERROR, "mqtt " + line_ + ": another client connects to " + config_.host + ":" +
                                        std::to_string(config_.port) + " as " + config_.client_id +
                                        " and the broker hands it this one's session; this gateway never held the "
                                        "connection steadily and stops rather than take it back (two gateways on one "
                                        "client id knock each other off)");
            return;
        }
        // The count of 1 keeps this to the first of a run of quick losses.
        if (loss == ClientIdWatch::Loss::quick && id_watch_.held_steadily() && id_watch_.quick_losses() == 1)
            log(MVREGION_LOG_WARNING, "mqtt " + line_ + ": the broker closed the connection as " + config_.client_id +
                                          " right after it was made: another client may have taken that id; this "
                                          "gateway has held it steadily and takes it back in " +
                                          std::to_string(config_.reconnect_min.count()) + " ms (the other one, if a gateway, stops)");
        if (loss == ClientIdWatch::Loss::taken)
            log(MVREGION_LOG_ERROR, "mqtt " + line_ + ": another client connected to " + config_.host + ":" +
                                        std::to_string(config_.port) + " as " + config_.client_id +
                                        " and took this one's session; this gateway has held it steadily and takes "
                                        "the id back in " + std::to_string(config_.reconnect_min.count()) +
                                        " ms (the other one, if a gateway, stops)");
        disconnect_and_requeue();
        // Any other loss tries to connect again at once. After a suspected take-over the pause
        // keeps two clients on one id from displacing each other in a tight loop.
        if (loss != ClientIdWatch::Loss::other) {
            std::unique_lock<std::mutex> lock(mutex_);
            changed_.wait_for(lock, config_.reconnect_min, [this] { return stopping_.load(); });
        }
    }
}

json MqttLink::snapshot() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return {{"broker", config_.host + ":" + std::to_string(config_.port)},
            {"connected", connected_.load()},
            {"queued", queue_.size() + in_flight_.size()},
            {"dropped", dropped_},
            {"delivered", delivered_},
            {"reconnects", reconnects_},
            {"writes", writes_},
            {"refused", refusals_.count()}};
}

void MqttLink::metrics(Metrics& m) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    // The links share the metric names, and this label tells their samples apart.
    Labels l = {{"line", line_}};
    m.family("zarpelt_gateway_mqtt_connected", "gauge", "1 while the line's broker connection is up.");
    m.family("zarpelt_gateway_mqtt_queued", "gauge", "Messages waiting for the broker.");
    m.family("zarpelt_gateway_mqtt_dropped_total", "counter", "Messages dropped, oldest first, when the queue was full.");
    m.family("zarpelt_gateway_mqtt_delivered_total", "counter", "Messages the broker took.");
    m.family("zarpelt_gateway_mqtt_reconnects_total", "counter", "Connections to the broker that were lost.");
    m.add("zarpelt_gateway_mqtt_connected", l, connected_.load() ? 1 : 0);
    m.add("zarpelt_gateway_mqtt_queued", l, static_cast<double>(queue_.size() + in_flight_.size()));
    m.add("zarpelt_gateway_mqtt_dropped_total", l, static_cast<double>(dropped_));
    m.add("zarpelt_gateway_mqtt_delivered_total", l, static_cast<double>(delivered_));
    m.add("zarpelt_gateway_mqtt_reconnects_total", l, static_cast<double>(reconnects_));
    m.family("zarpelt_gateway_mqtt_refused_total", "counter",
             "Messages on .../set refused unread: too large, nested too deep, not UTF-8.");
    m.add("zarpelt_gateway_mqtt_refused_total", l, static_cast<double>(refusals_.count()));
}

}  // namespace zarpelt::gateway
