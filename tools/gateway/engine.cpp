/*
 * Drives the requests of one serial line. step() takes in finished exchanges, queues the reads of
 * groups that are due and sends what the line has room for; a request stays in pending_ from its
 * send until its exchange is done, and its outcome sets the state of its station and the quality
 * of its point. Writes go before probes and probes before scan reads, and the word a write works
 * on is held against other writes and scan reads until that write ends. Settings, port changes and
 * new writes meet the same lists under mutex_, which is released before the port is called or a
 * write's done callback runs. start_units() comes first: a station gets no read or write until its
 * unit start has been answered.
 */
#include "engine.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "mvregion/mvregion_runtime.h"
#include "input.h"
#include "status_text.h"
#include "visible_text.h"

namespace zarpelt::gateway {
namespace {

// The values index station_state_names, so both lists must keep the same order. An answer leads
// from starting or suspect to online, silence from online to suspect and then offline; out of
// offline a station comes by an answered probe (online) or an answered unit start (starting).
enum StationState { starting = 0, online = 1, suspect = 2, offline = 3 };
const char* const station_state_names[] = {"starting", "online", "no_answer", "offline"};

class RealClock : public EngineClock {
public:
    SteadyClock::time_point now() const override { return SteadyClock::now(); }
    SystemClock::time_point wall() const override { return SystemClock::now(); }
};

}  // namespace

EngineClock& real_clock()
{
    // Built at the first call, once even if several threads come together, and kept until the
    // program ends, so that engines can go on using the reference.
    static RealClock clock;
    return clock;
}

// There is no range check: state has to be one of the StationState values, 0 to 3.
const char* ScanEngine::station_state_name(int state) { return station_state_names[state]; }
// A suspect station still counts as online, so a single lost answer does not change what is shown.
bool ScanEngine::shows_online(int state) { return state == online || state == suspect; }

ScanEngine::ScanEngine(const EngineSettings& settings, EngineClock& clock, std::function<void()> wake)
    : settings_(settings), clock_(clock), wake_(std::move(wake))
{
    // The stations are made once, in the file's order, and held by pointer: requests in pending_
    // keep plain Station pointers, which have to stay valid while set_scans() replaces groups and
    // points.
    for (uint16_t s : config_.stations) {
        auto station = std::make_unique<Station>();
        station->number = s;
        stations_.push_back(std::move(station));
    }
}

ScanEngine::~ScanEngine() = default;

// Takes no lock, so it can be called with mutex_ held, as collect() and note_answer() do.
void ScanEngine::log_line(int level, const std::string& text) const
{
    MVRegionLog(level, ("line " + config_.name + ": " + text).c_str());
}

void ScanEngine::set_sink(LineSink* sink)
{
    std::lock_guard<std::mutex> lock(mutex_);
    sink_ = sink;
}

// A null port only stops dispatch(). A real one also ends the loss that port_lost() recorded,
// which lets write() accept jobs again; the points keep the quality no_response until their next
// read.
void ScanEngine::set_port(LinePort* port)
{
    std::lock_guard<std::mutex> lock(mutex_);
    port_ = port;
    if (port && !port_lost_.empty()) {
        port_lost_.clear();
        status_changed_ = true;
    }
}

void ScanEngine::port_lost(const std::string& why)
{
    std::lock_guard<std::mutex> lock(mutex_);
    port_ = nullptr;
    // The reason doubles as the flag that set_port() and write() test for emptiness, so an empty
    // reason gets a text of its own.
    port_lost_ = why.empty() ? "the port is lost" : why;
    status_changed_ = true;
    const auto now = clock_.now();
    // The points keep their last values and change only their quality. Those already marked
    // no_response are passed over, so they are not offered for publishing again.
    for (auto& p : points_)
        if (p->quality != Quality::no_response) {
            p->quality = Quality::no_response;
            p->driver_status = ST_NO_RESPONSE;
            p->read_at = clock_.wall();
            publish_due(*p, now, false);
        }
}

// These are totals kept elsewhere: a call replaces the last figures and does not add to them.
void ScanEngine::set_line_counts(uint32_t timeouts, uint32_t retries, uint32_t orphans)
{
    std::lock_guard<std::mutex> lock(mutex_);
    timeouts_ = timeouts;
    retries_ = retries;
    orphans_ = orphans;
}

void ScanEngine::set_scans(const std::vector<ScanConfig>& scans, const std::vector<WriteConfig>& writes,
                           const MqttConfig& publishing,
                           const std::function<std::string(const client::AddressParts&)>& address_text)
{
    // Spread the groups of each station over their period.
    std::map<uint16_t, std::vector<std::shared_ptr<Group>>> by_station;
    // The new groups and points are built without the lock, since no other thread can see them
    // yet. The lock is taken further down for the carry-over and the exchange of the lists.
    std::vector<std::shared_ptr<Group>> groups;
    std::vector<std::shared_ptr<Point>> points;
    const auto now = clock_.now();
    for (const ScanConfig& scan : scans) {
        // An empty group has to be left out here, because its first point is used just below to
        // choose the station it is spread with.
        if (scan.line != config_.name || scan.points.empty()) continue;
        auto group = std::make_shared<Group>();
        group->config = scan;
        groups.push_back(group);
        by_station[scan.points.front().station].push_back(group);
        for (const PointConfig& pc : scan.points) {
            auto point = std::make_shared<Point>();
            point->config = pc;
            point->address = address_text(pc.address);
            point->group = group;
            point->deadband = scan.deadband.value_or(publishing.deadband);
            point->max_silence = scan.max_silence.value_or(publishing.max_silence);
            // The larger of three periods and one period plus a full round of sends and a second.
            // With a round of 5000 ms, a period of 1000 ms gives max(3000, 7000) = 7000 ms, and
            // one of 10000 ms gives max(30000, 16000) = 30000 ms.
            point->stale_after = std::max(3 * scan.period, scan.period + settings_.round + Millis(1000));
            points.push_back(point);
        }
    }
    // Four groups of one station with a period of 1000 ms come due 0, 250, 500 and 750 ms from
    // now, so their reads do not all arrive in the queue together.
    for (auto& [station, list] : by_station)
        for (size_t i = 0; i < list.size(); ++i)
            list[i]->next_due = now + list[i]->config.period * static_cast<long>(i) / static_cast<long>(list.size());

    std::lock_guard<std::mutex> lock(mutex_);
    // Values of the same address, type and count carry over.
    for (auto& p : points)
        for (auto& old : points_)
            if (old->address == p->address && old->config.type == p->config.type && old->config.count == p->config.count) {
                // The published fields come along with the reading, so the new point still knows
                // what has gone out. The busy flag does not: the new point can be queued even
                // while the old one's read is outstanding. If several old points match, the last
                // one wins.
                p->values = old->values;
                p->has_value = old->has_value;
                p->quality = old->quality;
                p->driver_status = old->driver_status;
                p->read_at = old->read_at;
                p->good_at = old->good_at;
                p->published = old->published;
                p->published_values = old->published_values;
                p->published_quality = old->published_quality;
                p->published_at = old->published_at;
                p->publications = old->publications;
            }
    points_ = points;
    read_queue_.clear();  // the old groups' reads still outstanding finish on their own points
    // Writes already queued are not touched by this: write() gave each job its own copy of its
    // entry.
    writes_.clear();
    for (const WriteConfig& w : writes)
        if (w.line == config_.name) writes_.push_back(w);
    groups_ = groups;
    status_changed_ = true;
}

// Gives null for a number that is not one of this line's stations. dispatch() treats such a
// station like an offline one.
ScanEngine::Station* ScanEngine::station(uint16_t number)
{
    for (auto& s : stations_)
        if (s->number == number) return s.get();
    return nullptr;
}

void ScanEngine::start_units()
{
    std::vector<Station*> starts;
    LinePort* port;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        port = port_;
        if (!port) return;
        for (auto& s : stations_) {
            // Set before the start is sent, so that dispatch(), which probes an offline station
            // only when nothing of it is outstanding, does not send a second start beside this
            // one.
            s->outstanding = 1;
            starts.push_back(s.get());
        }
    }
    for (Station* s : starts) {
        auto p = std::make_unique<Pending>();
        p->kind = Kind::init;
        p->station = s;
        p->sent = clock_.now();
        // These starts do not wait for in_flight. With six stations and in_flight = 4, all six go
        // out, and dispatch() sends nothing until three of them are done.
        p->exchange = port->start_unit(s->number);
        std::lock_guard<std::mutex> lock(mutex_);
        pending_.push_back(std::move(p));
    }
}

