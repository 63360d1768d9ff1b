// zarpelt-gateway: the driver in production on Linux.  One process scans
// the stations of one or more serial lines, publishes their values over
// MQTT, takes the writes it is allowed to, and serves a page, a JSON API
// and metrics.  docs/gateway.md is the manual.
//
//   zarpelt-gateway --config plant.ini [--check] [--driver FILE] [--verbose]
//   zarpelt-gateway --version
//
// Exit status: 0 after SIGTERM or SIGINT; 2 a bad command line; 3 the
// parameter file, the driver, a port, the broker settings or the HTTP
// address could not be used at start; 4 another client took the MQTT
// client id over (a second gateway on the same id).
#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <systemd/sd-daemon.h>

#include "config.h"
#include "driver_places.h"
#include "entry/dcb.h"
#include "host/mvregion.h"
#include "line.h"
#include "text_file/text_file.h"
#include "mqtt.h"
#include "mvregion/mvregion_runtime.h"
#include "web.h"
#include "zarpelt_host/driver_host.h"
#include "zarpelt_host/driver_library.h"
#include "zarpelt_version.h"

namespace zarpelt::gateway {
namespace {

const char* const usage =
    "usage: zarpelt-gateway --config FILE [--check] [--driver FILE] [--verbose]\n"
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

void log(int level, const std::string& text) { MVRegionLog(level, text.c_str()); }

std::string latest_error;
size_t errors_seen = 0;

void on_log_noting_errors(void* context, int level, const char* line)
{
    if (level == MVREGION_LOG_ERROR) {
        latest_error = line ? line : "";
        ++errors_seen;
    }
    on_log(context, level, line);
}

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
           a.reconnect_max == b.reconnect_max && a.tls_insecure == b.tls_insecure;
}

class Gateway {
public:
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
        size_t before = errors_seen;
        MVRegionSetConfigFile(path.c_str());
        ConfigString("gateway", "driver", "");  // reads the file now
        if (errors_seen != before) {
            error = "the runtime cannot use the parameter file: " + latest_error;
            return false;
        }
        into = GatewayConfig{};
        into.path = path;
        return read_gateway_config(runtime_config_source(path), into, error);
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
        return start_lines(error);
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
        if (same_settings(config_, next) && same_mqtt(config_.mqtt, next.mqtt)) {
            for (auto& line : lines_) line->set_scans(next.scans, next.writes, next.mqtt);
            config_.scans = next.scans;
            config_.writes = next.writes;
            log(MVREGION_LOG_INFO, "reload: scan groups and writes of " + path + " in use; the lines stay open");
        } else if (next.driver_path != config_.driver_path || next.trace_mask != config_.trace_mask) {
            log(MVREGION_LOG_WARNING, "reload: [gateway] driver or trace changed; restart the gateway for them");
            for (auto& line : lines_) line->set_scans(next.scans, next.writes, next.mqtt);
        } else {
            log(MVREGION_LOG_INFO, "reload: the lines or [mqtt] changed; the lines are opened again");
            stop_lines_locked();
            config_.lines = next.lines;
            config_.scans = next.scans;
            config_.writes = next.writes;
            config_.mqtt = next.mqtt;
            config_.response_timeout = next.response_timeout;
            config_.retries = next.retries;
            driver_.host->info().responseTimeout = config_.response_timeout;
            driver_.host->info().retryLimit = static_cast<uint8_t>(config_.retries);
            std::string why;
            if (!start_lines_locked(why)) log(MVREGION_LOG_ERROR, "reload: " + why);
        }
        if (next.http.address != config_.http.address || next.http.port != config_.http.port ||
            next.http.token != config_.http.token)
            log(MVREGION_LOG_WARNING, "reload: [http] changed; restart the gateway for it");
    }

    // A line's broker connection was taken over by another client with its id.
    bool taken_over()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto& link : links_)
            if (link->taken_over()) return true;
        return false;
    }

    // Every line's thread went round lately.
    bool healthy()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto now = SteadyClock::now();
        for (auto& line : lines_)
            if (now - line->heartbeat() > std::chrono::seconds(10)) return false;
        return true;
    }

    void stop()
    {
        if (web_) web_->stop();
        stop_lines();
        if (driver_.host) {
            Request release;
            release.dcb().command = CMD_RELEASE_SERIAL;
            driver_.host->send(release);
        }
        driver_.host.reset();
        driver_.library.reset();
    }

