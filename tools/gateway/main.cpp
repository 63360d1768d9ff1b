// zarpelt-gateway: the driver in production on Linux.  One process scans
// the stations of one or more serial lines, publishes their values over
// MQTT, takes the writes it is allowed to, and serves a page, a JSON API
// and metrics.  docs/gateway.md is the manual.
//
//   zarpelt-gateway --config plant.ini [--check] [--driver FILE] [--verbose]
//   zarpelt-gateway --version
//
// Exit status: 0 after SIGTERM or SIGINT; 2 a bad command line; 3 the
// parameter file, the driver, the broker settings or the HTTP address
// could not be used at start; 4 another client took the MQTT client id
// over before this gateway had held its connection steadily (a second
// gateway on the same id; the one that held it keeps it).  A port that cannot be opened is
// no reason: its line starts lost and opens it when it can.
#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <systemd/sd-daemon.h>

#include "command_line.h"
#include "config.h"
#include "driver_places.h"
#include "entry/dcb.h"
#include "host/mvregion.h"
#include "fanout.h"
#include "history.h"
#include "homeassistant.h"
#include "line.h"
#include "text_file/text_file.h"
#include "mqtt.h"
#include "sparkplug.h"
#include "mvregion/mvregion_runtime.h"
#include "web.h"
#include "zarpelt_host/driver_host.h"
#include "zarpelt_host/driver_library.h"
#include "zarpelt_version.h"

namespace zarpelt::gateway {
namespace {

const char* const usage =
    "Usage: zarpelt-gateway --config FILE [--check] [--driver FILE] [--verbose]\n"
    "       zarpelt-gateway --version\n"
    "\n"
    "Scans the stations of the lines in FILE through the zar_pelt driver, publishes\n"
    "their values over MQTT and serves a page, a JSON API and /metrics.\n"
    "\n"
    "  --config FILE   the parameter file (default: MVREGION_CONFIG)\n"
    "  --check         read and check the file, then exit (0: usable, 3: not)\n"
    "  --driver FILE   the driver library (default: [gateway] driver, ZARPELT_DRIVER,\n"
    "                  the one beside the program or in the installed library folder)\n"
    "  --verbose       the runtime's debug lines too\n"
    "  -h, --help      this text\n"
    "  --version       the version of zarpelt-gateway\n"
    "\n"
    "Signals: SIGHUP reads the file again, SIGTERM and SIGINT end the run.\n"
    "man zarpelt-gateway (docs/gateway.md) describes the file's sections.\n";

// ---- the log: one line per event, with the journal's priority when the
// journal takes standard error ----

bool to_journal = false;

void on_log(void*, int level, const char* line)
{
    static const int priorities[] = {3, 4, 6, 7};
    static const char* const names[] = {"error", "warning", "info", "debug"};
    int l = level < 0 ? 0 : level > 3 ? 3 : level;
    if (to_journal) std::fprintf(stderr, "<%d>%s\n", priorities[l], line ? line : "");
    else std::fprintf(stderr, "zarpelt-gateway: %s: %s\n", names[l], line ? line : "");
    std::fflush(stderr);
}

// Goes through the runtime rather than straight to standard error, so the gateway's own lines
// reach the same sink as the runtime's.
void log(int level, const std::string& text) { MVRegionLog(level, text.c_str()); }

bool verbose_log = false;

void on_log_noting_errors(void* context, int level, const char* line)
{
    // The driver reports every request that failed; the lines say once per
    // transition what their stations do, so its reports are debug lines.
    if (MVRegionLogTopic() == MVREGION_TOPIC_ERROR_REPORT) {
        if (!verbose_log) return;
        level = MVREGION_LOG_DEBUG;
    }
    on_log(context, level, line);
}

// What must be equal for a reload to leave the lines open. Scan groups and writes are left out on
// purpose: set_scans can exchange those on a running line.
bool same_settings(const GatewayConfig& a, const GatewayConfig& b)
{
    return a.lines == b.lines && a.driver_path == b.driver_path && a.response_timeout == b.response_timeout &&
           a.retries == b.retries && a.trace_mask == b.trace_mask;
}

bool same_mqtt(const MqttConfig& a, const MqttConfig& b)
{
    return a.enabled == b.enabled && a.host == b.host && a.port == b.port && a.client_id == b.client_id &&
           a.prefix == b.prefix && a.qos == b.qos && a.retain == b.retain && a.keepalive == b.keepalive &&
           a.queue == b.queue && a.username == b.username && a.password == b.password && a.tls_ca == b.tls_ca &&
           a.tls_cert == b.tls_cert && a.tls_key == b.tls_key && a.reconnect_min == b.reconnect_min &&
           a.reconnect_max == b.reconnect_max && a.tls_insecure == b.tls_insecure &&
           a.topics_by_label == b.topics_by_label;
}

class Gateway {
public:
    // Harmless after stop(): the lists are empty by then and the loops do nothing. Without a prior
    // stop() it ends the lines while the driver they refer to is still loaded.
    ~Gateway() { stop_lines(); }