SteadyClock::time_point ScanEngine::step()
{
    // The order matters. Collecting first frees room on the line and clears the busy flags before
    // the next round is queued, what becomes due is sent in the same step, and a request that has
    // just finished is not counted as overdue.
    auto now = clock_.now();
    collect(now);
    schedule(now);
    dispatch(now);
    check_silence(now);
    check_overdue(now);
    publish_status();
    // Until the next group is due, a probe, or a completion.
    auto until = now + Millis(100);
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& g : groups_) until = std::min(until, g->next_due);
    for (auto& s : stations_)
        if (s->state == offline) until = std::min(until, s->next_probe);
    // The result lies 1 to 100 ms after now. A group due in 30 ms gives 30 ms; one already overdue
    // gives 1 ms, so the caller does not spin. Completions are found by polling, hence the upper
    // bound.
    return std::max(until, now + Millis(1));
}

// Takes in finished exchanges without queuing new scan reads or sending anything.
void ScanEngine::collect() { collect(clock_.now()); }

size_t ScanEngine::outstanding() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return pending_.size();
}

void ScanEngine::close()
{
    // The jobs are moved out under the lock and answered without it: a done callback that came
    // back into the engine would otherwise wait for a mutex its own thread holds.
    std::vector<std::unique_ptr<WriteJob>> unsent;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        closed_ = true;  // no write joins the queue from here on
        for (auto& w : write_queue_) unsent.push_back(std::move(w));
        write_queue_.clear();
    }
    for (auto& w : unsent)
        if (w->done) w->done({{"ok", false}, {"error", "the gateway is stopping"}, {"ts", rfc3339(clock_.wall())}});
}

