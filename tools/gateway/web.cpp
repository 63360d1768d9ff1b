#include "web.h"

#include <httplib.h>

#include <pthread.h>
#include <sys/socket.h>

#include <condition_variable>
#include <mutex>

#include "input.h"
#include "mvregion/mvregion_runtime.h"

namespace zarpelt::gateway {
namespace {

void send_json(httplib::Response& res, const json& body, int status = 200)
{
    res.status = status;
    res.set_content(json_text(body), "application/json");
}

// Each connection on a thread of its own, so that clients that send their
// requests slowly hold only their own threads and /healthz is answered
// regardless; up to most_threads at once (each with a stack of 2 MB: the
// process is 32-bit), the connections past them wait for one of a few
// shared threads.
class ThreadPerConnection : public httplib::TaskQueue {
public:
    static constexpr size_t most_threads = 128;
    static constexpr size_t stack_bytes = 2 << 20;

    void enqueue(std::function<void()> fn) override
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (running_ < most_threads) {
                auto task = std::make_unique<Task>(Task{this, std::move(fn)});
                pthread_attr_t attr;
                pthread_attr_init(&attr);
                pthread_attr_setstacksize(&attr, stack_bytes);
                pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
                pthread_t thread;
                int rc = pthread_create(&thread, &attr, &ThreadPerConnection::run, task.get());
                pthread_attr_destroy(&attr);
                if (rc == 0) {
                    task.release();  // the thread owns it
                    ++running_;
                    return;
                }
                fn = std::move(task->fn);  // no thread to be had: the shared ones take it
            }
        }
        overflow_.enqueue(std::move(fn));
    }

    void shutdown() override
    {
        overflow_.shutdown();
        std::unique_lock<std::mutex> lock(mutex_);
        ended_.wait(lock, [this] { return running_ == 0; });
    }

private:
    struct Task {
        ThreadPerConnection* queue;
        std::function<void()> fn;
    };

    static void* run(void* argument)
    {
        std::unique_ptr<Task> task(static_cast<Task*>(argument));
        task->fn();
        ThreadPerConnection* queue = task->queue;
        task.reset();
        std::lock_guard<std::mutex> lock(queue->mutex_);
        --queue->running_;
        queue->ended_.notify_all();
        return nullptr;
    }

    std::mutex mutex_;
    std::condition_variable ended_;
    size_t running_ = 0;
    httplib::ThreadPool overflow_{4};
};

// The listening socket may be bound by this process only: SO_REUSEADDR for
// a quick restart, never SO_REUSEPORT (a second gateway would share the port
// and the kernel would split the requests between the two).
void own_port_only(int sock)
{
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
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
    s.set_socket_options(own_port_only);
    s.new_task_queue = [] { return new ThreadPerConnection; };
    s.set_payload_max_length(max_http_body);
    s.set_read_timeout(std::chrono::seconds(5));
    s.set_write_timeout(std::chrono::seconds(5));
    s.set_exception_handler([](const httplib::Request& req, httplib::Response& res, std::exception_ptr ep) {
        std::string what = "unknown";
        try {
            std::rethrow_exception(ep);
        } catch (const std::exception& e) {
            what = e.what();
        } catch (...) {
        }
        MVRegionLog(MVREGION_LOG_ERROR, ("http: " + req.method + " " + req.path + " failed: " + what).c_str());
        send_json(res, {{"ok", false}, {"error", "the request could not be handled"}}, 500);
    });
    // Before any body is read: a request whose length is told twice is
    // refused and its connection closed (what follows it cannot be told
    // apart from the body), and a write without the right token is refused.
    s.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
        if (req.has_header("Content-Length") && req.has_header("Transfer-Encoding")) {
            refusals_.refuse(req.remote_addr, "both Content-Length and Transfer-Encoding");
            res.set_header("Connection", "close");
            send_json(res, {{"ok", false}, {"error", "both Content-Length and Transfer-Encoding"}}, 400);
            return httplib::Server::HandlerResponse::Handled;
        }
        if (req.method == "POST" && req.path == "/api/write" && !config_.token.empty()) {
            std::string auth = req.get_header_value("Authorization");
            const std::string bearer = "Bearer ";
            std::string given = auth.rfind(bearer, 0) == 0 ? auth.substr(bearer.size()) : "";
            if (!same_secret(given, config_.token)) {
                refusals_.refuse(req.remote_addr, "a write without the right token");
                res.set_header("Connection", "close");
                send_json(res, {{"ok", false}, {"error", "the token is missing or wrong"}}, 401);
                return httplib::Server::HandlerResponse::Handled;
            }
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });
    s.Get("/", [](const httplib::Request&, httplib::Response& res) {
        res.set_header("Content-Security-Policy", "default-src 'self'; style-src 'unsafe-inline'; script-src 'unsafe-inline'");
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
        // The token was checked before the body was read.
        std::string why;
        std::optional<HttpWrite> body = read_write_body(req.body, why);
        if (!body) {
            refusals_.refuse(req.remote_addr, why);
            return send_json(res, {{"ok", false}, {"error", why}}, 400);
        }
        auto outcome = std::make_shared<WriteOutcome>();
        bool known = view_.write(body->line, body->address, body->value, [outcome](const json& result) {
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