    // Reads and checks the file; false with a message.
    bool read(const std::string& path, GatewayConfig& into, std::string& error)
    {
        // The runtime's rule first: a regular file, opened without waiting (a
        // FIFO would hold the thread that waits for the signals for good).
        std::string text;
        text_file::ReadResult readable = text_file::read(path, text);
        if (!readable.ok) {
            error = "cannot read the parameter file '" + path + "': " +
                    (readable.problem.empty() ? std::string(std::strerror(readable.error)) : readable.problem);
            return false;
        }
        MVRegionSetConfigFile(path.c_str());
        if (std::string problem = config_failure(); !problem.empty()) {  // reads the file now
            error = "the runtime cannot use the parameter file: " + problem;
            return false;
        }
        into = GatewayConfig{};
        into.path = path;
        return read_gateway_config(runtime_config_source(), into, error);
    }

    bool start(const GatewayConfig& config, const std::string& driver_path, std::string& error)
    {
        config_ = config;
        driver_path_ = driver_path;
        if (!load_driver(driver_path, config_.trace_mask, config_.response_timeout, config_.retries, driver_, error))
            return false;
        for (const std::string& warning : config_.warnings) log(MVREGION_LOG_WARNING, warning);
        if (config_.demote_silent) log(MVREGION_LOG_INFO, "the driver demotes silent stations itself (DemoteSilent)");
        // The HTTP port before the lines and the broker: a port that another
        // gateway holds ends the start before this one disturbs its broker.
        if (config_.http.enabled) {
            web_ = std::make_unique<WebServer>(config_.http, view());
            if (!web_->start(error)) return false;
        }
        if (!start_lines(error)) return false;
        start_links();
        return true;
    }

    std::string url() const { return web_ ? web_->url() : ""; }

    void reload(const std::string& path)
    {
        GatewayConfig next;
        std::string error;
        if (!read(path, next, error)) {
            log(MVREGION_LOG_ERROR, "reload: " + error + "; the gateway goes on as it was");
            return;
        }
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto& line : lines_) {
            std::string why;
            const LineConfig* same = next.line(line->name());
            if (same && *same == line->config() && !line->check_counts(next.scans, why)) {
                log(MVREGION_LOG_ERROR, "reload: " + path + ": " + why + "; the gateway goes on as it was");
                return;
            }
        }
        if (same_settings(config_, next) && same_mqtt(config_.mqtt, next.mqtt) && config_.sparkplug == next.sparkplug &&
            config_.homeassistant == next.homeassistant) {
            for (auto& line : lines_) line->set_scans(next.scans, next.writes, next.mqtt);
            config_.scans = next.scans;
            config_.writes = next.writes;
            describe_lines();
            log(MVREGION_LOG_INFO, "reload: scan groups and writes of " + path + " in use; the lines stay open");
        } else if (next.driver_path != config_.driver_path || next.trace_mask != config_.trace_mask) {
            log(MVREGION_LOG_WARNING, "reload: [gateway] driver or trace changed; restart the gateway for them");
            for (auto& line : lines_) line->set_scans(next.scans, next.writes, next.mqtt);
            describe_lines();
        } else {
            log(MVREGION_LOG_INFO, "reload: the lines or [mqtt] changed; the lines are opened again");
            stop_lines_locked();
            config_.lines = next.lines;
            config_.scans = next.scans;
            config_.writes = next.writes;
            config_.mqtt = next.mqtt;
            config_.sparkplug = next.sparkplug;
            config_.homeassistant = next.homeassistant;
            config_.response_timeout = next.response_timeout;
            config_.retries = next.retries;
            driver_.host->info().responseTimeout = config_.response_timeout;
            driver_.host->info().retryLimit = static_cast<uint8_t>(config_.retries);
            std::string why;
            if (!start_lines_locked(why)) log(MVREGION_LOG_ERROR, "reload: " + why);
            start_links_locked();
        }
        if (next.http.address != config_.http.address || next.http.port != config_.http.port ||
            next.http.token != config_.http.token)
            log(MVREGION_LOG_WARNING, "reload: [http] changed; restart the gateway for it");
    }