void ScanEngine::drop_outstanding()
{
    std::lock_guard<std::mutex> lock(mutex_);
    pending_.clear();
}

void ScanEngine::collect(SteadyClock::time_point now)
{
    // Finished requests are first moved out of pending_, then handled one by one with the lock
    // taken anew for each, so that a write's callback can run in between without it.
    std::vector<std::unique_ptr<Pending>> done;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto it = pending_.begin(); it != pending_.end();) {
            if ((*it)->exchange->done()) {
                done.push_back(std::move(*it));
                it = pending_.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& p : done) {
        Outcome o = p->exchange->outcome();
        WriteDone write_done;
        json write_result;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            Station& s = *p->station;
            // start_units() sets this count to 1 instead of adding to it, so the floor keeps it
            // from going below zero.
            s.outstanding = std::max(0, s.outstanding - 1);
            double seconds = std::chrono::duration<double>(now - p->sent).count();
            ++requests_;
            Quality q = quality_of(o.driver_status);
            // Without a completed exchange the driver status is not used. Refused is the quality
            // that note_answer() ignores, so the station is not blamed.
            if (!o.completed) q = Quality::refused;
            // Whoever answered the unit start, it is not this station's answer.
            if (p->kind != Kind::init) ++s.requests;
            if (p->kind == Kind::init) {
                if (q != Quality::good) {
                    s.last_error = client::outcome_words(o.driver_status, o.host_status);
                    s.last_error_at = clock_.wall();
                }
            } else if (q == Quality::good) {
                ++s.good;
                s.times.add(seconds);
            } else if (!(p->misses > 0 && q == Quality::no_response)) {
                // Passed over when check_overdue() has already counted this request and it ends in
                // silence after all. A late garbled answer is still counted here.
                ++s.failures[quality_name(q)];
                s.last_error = client::outcome_words(o.driver_status, o.host_status);
                s.last_error_at = clock_.wall();
            }
            if (p->kind == Kind::init) {
                s.lu = p->exchange->lu();
                // Any station on the line may answer the unit start: it
                // lets the unit be used and says nothing of this station.
                s.unit_started = o.ok() || q == Quality::garbled;
                if (s.unit_started) {
                    // Only to starting, not online: that is enough for dispatch() to send the
                    // station's reads and writes, and its first own answer then makes it online.
                    if (s.state == offline) set_station_state(s, starting);
                    s.no_response_run = 0;
                    // The flag belongs to the line, not to a station, so a dead line with many
                    // stations logs one warning and one all-clear, not one of each per station.
                    if (unit_start_failed_)
                        log_line(MVREGION_LOG_INFO, "the unit start (SP ON) is answered again on the line");
                    unit_start_failed_ = false;
                } else {
                    if (!unit_start_failed_)
                        log_line(MVREGION_LOG_WARNING, "nothing on the line answered the unit start (SP ON) of station " +
                                                           std::to_string(s.number) + " (" + s.last_error +
                                                           "); sent again every " +
                                                           std::to_string(config_.probe_period.count()) + " ms");
                    unit_start_failed_ = true;
                    // With unit_started false, the offline branch of dispatch() sends the unit
                    // start again at next_probe instead of a read.
                    set_station_state(s, offline);
                    s.next_probe = now + config_.probe_period;
                }
            } else if (p->kind == Kind::probe) {
                ++s.probes;
                // A probe without a point read a writable address or the unit status; its data is
                // not kept and only its quality counts.
                if (p->point) finish_read(*p, o, now);
                // A garbled answer is enough to bring the station back, because it shows that the
                // station is talking.
                if (q == Quality::good || q == Quality::garbled) {
                    s.no_response_run = 0;
                    log_station(s, MVREGION_LOG_INFO, std::string("answers its probe") +
                                                          (q == Quality::good ? "" : " (" + s.last_error + ")") + ": online");
                    set_station_state(s, online);
                } else {
                    s.next_probe = now + config_.probe_period;
                }
            } else {
                // An overdue request already counted as a miss.
                if (!(p->misses > 0 && q == Quality::no_response)) note_answer(s, q, now);
                if (p->kind == Kind::read) {
                    finish_read(*p, o, now);
                } else if (p->kind == Kind::word_read) {
                    // When the read went well the job is back in the queue and write_done stays
                    // empty, so the caller hears nothing until the write itself has ended.
                    finish_word_read(std::move(p->write), *p->exchange, o, write_done, write_result);
                } else if (p->write) {
                    // The hold ends whatever the outcome. The key is the same one dispatch()
                    // inserted, even though a merged job's bit has since been set to 0, because
                    // word_key() ignores the bit.
                    held_words_.erase(word_key(p->write->config.station, p->write->config.address));
                    write_done = p->write->done;
                    write_result = {{"ok", o.ok()}, {"value", p->write->value}, {"ts", rfc3339(clock_.wall())}};
                    // Tells the caller what happened to the neighbouring bits: a merged write
                    // reports the whole word it sent, a bit write without a merge reports that the
                    // others went out as 0.
                    if (p->write->word)
                        write_result["sent"] = {{"word", *p->write->word}, {"other_bits", "as read"}};
                    else if (p->write->config.type == client::ValueType::bit && !p->write->config.address.word_form())
                        write_result["sent"] = {{"other_bits", 0}};
                    if (!o.ok()) write_result["error"] = client::outcome_words(o.driver_status, o.host_status);
                    ++writes_done_;
                    log_line(o.ok() ? MVREGION_LOG_INFO : MVREGION_LOG_WARNING,
                             "write " + p->write->config.text + " = " + json_text(p->write->value) +
                                 (o.ok() ? ": ok" : ": " + write_result["error"].get<std::string>()));
                }
            }
        }
        // Called after the lock is released, so the callback may use the engine.
        if (write_done) write_done(write_result);
    }
}

