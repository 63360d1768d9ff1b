// zarpelt-gateway as a program: against zarpelt-station on pseudo-terminals
// and a real mosquitto broker that each test starts on a free loopback
// port, with a subscriber of its own: the wiring of the scan engine (whose
// own tests, on a clock of their own, judge its timing) to the driver, the
// broker, the page and the service manager.  Values published on change and
// at the maximum silence, the quality each fault of the station gives, a
// silent station behind a healthy tag station, writes allowed and refused
// over MQTT and HTTP and bit writes, lines that start without their port,
// the broker going away and coming back (nothing lost within the queue's
// bound, the drop counted, every value again), SIGHUP and SIGTERM (values
// stale), /metrics read by prometheus_client's parser, and the page in
// headless Chromium.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <mosquitto.h>
#include <nlohmann/json.hpp>

#include "child_process.h"
#include "station_child.h"
#include "temp_dir.h"
#include "zarpelt_version.h"

namespace {

using json = nlohmann::json;
using Process = zarpelt::ChildProcess;
using zarpelt::TempDir;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kLimit = 30s;  // what only a hung program reaches

// Waits for a condition, looking every 20 ms, at most limit.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = kLimit)
{
    auto deadline = Clock::now() + limit;
    while (!condition()) {
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

int free_port()
{
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t n = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &n);
    close(s);
    return ntohs(a.sin_port);
}

std::string read_file(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_file(const std::string& path, const std::string& text, mode_t mode = 0644)
{
    std::ofstream(path) << text;
    chmod(path.c_str(), mode);
}

size_t count_of(const std::string& text, const std::string& part)
{
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// The station and the gateway, which tests stop with SIGSTOP, run in a
// session of their own (setsid(1) execs in the same process, so the pid
// stays theirs).  In the test's process group a stopped program gets SIGHUP
// and SIGCONT from the kernel whenever the group is left orphaned as another
// member ends (the rule for stopped jobs): the gateway went on running and
// its broker never sent the will, the station ended on the SIGHUP and the
// gateway saw its port hang up.
const char* const kOwnSession = "/usr/bin/setsid";

// The example plant's [QUANDEL], so that the gateway and the station agree
// on names.
std::string quandel()
{
    std::string plant = read_file(EXAMPLE_PLANT);
    size_t begin = plant.find("\n[QUANDEL]") + 1;
    size_t end = plant.find("\n[", begin + 1);
    return plant.substr(begin, end - begin) + "\n";
}

// zarpelt-station on a pseudo-terminal, with the example plant and a
// station 5 besides.
class Station {
public:
    // extra: more sections of the plant.
    Station(const TempDir& dir, std::vector<std::string> args, const std::string& extra = "")
        : child_(kOwnSession, station_args(dir, std::move(args), extra))
    {
    }
    const std::string& port() const { return child_.port(); }
    void signal(int sig) { child_.signal(sig); }

private:
    static std::vector<std::string> station_args(const TempDir& dir, std::vector<std::string> args,
                                                 const std::string& extra)
    {
        std::string plant = dir / ("plant-" + std::to_string(++serial) + ".ini");
        write_file(plant, read_file(EXAMPLE_PLANT) + "\n[station 5]\nLP0000 = 500 501\n" + extra);
        args.insert(args.begin(), {"--plant", plant});
        args.push_back("pty");
        args.insert(args.begin(), STATION_PROGRAM);
        return args;
    }
    static inline int serial = 0;
    zarpelt::StationChild child_;
};

// mosquitto on a free loopback port, keeping persistent sessions across
// its restarts; its log (everything it does, with the time) in the test's
// directory, for the messages of a failing test.  A port that something
// else took between free_port() and mosquitto's bind is left for another:
// a broker counts as started when its own log says it is running, never when
// something accepts on its port.
class Broker {
public:
    // access: the broker's own lines about who may connect; second: the
    // lines of a second listener, on second_port().
    explicit Broker(const TempDir& dir, const std::string& access = "allow_anonymous true\n",
                    const std::string& second = "")
        : conf_(dir / "mosquitto.conf"), log_(dir / "mosquitto.log")
    {
        std::string store = dir / "broker";
        std::filesystem::create_directory(store);
        for (int attempt = 0; attempt < 10; ++attempt) {
            port_ = free_port();
            second_port_ = second.empty() ? 0 : free_port();
            write_file(conf_, "listener " + std::to_string(port_) + " 127.0.0.1\n" + access +
                                  (second.empty() ? "" : "listener " + std::to_string(second_port_) + " 127.0.0.1\n" + second) +
                                  "persistence true\npersistence_location " + store + "/\nlog_dest file " + log_ +
                                  "\nlog_type all\nlog_timestamp_format %H:%M:%S\n" + (getuid() == 0 ? "user root\n" : ""));
            if (run()) return;
        }
        ADD_FAILURE() << "mosquitto did not start\n" << log();
    }
    ~Broker() { stop(); }
    int port() const { return port_; }
    int second_port() const { return second_port_; }
    std::string log() const { return read_file(log_); }

    // Again on the same port, after stop().
    void start() { ASSERT_TRUE(run()) << "mosquitto did not start again on port " << port_ << "\n" << log(); }
    void stop()
    {
        if (process_) process_->finish(SIGTERM);
        process_.reset();
    }

private:
    // Starts mosquitto; true once its log says it is running, false when it
    // ended (a port taken) or did not say so within the limit.
    bool run()
    {
        size_t from = read_file(log_).size();
        process_ = std::make_unique<Process>("/usr/sbin/mosquitto", std::vector<std::string>{"-c", conf_});
        bool running = false;
        eventually([&] {
            std::string said = read_file(log_).substr(std::min(from, read_file(log_).size()));
            running = said.find(" running") != std::string::npos;
            return running || said.find("Error: ") != std::string::npos;
        });
        if (!running) stop();
        return running;
    }

    int port_ = 0, second_port_ = 0;
    std::string conf_, log_;
    std::unique_ptr<Process> process_;
};

// A subscriber of the test's own (QoS 1, a persistent session), that
// reconnects by itself.
class Subscriber {
public:
    struct Message {
        std::string topic;
        json payload;
        bool retained;
        std::string raw;  // the bytes as they came (Sparkplug's are protobuf)
    };

    Subscriber(int port, const std::string& topic, const std::string& user = "", const std::string& password = "")
        : topic_(topic)
    {
        static int serial = 0;
        std::string id = "zp-test-" + std::to_string(getpid()) + "-" + std::to_string(++serial);
        client_ = mosquitto_new(id.c_str(), false, this);
        if (!user.empty()) mosquitto_username_pw_set(client_, user.c_str(), password.c_str());
        mosquitto_reconnect_delay_set(client_, 1, 1, false);
        mosquitto_connect_callback_set(client_, [](mosquitto* m, void* self, int rc) {
            if (rc == 0) mosquitto_subscribe(m, nullptr, static_cast<Subscriber*>(self)->topic_.c_str(), 1);
            static_cast<Subscriber*>(self)->connected_ = rc == 0;
        });
        mosquitto_message_callback_set(client_, [](mosquitto*, void* self, const mosquitto_message* m) {
            auto* s = static_cast<Subscriber*>(self);
            std::string text(static_cast<const char*>(m->payload), static_cast<size_t>(m->payloadlen));
            // What the tests themselves send on .../set stays text: some of it
            // nests deeper than any parser's stack.
            std::string topic = m->topic;
            bool own = topic.size() >= 4 && topic.compare(topic.size() - 4, 4, "/set") == 0;
            json payload = own ? json(json::value_t::discarded) : json::parse(text, nullptr, false);
            std::lock_guard<std::mutex> lock(s->mutex_);
            s->messages_.push_back({m->topic, payload.is_discarded() ? json(text) : payload, m->retain, text});
        });
        mosquitto_connect(client_, "127.0.0.1", port, 30);
        mosquitto_loop_start(client_);
        EXPECT_TRUE(eventually([&] { return connected_.load(); }));
    }
    ~Subscriber()
    {
        mosquitto_disconnect(client_);
        mosquitto_loop_stop(client_, true);
        mosquitto_destroy(client_);
    }

    std::vector<Message> on(const std::string& topic) const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<Message> out;
        for (const Message& m : messages_)
            if (m.topic == topic) out.push_back(m);
        return out;
    }
    // The first message on topic whose payload satisfies the test, waited for.
    std::optional<json> wait_for(const std::string& topic, const std::function<bool(const json&)>& test,
                                 std::chrono::milliseconds limit = kLimit) const
    {
        std::optional<json> found;
        eventually([&] {
            for (const Message& m : on(topic))
                if (test(m.payload)) {
                    found = m.payload;
                    return true;
                }
            return false;
        }, limit);
        return found;
    }
    void publish(const std::string& topic, const std::string& payload)
    {
        mosquitto_publish(client_, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 1, false);
    }
    // Every message so far whose topic begins with prefix, in order.
    std::vector<Message> under(const std::string& prefix) const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<Message> out;
        for (const Message& m : messages_)
            if (m.topic.rfind(prefix, 0) == 0) out.push_back(m);
        return out;
    }

private:
    std::string topic_;
    mosquitto* client_ = nullptr;
    std::atomic<bool> connected_{false};
    mutable std::mutex mutex_;
    std::vector<Message> messages_;
};

const std::string token = "test-token-0123456789abcdef";

// The gateway on a parameter file of the test's own; its log goes to a file.
class Gateway {
public:
    // environment: NAME=VALUE words for the gateway's environment.
    Gateway(const TempDir& dir, const std::string& ini_text, const std::string& environment = "")
        : ini_(dir / "gateway.ini"), log_(dir / "gateway.log")
    {
        write_file(dir / "token", token + "\n", 0600);
        write_file(ini_, ini_text);
        process_ = std::make_unique<Process>(
            "/bin/sh", std::vector<std::string>{"-c", environment + " exec " + kOwnSession + " \"$0\" --config \"$1\" 2>>\"$2\"",
                                                GATEWAY_PROGRAM, ini_, log_});
        ready_ = process_->read("\n") && process_->out().find("zarpelt-gateway: ready") == 0;
        size_t at = process_->out().find("http://127.0.0.1:");
        if (at != std::string::npos) http_port_ = std::atoi(process_->out().c_str() + at + 17);
    }
    ~Gateway()
    {
        if (process_) process_->finish(SIGTERM);
    }
    bool ready() const { return ready_; }
    std::string log() const { return read_file(log_); }
    const std::string& ini() const { return ini_; }
    void signal(int sig) { kill(process_->pid(), sig); }
    int finish(int sig)
    {
        int status = process_->finish(sig);
        process_.reset();
        return status;
    }

    json state() const
    {
        httplib::Client c("127.0.0.1", http_port_);
        auto r = c.Get("/api/state");
        return r && r->status == 200 ? json::parse(r->body) : json();
    }
    json line_state(const std::string& name = "plant") const
    {
        json s = state();
        if (s.is_object())
            for (auto& l : s["lines"])
                if (l["line"] == name) return l;
        return json();
    }
    // The value row of an address in the state, or null.
    json value_of(const std::string& address) const
    {
        json l = line_state();
        if (l.is_object())
            for (auto& v : l["values"])
                if (v["address"] == address) return v;
        return json();
    }
    std::pair<int, json> post_write(const std::string& address, const json& value, const std::string& with_token = token) const
    {
        httplib::Client c("127.0.0.1", http_port_);
        httplib::Headers h;
        if (!with_token.empty()) h.emplace("Authorization", "Bearer " + with_token);
        auto r = c.Post("/api/write", h, json{{"line", "plant"}, {"address", address}, {"value", value}}.dump(),
                        "application/json");
        if (!r) return {0, json()};
        return {r->status, json::parse(r->body, nullptr, false)};
    }
    std::string get(const std::string& path) const
    {
        httplib::Client c("127.0.0.1", http_port_);
        auto r = c.Get(path.c_str());
        return r ? r->body : "";
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(http_port_) + "/"; }

private:
    std::string ini_, log_;
    std::unique_ptr<Process> process_;
    bool ready_ = false;
    int http_port_ = 0;
};

struct IniParts {
    std::string port;
    std::string line_extra;   // more keys of [line plant]
    std::string scans;        // [scan ...] sections
    int broker = 0;           // 0: no [mqtt]
    std::string mqtt_extra;
    std::string gateway = "response_timeout = 300\nretries = 0\n";
    std::string writes = "sp = 3:LP0020:0 int 0..1000\n";
    std::string sections;     // more sections: [sparkplug], [homeassistant]
};

std::string ini(const TempDir& dir, const IniParts& p)
{
    std::string text = quandel() + "[gateway]\n" + p.gateway + "[line plant]\nport = " + p.port + "\n" + p.line_extra +
                       "\n" + p.scans + "\n[writes plant]\n" + p.writes + "\n[http]\nlisten = 127.0.0.1:0\n"
                       "token_file = " + dir / "token" + "\n" + p.sections;
    if (p.broker)
        text += "\n[mqtt]\nhost = 127.0.0.1\nport = " + std::to_string(p.broker) +
                "\nprefix = gw\nreconnect_min = 100ms\nreconnect_max = 500ms\n" + p.mqtt_extra;
    return text;
}

// Topics by label, the default.
const std::string level = "gw/plant/level";
const std::string block = "gw/plant/block";

auto quality_is(const std::string& q)
{
    return [q](const json& p) { return p.is_object() && p.value("quality", "") == q; };
}
auto first_value_is(int v)
{
    return [v](const json& p) { return p.is_object() && p["value"].is_array() && p["value"][0] == v; };
}

TEST(GatewayProgram, PublishesOnChangeAndAtMaximumSilenceAndTakesOnlyTheWritesItMay)
{
    TempDir dir;
    Broker broker(dir);
    Subscriber sub(broker.port(), "gw/#");
    Station station(dir, {});
    Gateway gw(dir, ini(dir, {station.port(), "",
                              "[scan fast]\nline = plant\nperiod = 100ms\nlevel = LEVEL:0\nblock = 3:LP0020:0 int 2\n",
                              broker.port(), "max_silence = 1s\n"}));
    ASSERT_TRUE(gw.ready()) << gw.log();
    auto first = sub.wait_for(level, quality_is("good"));
    ASSERT_TRUE(first) << gw.log();
    EXPECT_EQ((*first)["value"], 25.5);
    EXPECT_EQ((*first)["address"], "LEVEL:0") << "the address stays in the payload";
    EXPECT_NE((*first)["ts"].get<std::string>().find('Z'), std::string::npos);
    // Unchanged, the value goes out again once a second, not at every read.
    auto since = Clock::now();
    ASSERT_TRUE(sub.wait_for(level, [&](const json&) { return sub.on(level).size() >= 4; }));
    double seconds = std::chrono::duration<double>(Clock::now() - since).count();
    EXPECT_GE(seconds, 2.0) << "published more often than the maximum silence";
    json l = gw.line_state();
    EXPECT_GE(l["requests"].get<int>(), 20) << "reads every 100 ms";
    auto status = sub.wait_for("gw/plant/status", [](const json& p) {
        return p.is_object() && p["stations"].size() == 2 && p["stations"][0]["online"] == true;
    });
    EXPECT_TRUE(status);

    // A write over MQTT that is allowed, published at once as a change.
    sub.publish(block + "/set", "321");
    auto result = sub.wait_for(block + "/set/result", [](const json& p) { return p.is_object(); });
    ASSERT_TRUE(result);
    EXPECT_EQ((*result)["ok"], true) << result->dump();
    EXPECT_TRUE(sub.wait_for(block, first_value_is(321), 5s));

    // Refused: an address not listed, a value above its limit, no token.
    sub.publish("gw/plant/3:LP0020:1/set", R"({"value": 5, "id": "r1"})");
    auto refused = sub.wait_for("gw/plant/3:LP0020:1/set/result", [](const json& p) { return p.is_object(); });
    ASSERT_TRUE(refused);
    EXPECT_EQ((*refused)["ok"], false);
    EXPECT_EQ((*refused)["id"], "r1");
    EXPECT_NE((*refused)["error"].get<std::string>().find("not writable"), std::string::npos);
    auto [above, above_body] = gw.post_write("3:LP0020:0", 5000);
    EXPECT_EQ(above, 409);
    EXPECT_NE(above_body["error"].get<std::string>().find("above"), std::string::npos);
    EXPECT_EQ(gw.post_write("3:LP0020:0", 7, "").first, 401);
    EXPECT_EQ(gw.post_write("3:LP0020:0", 7, "wrong-token-0123456789abcde").first, 401);
    // Allowed over HTTP with the token.
    auto [ok, ok_body] = gw.post_write("3:LP0020:0", 111);
    EXPECT_EQ(ok, 200) << ok_body.dump();
    EXPECT_TRUE(sub.wait_for(block, first_value_is(111), 5s));
    EXPECT_EQ(gw.value_of("3:LP0020:0")["value"][1], 151);

    // /metrics, read by the Prometheus text-format parser.
    std::string metrics = dir / "metrics.txt";
    write_file(metrics, gw.get("/metrics"));
    std::string check = dir / "check.py";
    write_file(check, R"(import sys
from prometheus_client.parser import text_string_to_metric_families
families = {f.name: f for f in text_string_to_metric_families(open(sys.argv[1]).read())}
def value(name, **labels):
    for f in families.values():
        for s in f.samples:
            if s.name == name and all(s.labels.get(k) == v for k, v in labels.items()):
                return s.value
    raise SystemExit("no sample " + name + " " + str(labels))
assert families["zarpelt_gateway_response_seconds"].type == "histogram"
assert value("zarpelt_gateway_requests_total", line="plant", station="1") > 10
assert value("zarpelt_gateway_response_seconds_count", line="plant", station="3") > 10
assert value("zarpelt_gateway_response_seconds_bucket", line="plant", station="3", le="+Inf") == \
       value("zarpelt_gateway_response_seconds_count", line="plant", station="3")
assert value("zarpelt_gateway_station_online", line="plant", station="3") == 1
assert value("zarpelt_gateway_mqtt_connected", line="plant") == 1
assert value("zarpelt_gateway_writes_total", line="plant", result="refused") >= 2, value("zarpelt_gateway_writes_total", line="plant", result="refused")
# The process values: one gauge per value (per element of several), quality beside it.
assert families["zarpelt_value"].type == "gauge"
assert value("zarpelt_value", line="plant", station="1", label="level", address="LEVEL:0") == 25.5
assert value("zarpelt_value", line="plant", station="3", label="block", address="3:LP0020:0", element="0") == 111
assert value("zarpelt_value", line="plant", station="3", label="block", element="1") == 151
assert value("zarpelt_value_good", line="plant", label="level") == 1
assert value("zarpelt_build_info", version=sys.argv[2]) == 1
# A healthy line answers in 2 to 5 ms: the buckets begin at 1 ms.
assert value("zarpelt_gateway_response_seconds_bucket", line="plant", station="3", le="0.001") >= 0
print("parsed", len(families), "families")
)");
    Process python("/usr/bin/python3", {check, metrics, ZARPELT_VERSION});
    EXPECT_EQ(python.finish(), 0) << python.err() << read_file(metrics);
    EXPECT_NE(python.out().find("parsed"), std::string::npos);
    // The broker's password and the token never reach the log.
    EXPECT_EQ(gw.log().find(token), std::string::npos);
}

struct FaultCase {
    const char* name;
    std::vector<std::string> station_args;
    const char* address;  // in the scan, and the topic's last part
    std::vector<const char*> qualities;  // published in this order
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class GatewayQuality : public testing::TestWithParam<FaultCase> {};

TEST_P(GatewayQuality, FollowsTheStationsFault)
{
    const FaultCase& c = GetParam();
    TempDir dir;
    Broker broker(dir);
    Subscriber sub(broker.port(), "gw/#");
    Station station(dir, c.station_args);
    Gateway gw(dir, ini(dir, {station.port(), "offline_after = 2\nprobe_period = 500ms\n",
                              std::string("[scan s]\nline = plant\nperiod = 100ms\nv = ") + c.address + "\n",
                              broker.port()}));
    ASSERT_TRUE(gw.ready()) << gw.log();
    std::string topic = "gw/plant/v";
    for (const char* q : c.qualities)
        EXPECT_TRUE(sub.wait_for(topic, quality_is(q))) << "no " << q << " on " << topic << "\n" << gw.log();
}

INSTANTIATE_TEST_SUITE_P(
    Table, GatewayQuality,
    testing::Values(FaultCase{"Answering", {}, "3:LP0020:0", {"good"}},
                    FaultCase{"Garbled", {"--garble", "1"}, "3:LP0020:0", {"garbled"}},
                    // A noise line before every answer: the answer behind it is intact.
                    FaultCase{"Noise", {"--noise", "1"}, "3:LP0020:0", {"good"}},
                    FaultCase{"Dropped", {"--drop", "1"}, "3:LP0020:0", {"offline"}},
                    FaultCase{"Silent", {"--silent", "3"}, "3:LP0020:0", {"no_response", "offline"}},
                    FaultCase{"UnnamedItem", {}, "3:LP0020:9", {"refused"}}),
    [](const testing::TestParamInfo<FaultCase>& info) { return info.param.name; });

// A bit write changes its bit only: the gateway reads the word, changes the
// bit and writes the word; with whole_word=yes the word goes as given, its
// other bits 0.  Over MQTT and over HTTP alike.
TEST(GatewayProgram, ABitWriteKeepsTheOtherBitsOfItsWord)
{
    TempDir dir;
    Broker broker(dir);
    Subscriber sub(broker.port(), "gw/#");
    Station station(dir, {});
    std::string file = ini(dir, {station.port(), "",
                                 "[scan s]\nline = plant\nperiod = 100ms\nword = 1:DO0001:0 long\n", broker.port()});
    const std::string writes = "sp = 3:LP0020:0 int 0..1000\n";
    file.insert(file.find(writes) + writes.size(), "word = 1:DO0001:0 long\nvalve3 = 1:DO0001:0:3 bit\n"
                                                    "valve3_whole = 1:DO0001:0:3 bit whole_word=yes\n");
    Gateway gw(dir, file);
    ASSERT_TRUE(gw.ready()) << gw.log();
    const std::string word = "gw/plant/word";
    // The latest value published is v.
    auto word_is = [&](int v) {
        return eventually([&] {
            auto all = sub.on(word);
            return !all.empty() && all.back().payload.is_object() && all.back().payload["value"] == v;
        });
    };
    ASSERT_TRUE(sub.wait_for(word, quality_is("good"))) << gw.log();  // connected, and subscribed to .../set
    for (bool http : {false, true}) {
        SCOPED_TRACE(http ? "HTTP" : "MQTT");
        auto write = [&](const std::string& label, int value) {
            if (http) return gw.post_write(label, value).second;
            const std::string topic = "gw/plant/" + label + "/set/result";
            size_t before = sub.on(topic).size();
            sub.publish("gw/plant/" + label + "/set", std::to_string(value));
            if (!eventually([&] { return sub.on(topic).size() > before; })) return json();
            return sub.on(topic).back().payload;
        };
        ASSERT_EQ(write("word", 7)["ok"], true);
        ASSERT_TRUE(word_is(7)) << gw.log();
        json merged = write("valve3", 1);
        EXPECT_EQ(merged["ok"], true) << merged;
        EXPECT_EQ(merged["sent"]["word"], 15) << merged;
        EXPECT_TRUE(word_is(15)) << gw.log();
        ASSERT_EQ(write("word", 7)["ok"], true);
        ASSERT_TRUE(word_is(7));
        EXPECT_EQ(write("valve3_whole", 1)["ok"], true);
        EXPECT_TRUE(word_is(8)) << gw.log();
    }
}

// The traffic shows what went on the line, once: each request and each
// answer on a line of its own, with its kind (the tool's --monitor lines).
TEST(GatewayProgram, TheTrafficShowsEachAnswerOnceWithItsKind)
{
    TempDir dir;
    Station station(dir, {});
    Gateway gw(dir, ini(dir, {station.port(), "in_flight = 4\n",
                              "[scan s]\nline = plant\nperiod = 100ms\nlevel = LEVEL:0\nblock = 3:LP0020:0 int 2\n"
                              "more = 3:LP0021:0 int\n"}));
    ASSERT_TRUE(gw.ready()) << gw.log();
    json t;
    ASSERT_TRUE(eventually([&] {
        t = json::parse(gw.get("/api/traffic?line=plant&after=0"), nullptr, false);
        size_t answers = 0;
        if (t.is_object())
            for (auto& x : t["traffic"]) answers += x["kind"] == "answer";
        return answers >= 12;
    })) << t.dump();
    std::map<std::string, int> kinds;
    std::deque<std::string> recent;
    for (auto& x : t["traffic"]) {
        std::string kind = x["kind"], text = x["text"];
        ++kinds[kind];
        EXPECT_EQ(text.rfind(kind, 0), 0u) << text;
        // One line each: a single CR LF, at its end.
        size_t crlf = text.find("<CR><LF>");
        EXPECT_TRUE(crlf != std::string::npos && crlf + 8 == text.size()) << text;
        EXPECT_EQ(text.find("Response"), std::string::npos) << "the driver's own monitor label: " << text;
        if (kind == "answer") {
            // The sequence numbers come round after 100: within 20 answers
            // none is the same.
            EXPECT_EQ(std::count(recent.begin(), recent.end(), text), 0) << "shown twice: " << text;
            recent.push_back(text);
            if (recent.size() > 20) recent.pop_front();
        }
    }
    EXPECT_GT(kinds["request"], 0);

    // The port lost (the station's pty goes away): a line of its own.
    station.signal(SIGKILL);
    EXPECT_TRUE(eventually([&] {
        t = json::parse(gw.get("/api/traffic?line=plant&after=0"), nullptr, false);
        if (t.is_object())
            for (auto& x : t["traffic"])
                if (x["kind"] == "port" && x["text"].get<std::string>().find("lost") != std::string::npos) return true;
        return false;
    })) << t.dump() << "\n" << gw.log();
}

TEST(GatewayProgram, AValueKeepsItsReadingWhenItsStationFallsSilentAndComesBack)
{
    TempDir dir;
    Broker broker(dir);
    Subscriber sub(broker.port(), "gw/#");
    Station station(dir, {});
    Gateway gw(dir, ini(dir, {station.port(), "offline_after = 2\nprobe_period = 300ms\n",
                              "[scan s]\nline = plant\nperiod = 100ms\nblock = 3:LP0020:0 int 2\n", broker.port()}));
    ASSERT_TRUE(gw.ready()) << gw.log();
    ASSERT_TRUE(sub.wait_for(block, quality_is("good")));
    station.signal(SIGSTOP);
    auto offline = sub.wait_for(block, quality_is("offline"));
    ASSERT_TRUE(offline) << gw.log();
    EXPECT_EQ((*offline)["value"], json::array({150, 151})) << "the value keeps its last reading";
    EXPECT_TRUE(sub.wait_for("gw/plant/status", [](const json& p) {
        return p.is_object() && p.contains("stations") && p["stations"][0]["state"] == "offline";
    }));
    station.signal(SIGCONT);
    size_t before = sub.on(block).size();
    EXPECT_TRUE(sub.wait_for(block, [&](const json& p) { return quality_is("good")(p) && sub.on(block).size() > before; }))
        << "the station's groups resume when it answers its probe\n" << gw.log();
    EXPECT_TRUE(eventually([&] { return gw.log().find("station 3 answers its probe: online") != std::string::npos; }))
        << gw.log();
    // The time-outs are the engine's to tell, once per transition: the
    // driver's report of each is not logged as an error.
    EXPECT_EQ(gw.log().find("error: driver error report"), std::string::npos) << gw.log();
}

// A broker that comes back (here one that keeps no retained message of its
// own) gets every value again at the reconnection, not at max_silence;
// after SIGTERM every retained value says stale.
TEST(GatewayProgram, ValuesArePublishedAgainAtEveryConnectionAndSayStaleWhenTheGatewayEnds)
{
    TempDir dir;
    Broker broker(dir);
    Subscriber sub(broker.port(), "gw/#");
    Station station(dir, {});
    Gateway gw(dir, ini(dir, {station.port(), "",
                              "[scan s]\nline = plant\nperiod = 100ms\nlevel = LEVEL:0\nblock = 3:LP0020:0 int 2\n",
                              broker.port(), "max_silence = 300s\n"}));
    ASSERT_TRUE(gw.ready()) << gw.log();
    ASSERT_TRUE(sub.wait_for(level, quality_is("good")));
    ASSERT_TRUE(sub.wait_for(block, quality_is("good")));
    ASSERT_TRUE(eventually([&] { return gw.line_state()["mqtt"]["queued"] == 0; }));
    size_t levels = sub.on(level).size(), blocks = sub.on(block).size(), statuses = sub.on("gw/plant/status").size();
    std::string status_ts = sub.on("gw/plant/status").back().payload["ts"];
    broker.stop();
    ASSERT_TRUE(eventually([&] { return gw.line_state()["mqtt"]["connected"] == false; }));
    broker.start();
    ASSERT_TRUE(eventually([&] { return sub.on(level).size() > levels && sub.on(block).size() > blocks; }))
        << "each value again at the reconnection\n" << gw.log();
    EXPECT_EQ(sub.on(level).back().payload["value"], 25.5);
    ASSERT_TRUE(eventually([&] { return sub.on("gw/plant/status").size() > statuses; }));
    EXPECT_NE(sub.on("gw/plant/status").back().payload["ts"], status_ts) << "the status with a fresh time stamp";

    ASSERT_EQ(gw.finish(SIGTERM), 0) << gw.log();
    // A subscriber that comes later reads what the broker retained.
    Subscriber later(broker.port(), "gw/#");
    for (const std::string& topic : {level, block})
        EXPECT_TRUE(later.wait_for(topic, quality_is("stale"))) << topic;
    EXPECT_TRUE(later.wait_for("gw/plant/status", [](const json& p) { return p.is_object() && p["gateway"] == "offline"; }));
}

// Station 3 silent behind a healthy tag station, which answers every
// unit start and status query: station 3 goes offline on its own misses
// and stays offline through its probes; the status topic, the API, the
// metrics and the log say the same.
TEST(GatewayProgram, ASilentStationStaysOfflineBehindAHealthyTagStation)
{
    TempDir dir;
    Broker broker(dir);
    Subscriber sub(broker.port(), "gw/#");
    Station station(dir, {"--silent", "3"});
    Gateway gw(dir, ini(dir, {station.port(), "offline_after = 2\nprobe_period = 200ms\n",
                              "[scan s]\nline = plant\nperiod = 100ms\nlevel = LEVEL:0\nblock = 3:LP0020:0 int 2\n",
                              broker.port()}));
    ASSERT_TRUE(gw.ready()) << gw.log();
    auto state_of_3 = [](const json& p) -> std::string {
        if (p.is_object() && p.contains("stations"))
            for (auto& s : p["stations"])
                if (s["station"] == 3) return s["state"];
        return "";
    };
    ASSERT_TRUE(sub.wait_for("gw/plant/status", [&](const json& p) { return state_of_3(p) == "offline"; })) << gw.log();
    // Ten probes and more, all unanswered.
    ASSERT_TRUE(eventually([&] {
        json l = gw.line_state();
        for (auto& s : l["stations"])
            if (s["station"] == 3) return s["probes"].get<int>() >= 10;
        return false;
    })) << gw.log();
    std::vector<std::string> states;
    for (auto& m : sub.on("gw/plant/status"))
        if (std::string st = state_of_3(m.payload); !st.empty() && (states.empty() || states.back() != st)) states.push_back(st);
    EXPECT_EQ(states.back(), "offline");
    EXPECT_EQ(std::count(states.begin(), states.end(), "online"), 0) << "no flapping";
    json l = gw.line_state();
    for (auto& s : l["stations"]) {
        if (s["station"] != 3) continue;
        EXPECT_EQ(s["state"], "offline");
        EXPECT_EQ(s["good"], 0) << "no answer of its own";
        EXPECT_EQ(s["went_offline"], 1);
    }
    EXPECT_TRUE(sub.wait_for(level, quality_is("good"))) << "the tag station's values go on";
    EXPECT_NE(gw.get("/metrics").find("zarpelt_gateway_station_online{line=\"plant\",station=\"3\"} 0"),
              std::string::npos);
    std::string log = gw.log();
    EXPECT_EQ(log.find("station 3 answers"), std::string::npos) << log;
    size_t first = log.find("station 3 2 of its requests in a row went unanswered: offline");
    EXPECT_NE(first, std::string::npos) << log;
    EXPECT_EQ(log.find("station 3 2 of its requests", first + 1), std::string::npos) << "said once\n" << log;
}

TEST(GatewayProgram, KeepsValuesWhileTheBrokerIsAwayAndCountsWhatItDrops)
{
    for (int bound : {1000, 3}) {
        SCOPED_TRACE("queue " + std::to_string(bound));
        TempDir dir;
        Broker broker(dir);
        auto sub = std::make_unique<Subscriber>(broker.port(), "gw/#");
        Station station(dir, {});
        Gateway gw(dir, ini(dir, {station.port(), "", "[scan s]\nline = plant\nperiod = 100ms\nblock = 3:LP0020:0 int 1\n",
                                  broker.port(), "queue = " + std::to_string(bound) + "\n"}));
        ASSERT_TRUE(gw.ready()) << gw.log();
        ASSERT_TRUE(sub->wait_for(block, quality_is("good")));
        // Everything so far acknowledged, so that the queue holds only what follows.
        ASSERT_TRUE(eventually([&] { return gw.line_state()["mqtt"]["queued"] == 0; }));
        broker.stop();
        ASSERT_TRUE(eventually([&] { return gw.line_state()["mqtt"]["connected"] == false; }));
        // Six changes while the broker is away, each read back before the next.
        for (int v = 1; v <= 6; ++v) {
            ASSERT_EQ(gw.post_write("3:LP0020:0", v).first, 200);
            ASSERT_TRUE(eventually([&] { return gw.value_of("3:LP0020:0")["value"] == v; }));
        }
        EXPECT_TRUE(eventually([&] { return gw.line_state()["mqtt"]["queued"] == std::min(bound, 6); }))
            << gw.line_state()["mqtt"].dump();
        broker.start();
        // The persistent subscriber gets what the gateway kept, in order.
        ASSERT_TRUE(sub->wait_for(block, [](const json& p) { return p.is_object() && p["value"] == 6; }))
            << gw.log();
        std::vector<int> got;
        for (auto& m : sub->on(block))
            if (!m.retained && m.payload.is_object() && m.payload["value"].is_number() && m.payload["value"] != 150)
                got.push_back(m.payload["value"]);
        json mqtt = gw.line_state()["mqtt"];
        if (bound >= 6) {
            EXPECT_EQ(got, (std::vector<int>{1, 2, 3, 4, 5, 6})) << "nothing lost within the bound";
            EXPECT_EQ(mqtt["dropped"], 0);
        } else {
            EXPECT_EQ(got, (std::vector<int>{4, 5, 6})) << "the oldest dropped";
            EXPECT_EQ(mqtt["dropped"], 3);
            EXPECT_NE(gw.get("/metrics").find("zarpelt_gateway_mqtt_dropped_total{line=\"plant\"} 3"), std::string::npos);
        }
        EXPECT_GE(mqtt["reconnects"].get<int>(), 1);
    }
}

TEST(GatewayProgram, SighupTakesNewScanGroupsWithoutClosingTheLineAndSigtermEndsCleanly)
{
    TempDir dir;
    Broker broker(dir);
    Subscriber sub(broker.port(), "gw/#");
    Station station(dir, {});
    IniParts parts{station.port(), "", "[scan a]\nline = plant\nperiod = 100ms\nlevel = LEVEL:0\n", broker.port()};
    Gateway gw(dir, ini(dir, parts));
    ASSERT_TRUE(gw.ready()) << gw.log();
    ASSERT_TRUE(sub.wait_for(level, quality_is("good")));
    // A faulty file is refused and the gateway goes on with the old one.
    write_file(gw.ini(), ini(dir, parts) + "[scan b]\nline = plant\nperiod = soon\n");
    gw.signal(SIGHUP);
    ASSERT_TRUE(eventually([&] { return gw.log().find("goes on as it was") != std::string::npos; })) << gw.log();
    parts.scans += "[scan b]\nline = plant\nperiod = 200ms\ntemp = TEMP:0\n";
    write_file(gw.ini(), ini(dir, parts));
    gw.signal(SIGHUP);
    auto temp = sub.wait_for("gw/plant/temp", quality_is("good"));
    ASSERT_TRUE(temp) << gw.log() << gw.line_state().dump();
    EXPECT_EQ((*temp)["value"], -3.25);
    EXPECT_NE(gw.log().find("the lines stay open"), std::string::npos);
    EXPECT_EQ(count_of(gw.log(), "open as handle"), 1u) << gw.log();

    EXPECT_EQ(gw.finish(SIGTERM), 0);
    EXPECT_TRUE(eventually([&] { return sub.on("gw/plant/status").back().payload["gateway"] == "offline"; }))
        << "the goodbye says what the last will says";
}

// The service manager's end of sd_notify: a datagram socket that keeps
// what the gateway says.
class NotifySocket {
public:
    explicit NotifySocket(const std::string& path) : path_(path)
    {
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
        bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    ~NotifySocket() { close(fd_); }
    // Reads what came until a message holds text; false at the limit.
    bool wait_for(const std::string& text)
    {
        auto deadline = Clock::now() + kLimit;
        while (said_.find(text) == std::string::npos) {
            if (Clock::now() >= deadline) return false;
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            char buffer[512];
            ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
            if (n > 0) said_.append(buffer, static_cast<size_t>(n)).append("\n");
        }
        return true;
    }
    const std::string& said() const { return said_; }

private:
    std::string path_;
    int fd_ = -1;
    std::string said_;
};

TEST(GatewayProgram, TellsTheServiceManagerItIsReadyAliveReloadingAndStopping)
{
    TempDir dir;
    Station station(dir, {});
    NotifySocket notify(dir / "notify");
    Gateway gw(dir, ini(dir, {station.port(), "", "[scan a]\nline = plant\nperiod = 100ms\nlevel = LEVEL:0\n"}),
               "NOTIFY_SOCKET=" + dir / "notify" + " WATCHDOG_USEC=400000 JOURNAL_STREAM=8:1");
    ASSERT_TRUE(gw.ready()) << gw.log();
    EXPECT_TRUE(notify.wait_for("READY=1"));
    EXPECT_TRUE(notify.wait_for("WATCHDOG=1")) << notify.said();
    gw.signal(SIGHUP);
    EXPECT_TRUE(notify.wait_for("RELOADING=1")) << notify.said();
    EXPECT_EQ(gw.finish(SIGTERM), 0);
    EXPECT_TRUE(notify.wait_for("STOPPING=1")) << notify.said();
    // With the journal on standard error, each line starts with its priority.
    EXPECT_NE(gw.log().find("<6>ready"), std::string::npos) << gw.log();
}

TEST(GatewayProgram, BoundsWhatIsOutstandingAndQueuedAndCountsOverruns)
{
    TempDir dir;
    Station station(dir, {"--delay", "150"});
    // Six reads every 100 ms cannot keep up when each answer takes 150 ms
    // and two may be outstanding.
    IniParts parts{station.port(), "in_flight = 2\n",
                   "[scan busy]\nline = plant\nperiod = 100ms\np0 = 3:LP0020:0\np1 = 3:LP0020:1\np2 = 3:LP0021:0\n"
                   "p3 = 3:LP0021:1\np4 = 3:LP0022:0\np5 = 3:LP0022:1\n",
                   0, "", "response_timeout = 2000\nretries = 0\n"};
    Gateway gw(dir, ini(dir, parts));
    ASSERT_TRUE(gw.ready()) << gw.log();
    // The bounds themselves are the engine's (its tests); here the line's
    // figures reach the API and /metrics.
    json l;
    ASSERT_TRUE(eventually([&] {
        l = gw.line_state();
        return l["overruns"].get<int>() > 0;
    })) << gw.log();
    EXPECT_LE(l["outstanding"].get<size_t>(), 2u);
    EXPECT_LE(l["queued"].get<size_t>(), 6u) << "each address waits once at most";
    EXPECT_NE(gw.get("/metrics").find("zarpelt_gateway_scan_overruns_total{line=\"plant\",group=\"busy\"}"),
              std::string::npos);
}

TEST(GatewayProgram, ServesTwoLinesEachWithItsOwnConnection)
{
    TempDir dir;
    Broker broker(dir);
    Subscriber sub(broker.port(), "gw/#");
    Station east(dir, {}), west(dir, {"--silent", "3"});
    std::string text = quandel() + "[gateway]\nresponse_timeout = 300\nretries = 0\n";
    for (auto [name, port] : {std::pair<std::string, std::string>{"east", east.port()}, {"west", west.port()}})
        text += "[line " + name + "]\nport = " + port + "\noffline_after = 1\n[scan " + name + "]\nline = " + name +
                "\nperiod = 100ms\nlevel = LEVEL:0\nblock = 3:LP0020:0 int 2\n";
    // Topics by address here: the driver's text of each.
    text += "[mqtt]\nhost = 127.0.0.1\nport = " + std::to_string(broker.port()) +
            "\nprefix = gw\ntopics = address\n[http]\nlisten = 127.0.0.1:0\n";
    Gateway gw(dir, text);
    ASSERT_TRUE(gw.ready()) << gw.log();
    EXPECT_TRUE(sub.wait_for("gw/east/3:LP0020:0", quality_is("good")));
    EXPECT_TRUE(sub.wait_for("gw/west/LEVEL:0", quality_is("good")));
    EXPECT_TRUE(sub.wait_for("gw/west/3:LP0020:0", quality_is("offline"))) << gw.log();
    EXPECT_NE(gw.log().find("as zarpelt-gateway-east"), std::string::npos) << gw.log();
    EXPECT_NE(gw.log().find("as zarpelt-gateway-west"), std::string::npos);
    EXPECT_EQ(gw.state()["lines"].size(), 2u);
    // One line's will does not speak for the other.
    gw.finish(SIGKILL);
    for (const char* line : {"gw/east/status", "gw/west/status"})
        EXPECT_TRUE(sub.wait_for(line, [](const json& p) { return p.is_object() && p["gateway"] == "offline"; }));
}

TEST(GatewayProgram, TakesTheBrokersCredentialsFromTheEnvironmentAndNeverLogsThem)
{
    TempDir dir;
    const std::string password = "s3cret-Pass-4711";
    Process add("/usr/bin/mosquitto_passwd", {"-c", "-b", dir / "passwd", "gw", password});
    ASSERT_EQ(add.finish(), 0) << add.err();
    chmod((dir / "passwd").c_str(), 0644);
    Broker broker(dir, "allow_anonymous false\npassword_file " + dir / "passwd" + "\n");
    Subscriber sub(broker.port(), "gw/#", "gw", password);
    Station station(dir, {});
    std::string text = ini(dir, {station.port(), "", "[scan a]\nline = plant\nperiod = 100ms\nlevel = LEVEL:0\n",
                                 broker.port()});
    {
        Gateway gw(dir, text, "ZARPELT_MQTT_USERNAME=gw ZARPELT_MQTT_PASSWORD=" + password);
        ASSERT_TRUE(gw.ready()) << gw.log();
        EXPECT_TRUE(sub.wait_for(level, quality_is("good"))) << gw.log();
        EXPECT_EQ(gw.log().find(password), std::string::npos);
    }
    // A wrong password: refused by the broker, said in the log, never shown.
    Gateway wrong(dir, text, "ZARPELT_MQTT_USERNAME=gw ZARPELT_MQTT_PASSWORD=wrong-" + password);
    ASSERT_TRUE(wrong.ready());
    EXPECT_TRUE(eventually([&] { return wrong.log().find("refused") != std::string::npos; })) << wrong.log();
    EXPECT_EQ(wrong.log().find(password), std::string::npos);
    EXPECT_EQ(wrong.get("/api/state").find(password), std::string::npos);
}

TEST(GatewayProgram, SpeaksTlsToABrokerItsCaVouchesFor)
{
    TempDir dir;
    auto run = [&](std::vector<std::string> args) {
        Process p("/usr/bin/openssl", args);
        EXPECT_EQ(p.finish(), 0) << p.err();
    };
    for (const char* ca : {"ca", "other-ca"})
        run({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", std::string("/CN=zarpelt test ") + ca,
             "-keyout", dir / (std::string(ca) + ".key"), "-out", dir / (std::string(ca) + ".pem")});
    run({"req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1", "-keyout", dir / "server.key", "-out",
         dir / "server.csr"});
    write_file(dir / "san.ext", "subjectAltName = IP:127.0.0.1\n");
    run({"x509", "-req", "-in", dir / "server.csr", "-CA", dir / "ca.pem", "-CAkey", dir / "ca.key", "-CAcreateserial",
         "-days", "2", "-extfile", dir / "san.ext", "-out", dir / "server.pem"});
    chmod((dir / "server.key").c_str(), 0644);
    // The test's subscriber on the plain listener, the gateway on the TLS one.
    Broker broker(dir, "allow_anonymous true\n", "cafile " + dir / "ca.pem" + "\ncertfile " + dir / "server.pem" +
                                                    "\nkeyfile " + dir / "server.key" + "\n");
    int tls_port = broker.second_port();
    Subscriber sub(broker.port(), "gw/#");
    Station station(dir, {});
    auto text = [&](const char* ca) {
        std::string t = ini(dir, {station.port(), "", "[scan a]\nline = plant\nperiod = 100ms\nlevel = LEVEL:0\n",
                                  tls_port});
        return t + "tls_ca = " + dir / ca + "\n";
    };
    {
        Gateway gw(dir, text("ca.pem"));
        ASSERT_TRUE(gw.ready()) << gw.log();
        EXPECT_TRUE(sub.wait_for(level, quality_is("good"))) << gw.log();
    }
    // A broker whose certificate the CA does not vouch for gets nothing.
    Gateway other(dir, text("other-ca.pem"));
    ASSERT_TRUE(other.ready());
    EXPECT_TRUE(eventually([&] { return other.log().find("cannot connect") != std::string::npos; })) << other.log();
    EXPECT_EQ(other.line_state()["mqtt"]["connected"], false);
}

TEST(GatewayProgram, SaysItIsOnlineAgainAfterTheBrokerSentItsLastWill)
{
    TempDir dir;
    Broker broker(dir);
    Subscriber sub(broker.port(), "gw/#");
    Station station(dir, {});
    Gateway gw(dir, ini(dir, {station.port(), "", "[scan a]\nline = plant\nperiod = 100ms\nlevel = LEVEL:0\n",
                              broker.port(), "keepalive = 5\n"}));
    ASSERT_TRUE(gw.ready()) << gw.log();
    auto online = [](const json& p) { return p.is_object() && p["gateway"] == "online" && p["stations"][0]["online"] == true; };
    ASSERT_TRUE(sub.wait_for("gw/plant/status", online));
    // A gateway that goes quiet past its keep-alive: the broker sends the will.
    gw.signal(SIGSTOP);
    ASSERT_TRUE(sub.wait_for("gw/plant/status", [](const json& p) { return p.is_object() && p["gateway"] == "offline"; })) << broker.log() << gw.log();
    size_t seen = sub.on("gw/plant/status").size();
    gw.signal(SIGCONT);
    EXPECT_TRUE(eventually([&] {
        auto all = sub.on("gw/plant/status");
        return all.size() > seen && online(all.back().payload);
    })) << gw.log();
}

TEST(GatewayProgram, TheLastWillMarksAGatewayThatVanishedOffline)
{
    TempDir dir;
    Broker broker(dir);
    Subscriber sub(broker.port(), "gw/#");
    Station station(dir, {});
    Gateway gw(dir, ini(dir, {station.port(), "", "[scan a]\nline = plant\nperiod = 100ms\nlevel = LEVEL:0\n", broker.port()}));
    ASSERT_TRUE(gw.ready());
    ASSERT_TRUE(sub.wait_for("gw/plant/status", [](const json& p) { return p.is_object() && p["gateway"] == "online"; }));
    gw.finish(SIGKILL);
    EXPECT_TRUE(sub.wait_for("gw/plant/status", [](const json& p) { return p.is_object() && p["gateway"] == "offline"; }));
}

// --version prints the project's version; a command line it cannot use (an
// unknown option, an option without its value, a flag with one) ends with
// status 2 and a pointer to the help.
TEST(GatewayProgram, TheCommandLine)
{
    Process version(GATEWAY_PROGRAM, {"--version"});
    EXPECT_EQ(version.finish(), 0);
    EXPECT_EQ(version.out(), std::string("zarpelt-gateway ") + ZARPELT_VERSION + "\n");
    for (std::vector<std::string> args : {std::vector<std::string>{"--versio"}, {"--config"}, {"--config", "a.ini", "--driver"},
                                          {"--config", "a.ini", "--check=1"}}) {
        Process bad(GATEWAY_PROGRAM, args);
        EXPECT_EQ(bad.finish(), 2) << args.size();
        EXPECT_NE(bad.err().find("\nTry 'zarpelt-gateway --help'.\n"), std::string::npos) << bad.err();
    }
}

TEST(GatewayProgram, AFileItCannotUseEndsTheStartWithStatus3AndNeverReachesTheBroker)
{
    TempDir dir;
    Broker broker(dir);
    Station station(dir, {});
    const std::string mqtt = "[mqtt]\nhost = 127.0.0.1\nport = " + std::to_string(broker.port()) + "\n";
    struct Case {
        std::string text;
        const char* message;
    } cases[] = {
        {quandel() + "[line plant]\nport = /dev/null-nothing\nin_fligth = 2\n", "sets 'in_fligth'"},
        {quandel() + "[line plant]\nport = tcp:127.0.0.1:99999\n", "[line plant] port = 'tcp:127.0.0.1:99999'"},
        // Found only with the driver loaded and the line open: the broker
        // still hears nothing of it.
        {quandel() + "[line plant]\nport = " + station.port() + "\n[scan s]\nline = plant\nv = 3:LP0020:0 int 20\n" +
             mqtt,
         "the driver reads at most 14 elements from the address as int (count 20)"},
    };
    for (const Case& c : cases) {
        write_file(dir / "bad.ini", c.text);
        Process p(GATEWAY_PROGRAM, {"--config", dir / "bad.ini"});
        EXPECT_EQ(p.finish(), 3) << p.err();
        EXPECT_NE(p.err().find(c.message), std::string::npos) << p.err();
    }
    EXPECT_EQ(broker.log().find("New client connected"), std::string::npos) << broker.log();
    // --check reads the file and opens nothing; the manual's example is
    // usable; a port that is not there now is a warning.
    write_file(dir / "late.ini", quandel() + "[line plant]\nport = " + dir / "no-such-tty" + ":19200,8E1\n");
    for (const std::string& usable : {dir / "bad.ini", std::string(EXAMPLE_GATEWAY), dir / "late.ini"}) {
        Process check(GATEWAY_PROGRAM, {"--check", "--config", usable});
        EXPECT_EQ(check.finish(), 0) << check.err();
        EXPECT_NE(check.out().find("is usable"), std::string::npos);
    }
    Process late(GATEWAY_PROGRAM, {"--check", "--config", dir / "late.ini"});
    late.finish();
    EXPECT_NE(late.out().find("warning: line plant: the port " + dir / "no-such-tty" + ":19200,8E1 does not exist right now"),
              std::string::npos)
        << late.out();
}

// A port that is not there at start is a lost port: the line starts
// without it and opens it when it appears; the other lines run meanwhile.
TEST(GatewayProgram, ALineStartsWithoutItsPortAndOpensItWhenItAppears)
{
    TempDir dir;
    Broker broker(dir);
    Subscriber sub(broker.port(), "gw/#");
    Station east(dir, {}), late(dir, {});
    const std::string link = dir / "ttyLATE";  // the late adapter: a link to the station's pty, made later
    std::string text = quandel() + "[gateway]\nresponse_timeout = 300\nretries = 0\n";
    const std::vector<std::pair<std::string, std::string>> lines = {
        {"east", east.port()}, {"late", link}, {"server", "tcp:127.0.0.1:" + std::to_string(free_port())}};
    for (auto [name, port] : lines)
        text += "[line " + name + "]\nport = " + port + "\n[scan " + name + "]\nline = " + name +
                "\nperiod = 100ms\nblock = 3:LP0020:0 int 2\n";
    text += "[mqtt]\nhost = 127.0.0.1\nport = " + std::to_string(broker.port()) + "\nprefix = gw\n[http]\nlisten = 127.0.0.1:0\n";
    Gateway gw(dir, text);
    ASSERT_TRUE(gw.ready()) << gw.log();
    EXPECT_TRUE(sub.wait_for("gw/east/block", quality_is("good"))) << gw.log();
    for (const char* name : {"late", "server"}) {
        EXPECT_TRUE(sub.wait_for(std::string("gw/") + name + "/status", [](const json& p) {
            return p.is_object() && p["port"] == "lost";
        })) << name << "\n" << gw.log();
        EXPECT_TRUE(sub.wait_for(std::string("gw/") + name + "/block", quality_is("no_response"))) << name;
        EXPECT_EQ(gw.line_state(name)["port_state"], "lost");
    }
    EXPECT_NE(gw.get("/metrics").find("zarpelt_gateway_line_port_open{line=\"late\"} 0"), std::string::npos);
    ASSERT_EQ(symlink(late.port().c_str(), link.c_str()), 0);
    EXPECT_TRUE(sub.wait_for("gw/late/block", quality_is("good"))) << gw.log();
    EXPECT_TRUE(sub.wait_for("gw/late/status", [](const json& p) { return p.is_object() && p["port"] == "open"; }));
    EXPECT_EQ(gw.line_state("server")["port_state"], "lost");
    // Why, in the runtime's words (not the driver status of the failed open).
    EXPECT_NE(gw.line_state("server").value("port_error", "").find("Connection refused"), std::string::npos)
        << gw.line_state("server").dump();
}

// The page in headless Chromium: its DOM after the scripts ran.
std::string page_dom(const TempDir& dir, const std::string& url, const std::string& screenshot = "")
{
    static int serial = 0;
    std::vector<std::string> args = {"--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                                     "--disable-background-networking", "--disable-component-update", "--disable-sync",
                                     "--user-data-dir=" + dir / ("chromium-" + std::to_string(++serial)),
                                     "--virtual-time-budget=5000", "--window-size=1280,900"};
    if (getuid() == 0) args.push_back("--no-sandbox");
    args.push_back(screenshot.empty() ? "--dump-dom" : "--screenshot=" + screenshot);
    args.push_back(url);
    Process chromium(CHROMIUM_PROGRAM, args);
    chromium.finish();
    return chromium.out();
}

TEST(GatewayProgram, ThePageShowsTheLineAndUpdatesByItself)
{
    if (access(CHROMIUM_PROGRAM, X_OK) != 0) GTEST_SKIP() << CHROMIUM_PROGRAM << " is not installed";
    TempDir dir;
    Station station(dir, {});
    Gateway gw(dir, ini(dir, {station.port(), "offline_after = 2\nprobe_period = 500ms\n",
                              "[scan fast]\nline = plant\nperiod = 200ms\nlevel = LEVEL:0\nblock = 3:LP0020:0 int 2\n"
                              "[scan slow]\nline = plant\nperiod = 1s\nmode = LEVEL:MODE\nbits = 1:DI0000:0:0 bit 8\n"}));
    ASSERT_TRUE(gw.ready()) << gw.log();
    ASSERT_TRUE(eventually([&] { return gw.value_of("3:LP0020:0")["quality"] == "good"; }));
    std::string dom = page_dom(dir, gw.url());
    EXPECT_NE(dom.find("data-station=\"3\""), std::string::npos) << dom;
    EXPECT_NE(dom.find("data-address=\"LEVEL:0\" data-quality=\"good\""), std::string::npos) << dom;
    EXPECT_NE(dom.find("25.5"), std::string::npos);
    EXPECT_NE(dom.find("G0"), std::string::npos) << "the line traffic";
    // The page fetched the state more than once within its time.
    size_t at = dom.find("id=\"refreshes\">");
    ASSERT_NE(at, std::string::npos);
    EXPECT_GE(std::atoi(dom.c_str() + at + 15), 2) << "the page does not update by itself";

    ASSERT_EQ(gw.post_write("3:LP0020:0", 987).first, 200);
    ASSERT_TRUE(eventually([&] { return gw.value_of("3:LP0020:0")["value"][0] == 987; }));
    EXPECT_NE(page_dom(dir, gw.url()).find("987 151"), std::string::npos);

    station.signal(SIGSTOP);
    // Each station goes offline by its own missed answers: both.
    ASSERT_TRUE(eventually([&] {
        json l = gw.line_state();
        return l["stations"][0]["state"] == "offline" && l["stations"][1]["state"] == "offline";
    }));
    dom = page_dom(dir, gw.url());
    EXPECT_NE(dom.find("data-station=\"3\" data-state=\"offline\""), std::string::npos) << dom;
    // The block's value is offline with its station, or no_response after a
    // probe of the station read it and got no answer.
    size_t row = dom.find("data-address=\"3:LP0020:0\" data-quality=\"");
    ASSERT_NE(row, std::string::npos);
    std::string quality = dom.substr(row + 40, dom.find('"', row + 40) - row - 40);
    EXPECT_TRUE(quality == "offline" || quality == "no_response") << quality;
    if (const char* shot = std::getenv("ZP_GATEWAY_SCREENSHOT")) {
        station.signal(SIGCONT);
        ASSERT_TRUE(eventually([&] {
            json l = gw.line_state();
            for (auto& v : l["values"])
                if (v["quality"] != "good") return false;
            return l.is_object();
        }));
        page_dom(dir, gw.url(), shot);
    }
}

}  // namespace

// ---- what comes from outside: stations, the broker, HTTP clients, files ----

// A TCP connection of the test's own to the gateway's HTTP port.
class RawClient {
public:
    explicit RawClient(int port)
    {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port));
        connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~RawClient() { close(fd_); }
    bool connected() const { return connected_; }
    bool send(const std::string& bytes) { return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size()); }
    // What came until the gateway closed the connection, or the limit passed
    // (closed() tells which).
    std::string read_until_closed(std::chrono::milliseconds limit = kLimit)
    {
        auto end = Clock::now() + limit;
        std::string got;
        while (Clock::now() < end) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            char buffer[4096];
            ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
            if (n <= 0) {
                closed_ = true;
                break;
            }
            got.append(buffer, static_cast<size_t>(n));
        }
        return got;
    }
    bool closed() const { return closed_; }

private:
    int fd_ = -1;
    bool connected_ = false, closed_ = false;
};

