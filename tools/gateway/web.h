// The gateway's HTTP side (cpp-httplib), bound to 127.0.0.1 unless the
// file says otherwise:
//
//   GET  /                   the page: lines, stations, values with their quality,
//                            the line traffic of the last minutes; it updates itself
//   GET  /api/state          the same as JSON
//   GET  /api/traffic?line=NAME&after=N   monitor lines after serial number N
//   POST /api/write          {"line":..., "address":..., "value":...}, with the header
//                            "Authorization: Bearer TOKEN" (the token of token_file)
//   GET  /api/history?value=LABEL[&line=NAME][&after=MS]   one value's samples of the last hour
//   GET  /api/history[?after=MS]                           every value's, and the stations' response times
//   GET  /chart.js           the chart library the page draws with (from the installed libjs-chart.js)
//   GET  /metrics            Prometheus text format
//   GET  /healthz            "ok" while every line's thread goes round
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "config.h"
#include "input.h"
#include "engine.h"

namespace httplib {
class Server;
}

namespace zarpelt::gateway {

class ConnectionWatch;

// What the server shows and does, given by the program.
struct WebView {
    std::function<json()> state;
    std::function<json(const std::string& line, uint64_t after)> traffic;  // null when no such line
    std::function<std::string()> metrics;
    // label "" : every value's; null when there is no such value.
    std::function<json(const std::string& line, const std::string& label, int64_t after)> history;
    std::function<bool()> healthy;
    // false when there is no such line; done gets the outcome otherwise.
    std::function<bool(const std::string& line, const std::string& address, const json& value, WriteDone done)> write;
    std::chrono::milliseconds write_wait{10000};
};

// Compares without stopping at the first difference, so that the time a
// refusal takes tells nothing about the token.
bool same_secret(const std::string& given, const std::string& secret);

class WebServer {
public:
    WebServer(const HttpConfig& config, WebView view);
    ~WebServer();

    // Binds and starts serving; false with a message.
    bool start(std::string& error);
    void stop();
    // "http://127.0.0.1:8080/".
    std::string url() const;
    // Requests refused unread: a wrong token, a body too large or nested too
    // deep, a length told twice.
    uint64_t refused() const { return refusals_.count(); }

private:
    HttpConfig config_;
    WebView view_;
    RefusalLog refusals_{"http: a request"};
    std::unique_ptr<ConnectionWatch> watch_;  // outlives the server's connections
    std::unique_ptr<httplib::Server> server_;
    std::string chart_js_;  // the library's text, read at the start
    std::thread thread_;
    int port_ = 0;
};

// The page, one file of HTML, style and script.
extern const char* const page_html;

}  // namespace zarpelt::gateway
