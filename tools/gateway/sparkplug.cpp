/*
 * Publishes the lines' stations as devices of one Sparkplug edge node over an MQTT connection of
 * its own. The engines' side only updates devices_ and sets flags under mutex_; the thread in
 * run() owns the client and turns those changes into births, data and deaths. Messages are built
 * under the lock and sent after it is released, because send() takes it too. On each connection
 * the node's birth goes first and restarts the sequence numbers. Commands arrive on the same
 * thread through on_message(), which asks for a rebirth or calls the write handler.
 */
#include "sparkplug.h"

#include <mosquitto.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "mqtt.h"
#include "text_file/text_file.h"
#include "mvregion/mvregion_runtime.h"

namespace zarpelt::gateway {
namespace {

void log(int level, const std::string& text) { MVRegionLog(level, text.c_str()); }

const char* const namespace_word = "spBv1.0";
const char* const rebirth_metric = "Node Control/Rebirth";

// Sparkplug's timestamps are milliseconds since 1970 in UTC, so this takes the wall clock and not
// the steady one.
uint64_t now_ms()
{
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(SystemClock::now().time_since_epoch()).count());
}

// The type stands in births and data alike, and device_metrics() fills the metric's integer, real
// and text fields whatever it is. A new ValueType needs its case here, or it goes out as Int32.
uint32_t datatype_of(client::ValueType type)
{
    switch (type) {
    case client::ValueType::bit: return sparkplug::Boolean;
    case client::ValueType::integer: return sparkplug::UInt16;
    case client::ValueType::long_integer: return sparkplug::Int32;
    case client::ValueType::real: return sparkplug::Float;
    case client::ValueType::text: return sparkplug::String;
    }
    return sparkplug::Int32;
}

// Stale is uncertain because the last value may still hold. The rest, unknown included, is bad.
int32_t quality_code(Quality q)
{
    switch (q) {
    case Quality::good: return sparkplug::quality_good;
    case Quality::stale: return sparkplug::quality_uncertain;
    default: return sparkplug::quality_bad;
    }
}

}  // namespace

SparkplugNode::SparkplugNode(const MqttConfig& mqtt, const SparkplugConfig& config, WriteHandler write)
    : mqtt_(mqtt), config_(config), write_(std::move(write))
{
}

// The thread uses client_, so it has to be joined before the client is destroyed.
SparkplugNode::~SparkplugNode()
{
    stop();
    if (client_) mosquitto_destroy(client_);
}

void SparkplugNode::start() { thread_ = std::thread([this] { run(); }); }

// Ends the thread and waits for its goodbye. A second call, or one without start(), does nothing.
// It must not be called from the node's own thread, and so not from the write handler, since a
// thread can't join itself.
void SparkplugNode::stop()
{
    if (!thread_.joinable()) return;
    stopping_ = true;
    changed_.notify_all();
    thread_.join();
}

// For group plant and node gw1, NBIRTH gives spBv1.0/plant/NBIRTH/gw1; device_topic() adds the
// device, as in spBv1.0/plant/DBIRTH/gw1/north-3.
std::string SparkplugNode::node_topic(const char* type) const
{
    return std::string(namespace_word) + "/" + config_.group_id + "/" + type + "/" + config_.node_id;
}

std::string SparkplugNode::device_topic(const char* type, const Device& d) const
{
    return node_topic(type) + "/" + d.id;
}

// The pointer goes into devices_, which set_catalogue() replaces, so it is good only while the
// caller holds mutex_.
SparkplugNode::Device* SparkplugNode::device(const std::string& line, uint16_t station)
{
    for (Device& d : devices_)
        if (d.line == line && d.station == station) return &d;
    return nullptr;
}