    // A broker connection (a line's, the Sparkplug node's) was taken over by
    // another client with its id before this gateway had held it steadily.
    bool taken_over()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto& link : links_)
            if (link->taken_over()) return true;
        return sparkplug_ && sparkplug_->taken_over();
    }

    // Once a second or so: the stations' response times for their trends.
    void tick()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto now = SystemClock::now();
        for (auto& line : lines_) history_.sample_stations(line->name(), line->snapshot()["stations"], now);
    }

    // Every line's thread went round lately.
    bool healthy()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto now = SteadyClock::now();
        // A line that has not gone round for more than 10 seconds makes the whole gateway
        // unhealthy; with no lines the answer is true.
        for (auto& line : lines_)
            if (now - line->heartbeat() > std::chrono::seconds(10)) return false;
        return true;
    }

    void stop()
    {
        // The web server ends first, and without mutex_ held: its handlers take that mutex, so
        // waiting for them under the lock could block for good.
        if (web_) web_->stop();
        stop_lines();
        // Sent once every channel is closed. The host is null when loading the driver failed,
        // since a failed start also ends here.
        if (driver_.host) {
            Request release;
            release.dcb().command = CMD_RELEASE_SERIAL;
            driver_.host->send(release);
        }
        // The host goes before the library, because it works with the driver that the library
        // holds.
        driver_.host.reset();
        driver_.library.reset();
    }

