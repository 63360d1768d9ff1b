#include "web.h"

#include <httplib.h>

#include <condition_variable>
#include <fstream>
#include <sstream>
#include <mutex>

#include "mvregion/mvregion_runtime.h"

namespace zarpelt::gateway {
namespace {

void send_json(httplib::Response& res, const json& body, int status = 200)
{
    res.status = status;
    res.set_content(body.dump(), "application/json");
}

// A write's outcome, handed over from whichever thread ends it.
struct WriteOutcome {
    std::mutex mutex;
    std::condition_variable done;
    bool ended = false;
    json result;
};

}  // namespace

bool same_secret(const std::string& given, const std::string& secret)
{
    if (secret.empty()) return false;
    unsigned char differ = given.size() == secret.size() ? 0 : 1;
    for (size_t i = 0; i < given.size(); ++i)
        differ |= static_cast<unsigned char>(given[i] ^ secret[i % secret.size()]);
    return differ == 0;
}

WebServer::WebServer(const HttpConfig& config, WebView view)
    : config_(config), view_(std::move(view)), server_(std::make_unique<httplib::Server>())
{
}

WebServer::~WebServer() { stop(); }

std::string WebServer::url() const
{
    std::string host = config_.address.find(':') != std::string::npos ? "[" + config_.address + "]" : config_.address;
    return "http://" + host + ":" + std::to_string(port_) + "/";
}

bool WebServer::start(std::string& error)
{
    httplib::Server& s = *server_;
    s.set_default_headers({{"Cache-Control", "no-store"}, {"X-Content-Type-Options", "nosniff"}});
    s.Get("/", [](const httplib::Request&, httplib::Response& res) {
        res.set_header("Content-Security-Policy",
                       "default-src 'self'; style-src 'unsafe-inline'; script-src 'self' 'unsafe-inline'");
        res.set_content(page_html, "text/html; charset=utf-8");
    });
    s.Get("/api/state", [this](const httplib::Request&, httplib::Response& res) { send_json(res, view_.state()); });
    s.Get("/api/traffic", [this](const httplib::Request& req, httplib::Response& res) {
        uint64_t after = 0;
        if (req.has_param("after")) after = std::strtoull(req.get_param_value("after").c_str(), nullptr, 10);
        json t = view_.traffic(req.get_param_value("line"), after);
        if (t.is_null()) return send_json(res, {{"error", "no such line"}}, 404);
        send_json(res, t);
    });
    s.Get("/api/history", [this](const httplib::Request& req, httplib::Response& res) {
        int64_t after = 0;
        if (req.has_param("after")) after = std::strtoll(req.get_param_value("after").c_str(), nullptr, 10);
        json h = view_.history(req.get_param_value("line"), req.get_param_value("value"), after);
        if (h.is_null()) return send_json(res, {{"error", "no such value (or it is a text, which has no trend)"}}, 404);
        send_json(res, h);
    });
    {
        std::ifstream in(config_.chart_js, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        chart_js_ = text.str();
        if (chart_js_.empty())
            MVRegionLog(MVREGION_LOG_WARNING, ("http: no chart library at " + config_.chart_js +
                                               " (apt install libjs-chart.js): the page shows no trends").c_str());
    }
    s.Get("/chart.js", [this](const httplib::Request&, httplib::Response& res) {
        if (chart_js_.empty()) {
            res.status = 404;
            return res.set_content("no chart library\n", "text/plain");
        }
        res.set_content(chart_js_, "application/javascript; charset=utf-8");
    });
    s.Get("/metrics", [this](const httplib::Request&, httplib::Response& res) {
        res.set_content(view_.metrics(), "text/plain; version=0.0.4; charset=utf-8");
    });
    s.Get("/healthz", [this](const httplib::Request&, httplib::Response& res) {
        bool ok = view_.healthy();
        res.status = ok ? 200 : 503;
        res.set_content(ok ? "ok\n" : "a line's thread is stuck\n", "text/plain");
    });
    s.Post("/api/write", [this](const httplib::Request& req, httplib::Response& res) {
        if (config_.token.empty())
            return send_json(res, {{"ok", false}, {"error", "writes over HTTP are off (no token_file in [http])"}}, 403);
        std::string auth = req.get_header_value("Authorization");
        const std::string bearer = "Bearer ";
        std::string given = auth.rfind(bearer, 0) == 0 ? auth.substr(bearer.size()) : "";
        if (!same_secret(given, config_.token)) {
            MVRegionLog(MVREGION_LOG_WARNING, ("http: a write from " + req.remote_addr + " without the right token").c_str());
            return send_json(res, {{"ok", false}, {"error", "the token is missing or wrong"}}, 401);
        }
        json body = json::parse(req.body, nullptr, false);
        if (body.is_discarded() || !body.is_object() || !body.contains("line") || !body.contains("address") ||
            !body.contains("value") || !body["line"].is_string() || !body["address"].is_string())
            return send_json(res, {{"ok", false}, {"error", "expected {\"line\":..., \"address\":..., \"value\":...}"}}, 400);
        auto outcome = std::make_shared<WriteOutcome>();
        bool known = view_.write(body["line"], body["address"], body["value"], [outcome](const json& result) {
            std::lock_guard<std::mutex> lock(outcome->mutex);
            outcome->result = result;
            outcome->ended = true;
            outcome->done.notify_all();
        });
        if (!known) return send_json(res, {{"ok", false}, {"error", "no such line"}}, 404);
        std::unique_lock<std::mutex> lock(outcome->mutex);
        if (!outcome->done.wait_for(lock, view_.write_wait, [&] { return outcome->ended; }))
            return send_json(res, {{"ok", false}, {"error", "no outcome in time; the write may still be sent"}}, 504);
        send_json(res, outcome->result, outcome->result.value("ok", false) ? 200 : 409);
    });
    if (config_.port == 0) {
        port_ = s.bind_to_any_port(config_.address.c_str());
        if (port_ <= 0) {
            error = "http: cannot listen on " + config_.address;
            return false;
        }
    } else {
        if (!s.bind_to_port(config_.address.c_str(), config_.port)) {
            error = "http: cannot listen on " + config_.address + ":" + std::to_string(config_.port) +
                    " (in use, or not an address of this machine)";
            return false;
        }
        port_ = config_.port;
    }
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    return true;
}

void WebServer::stop()
{
    if (!thread_.joinable()) return;
    server_->stop();
    thread_.join();
}

}  // namespace zarpelt::gateway