// Replaces the devices of one line with those its catalogue describes, one for each station, and
// asks for a rebirth. Known values and online states are carried over, so the new births don't
// show nulls for what was already read.
void SparkplugNode::set_catalogue(const std::string& line, const std::vector<CatalogueEntry>& entries)
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Device> kept;
    std::map<uint16_t, Device> fresh;
    for (const CatalogueEntry& e : entries) {
        Device& d = fresh[e.station];
        d.line = line;
        d.station = e.station;
        d.id = line + "-" + std::to_string(e.station);
        // A text is one metric however long it is; otherwise each element gets its own. A count of
        // 3 labelled TEMP gives TEMP/0, TEMP/1 and TEMP/2, and a count of 1 gives plain TEMP.
        size_t elements = e.type == client::ValueType::text ? 1 : static_cast<size_t>(std::max<int16_t>(e.count, 1));
        for (size_t i = 0; i < elements; ++i) {
            Point p;
            p.label = e.label;
            p.element = i;
            p.name = elements > 1 ? e.label + "/" + std::to_string(i) : e.label;
            p.type = e.type;
            // A write goes by label and not by element, so just the first metric of a label takes
            // commands.
            p.writable = e.write.has_value() && i == 0;
            // An alias belongs to the device and metric name for the life of this object:
            // emplace() leaves an existing entry alone. A catalogue set again thus gives a metric
            // its old number, and no number is used for two metrics.
            auto [at, added] = aliases_.emplace(d.id + "/" + p.name, next_alias_);
            if (added) ++next_alias_;
            p.alias = at->second;
            d.points.push_back(std::move(p));
        }
    }
    // The devices of other lines stay; this line's are made anew, keeping
    // what was known of the values, and born again.
    for (Device& d : devices_) {
        if (d.line != line) {
            kept.push_back(std::move(d));
            continue;
        }
        auto f = fresh.find(d.station);
        // A station no longer in the catalogue is dropped here together with its values.
        if (f == fresh.end()) continue;
        f->second.online = d.online;
        for (Point& p : f->second.points)
            for (const Point& old : d.points)
                if (old.name == p.name && old.type == p.type) {
                    p.has_value = old.has_value;
                    p.value = old.value;
                    p.quality = old.quality;
                    p.timestamp = old.timestamp;
                }
    }
    for (auto& [station, d] : fresh) kept.push_back(std::move(d));
    devices_ = std::move(kept);
    // A device whose metrics changed must be born again: the whole node is
    // (the simplest form a host application follows).
    rebirth_ = true;
    changed_.notify_all();
}

// Stores an event's values in the metrics of its label and marks those that changed; the node's
// thread sends them later. Events for a line or station not in the catalogue are ignored. Several
// changes before the next send leave one message with the latest value.
void SparkplugNode::value(const ValueEvent& e)
{
    std::lock_guard<std::mutex> lock(mutex_);
    Device* d = device(e.line, e.station);
    if (!d) return;
    for (Point& p : d->points) {
        if (p.label != e.label) continue;
        bool had = p.has_value;
        int32_t quality = quality_code(e.quality);
        // An event may carry fewer values than there are metrics, none at all before the first
        // good read. A metric without a value of its own keeps the old one and only takes the
        // quality.
        if (p.element < e.values.size()) {
            const client::Value& v = e.values[p.element];
            bool same = had && v.integer == p.value.integer && v.real == p.value.real && v.text == p.value.text;
            p.has_value = true;
            p.value = v;
            // The same value published again after its silence moves the timestamp but does not
            // mark the metric, so it causes no message.
            if (!same) p.dirty = true;
        }
        if (quality != p.quality) p.dirty = true;
        p.quality = quality;
        p.timestamp = e.read_at == SystemClock::time_point() ? now_ms()
                                                             : static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(e.read_at.time_since_epoch()).count());
    }
    changed_.notify_all();
}

// Marks the label's metrics as changed though their values are the same, so the next send_due()
// includes them if the device is born.
void SparkplugNode::refresh(const std::string& line, const std::string& label)
{
    std::lock_guard<std::mutex> lock(mutex_);
    for (Device& d : devices_)
        if (d.line == line)
            for (Point& p : d.points)
                if (p.label == label) p.dirty = true;
    changed_.notify_all();
}

// Takes over the stations' online flags from a line's status payload. Nothing is sent here:
// send_due() compares online with born and makes the birth or death.
void SparkplugNode::status(const json& payload)
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::string line = payload.value("line", "");
    if (!payload.contains("stations") || !payload["stations"].is_array()) return;
    for (const json& s : payload["stations"])
        if (Device* d = device(line, s.value("station", uint16_t{0}))) d->online = s.value("online", false);
    changed_.notify_all();
}

// Collects the metrics to send and clears their marks, so the caller must send what it gets or the
// changes are lost. A birth takes every metric, marked or not. The caller holds mutex_.
std::vector<sparkplug::Metric> SparkplugNode::device_metrics(Device& d, bool birth)
{
    std::vector<sparkplug::Metric> out;
    for (Point& p : d.points) {
        if (!birth && !p.dirty) continue;
        p.dirty = false;
        sparkplug::Metric m;
        // The name goes only into births, where it is bound to the alias; data messages carry the
        // alias alone. A device must therefore be born before its data can be read.
        if (birth) m.name = p.name;
        m.alias = p.alias;
        m.timestamp = p.timestamp ? p.timestamp : now_ms();
        m.datatype = datatype_of(p.type);
        // A metric that never had a value is sent as null, so that the birth still declares it.
        m.is_null = !p.has_value;
        m.integer = p.value.integer;
        m.real = p.value.real;
        m.text = p.value.text;
        m.quality = p.quality;
        out.push_back(std::move(m));
    }
    return out;
}