// Needs mutex_ held. Serves reads, writes and the misses that check_overdue() counts; probes and
// unit starts change the state in collect() itself.
void ScanEngine::note_answer(Station& s, Quality q, SteadyClock::time_point now)
{
    // A request the driver refused (an item without a name, a value it
    // cannot send) never went on the line: it says nothing of the station.
    // A station's own refusal ("ER") reaches the driver as an answer it does
    // not take: garbled, an answer.
    if (q == Quality::refused) return;
    if (q == Quality::good || q == Quality::garbled) {
        s.no_response_run = 0;
        if (s.state == starting || s.state == suspect) {
            if (s.state == starting) log_station(s, MVREGION_LOG_INFO, "answers: online");
            set_station_state(s, online);
        }
        return;
    }
    if (s.state == offline) return;  // said once, at the transition
    if (q == Quality::no_response) ++s.no_response_run;
    // The driver's own word takes effect at once, silence only when it lasts. With offline_after =
    // 3, an online station is suspect after the first and second miss and offline after the third;
    // one answer in between sets the run back to 0.
    if (q == Quality::offline || (q == Quality::no_response && s.no_response_run >= config_.offline_after)) {
        log_station(s, MVREGION_LOG_WARNING,
                    (q == Quality::offline ? std::string("the driver reports it offline")
                                           : std::to_string(s.no_response_run) + " of its requests in a row went unanswered") +
                        ": offline; probed with a read every " + std::to_string(config_.probe_period.count()) + " ms");
        set_station_state(s, offline);
        s.next_probe = now + config_.probe_period;
    } else if (q == Quality::no_response && s.state == online) {
        // A starting station does not become suspect: it stays starting until it answers or goes
        // offline.
        set_station_state(s, suspect);
    }
}

std::string ScanEngine::word_key(uint16_t station, client::AddressParts address)
{
    // The bit form of an area (types 1..15, 0 for tags) and its word form
    // (16..31) are one word.
    address.bit = 0;
    // Station 3, type 1, number 2, item 0, address 10, bit 5 gives "3/17/2/0/10", and so does type
    // 17 with the same numbers. A tag's type 0 becomes 16.
    if (address.type < 16) address.type += 16;
    return std::to_string(station) + "/" + std::to_string(address.type) + "/" + std::to_string(address.number) + "/" +
           std::to_string(address.item) + "/" + std::to_string(address.address);
}

