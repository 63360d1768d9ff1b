#include "web.h"

#include <httplib.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>

#include "input.h"
#include "mvregion/mvregion_runtime.h"
#include "text_file/text_file.h"

namespace zarpelt::gateway {

// The HTTP connections of the server, each known by its socket (a
// duplicate of the server's descriptor, so that the number stays this
// connection's until it is forgotten): a connection that has not sent a
// whole request within request_deadline, counted from its accept or its
// last answer, is shut down, and a client address gets at most
// most_per_client connections at once (a loopback address has no such
// bound: all of this machine's clients share it, the checks of /healthz
// too).  The server's library keeps its sockets to itself: a new one is
// found among the process's descriptors, by the server's port, when the
// library hands the connection over.
class ConnectionWatch {
public:
    static constexpr auto request_deadline = std::chrono::seconds(10);
    static constexpr size_t most_per_client = 32;

    explicit ConnectionWatch(RefusalLog& refusals) : refusals_(refusals), thread_([this] { watch(); }) {}
    ~ConnectionWatch()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        changed_.notify_all();
        thread_.join();
        for (auto& [inode, c] : connections_) ::close(c.fd);
    }
    void set_port(int port) { port_ = port; }

    // On the accepting thread, as the library hands a new connection over;
    // the connection's key (0 when it is not found).
    ino_t admit()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (int fd : descriptors()) {
            struct stat st {};
            if (::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode) || connections_.count(st.st_ino)) continue;
            std::string peer;
            if (!on_port(fd, peer)) continue;
            Connection c;
            c.fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
            if (c.fd < 0) return 0;
            c.peer = peer;
            c.client = peer.substr(0, peer.rfind(':'));
            c.deadline = std::chrono::steady_clock::now() + request_deadline;
            size_t same = 0;
            for (auto& [inode, other] : connections_) same += other.client == c.client;
            bool loopback = c.client.rfind("127.", 0) == 0 || c.client == "::1" || c.client.rfind("::ffff:127.", 0) == 0;
            if (!loopback && same >= most_per_client) {
                ::shutdown(c.fd, SHUT_RDWR);  // refused: the library reads its end at once
                c.shut = true;
                refusals_.refuse(c.client, "more than " + std::to_string(most_per_client) + " connections at once");
            }
            connections_.emplace(st.st_ino, c);
            return st.st_ino;
        }
        return 0;
    }
    // At the end: every connection shut down, so that none holds the stop.
    void shut_all()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto& [inode, c] : connections_)
            if (!c.shut) {
                ::shutdown(c.fd, SHUT_RDWR);
                c.shut = true;
            }
    }
    void forget(ino_t key)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = connections_.find(key);
        if (it == connections_.end()) return;
        ::close(it->second.fd);
        connections_.erase(it);
    }
    // A request's head came whole: its body and its handling get grace as
    // long as a write may wait.
    void request_began(const std::string& peer, std::chrono::milliseconds grace)
    {
        set_deadline(peer, std::chrono::steady_clock::now() + request_deadline + grace);
    }
    // Answered: the next request of the connection has the deadline again.
    void request_ended(const std::string& peer) { set_deadline(peer, std::chrono::steady_clock::now() + request_deadline); }