uint64_t SparkplugNode::next_seq()
{
    // Runs from 0 to 255 and begins again: after 255 comes 0. births() sets it to 0 for the
    // NBIRTH, so the first message after that has 1. The numbers must be taken in the order the
    // messages are sent, since a host reads a gap as a loss.
    seq_ = (seq_ + 1) % 256;
    return seq_;
}

// Returns the number for this connection and stores the following one: a file with 7 gives 7 and
// then holds 8, and 255 is followed by 0. A file that is missing, unreadable or out of range
// counts as 0.
uint8_t SparkplugNode::take_bdseq()
{
    // The next bdSeq to use is kept in the file: a restart goes on from it.
    unsigned value = 0;
    {
        // A regular file, read without waiting (a FIFO would hold the node).
        std::string text;
        if (!text_file::read(config_.bdseq_file, text).ok) text.clear();
        std::istringstream in(text);
        if (!(in >> value) || value > 255) value = 0;
    }
    struct stat st {};
    bool other = ::stat(config_.bdseq_file.c_str(), &st) == 0 && !S_ISREG(st.st_mode);  // never opened: it could wait
    std::ofstream out;
    if (!other) out.open(config_.bdseq_file, std::ios::trunc);
    // A stream that was never opened still tests true here; writing to it then fails, so a path
    // that is not a regular file ends in the warning below as well.
    if (out) out << (value + 1) % 256 << "\n";
    if (!out) {
        // Tried at each connection but warned of once in the process, so a broker that is away
        // does not fill the log.
        static bool warned = false;
        if (!warned)
            log(MVREGION_LOG_WARNING, "sparkplug: cannot keep the birth/death sequence in '" + config_.bdseq_file +
                                          "': " + std::strerror(errno) + "; a restart begins at 0 again");
        warned = true;
    }
    return static_cast<uint8_t>(value);
}

// Makes a new client for each attempt and returns true once the session is up and the
// subscriptions are sent. On false, last_error_ holds the reason for run() to log. It runs on the
// node's thread.
bool SparkplugNode::connect()
{
    if (client_) mosquitto_destroy(client_);
    // The suffix keeps this id apart from the plain client_id: a broker closes the older of two
    // connections with the same id.
    std::string id = mqtt_.client_id + "-sparkplug";
    client_ = mosquitto_new(id.c_str(), true, this);
    if (!client_) {
        last_error_ = "cannot make an MQTT client";
        return false;
    }
    mosquitto_int_option(client_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Only this thread writes bdseq_; the lock is for snapshot(), which reads it from others.
        bdseq_ = take_bdseq();
    }
    sparkplug::Metric bd;
    bd.name = "bdSeq";
    bd.datatype = sparkplug::Int64;
    bd.integer = bdseq_;
    bd.timestamp = now_ms();
    std::string will = sparkplug::encode(now_ms(), std::nullopt, {bd});
    std::string will_topic = node_topic("NDEATH");
    // The library takes a will only before the connection is made. It carries the same bdSeq as
    // the NBIRTH to come, by which a host tells this session's death from an older one's that
    // arrives late.
    mosquitto_will_set(client_, will_topic.c_str(), static_cast<int>(will.size()), will.data(), 1, false);
    if (!set_credentials(client_, mqtt_, last_error_)) return false;
    mosquitto_connect_callback_set(client_, [](mosquitto*, void* self, int rc) {
        auto* node = static_cast<SparkplugNode*>(self);
        if (rc != 0) {
            node->last_error_ = std::string("the broker refused the connection: ") + mosquitto_connack_string(rc);
            return;
        }
        node->session_up_ = true;
    });
    mosquitto_message_callback_set(client_, [](mosquitto*, void* self, const mosquitto_message* m) {
        // The callback is called from the C library, which an exception must not pass through.
        try {
            static_cast<SparkplugNode*>(self)->on_message(m);
        } catch (const std::exception& e) {
            log(MVREGION_LOG_WARNING, std::string("sparkplug: a command could not be handled: ") + e.what());
        }
    });
    // Cleared before connecting, or the flag left by the last session would end the wait at once.
    session_up_ = false;
    if (!connect_and_wait(client_, mqtt_, session_up_, stopping_, last_error_)) return false;
    // The client asks for a clean session, so the broker keeps no subscriptions and they are made
    // again each time. The + stands for one topic level, the device.
    std::string ncmd = node_topic("NCMD"), dcmd = node_topic("DCMD") + "/+";
    mosquitto_subscribe(client_, nullptr, ncmd.c_str(), 1);
    mosquitto_subscribe(client_, nullptr, dcmd.c_str(), 1);
    return true;
}