void ScanEngine::finish_word_read(std::unique_ptr<WriteJob> job, const Exchange& exchange, const Outcome& o,
                                  WriteDone& done, json& result)
{
    // The word as read, its bit changed; the write goes next, still
    // holding the word.
    const WriteConfig& w = job->config;
    // Serves as the result too: empty after the merge means go on, anything else is the reason for
    // the refusal.
    std::string why;
    uint32_t word = 0;
    if (!o.ok()) {
        why = "not written: the read of the word failed: " + client::outcome_words(o.driver_status, o.host_status);
    } else {
        // Copies at most four bytes, fewer if the answer is shorter; the bytes not covered stay 0
        // because word starts at 0.
        std::memcpy(&word, exchange.data().data(), std::min(sizeof word, exchange.data().size()));
        if (client::merge_bits(word, w.address.bit, job->data, 1, why)) why.clear();
        else why = "not written: " + why;
    }
    if (!why.empty()) {
        // The write ends here, so the word is let go; otherwise later writes and scan reads of it
        // would wait for good.
        held_words_.erase(word_key(w.station, w.address));
        ++writes_refused_;
        log_line(MVREGION_LOG_WARNING, "write " + w.text + " = " + json_text(job->value) + ": " + why);
        done = job->done;
        result = {{"ok", false}, {"value", job->value}, {"error", why}, {"ts", rfc3339(clock_.wall())}};
        return;
    }
    job->word = word;
    job->config.address.bit = 0;
    job->count = 30;
    job->data = client::word_data(word);
    // With read_first cleared, dispatch() sends the job as a plain write. holds_word lets it past
    // the check for held words, where its own key would otherwise stop it.
    job->read_first = false;
    job->holds_word = true;
    // To the front, so that the merged word follows its read as soon as the line has room and does
    // not age behind other writes.
    write_queue_.push_front(std::move(job));
}

void ScanEngine::note_asked(Station& s)
{
    s.asked += 1;
    // What counts is the recent past: a station back from an outage gets
    // its share, not what it missed.
    if (s.asked < 2000) return;
    // All stations are halved together, so their shares stay comparable: asked 2000 and served
    // 1500 become 1000 and 750, still 0.75.
    for (auto& st : stations_) {
        st->asked /= 2;
        st->served /= 2;
    }
}

void ScanEngine::log_station(const Station& s, int level, const std::string& text) const
{
    log_line(level, "station " + std::to_string(s.number) + " " + text);
}

// A refused address does not go on the line and would tell nothing, so it is taken only when the
// station has no other. Null means the station has no scanned address at all, and dispatch() then
// looks for another way to ask.
std::shared_ptr<ScanEngine::Point> ScanEngine::probe_point(const Station& s) const
{
    // Its first address that the driver did not refuse last time.
    std::shared_ptr<Point> first;
    for (auto& p : points_)
        if (p->config.station == s.number) {
            if (p->quality != Quality::refused) return p;
            if (!first) first = p;
        }
    return first;
}

void ScanEngine::check_overdue(SteadyClock::time_point now)
{
    // A request the driver still holds after all its sends would have
    // timed out (a port lost and reopened in the background holds its
    // requests) counts as a miss now: its value is marked, its station
    // demoted.  The request stays with the driver until it completes.
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& p : pending_) {
        if (p->kind == Kind::probe || p->kind == Kind::init || p->station->state == offline) continue;
        // Each further round of silence is one more miss.
        if (now - p->sent < (p->misses + 1) * settings_.round + Millis(1000)) continue;
        // With a round of 5000 ms, a held request counts its first miss after 6000 ms, the second
        // after 11000 and the third after 16000, so with offline_after = 3 it can take its station
        // offline by itself.
        ++p->misses;
        Station& s = *p->station;
        ++s.failures[quality_name(Quality::no_response)];
        s.last_error = "no answer within " + std::to_string(((p->misses) * settings_.round + Millis(1000)).count()) + " ms";
        s.last_error_at = clock_.wall();
        note_answer(s, Quality::no_response, now);
        // Tested after note_answer(), which may just have put the station and its points offline;
        // that quality is kept and not replaced by no_response.
        if (p->point && p->point->quality != Quality::no_response && p->point->quality != Quality::offline) {
            p->point->quality = Quality::no_response;
            p->point->driver_status = ST_NO_RESPONSE;
            p->point->read_at = clock_.wall();
            publish_due(*p->point, now, false);
        }
    }
}