private:
    bool start_lines(std::string& error)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return start_lines_locked(error);
    }

    // The lines, their ports and their scans; the MQTT links made but not
    // connected (start_links connects them).  A port that cannot be opened
    // leaves its line lost, not the start failed.
    bool start_lines_locked(std::string& error)
    {
        if (config_.sparkplug.enabled)
            sparkplug_ = std::make_unique<SparkplugNode>(config_.mqtt, config_.sparkplug,
                                                         [this](const std::string& line, const std::string& label, const json& value) {
                                                             sparkplug_write(line, label, value);
                                                         });
        int slot = 0;
        for (const LineConfig& lc : config_.lines) {
            auto line = std::make_unique<Line>(config_, lc, *driver_.host, slot++);
            auto fanout = std::make_unique<Fanout>();
            if (config_.mqtt.enabled) {
                MqttConfig mc = config_.mqtt;
                if (config_.lines.size() > 1) mc.client_id += "-" + lc.name;
                Line* target = line.get();
                auto link = std::make_unique<MqttLink>(mc, lc.name, [target](const std::string& address,
                                                                              const json& value, WriteDone done) {
                    target->write(address, value, std::move(done));
                });
                if (config_.homeassistant.enabled) link->say_again_on(config_.homeassistant.discovery_prefix + "/status");
                fanout->add(link.get());
                link->on_session([target] { target->republish(); });
                links_.push_back(std::move(link));
            }
            fanout->add(sparkplug_.get());
            fanout->add(&history_);
            line->set_sink(fanout.get());
            fanouts_.push_back(std::move(fanout));
            std::string why;
            if (!line->open(why)) log(MVREGION_LOG_WARNING, "line " + lc.name + ": " + why);
            lines_.push_back(std::move(line));
        }
        // The counts need a channel of the driver: the line's own, or any
        // open one while the line's port is away.
        int16_t any_channel = -1;
        for (auto& line : lines_)
            if (line->is_open()) any_channel = line->channel_index();
        for (auto& line : lines_) {
            if (!line->check_counts(config_.scans, error, any_channel)) {
                error = config_.path + ": " + error;
                return false;
            }
            // The topics carry the driver's text of each address (LEVEL:0
            // rather than T00012:0).
            line->set_scans(config_.scans, config_.writes, config_.mqtt);
        }
        for (auto& line : lines_) line->start();
        describe_lines();
        {
            std::lock_guard<std::mutex> lock(writers_mutex_);
            for (auto& line : lines_) writable_lines_[line->name()] = line.get();
        }
        return true;
    }

    // What each line scans, to those that describe it to others: the
    // Sparkplug births, Home Assistant's discovery (a value that left gets
    // an empty retained config), and the history, which forgets the values
    // that left.
    void describe_lines()
    {
        std::set<std::pair<std::string, std::string>> scanned;
        for (size_t i = 0; i < lines_.size(); ++i) {
            std::vector<CatalogueEntry> entries = lines_[i]->catalogue();
            const std::string& name = lines_[i]->name();
            for (const CatalogueEntry& e : entries) scanned.emplace(name, e.label);
            if (sparkplug_) sparkplug_->set_catalogue(name, entries);
            if (!config_.homeassistant.enabled || i >= links_.size()) continue;
            MqttLink& link = *links_[i];
            DiscoveryTopics topics{[&link](const std::string& label, const std::string& address) {
                                       return link.value_topic(label, address);
                                   },
                                   link.status_topic()};
            auto configs = discovery_configs(config_.homeassistant, name, entries, topics);
            // What was published before and left the file is removed (by
            // this line's link, which may be a new one).
            auto& published = discovery_configs_[name];
            for (auto& [topic, payload] : published)
                if (!configs.count(topic)) link.publish(topic, "", true);
            link.keep_retained(configs);
            published = configs;
        }
        history_.keep_only(scanned);
    }

    // A write of a Sparkplug DCMD, through the line's [writes]; one that is
    // refused says the value again in the next DDATA.
    void sparkplug_write(const std::string& name, const std::string& label, const json& value)
    {
        std::lock_guard<std::mutex> lock(writers_mutex_);
        auto at = writable_lines_.find(name);
        if (at == writable_lines_.end()) return;
        SparkplugNode* node = sparkplug_.get();
        at->second->write(label, value, [node, name, label](const json& result) {
            if (!result.value("ok", false) && node) node->refresh(name, label);
        });
    }

    // Connects the MQTT links and the Sparkplug node: after everything else
    // started, so that a start that fails never reaches the broker (a second
    // instance would take the running one's client id and status topic).
    void start_links()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        start_links_locked();
    }

    void start_links_locked()
    {
        for (auto& link : links_) link->start();
        if (sparkplug_) sparkplug_->start();
    }

    void stop_lines()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_lines_locked();
    }

    void stop_lines_locked()
    {
        {
            std::lock_guard<std::mutex> lock(writers_mutex_);
            writable_lines_.clear();
        }
        for (auto& line : lines_) line->stop();
        // The last will carries only the status: each retained value says
        // itself that no read follows.
        for (auto& line : lines_) line->publish_stale();
        for (auto& link : links_) link->goodbye();  // all at once, then each drains
        for (auto& link : links_) link->stop();
        if (sparkplug_) sparkplug_->stop();  // NDEATH
        for (auto& line : lines_) line->set_sink(nullptr);
        lines_.clear();
        links_.clear();
        fanouts_.clear();
        sparkplug_.reset();
    }

    WebView view()
    {
        WebView v;
        auto started = SteadyClock::now();
        v.state = [this, started]() {
            std::lock_guard<std::mutex> lock(mutex_);
            json lines = json::array();
            for (size_t i = 0; i < lines_.size(); ++i) {
                json l = lines_[i]->snapshot();
                l["mqtt"] = i < links_.size() ? links_[i]->snapshot() : json();
                lines.push_back(l);
            }
            return json{{"sparkplug", sparkplug_ ? sparkplug_->snapshot() : json()},
                        {"gateway",
                         {{"config", config_.path},
                          {"time", rfc3339(SystemClock::now())},
                          {"uptime_s", std::chrono::duration_cast<std::chrono::seconds>(SteadyClock::now() - started).count()},
                          {"mqtt", config_.mqtt.enabled ? config_.mqtt.host + ":" + std::to_string(config_.mqtt.port) : ""}}},
                        {"lines", lines}};
        };
        v.traffic = [this](const std::string& name, uint64_t after) -> json {
            std::lock_guard<std::mutex> lock(mutex_);
            for (auto& line : lines_)
                if (line->name() == name) return line->traffic(after);
            return nullptr;
        };
        v.metrics = [this]() {
            std::lock_guard<std::mutex> lock(mutex_);
            Metrics m;
            for (auto& line : lines_) line->metrics(m);
            for (auto& link : links_) link->metrics(m);
            if (sparkplug_) sparkplug_->metrics(m);
            m.family("zarpelt_build_info", "gauge", "The gateway's version (always 1).");
            m.add("zarpelt_build_info", {{"version", ZARPELT_VERSION}}, 1);
            return m.text();
        };
        v.history = [this](const std::string& line, const std::string& label, int64_t after) {
            return label.empty() ? history_.all(after) : history_.of_value(line, label, after);
        };
        v.healthy = [this]() { return healthy(); };
        v.write = [this](const std::string& name, const std::string& address, const json& value, WriteDone done) {
            std::lock_guard<std::mutex> lock(mutex_);
            for (auto& line : lines_)
                if (line->name() == name) {
                    line->write(address, value, std::move(done));
                    return true;
                }
            return false;
        };
        v.write_wait = std::chrono::milliseconds(static_cast<long>(config_.retries + 1) * config_.response_timeout * 4 + 2000);
        return v;
    }

    GatewayConfig config_;
    std::string driver_path_;
    LoadedDriver driver_;
    std::mutex mutex_;  // lines_ and links_ (the web server's threads look at them)
    std::vector<std::unique_ptr<Line>> lines_;
    std::vector<std::unique_ptr<MqttLink>> links_;  // one per line, in the lines' order
    std::vector<std::unique_ptr<Fanout>> fanouts_;  // each line's sink
    std::unique_ptr<SparkplugNode> sparkplug_;      // with [sparkplug]
    History history_;
    std::map<std::string, std::map<std::string, std::string>> discovery_configs_;  // by line: Home Assistant's, published
    // The lines a Sparkplug command may write to, under a lock of their own:
    // the node's thread, which takes it, is joined while mutex_ is held.
    std::mutex writers_mutex_;
    std::map<std::string, Line*> writable_lines_;
    std::unique_ptr<WebServer> web_;
};

