#include "mvregion/port_table.h"

#include <algorithm>

#include "mvregion/config_store.h"
#include "mvregion/log.h"
#include "mvregion/port_settings.h"

namespace mvregion {

// Held by shared pointer, so a thread that got it from find() can finish with it after stop() has
// emptied the table. Handle, name, label and options stay fixed once the port is in the table; the
// changing fields need the mutex, except progress.
struct PortTable::Port {
    std::mutex mutex;
    uint16_t handle = 0;
    PortName name;
    std::string label;
    OpenOptions options;
    std::unique_ptr<SerialConnection> connection;  // null while lost
    uint16_t generation = 0;                       // grows with every reopen
    ReceiveRoutine routine = nullptr;
    int16_t channel = 0;
    bool claimed = false;  // held by a channel: from PortOpen until its routine is removed
    // Atomic because on_ready() compares it around a routine call without holding the port's lock
    // for the second look.
    std::atomic<uint32_t> progress{0};  // characters delivered by read()
    // Set by lose() and cleared by a successful reopen. stop() drops connections without setting
    // it.
    bool lost = false;
    bool gone = false;  // lost for good: its name may now be another device's
    long delay_ms = 0;
    Clock::time_point next_try;
    int line_end_owed = 0;  // characters of CR LF still owed after a torn write

    // Handle in the low 16 bits, generation above: handle 3 after two reopens gives 0x00020003.
    // on_ready() takes it apart to drop events that belong to an earlier connection.
    uint32_t key() const { return handle | (static_cast<uint32_t>(generation) << 16); }
};

namespace {

std::string settings_text(const PortName& name, const OpenOptions& options)
{
    return name.kind == PortName::Kind::tcp ? std::string("TCP") : options.settings.text();
}

PortCode code_of(OpenFailure failure)
{
    switch (failure) {
    case OpenFailure::not_found: return PORT_NOT_FOUND;
    case OpenFailure::busy: return PORT_BUSY;
    case OpenFailure::refused: return PORT_REFUSED;
    case OpenFailure::unsupported: return PORT_UNSUPPORTED;
    default: return PORT_SYSTEM;
    }
}

}  // namespace

// Not destroyed at exit, so threads that still run then find a live table.
PortTable& PortTable::instance()
{
    static PortTable* table = new PortTable;
    return *table;
}

// A repeated start returns true and changes nothing, so edited timeouts take effect after a
// stop(). Delays the host set through set_reopen_delays() win over the parameter file.
bool PortTable::start()
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (started_) return true;
    connect_timeout_ms_ = config_integer("connect_timeout_ms", 3000, 1, 600000);
    if (!delays_set_) {
        reopen_min_ms_ = config_integer("reopen_min_ms", 250, 1, 3600000);
        reopen_max_ms_ = config_integer("reopen_max_ms", 5000, reopen_min_ms_, 3600000);
    }
    {
        // An earlier stop() left reopen_stop_ true; the new reopen thread would return at once if
        // this were not reset before it is created.
        std::lock_guard<std::mutex> wake(reopen_mutex_);
        reopen_stop_ = false;
        reopen_pending_ = false;
    }
    // Both threads may begin before start() returns, but their first look at the table waits for
    // mutex_, by which time started_ is set.
    watcher_ = PortWatcher::create([this](uint32_t key, bool hangup) { return on_ready(key, hangup); });
    reopener_ = std::thread([this] { reopen_loop(); });
    started_ = true;
    log(Level::info, "serial layer started");
    return true;
}

void PortTable::stop()
{
    std::unique_lock<std::mutex> lock(mutex_);
    if (!started_) return;
    // Stopping joins the notification thread, and a thread cannot join itself, so the call is
    // refused there.
    if (watcher_ && std::this_thread::get_id() == watcher_->thread_id()) {
        log(Level::error, "SerialStop called from a receive routine; the serial layer keeps running");
        return;
    }
    // Ports and watcher are moved out under the lock and the joins happen after it is released:
    // both threads take mutex_ themselves, and holding it here would deadlock. An open or reopen
    // still under way sees started_ false and gives up its new connection.
    started_ = false;
    std::vector<std::shared_ptr<Port>> ports;
    ports.swap(ports_);
    std::unique_ptr<PortWatcher> watcher = std::move(watcher_);
    lock.unlock();

    {
        std::lock_guard<std::mutex> wake(reopen_mutex_);
        reopen_stop_ = true;
        reopen_wake_.notify_all();
    }
    // May wait for an open attempt that the reopen thread has already begun.
    reopener_.join();
    // Comes before the loop below, so no receive routine is running any more when the connections
    // close.
    watcher.reset();  // joins the notification thread
    for (auto& port : ports) {
        std::lock_guard<std::mutex> port_lock(port->mutex);
        port->connection.reset();
        port->routine = nullptr;
    }
    log(Level::info, "serial layer stopped; %u port(s) closed", static_cast<unsigned>(ports.size()));
}