int http_port_of(const Gateway& gw) { return std::atoi(gw.url().c_str() + 17); }

std::string nested(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// A station text with a byte that is not UTF-8 (°C in Latin-1) once aborted
// the gateway at every start; so did "ab\xb4" on any .../set topic, 200,000
// nested arrays overflowed its stack, and a write with a NUL, an empty text
// or a real that underflows answered ok for something else than went out.
TEST(GatewayHostile, WhatComesFromStationsAndTheBrokerIsDataNeverACrash)
{
    TempDir dir;
    Broker broker(dir);
    Subscriber sub(broker.port(), "gw/#");
    Station station(dir, {}, "[tag 30]\nMODE = \xb0" "C\n");
    IniParts parts{station.port(), "", "[scan s]\nline = plant\nperiod = 100ms\nunit = T00030:MODE str\nlevel = LEVEL:0\n",
                   broker.port()};
    parts.writes += "mode = LEVEL:MODE str\ntemp = TEMP:SP real\n";
    Gateway gw(dir, ini(dir, parts));
    ASSERT_TRUE(gw.ready()) << gw.log();
    auto unit = sub.wait_for("gw/plant/unit", quality_is("good"));
    ASSERT_TRUE(unit) << gw.log();
    EXPECT_EQ((*unit)["value"], "\xef\xbf\xbd" "C") << "the byte that is not UTF-8 goes out as U+FFFD";
    EXPECT_EQ(gw.value_of("T00030:3")["value"], "\xef\xbf\xbd" "C");

    // Bad payloads: refused with the reason, counted, logged once a minute.
    struct Bad {
        std::string topic, payload, error;
    } bad[] = {
        {"gw/plant/LEVEL:MODE/set", "ab\xb4", "not UTF-8"},
        {"gw/plant/3:LP0020:1/set", "ab\xb4", "not UTF-8"},
        {"gw/plant/LEVEL:MODE/set", nested(200000), "larger than"},
        {"gw/plant/LEVEL:MODE/set", nested(1000), "nested deeper than"},
        {"gw/plant/LEVEL:MODE/set", "{\"value\":" + nested(100) + "}", "nested deeper than"},
    };
    for (const Bad& b : bad) {
        sub.publish(b.topic, b.payload);
        auto result = sub.wait_for(b.topic + "/result", [&](const json& p) {
            return p.is_object() && p.value("error", "").find(b.error) != std::string::npos;
        });
        EXPECT_TRUE(result) << b.error << "\n" << gw.log();
    }
    EXPECT_EQ(count_of(gw.log(), "refused: the payload is not UTF-8"), 1u) << gw.log();
    EXPECT_TRUE(eventually([&] {
        return gw.get("/metrics").find("zarpelt_gateway_mqtt_refused_total{line=\"plant\"} 5") != std::string::npos;
    })) << gw.get("/metrics");

    // Writes the element cannot hold are refused with the reason; a real's
    // rounding is answered with the value that went out.
    struct Write {
        std::string address;
        json value;
        int status;
        std::string error;
    } writes[] = {
        {"LEVEL:MODE", std::string("AU\0X", 4), 409, "control character"},
        {"LEVEL:MODE", "A\rB", 409, "control character"},
        {"LEVEL:MODE", "", 409, "empty text"},
        {"TEMP:SP", 1e-300, 409, "too small"},
        {"LEVEL:MODE", "MAN", 200, ""},
    };
    for (const Write& w : writes) {
        auto [status, body] = gw.post_write(w.address, w.value);
        EXPECT_EQ(status, w.status) << w.address << " " << body.dump();
        if (!w.error.empty()) {
            EXPECT_NE(body.value("error", "").find(w.error), std::string::npos) << body.dump();
        }
    }
    sub.publish("gw/plant/LEVEL:MODE/set", "{\"value\":\"AU\\u0000X\",\"id\":7}");
    auto nul = sub.wait_for("gw/plant/LEVEL:MODE/set/result", [](const json& p) { return p.is_object() && p.value("id", json()) == 7; });
    ASSERT_TRUE(nul);
    EXPECT_EQ((*nul)["ok"], false);
    auto [rounded, rounded_body] = gw.post_write("TEMP:SP", 0.1000000001);
    EXPECT_EQ(rounded, 200) << rounded_body.dump();
    EXPECT_EQ(rounded_body["value"], 0.1) << "the float that went out, by its shortest text";

    EXPECT_EQ(gw.get("/healthz"), "ok\n");
    EXPECT_EQ(gw.finish(SIGTERM), 0) << gw.log();

    // The tool reads the same text as JSON that is UTF-8.
    Station other(dir, {}, "[tag 30]\nMODE = \xb0" "C\n");
    write_file(dir / "tool.ini", quandel());
    Process tool(ZARPELT_PROGRAM, {"--port", other.port(), "--config", dir / "tool.ini", "read", "T00030:MODE", "-t", "str", "-j"});
    EXPECT_EQ(tool.finish(), 0) << tool.err();
    json doc = json::parse(tool.out(), nullptr, false);
    ASSERT_FALSE(doc.is_discarded()) << tool.out();
    EXPECT_EQ(doc["results"][0]["values"][0], "\xef\xbf\xbd" "C") << tool.out();
}

// A request body of any size was read whole before the token was looked
// at; a request with both lengths was answered and its connection kept;
// 20 clients that each sent a header line every 2 s held every thread.
TEST(GatewayHostile, HttpRequestsAreBoundedAndSlowClientsHoldOnlyThemselves)
{
    TempDir dir;
    Station station(dir, {});
    Gateway gw(dir, ini(dir, {station.port(), "", "[scan s]\nline = plant\nperiod = 200ms\nlevel = LEVEL:0\n"}));
    ASSERT_TRUE(gw.ready()) << gw.log();
    const int port = http_port_of(gw);
    struct Case {
        std::string request;
        const char* status;
    } cases[] = {
        {"POST /api/write HTTP/1.1\r\nHost: a\r\nContent-Type: application/json\r\nContent-Length: 3500000000\r\n\r\n{\"li",
         "HTTP/1.1 401"},
        {"POST /api/write HTTP/1.1\r\nHost: a\r\nAuthorization: Bearer " + token +
             "\r\nContent-Length: 100000\r\n\r\n{\"li",
         "HTTP/1.1 413"},
        {"POST /api/write HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\nGET /healthz HTTP/1.1\r\nHost: a\r\n\r\n",
         "HTTP/1.1 400"},
    };
    for (const Case& c : cases) {
        RawClient client(port);
        ASSERT_TRUE(client.connected());
        client.send(c.request);
        std::string answer = client.read_until_closed();
        EXPECT_EQ(answer.rfind(c.status, 0), 0u) << answer;
        EXPECT_TRUE(client.closed()) << "the connection is closed (within the read time-out), what follows is never answered: " << answer;
        EXPECT_EQ(answer.find("HTTP/1.1 200"), std::string::npos) << answer;
    }
    httplib::Client c("127.0.0.1", port);
    httplib::Headers h{{"Authorization", "Bearer " + token}};
    auto deep = c.Post("/api/write", h, "{\"line\":\"plant\",\"address\":\"sp\",\"value\":" + nested(1000) + "}",
                       "application/json");
    ASSERT_TRUE(deep);
    EXPECT_EQ(deep->status, 400);
    EXPECT_NE(deep->body.find("nested deeper"), std::string::npos) << deep->body;

    // Slow clients: each holds its own connection, /healthz is answered
    // while they go on.
    std::vector<std::unique_ptr<RawClient>> slow;
    for (int k = 0; k < 40; ++k) {
        slow.push_back(std::make_unique<RawClient>(port));
        slow.back()->send("GET /api/state HTTP/1.1\r\n");
    }
    std::atomic<bool> trickling{true};
    std::thread trickle([&] {
        for (int n = 0; trickling && n < 200; ++n) {
            for (auto& s : slow) s->send("X-Slow-" + std::to_string(n) + ": 1\r\n");
            for (int k = 0; trickling && k < 10; ++k) std::this_thread::sleep_for(50ms);
        }
    });
    httplib::Client health("127.0.0.1", port);
    health.set_read_timeout(kLimit);
    double worst = 0;
    for (int k = 0; k < 10; ++k) {
        auto since = Clock::now();
        auto r = health.Get("/healthz");
        worst = std::max(worst, std::chrono::duration<double, std::milli>(Clock::now() - since).count());
        EXPECT_TRUE(r) << "no answer while 40 slow clients go on";
        if (!r) break;  // the trickle ends and is joined below
        EXPECT_EQ(r->status, 200);
        std::this_thread::sleep_for(100ms);
    }
    trickling = false;
    trickle.join();
    std::printf("/healthz with 40 slow clients: slowest answer %.1f ms\n", worst);

    // A client that never sends a whole request is closed after the
    // request's deadline (10 s), however often it sends a line.
    RawClient trickler(port);
    ASSERT_TRUE(trickler.send("GET /api/state HTTP/1.1\r\n"));
    auto since = Clock::now();
    while (!trickler.closed() && Clock::now() - since < kLimit) {
        trickler.send("X-Slow: 1\r\n");
        trickler.read_until_closed(500ms);
    }
    EXPECT_TRUE(trickler.closed()) << "a trickling client holds its connection for good";
    EXPECT_GE(Clock::now() - since, 9s);
}

// A FIFO as the parameter file held --check and the start, and at a SIGHUP
// the thread that waits for the signals, for good; a driver or a secret
// file that is not a regular file of its own is refused at once.
TEST(GatewayHostile, FilesThatWouldHoldTheGatewayAreRefusedWithTheReason)
{
    TempDir dir;
    const std::string fifo = dir / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    for (std::vector<std::string> args : {std::vector<std::string>{"--check", "--config", fifo}, {"--config", fifo}}) {
        Process p(GATEWAY_PROGRAM, args);
        EXPECT_EQ(p.finish(), 3) << p.err();
        EXPECT_NE(p.err().find("not a regular file"), std::string::npos) << p.err();
    }
    Station station(dir, {});
    std::string text = ini(dir, {station.port(), "", "[scan s]\nline = plant\nperiod = 200ms\nlevel = LEVEL:0\n"});
    write_file(dir / "driver.ini", text);
    write_file(dir / "token", token + "\n", 0600);
    Process driver(GATEWAY_PROGRAM, {"--config", dir / "driver.ini", "--driver", fifo});
    EXPECT_EQ(driver.finish(), 3) << driver.err();
    EXPECT_NE(driver.err().find("not a regular file"), std::string::npos) << driver.err();
    write_file(dir / "tool.ini", quandel());
    Process tool(ZARPELT_PROGRAM, {"--driver", fifo, "--config", dir / "tool.ini", "--port", station.port(), "read", "LEVEL:0"});
    EXPECT_NE(tool.finish(), -1) << "the tool ends by itself";
    EXPECT_NE(tool.err().find("not a regular file"), std::string::npos) << tool.err();

    // Secrets: a link, a file others may read, a FIFO.
    write_file(dir / "shared-token", token + "\n", 0640);
    ASSERT_EQ(symlink((dir / "token").c_str(), (dir / "linked-token").c_str()), 0);
    write_file(dir / "token", token + "\n", 0600);
    for (auto [file, reason] : {std::pair<std::string, std::string>{dir / "shared-token", "readable or writable by others"},
                                {dir / "linked-token", "a symbolic link"},
                                {fifo, "not a regular file"}}) {
        std::string with = text;
        with.replace(with.find("token_file = "), std::string("token_file = " + dir / "token").size(), "token_file = " + file);
        write_file(dir / "secret.ini", with);
        Process p(GATEWAY_PROGRAM, {"--check", "--config", dir / "secret.ini"});
        EXPECT_EQ(p.finish(), 3) << p.err();
        EXPECT_NE(p.err().find(reason), std::string::npos) << p.err();
    }

    // SIGHUP with the file become a FIFO, then with a broken file: the
    // gateway goes on as it was, the runtime's store too, and SIGTERM ends it.
    Gateway gw(dir, text);
    ASSERT_TRUE(gw.ready()) << gw.log();
    std::string kept = dir / "kept.ini";
    ASSERT_EQ(rename(gw.ini().c_str(), kept.c_str()), 0);
    ASSERT_EQ(mkfifo(gw.ini().c_str(), 0600), 0);
    gw.signal(SIGHUP);
    ASSERT_TRUE(eventually([&] { return gw.log().find("not a regular file; the gateway goes on as it was") != std::string::npos; }))
        << gw.log();
    std::filesystem::remove(gw.ini());
    write_file(gw.ini(), text + "[BROKEN\n");
    gw.signal(SIGHUP);
    ASSERT_TRUE(eventually([&] { return gw.log().find("the values read before stay in use") != std::string::npos; }))
        << gw.log();
    EXPECT_EQ(gw.get("/healthz"), "ok\n");
    EXPECT_EQ(gw.finish(SIGTERM), 0) << gw.log();
}

// A second gateway on the same file shared the HTTP port (SO_REUSEPORT) and
// the MQTT client id, and the two knocked each other off the broker
// thousands of times a second.
TEST(GatewayHostile, OneGatewayPerHttpPortAndPerClientId)
{
    TempDir dir;
    Broker broker(dir);
    Station station(dir, {});
    Station other(dir, {});
    std::string text = ini(dir, {station.port(), "", "[scan s]\nline = plant\nperiod = 200ms\nlevel = LEVEL:0\n",
                                 broker.port(), "client_id = zp-one\n"});
    Gateway first(dir, text);
    ASSERT_TRUE(first.ready()) << first.log();
    int port = http_port_of(first);
    std::string fixed = text;
    fixed.replace(fixed.find("listen = 127.0.0.1:0"), 20, "listen = 127.0.0.1:" + std::to_string(port));
    fixed.replace(fixed.find("port = " + station.port()), 7 + station.port().size(), "port = " + other.port());
    write_file(dir / "second.ini", fixed);
    ASSERT_TRUE(eventually([&] { return count_of(broker.log(), "as zp-one") == 1; })) << broker.log();
    size_t connects = 1;
    Process second(GATEWAY_PROGRAM, {"--config", dir / "second.ini"});
    EXPECT_EQ(second.finish(), 3) << second.err();
    EXPECT_NE(second.err().find("cannot listen"), std::string::npos) << second.err();
    EXPECT_EQ(count_of(broker.log(), "as zp-one"), connects) << "the broker never heard of the second one";

    // The same client id on another HTTP port: the broker hands the session
    // to the newcomer and the gateway that lost it stops with 4.
    write_file(dir / "third.ini", text.replace(text.find("port = " + station.port()), 7 + station.port().size(),
                                               "port = " + other.port()));
    Process third(GATEWAY_PROGRAM, {"--config", dir / "third.ini"});
    ASSERT_TRUE(third.read("\n")) << third.err();
    EXPECT_EQ(first.finish(0), 4) << first.log();
    EXPECT_NE(first.log().find("another client connects"), std::string::npos) << first.log();
    EXPECT_LE(count_of(broker.log(), "as zp-one"), connects + 6) << "no fight over the id";
    third.signal(SIGTERM);
    EXPECT_EQ(third.finish(), 0) << third.err();
}

// Of two gateways on one client id the older one stopped with 4 even when
// it had served for hours and the newcomer was a mistake: now the one that
// has held its connection steadily takes the id back and the newcomer,
// which never has, ends with 4.
TEST(GatewayHostile, TheGatewayThatHeldItsClientIdKeepsItAndTheNewcomerStops)
{
    TempDir dir;
    Broker broker(dir);
    Station station(dir, {});
    Station other(dir, {});
    std::string text = ini(dir, {station.port(), "", "[scan s]\nline = plant\nperiod = 200ms\nlevel = LEVEL:0\n",
                                 broker.port(), "client_id = zp-held\n"});
    Gateway first(dir, text);
    ASSERT_TRUE(first.ready()) << first.log();
    ASSERT_TRUE(eventually([&] { return first.log().find("plant: connected to") != std::string::npos; })) << first.log();
    // Steadily: past 30 s on one connection (the time itself is the condition).
    std::this_thread::sleep_for(31s);
    ASSERT_EQ(count_of(broker.log(), "as zp-held"), 1u) << broker.log();
    write_file(dir / "second.ini", text.replace(text.find("port = " + station.port()), 7 + station.port().size(),
                                                "port = " + other.port()));
    Process second(GATEWAY_PROGRAM, {"--config", dir / "second.ini"});
    EXPECT_EQ(second.finish(), 4) << second.err();
    EXPECT_NE(second.err().find("never held the connection steadily and stops"), std::string::npos) << second.err();
    ASSERT_TRUE(eventually([&] { return first.log().find("takes it back") != std::string::npos || first.log().find("takes the id back") != std::string::npos; })) << first.log();
    // The first one is connected again and goes on.
    ASSERT_TRUE(eventually([&] { return count_of(first.log(), "plant: connected to") >= 2; })) << first.log();
    EXPECT_EQ(first.get("/healthz"), "ok\n");
    EXPECT_LE(count_of(broker.log(), "as zp-held"), 8u) << "no fight over the id";
    EXPECT_EQ(first.finish(SIGTERM), 0) << first.log();
}

// ---- the consumers: Sparkplug B, Home Assistant, the trends ----

namespace sparkplug {

// The npm package sparkplug-payload, run with nodejs: it decodes what the
// gateway sends and encodes what a host application commands, on its own
// schema (not the gateway's).
const char* const codec_js = R"(const modules = process.env.ZP_NODE_MODULES;
const sp = require(modules + "/sparkplug-payload").get("spBv1.0");
const Long = require(modules + "/long");
const fs = require("fs");
const plain = (k, v) => v && typeof v === "object" && "low" in v && "high" in v
    ? Long.fromBits(v.low, v.high, v.unsigned).toNumber() : v;
if (process.argv[2] === "decode") {
  const out = [];
  for (const line of fs.readFileSync(process.argv[3], "utf8").split("\n").filter(Boolean)) {
    const [topic, hex] = line.split(" ");
    out.push({topic, payload: sp.decodePayload(Buffer.from(hex || "", "hex"))});
  }
  console.log(JSON.stringify(out, plain));
} else {
  for (const p of JSON.parse(fs.readFileSync(process.argv[3], "utf8")))
    console.log(Buffer.from(sp.encodePayload(p)).toString("hex"));
}
)";

std::string hex(const std::string& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

std::string run_codec(const TempDir& dir, const std::string& mode, const std::string& input)
{
    static int serial = 0;
    std::string script = dir / "codec.js", file = dir / ("codec-" + std::to_string(++serial));
    write_file(script, codec_js);
    write_file(file, input);
    Process node("/usr/bin/env", {"ZP_NODE_MODULES=" SPARKPLUG_NODE_MODULES, "/usr/bin/node", script, mode, file});
    int status = node.finish();
    EXPECT_EQ(status, 0) << "sparkplug-payload (scripts/install-deps installs it): " << node.err();
    return node.out();
}

// Every message, decoded: [{"topic", "payload": {"timestamp", "seq", "metrics": [...]}}].
json decode(const TempDir& dir, const std::vector<Subscriber::Message>& messages)
{
    std::string lines;
    for (const auto& m : messages) lines += m.topic + " " + hex(m.raw) + "\n";
    json out = json::parse(run_codec(dir, "decode", lines), nullptr, false);
    return out.is_discarded() ? json::array() : out;
}

// The bytes of each payload, encoded by the package.
std::vector<std::string> encode(const TempDir& dir, const json& payloads)
{
    std::istringstream lines(run_codec(dir, "encode", payloads.dump()));
    std::vector<std::string> out;
    for (std::string line; std::getline(lines, line);) {
        std::string bytes;
        for (size_t i = 0; i + 1 < line.size(); i += 2) bytes += static_cast<char>(std::stoi(line.substr(i, 2), nullptr, 16));
        out.push_back(bytes);
    }
    return out;
}

const json* metric(const json& payload, const std::string& name)
{
    for (const json& m : payload["metrics"])
        if (m.value("name", "") == name) return &m;
    return nullptr;
}

const std::string root = "spBv1.0/plant/";

// What the edge node sent (not the commands the test sent it).
std::vector<Subscriber::Message> from_node(const Subscriber& sub)
{
    std::vector<Subscriber::Message> out;
    for (auto& m : sub.under(root))
        if (m.topic.find("CMD/") == std::string::npos) out.push_back(m);
    return out;
}

std::string sections(const TempDir& dir)
{
    return "\n[sparkplug]\ngroup_id = plant\nnode_id = gw1\nbdseq_file = " + dir / "bdseq" + "\n";
}

const char* const scans =
    "[scan s]\nline = plant\nperiod = 50ms\nlevel = LEVEL:0\nblock = 3:LP0020:0 int 2\nmode = LEVEL:MODE\n"
    "bits = 1:DI0000:0:0 bit 2\n";

}  // namespace sparkplug

TEST(GatewaySparkplug, BirthsEveryMetricCountsSeqRoundTakesCommandsAndIsBornAgainOnRequest)
{
    TempDir dir;
    Broker broker(dir);
    Subscriber sub(broker.port(), "spBv1.0/#");
    Station station(dir, {});
    IniParts parts{station.port(), "", sparkplug::scans, broker.port()};
    parts.sections = sparkplug::sections(dir);
    Gateway gw(dir, ini(dir, parts));
    ASSERT_TRUE(gw.ready()) << gw.log();
    const std::string node = sparkplug::root + "NBIRTH/gw1", unit3 = sparkplug::root + "DBIRTH/gw1/plant-3",
                      data3 = sparkplug::root + "DDATA/gw1/plant-3";
    ASSERT_TRUE(eventually([&] {
        return !sub.on(node).empty() && !sub.on(unit3).empty() && !sub.on(sparkplug::root + "DBIRTH/gw1/plant-1").empty();
    })) << gw.log();

    // The births, decoded by sparkplug-payload: every metric with its name,
    // alias, type and value.
    json births = sparkplug::decode(dir, sparkplug::from_node(sub));
    ASSERT_GE(births.size(), 3u);
    json nbirth = births[0]["payload"];
    ASSERT_EQ(births[0]["topic"], node);
    EXPECT_EQ(nbirth["seq"], 0);
    ASSERT_TRUE(sparkplug::metric(nbirth, "bdSeq"));
    EXPECT_EQ((*sparkplug::metric(nbirth, "bdSeq"))["type"], "Int64");
    EXPECT_EQ((*sparkplug::metric(nbirth, "Node Control/Rebirth"))["value"], false);
    std::map<std::string, json> born;  // by device, its DBIRTH
    for (const json& m : births)
        if (m["topic"].get<std::string>().find("/DBIRTH/") != std::string::npos) born[m["topic"]] = m["payload"];
    json d1 = born[sparkplug::root + "DBIRTH/gw1/plant-1"], d3 = born[unit3];
    ASSERT_TRUE(sparkplug::metric(d1, "level") && sparkplug::metric(d1, "mode") && sparkplug::metric(d1, "bits/1"))
        << d1.dump();
    EXPECT_EQ((*sparkplug::metric(d1, "level"))["type"], "Float");
    EXPECT_EQ((*sparkplug::metric(d1, "mode"))["type"], "String");
    EXPECT_EQ((*sparkplug::metric(d1, "bits/0"))["type"], "Boolean");
    ASSERT_TRUE(sparkplug::metric(d3, "block/0") && sparkplug::metric(d3, "block/1")) << d3.dump();
    EXPECT_EQ((*sparkplug::metric(d3, "block/0"))["type"], "UInt16");
    std::set<int> aliases;
    for (const json& d : {d1, d3})
        for (const json& m : d["metrics"]) {
            EXPECT_TRUE(m.contains("alias") && m.contains("timestamp")) << m.dump();
            EXPECT_TRUE(aliases.insert(m.value("alias", 0)).second) << "an alias twice: " << m.dump();
        }
    uint64_t block_alias = (*sparkplug::metric(d3, "block/0"))["alias"];

    // Writes as DCMD, each answered by a DDATA: enough of them for seq to
    // go round 255 to 0.  A metric that is not writable is refused; bytes
    // that are no payload, and too many of them, are refused too.
    json commands = json::array();
    for (int i = 1; i <= 270; ++i)
        commands.push_back({{"timestamp", 1}, {"metrics", {{{"name", "block/0"}, {"type", "UInt16"}, {"value", i}}}}});
    commands.push_back({{"timestamp", 1}, {"metrics", {{{"name", "level"}, {"type", "Float"}, {"value", 1.5}}}}});
    std::vector<std::string> encoded = sparkplug::encode(dir, commands);
    ASSERT_EQ(encoded.size(), commands.size());
    sub.publish(sparkplug::root + "DCMD/gw1/plant-3", std::string("\xff\xff\xff\xff not protobuf", 17));
    sub.publish(sparkplug::root + "DCMD/gw1/plant-3", std::string(100000, '\x12'));
    for (int i = 0; i < 270; ++i) {
        size_t before = sub.on(data3).size();
        sub.publish(sparkplug::root + "DCMD/gw1/plant-3", encoded[static_cast<size_t>(i)]);
        ASSERT_TRUE(eventually([&] { return sub.on(data3).size() > before; })) << "no DDATA after DCMD " << i + 1 << "\n" << gw.log();
    }
    sub.publish(sparkplug::root + "DCMD/gw1/plant-1", encoded.back());
    EXPECT_TRUE(eventually([&] { return gw.log().find("level is not writable") != std::string::npos; })) << gw.log();

    json all = sparkplug::decode(dir, sparkplug::from_node(sub));
    int expected = 0;
    bool wrapped = false;
    int last_written = 0;
    for (const json& m : all) {
        ASSERT_TRUE(m["payload"].is_object()) << m.dump();
        int seq = m["payload"].value("seq", -1);
        EXPECT_EQ(seq, expected) << m.dump();
        if (expected == 255) wrapped = true;
        expected = (seq + 1) % 256;
        if (m["topic"] == data3)
            for (const json& x : m["payload"]["metrics"])
                if (x.value("alias", uint64_t{0}) == block_alias) {
                    EXPECT_FALSE(x.contains("name")) << "data by alias only";
                    last_written = x["value"];
                }
    }
    EXPECT_TRUE(wrapped) << all.size() << " messages";
    EXPECT_EQ(last_written, 270);
    EXPECT_EQ(gw.value_of("3:LP0020:0")["value"][0], 270);

    // A host application asks for a rebirth: NBIRTH (seq 0, the same bdSeq)
    // and the devices' births again.
    size_t nbirths = sub.on(node).size(), dbirths = sub.on(unit3).size();
    std::vector<std::string> rebirth = sparkplug::encode(
        dir, json::array({{{"timestamp", 1}, {"metrics", {{{"name", "Node Control/Rebirth"}, {"type", "Boolean"}, {"value", true}}}}}}));
    ASSERT_EQ(rebirth.size(), 1u);
    sub.publish(sparkplug::root + "NCMD/gw1", rebirth[0]);
    ASSERT_TRUE(eventually([&] { return sub.on(node).size() > nbirths && sub.on(unit3).size() > dbirths; })) << gw.log();
    json again = sparkplug::decode(dir, {sub.on(node).back(), sub.on(unit3).back()});
    EXPECT_EQ(again[0]["payload"]["seq"], 0);
    EXPECT_EQ((*sparkplug::metric(again[0]["payload"], "bdSeq"))["value"], (*sparkplug::metric(nbirth, "bdSeq"))["value"]);
    EXPECT_EQ((*sparkplug::metric(again[1]["payload"], "block/0"))["value"], 270);
}

TEST(GatewaySparkplug, AStationDiesAndIsBornAgainAndAKilledGatewayIsSeenDeadAndBornWithTheNextBdSeq)
{
    TempDir dir;
    Broker broker(dir);
    Subscriber sub(broker.port(), "spBv1.0/#");
    Station station(dir, {});
    IniParts parts{station.port(), "offline_after = 2\nprobe_period = 300ms\n", sparkplug::scans, broker.port()};
    parts.sections = sparkplug::sections(dir);
    const std::string nbirth = sparkplug::root + "NBIRTH/gw1", ndeath = sparkplug::root + "NDEATH/gw1";
    auto bdseq = [&](const Subscriber::Message& m) {
        json d = sparkplug::decode(dir, {m});
        const json* b = d.empty() ? nullptr : sparkplug::metric(d[0]["payload"], "bdSeq");
        return b ? (*b)["value"].get<int>() : -1;
    };
    int born = -1;
    {
        Gateway gw(dir, ini(dir, parts));
        ASSERT_TRUE(gw.ready()) << gw.log();
        ASSERT_TRUE(eventually([&] { return !sub.on(nbirth).empty(); })) << gw.log();
        born = bdseq(sub.on(nbirth).back());
        ASSERT_GE(born, 0);
        // A station that stops answering dies as a device, and is born
        // again when it answers.
        const std::string dbirth = sparkplug::root + "DBIRTH/gw1/plant-3", ddeath = sparkplug::root + "DDEATH/gw1/plant-3";
        ASSERT_TRUE(eventually([&] { return !sub.on(dbirth).empty(); })) << gw.log();
        station.signal(SIGSTOP);
        ASSERT_TRUE(eventually([&] { return !sub.on(ddeath).empty(); })) << gw.log();
        station.signal(SIGCONT);
        ASSERT_TRUE(eventually([&] { return sub.on(dbirth).size() >= 2; })) << gw.log();
        json reborn = sparkplug::decode(dir, {sub.on(ddeath).back(), sub.on(dbirth).back()});
        ASSERT_EQ(reborn.size(), 2u);
        EXPECT_TRUE(reborn[0]["payload"]["metrics"].empty());
        EXPECT_EQ((*sparkplug::metric(reborn[1]["payload"], "block/0"))["value"], 150);
        gw.finish(SIGKILL);
    }
    // The broker says the node died, with the bdSeq of its birth.
    ASSERT_TRUE(eventually([&] { return !sub.on(ndeath).empty(); })) << broker.log();
    EXPECT_EQ(bdseq(sub.on(ndeath).back()), born);
    Gateway again(dir, ini(dir, parts));
    ASSERT_TRUE(again.ready()) << again.log();
    ASSERT_TRUE(eventually([&] { return sub.on(nbirth).size() >= 2; })) << again.log();
    EXPECT_EQ(bdseq(sub.on(nbirth).back()), (born + 1) % 256);
    // A clean end says NDEATH itself, with that bdSeq.
    size_t deaths = sub.on(ndeath).size();
    EXPECT_EQ(again.finish(SIGTERM), 0);
    ASSERT_TRUE(eventually([&] { return sub.on(ndeath).size() > deaths; }));
    EXPECT_EQ(bdseq(sub.on(ndeath).back()), (born + 1) % 256);
}

TEST(GatewayHomeAssistant, DiscoversEachValueWithItsDeviceAndAvailabilityAndRemovesOneThatLeftTheFile)
{
    TempDir dir;
    Broker broker(dir);
    Subscriber values(broker.port(), "gw/#");
    Station station(dir, {});
    IniParts parts{station.port(), "",
                   "[scan s]\nline = plant\nperiod = 100ms\nlevel = LEVEL:0\npump = 3:LP0020:0\nmode = LEVEL:MODE\n"
                   "alarm = 1:DI0000:0:0 bit 1\n",
                   broker.port()};
    parts.writes = "sp = 3:LP0020:0 int 0..1000\nmode = LEVEL:MODE str 8\nvalve = 1:DI0000:0:0 bit\n";
    parts.sections = "\n[homeassistant]\nnode_id = gw1\n";
    Gateway gw(dir, ini(dir, parts));
    ASSERT_TRUE(gw.ready()) << gw.log();
    const std::string sensor = "homeassistant/sensor/gw1/plant_level/config", number = "homeassistant/number/gw1/plant_pump/config",
                      text = "homeassistant/text/gw1/plant_mode/config", toggle = "homeassistant/switch/gw1/plant_alarm/config";
    // What Home Assistant gets when it subscribes (retained, or as they
    // come when it subscribed first).
    auto discovered = [&](Subscriber& ha) {
        return eventually([&] {
            for (const std::string& t : {sensor, number, text, toggle})
                if (ha.on(t).empty()) return false;
            return true;
        });
    };
    {
        Subscriber ha(broker.port(), "homeassistant/#");
        ASSERT_TRUE(discovered(ha)) << gw.log();
        json s = ha.on(sensor).back().payload, n = ha.on(number).back().payload, x = ha.on(text).back().payload,
             w = ha.on(toggle).back().payload;
        EXPECT_EQ(s["name"], "level");
        EXPECT_EQ(s["state_topic"], "gw/plant/level");
        EXPECT_EQ(s["value_template"], "{{ value_json.value }}");
        EXPECT_EQ(s["state_class"], "measurement");
        EXPECT_FALSE(s.contains("command_topic")) << "a value that is not writable has no command topic";
        EXPECT_EQ(s["availability"][0]["topic"], "gw/plant/status");
        EXPECT_EQ(s["availability"][0]["value_template"], "{{ value_json.gateway }}");
        EXPECT_EQ(s["availability"][0]["payload_available"], "online");
        EXPECT_EQ(s["device"]["identifiers"][0], "gw1_plant_1");
        EXPECT_EQ(n["device"]["identifiers"][0], "gw1_plant_3") << "a device per station";
        EXPECT_EQ(n["command_topic"], "gw/plant/pump/set");
        EXPECT_EQ(n["min"], 0);
        EXPECT_EQ(n["max"], 1000);
        EXPECT_EQ(n["step"], 1);
        EXPECT_EQ(x["command_topic"], "gw/plant/mode/set");
        EXPECT_EQ(x["max"], 8);
        EXPECT_EQ(w["command_topic"], "gw/plant/alarm/set");
        EXPECT_EQ(w["payload_on"], "1");
        EXPECT_EQ(w["state_on"], "1");
        std::set<std::string> ids;
        for (const json& c : {s, n, x, w}) EXPECT_TRUE(ids.insert(c["unique_id"].get<std::string>()).second) << c.dump();
    }
    // Home Assistant says it started (its birth): the configs come again.
    {
        Subscriber ha(broker.port(), "homeassistant/#");
        ASSERT_TRUE(discovered(ha));
        size_t before = ha.on(number).size();
        ha.publish("homeassistant/status", "online");
        EXPECT_TRUE(eventually([&] { return ha.on(number).size() > before; })) << gw.log();
    }
    // As Home Assistant uses them: the status its availability reads, the
    // state it shows, the command its number sends ("{{ value | int }}").
    EXPECT_TRUE(values.wait_for("gw/plant/status", [](const json& p) { return p.is_object() && p["gateway"] == "online"; }));
    ASSERT_TRUE(values.wait_for("gw/plant/pump", quality_is("good")));
    values.publish("gw/plant/pump/set", "42");
    EXPECT_TRUE(values.wait_for("gw/plant/pump", [](const json& p) { return p.is_object() && p["value"] == 42; })) << gw.log();

    // A value that leaves the file at a reload: its config is emptied.
    parts.scans = "[scan s]\nline = plant\nperiod = 100ms\npump = 3:LP0020:0\nmode = LEVEL:MODE\nalarm = 1:DI0000:0:0 bit 1\n";
    write_file(gw.ini(), ini(dir, parts));
    {
        Subscriber ha(broker.port(), "homeassistant/#");
        ASSERT_TRUE(discovered(ha));
        gw.signal(SIGHUP);
        ASSERT_TRUE(eventually([&] { return !ha.on(sensor).empty() && ha.on(sensor).back().raw.empty(); })) << gw.log();
    }
    Subscriber later(broker.port(), "homeassistant/#");
    ASSERT_TRUE(eventually([&] { return !later.on(number).empty(); }));
    EXPECT_TRUE(later.on(number).back().retained);
    EXPECT_TRUE(later.on(sensor).empty()) << "the broker still keeps the config of a value that left";

    // A broker that starts again without what it kept gets the configs
    // again at the gateway's next connection.
    broker.stop();
    std::filesystem::remove_all(dir / "broker");
    std::filesystem::create_directory(dir / "broker");
    broker.start();
    Subscriber after_restart(broker.port(), "homeassistant/#");
    EXPECT_TRUE(eventually([&] { return !after_restart.on(number).empty() && !after_restart.on(text).empty(); })) << gw.log();
    EXPECT_TRUE(after_restart.on(sensor).empty());
}

TEST(GatewayProgram, ThePageDrawsEachValuesTrendAndItMovesWhenTheValueChanges)
{
    if (access(CHROMIUM_PROGRAM, X_OK) != 0) GTEST_SKIP() << CHROMIUM_PROGRAM << " is not installed";
    TempDir dir;
    Station station(dir, {});
    Gateway gw(dir, ini(dir, {station.port(), "",
                              "[scan fast]\nline = plant\nperiod = 200ms\nlevel = LEVEL:0\nblock = 3:LP0020:0 int 2\n"
                              "mode = LEVEL:MODE\n"}));
    ASSERT_TRUE(gw.ready()) << gw.log();
    ASSERT_TRUE(eventually([&] { return gw.value_of("3:LP0020:0")["quality"] == "good"; }));

    // The samples as JSON, and the chart library from the gateway itself.
    json level = json::parse(gw.get("/api/history?value=level"), nullptr, false);
    ASSERT_TRUE(level.is_object()) << gw.get("/api/history?value=level");
    EXPECT_EQ(level["address"], "LEVEL:0");
    ASSERT_FALSE(level["samples"].empty());
    EXPECT_EQ(level["samples"].back()[1], 25.5);
    EXPECT_EQ(json::parse(gw.get("/api/history?value=nothing"))["error"].is_string(), true);
    EXPECT_EQ(json::parse(gw.get("/api/history?value=mode"))["error"].is_string(), true) << "a text has no trend";
    EXPECT_NE(gw.get("/chart.js").find("Chart.js"), std::string::npos);
    EXPECT_EQ(gw.get("/").find("src=\"http"), std::string::npos) << "a script from another server";
    // The stations' response times are sampled as the gateway goes round.
    ASSERT_TRUE(eventually([&] {
        json all = json::parse(gw.get("/api/history"), nullptr, false);
        return all.is_object() && all["stations"].size() == 2 && !all["stations"][1]["samples"].empty();
    }));

    // What the page drew: a canvas per value, which says what it shows.
    auto canvas = [](const std::string& dom, const std::string& key) {
        std::map<std::string, std::string> a;
        size_t at = dom.find("data-trend=\"" + key + "\"");
        if (at == std::string::npos) return a;
        size_t begin = dom.rfind("<canvas", at), end = dom.find('>', at);
        std::string tag = dom.substr(begin, end - begin);
        for (const char* name : {"data-points", "data-last", "data-ink"}) {
            size_t p = tag.find(std::string(name) + "=\"");
            if (p != std::string::npos) {
                p += std::strlen(name) + 2;
                a[name] = tag.substr(p, tag.find('"', p) - p);
            }
        }
        return a;
    };
    std::string dom = page_dom(dir, gw.url());
    auto before = canvas(dom, "v plant block");
    ASSERT_FALSE(before.empty()) << dom;
    EXPECT_GT(std::atoi(before["data-ink"].c_str()), 0) << "nothing drawn";
    EXPECT_EQ(before["data-last"], "150 151");
    EXPECT_FALSE(canvas(dom, "v plant level").empty());
    EXPECT_FALSE(canvas(dom, "s plant 3").empty()) << "the station's response times";
    EXPECT_TRUE(canvas(dom, "v plant mode").empty()) << "a text has no chart";

    // A value keeps one sample a second: each change is written in a later
    // one, and waited for in the samples.
    auto write_later = [&](int value) {
        int64_t last = json::parse(gw.get("/api/history?value=block"))["samples"].back()[0];
        eventually([&] {
            return std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count() > last + 1100;
        });
        ASSERT_EQ(gw.post_write("3:LP0020:0", value).first, 200);
        ASSERT_TRUE(eventually([&] {
            json h = json::parse(gw.get("/api/history?value=block"), nullptr, false);
            return h.is_object() && !h["samples"].empty() && h["samples"].back()[1] == value;
        }));
    };
    write_later(987);
    auto after = canvas(page_dom(dir, gw.url()), "v plant block");
    EXPECT_EQ(after["data-last"], "987 151");
    EXPECT_GT(std::atoi(after["data-points"].c_str()), std::atoi(before["data-points"].c_str()));
    EXPECT_NE(after["data-ink"], before["data-ink"]) << "the chart did not move";
    // ZP_GATEWAY_TRENDS_SCREENSHOT=FILE.png: the page with a few changes
    // drawn (the README's picture).
    if (const char* shot = std::getenv("ZP_GATEWAY_TRENDS_SCREENSHOT")) {
        for (int v : {640, 720, 410, 380, 520, 860, 700}) write_later(v);
        page_dom(dir, gw.url(), shot);
    }
}