int run(int argc, char** argv)
{
    std::string config_path, driver_override;
    bool check = false, verbose = false;
    CLI::App app("zarpelt-gateway");
    tools::common_style(app);
    app.add_option("--config", config_path)->type_name("FILE");
    app.add_option("--driver", driver_override)->type_name("FILE");
    tools::add_flag(app, "--check", check);
    tools::add_flag(app, "--verbose", verbose);
    if (std::optional<int> end = tools::read_command_line(app, "zarpelt-gateway", usage, argc, argv)) return *end;
    if (config_path.empty() && std::getenv("MVREGION_CONFIG")) config_path = std::getenv("MVREGION_CONFIG");
    if (config_path.empty()) return tools::usage_error("zarpelt-gateway", "no parameter file: --config FILE");
    // Every HTTP connection has a thread of its own, and glibc gives threads
    // malloc arenas of their own, up to two per core, each keeping what it
    // once held: two arenas in all keep the RSS flat under many clients
    // (soaked: 12.6 MB growing to 14.5 MB in ten minutes with one per
    // thread, 11.2 to 11.3 MB with two).
    mallopt(M_ARENA_MAX, 2);
    to_journal = std::getenv("JOURNAL_STREAM") != nullptr;
    MVRegionSetLogSink(on_log_noting_errors, nullptr);
    // A port's losses and returns, into its line's traffic.
    MVRegionSetPortWatch([](void*, uint16_t handle, int lost, const char* reason) { lines_on_port(handle, lost, reason); },
                         nullptr);
    MVRegionSetLogLevel(verbose ? MVREGION_LOG_DEBUG : MVREGION_LOG_INFO);
    verbose_log = verbose;

    // Every thread started from here on leaves these signals to sigwait.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGHUP);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    signal(SIGPIPE, SIG_IGN);

    Gateway gateway;
    GatewayConfig config;
    std::string error;
    if (!gateway.read(config_path, config, error)) {
        std::fprintf(stderr, "zarpelt-gateway: %s\n", error.c_str());
        return 3;
    }
    if (check) {
        size_t points = 0;
        for (const ScanConfig& s : config.scans) points += s.points.size();
        std::printf("zarpelt-gateway: %s is usable: lines %zu, scan groups %zu, addresses %zu, writable %zu\n",
                    config_path.c_str(), config.lines.size(), config.scans.size(), points, config.writes.size());
        // A port that is not there now is no fault of the file: the line
        // starts without it and opens it when it appears.
        for (const LineConfig& line : config.lines)
            if (std::string missing = port_missing(line.port); !missing.empty())
                std::printf("zarpelt-gateway: warning: line %s: the port %s does not exist right now (%s); the line "
                            "starts without it\n",
                            line.name.c_str(), line.port.c_str(), missing.c_str());
        return 0;
    }
    std::string driver_path = driver_override;
    if (driver_path.empty()) driver_path = config.driver_path;
    if (driver_path.empty() && std::getenv("ZARPELT_DRIVER")) driver_path = std::getenv("ZARPELT_DRIVER");
    if (driver_path.empty()) driver_path = client::default_driver(client::default_driver_places());

    MqttLink::library_init();
    if (!gateway.start(config, driver_path, error)) {
        std::fprintf(stderr, "zarpelt-gateway: %s\n", error.c_str());
        gateway.stop();
        MqttLink::library_cleanup();
        return 3;
    }
    std::printf("zarpelt-gateway: ready: lines %zu; page %s; mqtt %s\n", config.lines.size(),
                gateway.url().empty() ? "off" : gateway.url().c_str(),
                config.mqtt.enabled ? (config.mqtt.host + ":" + std::to_string(config.mqtt.port)).c_str() : "off");
    std::fflush(stdout);
    log(MVREGION_LOG_INFO, "ready" + (gateway.url().empty() ? std::string() : "; the page is at " + gateway.url()));
    sd_notify(0, "READY=1");

    uint64_t watchdog_us = 0;
    bool watchdog = sd_watchdog_enabled(0, &watchdog_us) > 0 && watchdog_us > 0;
    long step_ms = watchdog ? std::min(static_cast<long>(watchdog_us / 2000), 1000L) : 1000;
    if (step_ms < 1) step_ms = 1;
    int status = 0;
    for (;;) {
        timespec wait{step_ms / 1000, (step_ms % 1000) * 1000000};
        int sig = sigtimedwait(&signals, nullptr, &wait);
        if (sig == SIGHUP) {
            sd_notify(0, "RELOADING=1");
            log(MVREGION_LOG_INFO, "SIGHUP: reading " + config_path + " again");
            gateway.reload(config_path);
            sd_notify(0, "READY=1");
        } else if (sig == SIGTERM || sig == SIGINT) {
            log(MVREGION_LOG_INFO, std::string(sig == SIGTERM ? "SIGTERM" : "SIGINT") + ": ending");
            break;
        }
        gateway.tick();
        // The watchdog hears from a gateway whose lines all go round.
        if (watchdog && gateway.healthy()) sd_notify(0, "WATCHDOG=1");
        if (gateway.taken_over()) {
            log(MVREGION_LOG_ERROR, "another gateway uses this one's MQTT client id; ending (status 4)");
            status = 4;
            break;
        }
    }
    sd_notify(0, "STOPPING=1");
    gateway.stop();
    MqttLink::library_cleanup();
    log(MVREGION_LOG_INFO, "ended");
    return status;
}

}  // namespace
}  // namespace zarpelt::gateway

int main(int argc, char** argv) { return zarpelt::gateway::run(argc, argv); }
