// The gateway as a Sparkplug B edge node: one node (GROUP, NODE) per
// gateway on a broker connection of its own, one device per station named
// LINE-STATION.
//
//   spBv1.0/GROUP/NBIRTH/NODE          bdSeq, Node Control/Rebirth; seq 0
//   spBv1.0/GROUP/NDEATH/NODE          the last will (and the goodbye), with the birth's bdSeq
//   spBv1.0/GROUP/DBIRTH/NODE/DEVICE   every value of the station: name, alias, type, value,
//                                      time stamp, "Quality"; when the station is online
//   spBv1.0/GROUP/DDATA/NODE/DEVICE    the values that changed (by alias)
//   spBv1.0/GROUP/DDEATH/NODE/DEVICE   the station went offline
//   spBv1.0/GROUP/DCMD/NODE/DEVICE     writes, through the line's [writes]
//   spBv1.0/GROUP/NCMD/NODE            Node Control/Rebirth: the births again
//
// seq counts every message after NBIRTH (which has 0), 0..255 and round.
// bdSeq goes up by one with every connection and is kept in a file across
// starts.  The metrics of the births come from the lines' catalogues; the
// lines' values and station states come through the LineSink calls (on the
// lines' threads, which must not wait: they only mark what is due); the
// node's thread sends.  Nothing is kept while the broker is away: the births
// at the next connection say where everything stands.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config.h"
#include "line.h"
#include "metrics.h"
#include "mqtt.h"
#include "sparkplug_payload.h"

struct mosquitto;
struct mosquitto_message;

namespace zarpelt::gateway {

class SparkplugNode : public LineSink {
public:
    // A write of a DCMD: the line, the value's label, the value.
    using WriteHandler = std::function<void(const std::string& line, const std::string& label, const json& value)>;

    SparkplugNode(const MqttConfig& mqtt, const SparkplugConfig& config, WriteHandler write);
    ~SparkplugNode() override;
    SparkplugNode(const SparkplugNode&) = delete;
    SparkplugNode& operator=(const SparkplugNode&) = delete;

    // What a line scans (at start and at each reload); a change births the
    // line's devices again.
    void set_catalogue(const std::string& line, const std::vector<CatalogueEntry>& entries);
    void start();
    // NDEATH, then the connection ends.
    void stop();
    // Another client took the node's client id over; the node has stopped.
    bool taken_over() const { return taken_over_.load(); }

    // Says a value again in the next DDATA (a write of a DCMD that was
    // refused: the host sees the value it has).
    void refresh(const std::string& line, const std::string& label);

    void value(const ValueEvent& event) override;
    void status(const json& payload) override;

    json snapshot() const;
    void metrics(Metrics& out) const;

private:
    struct Point {
        std::string name;      // the label, "label/N" for each element of several
        std::string label;
        size_t element = 0;
        uint64_t alias = 0;
        client::ValueType type = client::ValueType::integer;
        bool writable = false;
        bool has_value = false;
        client::Value value;
        int32_t quality = sparkplug::quality_bad;
        uint64_t timestamp = 0;
        bool dirty = false;
    };
    struct Device {
        std::string line, id;
        uint16_t station = 0;
        bool online = false;   // the gateway's own state of the station
        bool born = false;     // DBIRTH sent on this connection
        std::vector<Point> points;
    };

    void run();
    bool connect();
    void on_message(const mosquitto_message* message);
    void births();                         // NBIRTH and the DBIRTH of every online device
    void send_due();                       // DBIRTH, DDEATH, DDATA as the devices need
    std::string device_topic(const char* type, const Device& d) const;
    std::string node_topic(const char* type) const;
    void send(const std::string& topic, const std::string& payload, int qos = 0);
    uint64_t next_seq();
    std::vector<sparkplug::Metric> device_metrics(Device& d, bool birth);
    Device* device(const std::string& line, uint16_t station);
    uint8_t take_bdseq();

    MqttConfig mqtt_;
    SparkplugConfig config_;
    WriteHandler write_;
    mosquitto* client_ = nullptr;

    mutable std::mutex mutex_;  // everything below
    std::vector<Device> devices_;
    uint64_t next_alias_ = 1;
    std::map<std::string, uint64_t> aliases_;  // by "device/metric", kept for the process's life
    bool rebirth_ = false;
    uint8_t bdseq_ = 0;
    uint64_t seq_ = 0;
    uint64_t sent_ = 0, births_ = 0, commands_ = 0, refused_commands_ = 0, connections_ = 0;
    std::condition_variable changed_;

    std::atomic<bool> connected_{false};
    std::atomic<bool> session_up_{false};
    std::atomic<bool> stopping_{false};
    std::atomic<bool> taken_over_{false};
    ClientIdWatch id_watch_;
    std::string last_error_;
    std::thread thread_;
};

}  // namespace zarpelt::gateway