// A handle is the table index plus one, which leaves 0 as no port. Ports are not taken out singly,
// so a handle keeps its meaning until stop().
std::shared_ptr<PortTable::Port> PortTable::find(uint16_t handle)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (handle == 0 || handle > ports_.size()) return nullptr;
    return ports_[handle - 1];
}

int16_t PortTable::refuse(const std::string& name, int16_t code, const std::string& reason, const std::string& hint)
{
    log(MVREGION_TOPIC_PORT_OPEN, Level::error, "PortOpen('%s'): %s", name.c_str(), reason.c_str());
    if (!hint.empty()) log(MVREGION_TOPIC_PORT_OPEN, Level::error, "PortOpen('%s'): %s", name.c_str(), hint.c_str());
    std::lock_guard<std::mutex> lock(refusals_mutex_);
    // Names a host tried and gave up on are few; a flood of names cannot
    // make the record grow without end.
    if (refusals_.size() >= 256 && !refusals_.count(name)) refusals_.clear();
    refusals_[name] = Refusal{code, hint.empty() ? reason : reason + "; " + hint};
    return code;
}

void PortTable::opened(const std::string& name)
{
    std::lock_guard<std::mutex> lock(refusals_mutex_);
    refusals_.erase(name);
}

std::optional<PortTable::Refusal> PortTable::refusal(const std::string& name)
{
    std::lock_guard<std::mutex> lock(refusals_mutex_);
    auto found = refusals_.find(name);
    if (found == refusals_.end()) return std::nullopt;
    return found->second;
}

int16_t PortTable::open(const char* text, uint16_t* handle)
{
    std::string shown = text ? text : "(null)";
    if (!text || !handle)
        return refuse(shown, PORT_BAD_NAME, std::string("no ") + (text ? "handle address" : "port name") + " given");
    PortName name;
    std::string error;
    if (!parse_port_name(text, name, error)) return refuse(shown, PORT_BAD_NAME, error);
    const std::string label = name.label();
    OpenOptions options;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!started_) return refuse(shown, PORT_NOT_STARTED, "the serial layer is not started (SerialStart)");
        options.connect_timeout_ms = connect_timeout_ms_;
    }
    // A port that a closed channel gave back is handed out again as it is.
    for (uint16_t h = 1;; ++h) {
        std::shared_ptr<Port> port = find(h);
        if (!port) break;
        std::lock_guard<std::mutex> lock(port->mutex);
        if (port->label != label || port->gone) continue;
        if (port->claimed)
            return refuse(shown, PORT_BUSY,
                          "busy: the port is in use by another channel (handle " + std::to_string(h) + ")");
        port->claimed = true;
        if (port->connection) port->connection->discard_input();
        *handle = h;
        opened(shown);
        log(Level::info, "port '%s' open again as handle %u%s", label.c_str(), h,
            port->lost ? " (still reopening in the background)" : "");
        return PORT_OK;
    }
    if (name.kind == PortName::Kind::device) options.settings = resolve_settings(name);

    OpenFailure failure;
    std::unique_ptr<SerialConnection> connection = open_connection(name, options, failure, error);
    if (!connection) {
        const bool misread = failure == OpenFailure::not_found && name.kind == PortName::Kind::device &&
                             name.path.find(':') != std::string::npos;
        return refuse(shown, code_of(failure),
                      std::string("cannot open ") + (name.kind == PortName::Kind::tcp ? "the connection" : "the device") +
                          ": " + error,
                      misread ? "the text after the last ':' was not read as settings (BAUD,FORMAT such as 19200,8E1)"
                              : "");
    }

    auto port = std::make_shared<Port>();
    port->name = name;
    port->label = label;
    port->options = options;
    port->claimed = true;
    // Nobody else sees the port before it is in the table, so it is filled
    // without its lock.
    port->connection = std::move(connection);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!started_ || ports_.size() >= 0xFFFF)
            return refuse(shown, started_ ? PORT_SYSTEM : PORT_NOT_STARTED,
                          started_ ? "no handle left" : "the serial layer stopped meanwhile");
        port->handle = static_cast<uint16_t>(ports_.size() + 1);
        ports_.push_back(port);
        watcher_->watch(*port->connection, port->key(), false);
    }
    *handle = port->handle;
    opened(shown);
    log(Level::info, "port '%s' open as handle %u (%s)", label.c_str(), port->handle,
        settings_text(name, options).c_str());
    return PORT_OK;
}