// Hands a message to the library. It takes mutex_ for the counter, so it must not be called with
// the lock held.
void SparkplugNode::send(const std::string& topic, const std::string& payload, int qos)
{
    mosquitto_publish(client_, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), qos, false);
    std::lock_guard<std::mutex> lock(mutex_);
    ++sent_;
}

// Sends the node's birth and then one for each online device, in the order their sequence numbers
// were taken. Two online devices give NBIRTH 0, DBIRTH 1 and DBIRTH 2.
void SparkplugNode::births()
{
    std::vector<std::pair<std::string, std::string>> out;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Cleared under the same lock that covers the reading of devices_: a catalogue set after
        // this point sets the flag again and gets its own rebirth.
        rebirth_ = false;
        seq_ = 0;
        ++births_;
        sparkplug::Metric bd;
        bd.name = "bdSeq";
        bd.datatype = sparkplug::Int64;
        bd.integer = bdseq_;
        bd.timestamp = now_ms();
        sparkplug::Metric rebirth;
        rebirth.name = rebirth_metric;
        rebirth.datatype = sparkplug::Boolean;
        rebirth.integer = 0;
        rebirth.timestamp = bd.timestamp;
        out.emplace_back(node_topic("NBIRTH"), sparkplug::encode(now_ms(), 0, {bd, rebirth}));
        for (Device& d : devices_) {
            // A device that is offline now is left unborn; send_due() births it when it comes
            // online.
            d.born = d.online;
            if (d.online) out.emplace_back(device_topic("DBIRTH", d), sparkplug::encode(now_ms(), next_seq(), device_metrics(d, true)));
        }
    }
    for (auto& [topic, payload] : out) send(topic, payload);
}

// Sends what changed since the last call: a birth for a device that came online, a death for one
// that went offline, and otherwise the marked metrics of the born ones. Changes of an unborn
// device send nothing, and its birth will carry the latest values.
void SparkplugNode::send_due()
{
    std::vector<std::pair<std::string, std::string>> out;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The flag may have been set since run() looked. Sending now would use metrics and aliases
        // the host has not been told of, so the next round births first.
        if (rebirth_) return;  // the caller births first
        for (Device& d : devices_) {
            if (d.online && !d.born) {
                d.born = true;
                out.emplace_back(device_topic("DBIRTH", d), sparkplug::encode(now_ms(), next_seq(), device_metrics(d, true)));
            } else if (!d.online && d.born) {
                d.born = false;
                out.emplace_back(device_topic("DDEATH", d), sparkplug::encode(now_ms(), next_seq(), {}));
            } else if (d.born) {
                std::vector<sparkplug::Metric> changed = device_metrics(d, false);
                if (!changed.empty())
                    out.emplace_back(device_topic("DDATA", d), sparkplug::encode(now_ms(), next_seq(), changed));
            }
        }
    }
    for (auto& [topic, payload] : out) send(topic, payload);
}