private:
    struct Connection {
        int fd = -1;
        std::string peer, client;
        std::chrono::steady_clock::time_point deadline;
        bool shut = false;
    };

    std::vector<int> descriptors() const
    {
        std::vector<int> out;
        if (DIR* d = ::opendir("/proc/self/fd")) {
            while (dirent* e = ::readdir(d))
                if (e->d_name[0] != '.') out.push_back(std::atoi(e->d_name));
            ::closedir(d);
        }
        return out;
    }

    // A connected socket on the server's port; peer gets "ADDRESS:PORT" as
    // the library writes them.
    bool on_port(int fd, std::string& peer) const
    {
        sockaddr_storage local{}, remote{};
        socklen_t n = sizeof local, m = sizeof remote;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &n) != 0 ||
            ::getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &m) != 0)
            return false;
        char text[INET6_ADDRSTRLEN] = "";
        int local_port = 0, remote_port = 0;
        if (local.ss_family == AF_INET) {
            local_port = ntohs(reinterpret_cast<sockaddr_in*>(&local)->sin_port);
            auto* r = reinterpret_cast<sockaddr_in*>(&remote);
            remote_port = ntohs(r->sin_port);
            ::inet_ntop(AF_INET, &r->sin_addr, text, sizeof text);
        } else if (local.ss_family == AF_INET6) {
            local_port = ntohs(reinterpret_cast<sockaddr_in6*>(&local)->sin6_port);
            auto* r = reinterpret_cast<sockaddr_in6*>(&remote);
            remote_port = ntohs(r->sin6_port);
            ::inet_ntop(AF_INET6, &r->sin6_addr, text, sizeof text);
        } else {
            return false;
        }
        if (local_port != port_) return false;
        peer = std::string(text) + ":" + std::to_string(remote_port);
        return true;
    }

    void set_deadline(const std::string& peer, std::chrono::steady_clock::time_point when)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto& [inode, c] : connections_)
            if (c.peer == peer) c.deadline = when;
    }

    void watch()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        while (!stopping_) {
            changed_.wait_for(lock, std::chrono::milliseconds(250));
            auto now = std::chrono::steady_clock::now();
            for (auto& [inode, c] : connections_)
                if (!c.shut && now > c.deadline) {
                    ::shutdown(c.fd, SHUT_RDWR);
                    c.shut = true;
                    refusals_.refuse(c.client, "no whole request within " +
                                                   std::to_string(request_deadline.count()) + " s");
                }
        }
    }

    RefusalLog& refusals_;
    std::atomic<int> port_{0};
    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<ino_t, Connection> connections_;
    bool stopping_ = false;
    std::thread thread_;
};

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

    explicit ThreadPerConnection(ConnectionWatch& watch) : watch_(watch) {}

    void enqueue(std::function<void()> fn) override
    {
        ino_t key = watch_.admit();
        fn = [this, key, serve = std::move(fn)] {
            serve();
            watch_.forget(key);
        };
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

    ConnectionWatch& watch_;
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
    // Guards ended and result. The waiting handler tests ended under it, so an outcome reported
    // before the wait begins is not missed.
    std::mutex mutex;
    std::condition_variable done;
    // Tells a real outcome from a spurious wakeup of the condition variable.
    bool ended = false;
    json result;
};

}  // namespace

bool same_secret(const std::string& given, const std::string& secret)
{
    // Without a configured secret nothing matches, and the modulo below never divides by zero.
    if (secret.empty()) return false;
    // A difference in length has to be recorded here because the loop wraps around the secret:
    // "abab" against "ab" gives only zero XORs, and this 1 alone makes it fail.
    unsigned char differ = given.size() == secret.size() ? 0 : 1;
    // The number of rounds follows the given text, not the secret, and differences are only
    // collected, never acted on early.
    for (size_t i = 0; i < given.size(); ++i)
        differ |= static_cast<unsigned char>(given[i] ^ secret[i % secret.size()]);
    return differ == 0;
}

WebServer::WebServer(const HttpConfig& config, WebView view)
    : config_(config), view_(std::move(view)), watch_(std::make_unique<ConnectionWatch>(refusals_)),
      server_(std::make_unique<httplib::Server>())
{
}

// Defined here because the header only declares httplib::Server, and unique_ptr needs the full
// type to delete it. The thread has to be joined before the members go, since destroying a
// joinable std::thread ends the program.
WebServer::~WebServer() { stop(); }

// Meaningful only after start() has succeeded, as port_ then holds the port really bound, also
// when the configured one is 0.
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
    s.new_task_queue = [this] { return new ThreadPerConnection(*watch_); };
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
    s.set_post_routing_handler([this](const httplib::Request& req, httplib::Response&) {
        watch_->request_ended(req.remote_addr + ":" + std::to_string(req.remote_port));
    });
    s.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
        watch_->request_began(req.remote_addr + ":" + std::to_string(req.remote_port), view_.write_wait);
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
        // A regular file, read without waiting (a FIFO would hold the start).
        if (!text_file::read(config_.chart_js, chart_js_, 8u << 20).ok) chart_js_.clear();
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
    watch_->set_port(port_);
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // Until the server listens: a stop() before that would not reach the
    // accepting loop, which would then run on (a start that fails later, at
    // a line, stops the server at once).
    for (int waited = 0; !server_->is_running() && waited < 5000; ++waited)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return true;
}

void WebServer::stop()
{
    if (!thread_.joinable()) return;
    server_->stop();
    watch_->shut_all();
    thread_.join();
}

}  // namespace zarpelt::gateway