int16_t PortTable::set_receiver(uint16_t handle, ReceiveRoutine routine, int16_t channel)
{
    std::shared_ptr<Port> port = find(handle);
    if (!port) {
        log(Level::error, "PortSetReceiver: no port has handle %u", handle);
        return PORT_BAD_HANDLE;
    }
    std::lock_guard<std::mutex> lock(port->mutex);
    port->routine = routine;
    port->channel = channel;
    // Removing the routine gives the port back: the connection stays open and the next open() of
    // the same label claims it.
    port->claimed = routine != nullptr;
    std::lock_guard<std::mutex> table(mutex_);
    // A lost port has nothing to tell the watcher; the reopen looks at routine itself when it
    // starts watching.
    if (port->connection && watcher_) watcher_->want_input(port->key(), routine != nullptr);
    return PORT_OK;
}

int16_t PortTable::check(uint16_t handle)
{
    std::shared_ptr<Port> port = find(handle);
    if (!port) return PORT_BAD_HANDLE;
    std::lock_guard<std::mutex> lock(port->mutex);
    if (!port->connection) return PORT_LOST;
    // Finds a hangup by itself, so a port without a receive routine is also reported lost here and
    // its reopen begins.
    if (!port->connection->usable()) {
        lose(*port, port->name.kind == PortName::Kind::tcp ? "the peer closed the connection"
                                                           : "the device hung up");
        return PORT_LOST;
    }
    return PORT_OK;
}

int16_t PortTable::read(uint16_t handle, char* dest, int16_t* count)
{
    // count is room on entry and characters delivered on return. It is zeroed before the handle is
    // looked up, so failures past this test leave 0.
    if (!count) return PORT_BAD_HANDLE;
    long wanted = *count;
    *count = 0;
    std::shared_ptr<Port> port = find(handle);
    if (!port) return PORT_BAD_HANDLE;
    if (!dest || wanted <= 0) return PORT_OK;
    std::lock_guard<std::mutex> lock(port->mutex);
    if (!port->connection) return PORT_LOST;
    std::string why;
    long n = port->connection->read(dest, wanted, why);
    // Negative means the connection failed; 0 just means nothing was waiting and returns PORT_OK.
    if (n < 0) {
        lose(*port, why);
        return PORT_LOST;
    }
    *count = static_cast<int16_t>(n);
    if (n > 0) port->progress.fetch_add(static_cast<uint32_t>(n));
    return PORT_OK;
}

// Repeats partial writes until the text is out, the port is lost or the time is up, and returns
// what went out even after a loss. The caller holds the port's mutex. The deadline covers the
// whole call, not each piece.
long PortTable::write_within(Port& port, const char* text, long length)
{
    const auto deadline = Clock::now() + std::chrono::milliseconds(write_timeout_ms_);
    long written = 0;
    // connection is tested on each round because lose() resets it.
    while (port.connection && written < length) {
        bool gone = false;
        std::string why;
        long n = port.connection->write(text + written, length - written, gone, why);
        if (n > 0) written += n;
        if (gone) {
            lose(port, why);
            break;
        }
        if (written >= length) break;
        // The cast cuts fractions, so less than a millisecond left counts as 0 and ends the loop.
        long left = static_cast<long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
        if (left <= 0 || !port.connection->wait_writable(left)) break;
    }
    return written;
}