void ScanEngine::finish_read(Pending& p, const Outcome& o, SteadyClock::time_point now)
{
    Point& point = *p.point;
    // Cleared whatever the outcome, or schedule() would skip this address in every later round.
    point.busy = false;
    point.read_at = clock_.wall();
    point.attempted_at = now;
    ++point.reads;
    point.driver_status = o.driver_status;
    // Only a good read replaces the values and good_at. After a failure the last reading stays,
    // with the new quality beside it.
    if (o.ok()) {
        point.values = client::decode_values(point.config.type, p.exchange->data(), point.config.count, point.config.width);
        point.has_value = true;
        point.quality = Quality::good;
        point.good_at = now;
    } else {
        ++point.failures;
        point.quality = o.completed ? quality_of(o.driver_status) : Quality::refused;
    }
    publish_due(point, now, false);
}

void ScanEngine::set_station_state(Station& s, int state)
{
    // Repeated calls with the same state end here, so went_offline counts transitions and the
    // points are marked once for each.
    if (s.state == state) return;
    s.state = state;
    status_changed_ = true;
    if (state != offline) return;
    ++s.went_offline;
    // Its values keep their last reading and take the quality offline.
    auto now = clock_.now();
    for (auto& p : points_)
        if (p->config.station == s.number && p->quality != Quality::offline) {
            p->quality = Quality::offline;
            p->driver_status = ST_OFFLINE;
            publish_due(*p, now, false);
        }
}

void ScanEngine::schedule(SteadyClock::time_point now)
{
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& g : groups_) {
        if (now < g->next_due) continue;
        // Stepping from the due time keeps the group's phase: due at 5000, handled at 5030, next
        // at 6000. After a long delay, handled at 7200, the next is 8200: missed rounds are
        // dropped, not made up.
        g->next_due += g->config.period;
        if (g->next_due <= now) g->next_due = now + g->config.period;
        // An address whose read of the last round is still queued or
        // outstanding skips this one: a silent station's addresses never
        // hold back the others of the group.
        ++g->rounds;
        bool skipped = false;
        for (auto& p : points_)
            if (p->group == g) {
                // Counted even when the read is skipped below or the station is offline: asked
                // measures the demand, served what was sent, and their ratio is what dispatch()
                // compares.
                if (Station* s = station(p->config.station)) note_asked(*s);
                if (p->busy) {
                    skipped = true;
                    continue;
                }
                // Allows one read per address, queued or outstanding. finish_read() clears it, or
                // dispatch() when it drops the read of an offline station.
                p->busy = true;
                read_queue_.push_back(p);
            }
        // One overrun per group and round, however many of its addresses were skipped.
        if (skipped) {
            ++g->overruns;
            ++overruns_;
        }
    }
}