private:
    bool start_lines(std::string& error)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return start_lines_locked(error);
    }

    bool start_lines_locked(std::string& error)
    {
        int slot = 0;
        for (const LineConfig& lc : config_.lines) {
            auto line = std::make_unique<Line>(config_, lc, *driver_.host, slot++);
            if (config_.mqtt.enabled) {
                MqttConfig mc = config_.mqtt;
                if (config_.lines.size() > 1) mc.client_id += "-" + lc.name;
                Line* target = line.get();
                auto link = std::make_unique<MqttLink>(mc, lc.name, [target](const std::string& address,
                                                                              const json& value, WriteDone done) {
                    target->write(address, value, std::move(done));
                });
                line->set_sink(link.get());
                link->start();
                links_.push_back(std::move(link));
            }
            lines_.push_back(std::move(line));
            if (!lines_.back()->start(error)) return false;
            if (!lines_.back()->check_counts(config_.scans, error)) {
                error = config_.path + ": " + error;
                return false;
            }
            // After the open: the driver has read its names, and the topics
            // carry its text of each address (LEVEL:0 rather than T00012:0).
            lines_.back()->set_scans(config_.scans, config_.writes, config_.mqtt);
        }
        return true;
    }

    void stop_lines()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_lines_locked();
    }

    void stop_lines_locked()
    {
        for (auto& line : lines_) line->stop();
        for (auto& link : links_) link->goodbye();  // all at once, then each drains
        for (auto& link : links_) link->stop();
        for (auto& line : lines_) line->set_sink(nullptr);
        lines_.clear();
        links_.clear();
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
            return json{{"gateway",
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
            return m.text();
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
    std::unique_ptr<WebServer> web_;
};

int run(int argc, char** argv)
{
    std::string config_path, driver_override;
    bool check = false, verbose = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&](std::string& out) {
            if (i + 1 >= argc) return false;
            out = argv[++i];
            return true;
        };
        auto no_value = [&] {
            std::fprintf(stderr, "zarpelt-gateway: %s needs a value\n%s", a.c_str(), usage);
            return 2;
        };
        if (a == "-h" || a == "--help") {
            std::fputs(usage, stdout);
            return 0;
        } else if (a == "--version") {
            std::printf("zarpelt-gateway %s\n", ZARPELT_VERSION);
            return 0;
        } else if (a == "--config") {
            if (!value(config_path)) return no_value();
        } else if (a.rfind("--config=", 0) == 0) {
            config_path = a.substr(9);
        } else if (a == "--driver") {
            if (!value(driver_override)) return no_value();
        } else if (a == "--check") {
            check = true;
        } else if (a == "--verbose") {
            verbose = true;
        } else {
            std::fprintf(stderr, "zarpelt-gateway: unknown argument '%s'\n%s", a.c_str(), usage);
            return 2;
        }
    }
    if (config_path.empty() && std::getenv("MVREGION_CONFIG")) config_path = std::getenv("MVREGION_CONFIG");
    if (config_path.empty()) {
        std::fprintf(stderr, "zarpelt-gateway: no parameter file: --config FILE\n%s", usage);
        return 2;
    }
    // Every HTTP connection has a thread of its own, and glibc gives threads
    // malloc arenas of their own, up to two per core, each keeping what it
    // once held: two arenas in all keep the RSS flat under many clients
    // (soaked: 12.6 MB growing to 14.5 MB in ten minutes with one per
    // thread, 11.2 to 11.3 MB with two).
    mallopt(M_ARENA_MAX, 2);
    to_journal = std::getenv("JOURNAL_STREAM") != nullptr;
    MVRegionSetLogSink(on_log_noting_errors, nullptr);
    MVRegionSetLogLevel(verbose ? MVREGION_LOG_DEBUG : MVREGION_LOG_INFO);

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
        return 0;
    }
    std::string driver_path = driver_override;
    if (driver_path.empty()) driver_path = config.driver_path;
    if (driver_path.empty() && std::getenv("ZARPELT_DRIVER")) driver_path = std::getenv("ZARPELT_DRIVER");
    if (driver_path.empty()) driver_path = cli::default_driver(cli::default_driver_places());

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
    long step_ms = watchdog ? static_cast<long>(watchdog_us / 2000) : 1000;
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