int16_t PortTable::write(uint16_t handle, const char* text, uint16_t length)
{
    std::shared_ptr<Port> port = find(handle);
    if (!port || !text) return 0;
    std::lock_guard<std::mutex> lock(port->mutex);
    if (!port->connection) return 0;
    // A request that an earlier write left torn is ended first, so that the
    // station takes the torn part for a bad line of its own and this one
    // whole.  Until that line end is out nothing else goes out.
    if (port->line_end_owed > 0) {
        // Points into the literal at what is still missing: 2 owed starts at CR, 1 owed sends LF
        // alone.
        const char* line_end = "\r\n" + (2 - port->line_end_owed);
        port->line_end_owed -= static_cast<int>(write_within(*port, line_end, port->line_end_owed));
        if (port->line_end_owed > 0) return 0;
    }
    long n = write_within(*port, text, length);
    // Some but not all characters went out, so the station holds half a line. With nothing written
    // there is nothing to end, and after a loss the next connection starts afresh.
    if (n > 0 && n < length && port->connection) {
        port->line_end_owed = 2;
        log(Level::warning, "port '%s' (handle %u): %ld of %u characters written in %ld ms; the line is ended "
            "before the next write", port->label.c_str(), port->handle, n, static_cast<unsigned>(length),
            write_timeout_ms_);
    }
    return static_cast<int16_t>(n);
}

void PortTable::set_port_watch(PortWatch watch, void* context)
{
    watch_.store(nullptr);
    watch_context_.store(context);
    watch_.store(watch);
}

void PortTable::tell(uint16_t handle, bool lost, const std::string& why)
{
    if (PortWatch watch = watch_.load()) watch(watch_context_.load(), handle, lost ? 1 : 0, why.c_str());
}

void PortTable::lose(Port& port, const std::string& why)
{
    if (!port.connection) return;
    const bool comes_back = port.connection->returns_under_its_name();
    if (comes_back)
        log(MVREGION_TOPIC_PORT_LOST, Level::warning, "port '%s' (handle %u) lost: %s; reopening in the background", port.label.c_str(),
            port.handle, why.c_str());
    else
        log(MVREGION_TOPIC_PORT_LOST, Level::warning, "port '%s' (handle %u) lost: %s; not reopened: the system gives this "
            "pseudo-terminal's name to the next one opened", port.label.c_str(), port.handle, why.c_str());
    tell(port.handle, true, why);
    {
        std::lock_guard<std::mutex> table(mutex_);
        if (watcher_) watcher_->unwatch(port.key());
        port.delay_ms = reopen_min_ms_;
    }
    port.connection.reset();
    port.line_end_owed = 0;  // a new connection starts a new line
    port.lost = true;
    port.gone = !comes_back;
    if (port.gone) return;
    port.next_try = Clock::now() + std::chrono::milliseconds(port.delay_ms);
    {
        std::lock_guard<std::mutex> wake(reopen_mutex_);
        reopen_pending_ = true;
        reopen_wake_.notify_all();
    }
}

// Runs on the notification thread. The port's lock is held to pick up the routine and released
// before the call, because the routine may call read(), which takes the same lock. The result
// tells the watcher whether to go on at once or pause.
PortWatcher::Next PortTable::on_ready(uint32_t key, bool hangup)
{
    const uint16_t handle = static_cast<uint16_t>(key & 0xFFFF);
    const uint16_t generation = static_cast<uint16_t>(key >> 16);
    std::shared_ptr<Port> port = find(handle);
    if (!port) return PortWatcher::Next::keep;
    ReceiveRoutine routine;
    int16_t channel;
    uint32_t before;
    CallHook hook_before, hook_after;
    void* hook_context;
    {
        std::lock_guard<std::mutex> lock(port->mutex);
        // Drops an event that was under way while the port was lost or reopened.
        if (!port->connection || port->generation != generation) return PortWatcher::Next::keep;
        routine = port->routine;
        channel = port->channel;
        if (!routine) {
            // Without a routine nobody would read and so notice the end of the line; the port is
            // declared lost here.
            if (hangup) lose(*port, port->name.kind == PortName::Kind::tcp ? "the peer closed the connection"
                                                                          : "the device hung up");
            return PortWatcher::Next::keep;
        }
        before = port->progress.load();
        // The call counts as running from here: a routine removed after this
        // point may still be in this one call, and wait_idle() waits for it.
        std::lock_guard<std::mutex> call(call_mutex_);
        calling_ = true;
        // Numbers the calls, so that wait_idle() can tell the one it waits for from a later one.
        ++call_serial_;
        hook_before = before_;
        hook_after = after_;
        hook_context = hook_context_;
    }
    if (hook_before) hook_before(hook_context);
    routine(channel);
    if (hook_after) hook_after(hook_context);
    {
        std::lock_guard<std::mutex> call(call_mutex_);
        calling_ = false;
        call_done_.notify_all();
    }
    // Characters were delivered during the call, so the routine is keeping up and may be called
    // again at once.
    if (port->progress.load() != before) return PortWatcher::Next::keep;
    if (hangup) {
        std::lock_guard<std::mutex> lock(port->mutex);
        // Looked at again under the lock, since the routine may have found the loss itself or the
        // port may already be back with a new generation.
        if (port->connection && port->generation == generation && !port->connection->usable())
            lose(*port, port->name.kind == PortName::Kind::tcp ? "the peer closed the connection"
                                                              : "the device hung up");
        return PortWatcher::Next::keep;
    }
    // Input waits but the routine took none (its buffer is full): ask again
    // a little later instead of spinning.
    return PortWatcher::Next::pause;
}