void ScanEngine::dispatch(SteadyClock::time_point now)
{
    // Each pass sends or refuses one request, until the port is gone, the line is full or nothing
    // can go. A request joins pending_ only after its send, so the in_flight limit holds only
    // while a single thread runs this.
    for (;;) {
        // Choose under the lock, send without it.
        auto chosen = std::make_unique<Pending>();
        std::string refused;
        WriteDone refused_done;
        LinePort* port;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            port = port_;
            if (!port) return;
            int outstanding = static_cast<int>(pending_.size());
            if (outstanding >= config_.in_flight) return;
            Station* target = nullptr;
            // Writes first, then probes, then the read queue in order.
            for (auto it = write_queue_.begin(); it != write_queue_.end() && !target; ++it) {
                Station* s = station((*it)->config.station);
                if (!s || s->state == offline || !s->unit_started) {
                    if (s && s->state != offline) continue;  // its unit start is still outstanding
                    refused = "station " + std::to_string((*it)->config.station) + " is offline";
                    refused_done = (*it)->done;
                    // A merged write can be refused between its read and its write, when it
                    // already holds its word.
                    if ((*it)->holds_word) held_words_.erase(word_key((*it)->config.station, (*it)->config.address));
                    write_queue_.erase(it);
                    break;
                }
                // Plain writes hold their word as well. Suppose a word is 0 and two writes set the
                // bits worth 1 and 2: without the hold both could read 0 and send 1 and 2, losing
                // the first bit. With it the second reads 1 and sends 3.
                const std::string word = word_key((*it)->config.station, (*it)->config.address);
                if (!(*it)->holds_word && held_words_.count(word)) continue;  // another write has the word
                held_words_.insert(word);
                target = s;
                chosen->kind = (*it)->read_first ? Kind::word_read : Kind::write;
                chosen->write = std::move(*it);
                write_queue_.erase(it);
            }
            if (!refused.empty()) {
                ++writes_refused_;
            } else if (!target) {
                for (auto& s : stations_) {
                    if (s->state != offline || now < s->next_probe || s->outstanding != 0) continue;
                    // Moved on at the send already; collect() sets it again from the time a failed
                    // probe ends.
                    s->next_probe = now + config_.probe_period;
                    target = s.get();
                    if (!s->unit_started) {
                        chosen->kind = Kind::init;
                    } else {
                        chosen->kind = Kind::probe;
                        chosen->point = probe_point(*s);
                        if (chosen->point) {
                            // Queued for its group's round: the probe reads it now.
                            auto queued = std::find(read_queue_.begin(), read_queue_.end(), chosen->point);
                            if (queued != read_queue_.end()) read_queue_.erase(queued);
                            chosen->point->busy = true;
                        } else {
                            // Without a scanned address, the station's first writable one is read,
                            // merely to see whether it answers.
                            for (const WriteConfig& w : writes_)
                                if (w.station == s->number && !chosen->probe_read) {
                                    PointConfig read;
                                    read.text = w.text;
                                    read.address = w.address;
                                    read.type = w.type;
                                    read.width = w.width;
                                    read.station = w.station;
                                    chosen->probe_read = read;
                                }
                        }
                    }
                    break;
                }
            }
            if (!target && refused.empty()) {
                // The queued read of the station with the smallest share of
                // what it asked for (the oldest of its reads).
                std::shared_ptr<Point> best;
                // Reads of offline stations are cleared out in the same pass, which is why the
                // choice is kept as a pointer and looked up again afterwards: an erase can
                // invalidate iterators.
                double best_share = 0;
                for (auto it = read_queue_.begin(); it != read_queue_.end();) {
                    Station* s = station((*it)->config.station);
                    if (!s || s->state == offline) {
                        // Not sent: the value keeps its reading, marked offline.
                        Point& p = **it;
                        p.busy = false;
                        p.attempted_at = now;
                        if (p.quality != Quality::offline) {
                            p.quality = Quality::offline;
                            p.driver_status = ST_OFFLINE;
                            publish_due(p, now, false);
                        }
                        it = read_queue_.erase(it);
                        continue;
                    }
                    // These reads stay in the queue in their place. Testing for an empty set first
                    // saves building a key for each queued read.
                    if (!s->unit_started ||
                        (!held_words_.empty() && held_words_.count(word_key(s->number, (*it)->config.address)))) {
                        ++it;
                        continue;
                    }
                    // With 100 reads asked for by each, a station of share 3 served 60 times
                    // stands at 60 / 300 = 0.2 and one of share 1 served 30 times at 0.3, so the
                    // first goes next although it has had more.
                    double share = s->asked > 0 ? s->served / (s->asked * config_.share_of(s->number)) : 0;
                    // The strict comparison keeps the earlier read when shares are equal, and so
                    // the oldest read of the chosen station.
                    if (!best || share < best_share) {
                        best = *it;
                        best_share = share;
                    }
                    ++it;
                }
                if (best) {
                    target = station(best->config.station);
                    // Counted at the choice, so the next pass of this loop already sees the new
                    // share.
                    target->served += 1;
                    chosen->point = best;
                    read_queue_.erase(std::find(read_queue_.begin(), read_queue_.end(), best));
                    chosen->kind = Kind::read;
                }
            }
            if (!target && refused.empty()) return;
            if (target) {
                ++target->outstanding;
                chosen->station = target;
            }
        }
        if (!refused.empty()) {
            if (refused_done) refused_done({{"ok", false}, {"error", refused}, {"ts", rfc3339(clock_.wall())}});
            continue;
        }
        chosen->sent = now;
        const int16_t lu = chosen->station->lu;
        if (chosen->kind == Kind::init)
            chosen->exchange = port->start_unit(chosen->station->number);
        else if (chosen->kind == Kind::probe && chosen->probe_read)
            chosen->exchange = port->read(lu, *chosen->probe_read);
        else if (chosen->kind == Kind::probe && !chosen->point)
            chosen->exchange = port->unit_status(lu);  // a station with no address of its own in the file
        else if (chosen->kind == Kind::probe)
            chosen->exchange = port->read(lu, chosen->point->config);
        else if (chosen->kind == Kind::word_read) {
            // Fetches the whole word that contains the bit: the address at bit 0, read as one
            // long_integer, which finish_word_read() copies into its 32-bit word.
            PointConfig word;
            word.text = chosen->write->config.text;
            word.address = chosen->write->config.address;
            word.address.bit = 0;
            word.type = client::ValueType::long_integer;
            word.width = client::default_width(word.type);
            word.station = chosen->write->config.station;
            chosen->exchange = port->read(lu, word);
        } else if (chosen->kind == Kind::write)
            chosen->exchange = port->write(lu, chosen->write->config, chosen->write->count, chosen->write->data);
        else
            chosen->exchange = port->read(lu, chosen->point->config);
        std::lock_guard<std::mutex> lock(mutex_);
        pending_.push_back(std::move(chosen));
    }
}