// Handles NCMD and DCMD messages and ignores other topics. It is called from mosquitto_loop() on
// the node's thread, so it sets flags and calls the write handler but sends no births itself.
void SparkplugNode::on_message(const mosquitto_message* m)
{
    std::string topic = m->topic ? m->topic : "";
    std::vector<sparkplug::CommandMetric> metrics;
    std::string why;
    bool node = topic == node_topic("NCMD");
    std::string device_head = node_topic("DCMD") + "/";
    if (!node && topic.compare(0, device_head.size(), device_head) != 0) return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++commands_;
    }
    if (!sparkplug::decode_command(m->payload, static_cast<size_t>(std::max(m->payloadlen, 0)), metrics, why)) {
        std::lock_guard<std::mutex> lock(mutex_);
        ++refused_commands_;
        log(MVREGION_LOG_WARNING, "sparkplug: " + topic + " refused: " + why);
        return;
    }
    if (node) {
        for (const auto& c : metrics)
            if (c.name == rebirth_metric && c.value == true) {
                log(MVREGION_LOG_INFO, "sparkplug: a rebirth was asked for");
                std::lock_guard<std::mutex> lock(mutex_);
                rebirth_ = true;
            }
        return;
    }
    // DCMD: each metric a write through the line's [writes].
    std::string id = topic.substr(device_head.size());
    struct Write {
        std::string line, label, name;
        json value;
    };
    std::vector<Write> writes;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        Device* d = nullptr;
        for (Device& candidate : devices_)
            if (candidate.id == id) d = &candidate;
        if (!d) {
            ++refused_commands_;
            log(MVREGION_LOG_WARNING, "sparkplug: " + topic + " refused: no such device");
            return;
        }
        for (const auto& c : metrics) {
            const Point* found = nullptr;
            for (const Point& p : d->points)
                if ((!c.name.empty() && p.name == c.name) || (c.name.empty() && c.alias && p.alias == *c.alias)) found = &p;
            if (!found || !found->writable) {
                // Counted for each metric, while commands_ counts messages; metrics() has to allow
                // for that. The other metrics of the command are still carried out.
                ++refused_commands_;
                log(MVREGION_LOG_WARNING, "sparkplug: " + topic + ": " + (found ? found->name : c.name.empty() ? "an unknown alias" : c.name) +
                                              " is not writable (not listed in [writes " + d->line + "])");
                continue;
            }
            writes.push_back({d->line, found->label, found->name, c.value});
        }
    }
    // Called after the lock is released: a handler that leads back into this node, through value()
    // for instance, would otherwise lock mutex_ twice. It gets the label, so a command for TEMP/0
    // writes TEMP.
    for (Write& w : writes) write_(w.line, w.label, w.value);
}

// The thread's body: connect, birth, send and receive until the connection ends, then decide
// whether to connect again. It returns on stop() or when another client has taken the id for good.
void SparkplugNode::run()
{
    auto delay = mqtt_.reconnect_min;
    while (!stopping_) {
        last_error_.clear();
        if (!connect()) {
            log(MVREGION_LOG_WARNING, "sparkplug: cannot connect to " + mqtt_.host + ":" + std::to_string(mqtt_.port) + " (" +
                                          last_error_ + "); next try in " + std::to_string(delay.count()) + " ms");
            id_watch_.unreachable();
            std::unique_lock<std::mutex> lock(mutex_);
            // The wait ends at the delay or at stop(); a notify for a new value does not shorten
            // it, since the predicate looks at stopping_ alone.
            changed_.wait_for(lock, delay, [this] { return stopping_.load(); });
            // The delay doubles up to the maximum: with 1 s and 30 s it goes 1, 2, 4, 8, 16, 30,
            // 30. A connection made sets it back.
            delay = std::min(delay * 2, mqtt_.reconnect_max);
            continue;
        }
        delay = mqtt_.reconnect_min;
        connected_ = true;
        id_watch_.connected();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ++connections_;
            // Each connection starts a new Sparkplug session, so the births must come before any
            // data; the loop below sees the flag in its first round.
            rebirth_ = true;
        }
        log(MVREGION_LOG_INFO, "sparkplug: edge node " + config_.group_id + "/" + config_.node_id + " connected to " +
                                   mqtt_.host + ":" + std::to_string(mqtt_.port) + " (bdSeq " + std::to_string(bdseq_) + ")");
        while (!stopping_) {
            bool rebirth;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                rebirth = rebirth_;
            }
            if (rebirth) births();
            send_due();
            // Waits up to 20 ms for traffic and runs the message callback, so a change is noticed
            // about that soon without a thread of its own. An error ends this connection.
            if (mosquitto_loop(client_, 20, 1) != MOSQ_ERR_SUCCESS) break;
        }
        connected_ = false;
        if (stopping_) {
            // The goodbye: NDEATH with the birth's bdSeq, then the end.
            sparkplug::Metric bd;
            bd.name = "bdSeq";
            bd.datatype = sparkplug::Int64;
            bd.integer = bdseq_;
            bd.timestamp = now_ms();
            int mid = 0;
            std::string death = sparkplug::encode(now_ms(), std::nullopt, {bd});
            std::string topic = node_topic("NDEATH");
            // A proper disconnect makes the broker drop the will, so the death has to be published
            // by hand before it.
            mosquitto_publish(client_, &mid, topic.c_str(), static_cast<int>(death.size()), death.data(), 1, false);
            // Up to 20 turns of 10 ms, about 0.2 s, let the QoS 1 message go out and be
            // acknowledged before the disconnect.
            for (int i = 0; i < 20; ++i) mosquitto_loop(client_, 10, 1);
            mosquitto_disconnect(client_);
            mosquitto_loop(client_, 10, 1);
            break;
        }
        // The node's client id taken over (a second gateway with this node):
        // the same rule as the MQTT links'.
        ClientIdWatch::Loss loss = id_watch_.lost();
        const std::string id = mqtt_.client_id + "-sparkplug";
        // Of two gateways with the same id, the one that never held the connection steadily gives
        // way; without this rule each would throw the other out in turn.
        if (loss == ClientIdWatch::Loss::taken && !id_watch_.held_steadily()) {
            log(MVREGION_LOG_ERROR, "sparkplug: another client connects to " + mqtt_.host + ":" + std::to_string(mqtt_.port) +
                                        " as " + id + "; this gateway never held the connection steadily and stops "
                                        "rather than take it back");
            taken_over_ = true;
            // The thread ends for good, while the object stays usable: values are still taken in,
            // and stop() still joins.
            return;
        }
        if (loss == ClientIdWatch::Loss::quick && id_watch_.held_steadily() && id_watch_.quick_losses() == 1)
            log(MVREGION_LOG_WARNING, "sparkplug: the broker closed the connection as " + id +
                                          " right after it was made: another client may have taken that id; this "
                                          "gateway has held it steadily and takes it back in " +
                                          std::to_string(mqtt_.reconnect_min.count()) + " ms (the other one, if a gateway, stops)");
        if (loss == ClientIdWatch::Loss::taken)
            log(MVREGION_LOG_ERROR, "sparkplug: another client connected to " + mqtt_.host + ":" + std::to_string(mqtt_.port) +
                                        " as " + id + " and took this one's session; this gateway has held it steadily "
                                        "and takes the id back in " + std::to_string(mqtt_.reconnect_min.count()) + " ms");
        else
            log(MVREGION_LOG_WARNING, "sparkplug: lost the broker " + mqtt_.host + ":" + std::to_string(mqtt_.port));
        std::unique_lock<std::mutex> lock(mutex_);
        // A host counts the devices as dead together with the node, so none may send data before
        // its next birth.
        for (Device& d : devices_) d.born = false;
        // A connection closed right after it was made is not made again at once.
        if (loss != ClientIdWatch::Loss::other) changed_.wait_for(lock, mqtt_.reconnect_min, [this] { return stopping_.load(); });
    }
}