// on_ready() copies the three values under the same lock, so a call sees a matching set, and one
// already running finishes with the old hooks.
void PortTable::set_receive_hooks(CallHook before, CallHook after, void* context)
{
    std::lock_guard<std::mutex> call(call_mutex_);
    before_ = before;
    after_ = after;
    hook_context_ = context;
}

void PortTable::reopen_loop()
{
    Clock::time_point deadline = Clock::time_point::max();
    for (;;) {
        {
            std::unique_lock<std::mutex> wake(reopen_mutex_);
            auto ready = [this] { return reopen_pending_ || reopen_stop_; };
            if (deadline == Clock::time_point::max()) {
                reopen_wake_.wait(wake, ready);
            } else if (!ready() && deadline > Clock::now()) {
                // On the system clock, in short steps: a plain timed wait
                // that thread checkers follow, and a clock step costs little.
                auto step = std::min<Clock::duration>(deadline - Clock::now(), std::chrono::milliseconds(100));
                reopen_wake_.wait_until(wake, std::chrono::system_clock::now() + step);
                if (!ready() && deadline > Clock::now()) continue;
            }
            if (reopen_stop_) return;
            reopen_pending_ = false;
        }
        std::vector<std::shared_ptr<Port>> ports;
        long maximum;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ports = ports_;
            maximum = reopen_max_ms_;
        }
        deadline = Clock::time_point::max();
        for (auto& port : ports) {
            PortName name;
            OpenOptions options;
            {
                std::lock_guard<std::mutex> lock(port->mutex);
                if (!port->lost || port->gone) continue;
                if (port->next_try > Clock::now()) {
                    deadline = std::min(deadline, port->next_try);
                    continue;
                }
                name = port->name;
                options = port->options;
            }
            OpenFailure failure;
            std::string error;
            std::unique_ptr<SerialConnection> connection = open_connection(name, options, failure, error);
            std::lock_guard<std::mutex> lock(port->mutex);
            if (!port->lost) continue;
            if (!connection) {
                port->delay_ms = std::min(port->delay_ms * 2, maximum);
                port->next_try = Clock::now() + std::chrono::milliseconds(port->delay_ms);
                deadline = std::min(deadline, port->next_try);
                log(Level::debug, "port '%s' (handle %u) not back yet: %s; next try in %ld ms",
                    port->label.c_str(), port->handle, error.c_str(), port->delay_ms);
                continue;
            }
            std::lock_guard<std::mutex> table(mutex_);
            if (!started_ || !watcher_) continue;
            port->connection = std::move(connection);
            port->lost = false;
            ++port->generation;
            watcher_->watch(*port->connection, port->key(), port->routine != nullptr);
            log(Level::info, "port '%s' (handle %u) is back", port->label.c_str(), port->handle);
            tell(port->handle, false, "");
        }
    }
}

// Raises the minimum to at least 1 and the maximum to at least the minimum: 0 and -5 give 1 and 1.
// A port already waiting keeps its current delay, and the new maximum limits its next doubling.
void PortTable::set_reopen_delays(long minimum_ms, long maximum_ms)
{
    std::lock_guard<std::mutex> lock(mutex_);
    reopen_min_ms_ = std::max(1L, minimum_ms);
    reopen_max_ms_ = std::max(reopen_min_ms_, maximum_ms);
    delays_set_ = true;
}

void PortTable::wait_idle()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The notification thread would be waiting for the end of its own call, which could not
        // come.
        if (watcher_ && std::this_thread::get_id() == watcher_->thread_id()) return;
    }
    std::unique_lock<std::mutex> call(call_mutex_);
    if (!calling_) return;
    const uint64_t serial = call_serial_;
    // Also ends when a later call has begun, since that shows the awaited one is over; a busy line
    // cannot hold the caller here.
    call_done_.wait(call, [&] { return !calling_ || call_serial_ != serial; });
}

}  // namespace mvregion