// ---- writes ----

void ScanEngine::write(const std::string& address, const json& value, WriteDone done)
{
    // Takes mutex_ itself, so a path that holds the lock has to release it first; a std::mutex
    // cannot be locked twice by one thread.
    auto refuse = [&](const std::string& why) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ++writes_refused_;
        }
        log_line(MVREGION_LOG_WARNING, "write " + zarpelt::visible(address) + " refused: " + why);
        done({{"ok", false}, {"value", value}, {"error", why}, {"ts", rfc3339(clock_.wall())}});
    };
    client::AddressParts parts;
    std::string why;
    const WriteConfig* found = nullptr;
    // A text that does not parse is not refused yet, since it may be a label. The reason in why is
    // used only if no entry matches either.
    bool parsed = client::parse_address(address, settings_.names, parts, why);
    std::unique_lock<std::mutex> lock(mutex_);
    if (closed_) {
        lock.unlock();
        return refuse("the gateway is stopping");
    }
    if (!port_lost_.empty()) {
        std::string lost = "the line's port is lost: " + port_lost_;
        lock.unlock();
        return refuse(lost);
    }
    for (const WriteConfig& w : writes_)
        if ((parsed && w.address == parts) || w.label == address || w.text == address) found = &w;
    // A scanned value's label names its address too (its topic carries it).
    for (auto& p : points_)
        if (!found && p->config.label == address)
            for (const WriteConfig& w : writes_)
                if (w.address == p->config.address) found = &w;
    if (!found) {
        lock.unlock();
        return refuse(parsed ? "not writable: the address is not listed in [writes " + config_.name + "]"
                             : "not writable: " + why);
    }
    auto job = std::make_unique<WriteJob>();
    // Copied while the lock is still held: found points into writes_, which set_scans() may
    // replace as soon as it is released.
    job->config = *found;
    lock.unlock();
    job->value = value;
    // The value, checked against its type and limits.
    std::string text;
    const WriteConfig& w = job->config;
    if (w.type == client::ValueType::text) {
        if (!value.is_string()) return refuse("expected a text");
        text = value.get<std::string>();
        if (text.size() > w.max_length)
            return refuse("the text is longer than " + std::to_string(w.max_length) + " characters");
    } else {
        if (!value.is_number() && !value.is_boolean()) return refuse("expected a number");
        // A boolean counts as 1 or 0 and goes through the same limits. They are compared with the
        // value as given, before it is rounded to a float.
        double d = value.is_boolean() ? (value.get<bool>() ? 1 : 0) : value.get<double>();
        if (w.min && d < *w.min) return refuse("below the lowest value allowed, " + client::real_text(static_cast<float>(*w.min)));
        if (w.max && d > *w.max) return refuse("above the highest value allowed, " + client::real_text(static_cast<float>(*w.max)));
        text = value.is_boolean() ? (value.get<bool>() ? "1" : "0") : value.dump();
        if (w.type == client::ValueType::real && value.is_number()) {
            // What goes out is the nearest float: the answer tells that value.
            float f = static_cast<float>(d);
            // For example 1e-50 is not 0 as a double but becomes 0 as a float.
            if (d != 0 && f == 0)
                return refuse("the real " + text + " is too small for the element: it would go out as 0");
            // A value beyond the float range, such as 1e39, keeps the caller's text and is left to
            // encode_values().
            if (std::isfinite(f)) {
                text = client::real_text(f);
                job->value = std::strtod(text.c_str(), nullptr);
            }
        }
    }
    if (!client::encode_values(w.type, {text}, job->data, job->count, why)) return refuse(why);
    job->read_first = w.merge_bits;
    {
        std::unique_lock<std::mutex> l(mutex_);
        // Asked a second time because the lock was released while the value was checked. If
        // close() emptied the queue in that time, a job added now would get no answer.
        if (closed_) {
            l.unlock();
            return refuse("the gateway is stopping");
        }
        // From here on refuse() must not be used, since its callback has moved into the job.
        job->done = std::move(done);
        write_queue_.push_back(std::move(job));
    }
    // Called without the lock, so the thread it wakes does not run straight into a mutex still
    // held here.
    if (wake_) wake_();
}

}  // namespace zarpelt::gateway