json SparkplugNode::snapshot() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    json devices = json::array();
    for (const Device& d : devices_) devices.push_back({{"device", d.id}, {"born", d.born}, {"metrics", d.points.size()}});
    return {{"group_id", config_.group_id}, {"node_id", config_.node_id}, {"connected", connected_.load()},
            {"bdseq", bdseq_}, {"seq", seq_}, {"births", births_}, {"sent", sent_}, {"commands", commands_},
            {"commands_refused", refused_commands_}, {"devices", devices}};
}

// Adds the node's connection state and message counters to the gateway's metrics, labelled
// group/node.
void SparkplugNode::metrics(Metrics& m) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    m.family("zarpelt_gateway_sparkplug_connected", "gauge", "1 while the Sparkplug edge node's connection is up.");
    m.family("zarpelt_gateway_sparkplug_messages_total", "counter", "Sparkplug messages sent.");
    m.family("zarpelt_gateway_sparkplug_commands_total", "counter", "Sparkplug commands received, by result.");
    Labels l = {{"node", config_.group_id + "/" + config_.node_id}};
    m.add("zarpelt_gateway_sparkplug_connected", l, connected_.load() ? 1 : 0);
    m.add("zarpelt_gateway_sparkplug_messages_total", l, static_cast<double>(sent_));
    Labels ok = l, refused = l;
    ok.emplace_back("result", "taken");
    refused.emplace_back("result", "refused");
    // Refusals are counted per metric and commands per message: one DCMD with three metrics that
    // can't be written gives 1 and 3. The min() keeps the unsigned subtraction from wrapping, so
    // taken is 0 here.
    m.add("zarpelt_gateway_sparkplug_commands_total", ok, static_cast<double>(commands_ - std::min(commands_, refused_commands_)));
    m.add("zarpelt_gateway_sparkplug_commands_total", refused, static_cast<double>(refused_commands_));
}

}  // namespace zarpelt::gateway
