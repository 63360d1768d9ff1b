/*
 * Joins what the monitor, the tap and the log report about one line, and keeps each station's
 * health from it. on_monitor files a built request under its DCB and its sequence number; on_tap
 * finds it by that number to count sends, and on_line to store and time the answer. complete takes
 * the record out when the DCB is done and sorts a failure into a kind. Public methods lock mutex_
 * before they touch the members; show and on_line rely on the caller's lock. The free functions
 * turn the figures into totals, text and JSON.
 */
#include "line_watch.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "channel/channel_data.h"
#include "entry/dcb.h"
#include "status_text.h"
#include "visible_text.h"

namespace zarpelt::client {
namespace {

// Set once at program start, so the times that show prints count from there. The steady clock
// keeps them from jumping when the system time is set.
const auto started = SteadyClock::now();

double seconds_since_start() { return std::chrono::duration<double>(SteadyClock::now() - started).count(); }

// The sequence number after the first letter of a request ("G07 ...") or
// an answer ("A07 ..."), or -1.
int sequence_of(const std::string& text, char letter)
{
    if (text.size() < 3 || text[0] != letter || !std::isdigit(static_cast<unsigned char>(text[1])) ||
        !std::isdigit(static_cast<unsigned char>(text[2])))
        return -1;
    // Two digits give 0 to 99: "G07 ..." yields 7.
    return (text[1] - '0') * 10 + (text[2] - '0');
}

// The station's own refusal: "Ann ER WHAT".
bool is_refusal(const std::string& answer) { return answer.size() >= 6 && answer.compare(3, 4, " ER ") == 0; }

// Takes a copy, since sorting must not disturb the caller's samples. Of 4 samples, p 0.5 gives
// rank 2 and so the second smallest, not a mean of the middle two; p 0.95 gives 3.8, rounded up to
// rank 4, the largest.
double percentile(std::vector<double> samples, double p)
{
    if (samples.empty()) return 0;
    std::sort(samples.begin(), samples.end());
    // Nearest rank.
    size_t rank = static_cast<size_t>(std::ceil(p * static_cast<double>(samples.size())));
    return samples[std::clamp<size_t>(rank, 1, samples.size()) - 1];
}

std::string trimmed(std::string text)
{
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

}  // namespace

std::string rfc3339(WallClock::time_point at)
{
    // Whole seconds go through the calendar functions and the remainder is printed by itself: 1500
    // ms becomes second 1 and ".500".
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
    std::time_t seconds = static_cast<std::time_t>(ms / 1000);
    std::tm utc{};
#ifdef _WIN32
    // Both variants fill the caller's tm instead of a shared static one, so threads do not
    // overwrite each other's result. Their arguments stand in opposite order.
    gmtime_s(&utc, &seconds);
#else
    gmtime_r(&seconds, &utc);
#endif
    char text[64];  // room for any year the compiler can imagine
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900, utc.tm_mon + 1,
                  utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<int>(ms % 1000));
    return text;
}

// These names are also the keys under failed_by_kind in health_json, so a changed word changes
// that output too.
const char* failure_kind_name(FailureKind kind)
{
    switch (kind) {
    case FailureKind::none: return "ok";
    case FailureKind::no_response: return "no response";
    case FailureKind::garbled: return "garbled";
    case FailureKind::refused: return "refused by the station";
    case FailureKind::offline: return "offline";
    case FailureKind::port_lost: return "port lost";
    case FailureKind::not_sent: return "not sent";
    case FailureKind::other: return "other";
    }
    return "other";
}

uint64_t Health::failed_total() const
{
    uint64_t n = 0;
    for (const auto& [kind, count] : failed) n += count;
    return n;
}

double Health::median_ms() const { return percentile(response_ms, 0.5); }
double Health::p95_ms() const { return percentile(response_ms, 0.95); }

// Pools the samples of all stations, so that the percentiles of the total are taken over every
// answer and not averaged from the stations' own percentiles. Of the last errors the latest is
// kept; at equal times the higher station number wins, as the map runs in ascending order.
Health total_of(const std::map<uint16_t, Health>& stations)
{
    Health total;
    for (const auto& [station, h] : stations) {
        total.requests += h.requests;
        total.good += h.good;
        total.retries += h.retries;
        for (const auto& [kind, count] : h.failed) total.failed[kind] += count;
        total.response_ms.insert(total.response_ms.end(), h.response_ms.begin(), h.response_ms.end());
        if (h.last_error_at && (!total.last_error_at || *h.last_error_at >= *total.last_error_at)) {
            total.last_error_at = h.last_error_at;
            total.last_error = h.last_error;
        }
    }
    return total;
}

// The test for empty matters: min_element would return the end, which must not be dereferenced.
double Health::min_ms() const { return response_ms.empty() ? 0 : *std::min_element(response_ms.begin(), response_ms.end()); }
double Health::max_ms() const { return response_ms.empty() ? 0 : *std::max_element(response_ms.begin(), response_ms.end()); }
double Health::avg_ms() const
{
    double sum = 0;
    for (double v : response_ms) sum += v;
    return response_ms.empty() ? 0 : sum / static_cast<double>(response_ms.size());
}
double Health::loss_percent() const
{
    // Without requests the loss is 0 rather than a division by zero.
    return requests ? 100.0 * static_cast<double>(failed_total()) / static_cast<double>(requests) : 0;
}

namespace {

// 0, 7.4, 100: a tenth where it is not a whole number.
std::string short_number(double v)
{
    char text[32];
    std::snprintf(text, sizeof text, v == std::floor(v) ? "%.0f" : "%.1f", v);
    return text;
}

// One decimal below 10, none from there on: 3.24 gives "3.2" and 12.3 gives "12". The choice is
// made before rounding, so 9.96 gives "10.0".
std::string ms_figure(double v)
{
    char text[32];
    std::snprintf(text, sizeof text, v < 10 ? "%.1f" : "%.0f", v);
    return text;
}

}  // namespace

std::string summary_line(const Health& total, uint64_t skipped_rounds, uint64_t rounds)
{
    auto plural = [](uint64_t n, const char* one, const char* many) {
        return std::to_string(n) + " " + (n == 1 ? one : many);
    };
    // No rounds means that the run did not count any, and the text then starts with the requests.
    std::string text = rounds ? plural(rounds, "round", "rounds") + ", " : "";
    text += plural(total.requests, "request", "requests") + ", " + std::to_string(total.good) + " ok, " +
            std::to_string(total.failed_total()) + " failed";
    std::string kinds;
    for (const auto& [kind, count] : total.failed)
        if (count) kinds += (kinds.empty() ? "" : ", ") + std::to_string(count) + " " + failure_kind_name(kind);
    if (!kinds.empty()) text += " (" + kinds + ")";
    // Rounded to a tenth first, so that short_number can tell a whole number: 2 failed of 42 is
    // 4.76, printed as 4.8, while 4.98 becomes 5 and prints without a decimal.
    text += ", " + short_number(std::round(total.loss_percent() * 10) / 10) + "% loss";
    text += ", " + plural(total.retries, "retry", "retries");
    if (!total.response_ms.empty())
        text += ", response min/avg/max/p95 " + ms_figure(total.min_ms()) + "/" + ms_figure(total.avg_ms()) + "/" +
                ms_figure(total.max_ms()) + "/" + ms_figure(total.p95_ms()) + " ms";
    if (skipped_rounds) text += ", " + plural(skipped_rounds, "late round skipped", "late rounds skipped");
    return text;
}

nlohmann::ordered_json health_json(const Health& h)
{
    nlohmann::ordered_json failed = nlohmann::ordered_json::object();
    // Lists the kinds explicitly so that each key is present even with a count of 0; the map holds
    // only the kinds that occurred.
    for (FailureKind k : {FailureKind::no_response, FailureKind::garbled, FailureKind::refused, FailureKind::offline,
                          FailureKind::port_lost, FailureKind::not_sent, FailureKind::other}) {
        auto found = h.failed.find(k);
        failed[failure_kind_name(k)] = found == h.failed.end() ? 0 : found->second;
    }
    nlohmann::ordered_json doc = {{"requests", h.requests}, {"ok", h.good},     {"failed", h.failed_total()},
                                  {"failed_by_kind", failed}, {"retries", h.retries}};
    doc["last_error"] = h.last_error.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(h.last_error);
    doc["last_error_time"] =
        h.last_error_at ? nlohmann::ordered_json(rfc3339(*h.last_error_at)) : nlohmann::ordered_json(nullptr);
    doc["loss_percent"] = h.loss_percent();
    // The figures are 0 without samples; the samples count tells that apart from a real 0.
    doc["response_ms"] = {{"samples", h.response_ms.size()}, {"min", h.min_ms()}, {"avg", h.avg_ms()},
                          {"max", h.max_ms()},                {"median", h.median_ms()}, {"p95", h.p95_ms()}};
    return doc;
}

LineWatch& LineWatch::instance()
{
    static LineWatch watch;
    return watch;
}

// Changes only the channel and the display flag; health, port state and counters carry on from
// before.
void LineWatch::attach(ChannelData* channel, bool show)
{
    std::lock_guard<std::mutex> lock(mutex_);
    channel_ = channel;
    show_ = show;
}

void LineWatch::detach()
{
    std::lock_guard<std::mutex> lock(mutex_);
    // From here on on_monitor returns at once, while on_tap and on_log go on recording.
    channel_ = nullptr;
}

void LineWatch::forget(const void* dcb)
{
    std::lock_guard<std::mutex> lock(mutex_);
    by_dcb_.erase(reinterpret_cast<uintptr_t>(dcb));
}

// Called once for each finished DCB, since every call counts a request. On success words is
// cleared. On a failure, the kinds without a text of their own leave words as the caller passed
// it, and last_error takes it over unless it is empty.
std::optional<SentRequest> LineWatch::complete(const void* dcb, uint16_t station, int32_t driver_status,
                                               FailureKind& kind, std::string& words)
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::optional<SentRequest> sent;
    auto found = by_dcb_.find(reinterpret_cast<uintptr_t>(dcb));
    if (found != by_dcb_.end()) {
        sent = found->second;
        by_dcb_.erase(found);
        // The number may by now belong to a later request of another DCB, whose entry has to stay.
        if (by_seq_.count(sent->seq) && by_seq_[sent->seq] == reinterpret_cast<uintptr_t>(dcb)) by_seq_.erase(sent->seq);
    }
    Health& h = health_[station];
    ++h.requests;
    if (driver_status == ST_OK) {
        kind = FailureKind::none;
        words.clear();
        ++h.good;
        return sent;
    }
    // What the line showed wins over the number that the channel last held.
    if (sent && is_refusal(sent->answer)) {
        kind = FailureKind::refused;
        words = "refused by the station: " + visible(sent->answer);
    } else if (port_.lost && (driver_status == ST_SHORT_WRITE || driver_status == ST_NO_RESPONSE ||
                              driver_status == ST_OFFLINE)) {
        kind = FailureKind::port_lost;
        words = "port lost: " + port_.why;
    } else if (driver_status == ST_NO_RESPONSE) {
        kind = FailureKind::no_response;
    } else if (driver_status == ST_OFFLINE) {
        kind = FailureKind::offline;
    } else if (driver_status == ST_GARBLED || driver_status == ST_NO_SEQUENCE ||
               driver_status == ST_UNKNOWN_SEQUENCE || driver_status == ST_RECV_OVERFLOW) {
        kind = FailureKind::garbled;
        // Show what came back for the request, so that the row says how it
        // was damaged.
        if (sent && !sent->answer.empty())
            words = driver_status_words(driver_status) + " (its answer was " +
                    visible(sent->answer) + ")";
    } else {
        kind = FailureKind::other;
    }
    ++h.failed[kind];
    h.last_error = words.empty() ? driver_status_words(driver_status) + " (driver status " + std::to_string(driver_status) + ")"
                                 : words;
    h.last_error_at = WallClock::now();
    return sent;
}

// Counts as a request as well as a failure, so such requests raise the loss percentage.
void LineWatch::not_sent(uint16_t station, const std::string& words)
{
    std::lock_guard<std::mutex> lock(mutex_);
    Health& h = health_[station];
    ++h.requests;
    ++h.failed[FailureKind::not_sent];
    h.last_error = words;
    h.last_error_at = WallClock::now();
}

std::map<uint16_t, Health> LineWatch::health() const
{
    // Hands out a copy made under the lock, so the caller can read it while the other threads go
    // on counting.
    std::lock_guard<std::mutex> lock(mutex_);
    return health_;
}

PortState LineWatch::port() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return port_;
}

uint64_t LineWatch::noise_lines() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return noise_;
}

void LineWatch::set_output(Output output)
{
    std::lock_guard<std::mutex> lock(mutex_);
    output_ = std::move(output);
}

// The output receives each line even when show_ is off; that flag governs stderr alone.
void LineWatch::show(const char* label, const std::string& text)
{
    if (output_) output_(label, text);
    if (!show_) return;
    std::fprintf(stderr, "%8.3f monitor  %-12s %s\n", seconds_since_start(), label, text.c_str());
    std::fflush(stderr);
}

void LineWatch::on_monitor(const char* label, const char* data, uint16_t length)
{
    std::string name = label ? label : "";
    std::lock_guard<std::mutex> lock(mutex_);
    if (!channel_) return;
    if (name.rfind("Request", 0) == 0) {
        // Which slot: the monitor hands over the slot's own text.
        for (MessageSlot& slot : channel_->slots) {
            // Compares addresses, not contents: two slots may hold the same text, and only the
            // address tells which one was built.
            if (data != slot.reqText) continue;
            std::string text(data, length);
            // A build that failed holds no CR LF and is never sent.
            if (slot.msgStatus != PENDING || text.size() < 2 || text.compare(text.size() - 2, 2, "\r\n") != 0) return;
            const DCB* dcb = AddrToPtr<const DCB>(slot.slotDcb);
            SentRequest sent;
            sent.seq = slot.seq;
            sent.text = text;
            // LU is checked against the table before it is used as an index; otherwise the station
            // stays 0.
            if (dcb && channel_->unitTable && dcb->LU >= 0 && dcb->LU < channel_->unitCount)
                sent.station = AddrToPtr<const UnitEntry>(channel_->unitTable)[dcb->LU].station;
            // Replaces any earlier record of this DCB, so the answer and the number of sends start
            // afresh.
            by_dcb_[reinterpret_cast<uintptr_t>(dcb)] = sent;
            by_seq_[sent.seq] = reinterpret_cast<uintptr_t>(dcb);
            // Remembered by its text so that on_tap can tell the first send from a repeat.
            fresh_.push_back(text);
            // A build whose send failed (a lost port) never comes by.
            if (fresh_.size() > 2 * SLOT_COUNT) fresh_.erase(fresh_.begin());
            return;
        }
        return;
    }
    // "Response %X " and "Response Error %X ": the status in hexadecimal.
    // The answer itself was shown as it arrived; a completion that went
    // well, or a receive that ended well, carries nothing more.
    size_t digits = name.find_last_of(' ', name.find_last_not_of(' '));
    // Reads the last word of the label as hexadecimal: "Response Error 1F " gives 31. strtol stops
    // at the trailing blank, and a label without a blank counts as status 0.
    long status = digits == std::string::npos ? 0 : std::strtol(name.c_str() + digits + 1, nullptr, 16);
    if (status == 0) return;
    show("status", std::to_string(status) + " " + driver_status_words(static_cast<int32_t>(status)));
}

// Direction 1 is what the port sent; anything else is taken as received. Received runs need not
// match lines, so they are collected until a line end arrives.
void LineWatch::on_tap(int direction, const char* data, int32_t length)
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::string text(data, static_cast<size_t>(length));
    if (direction == 1) {
        int seq = sequence_of(text, 'G');
        auto f = std::find(fresh_.begin(), fresh_.end(), text);
        // The first send takes the text out of fresh_, so the same text sent again is no longer
        // found and counts as a resend.
        bool resend = f == fresh_.end();
        if (!resend) fresh_.erase(f);
        if (seq >= 0) {
            // Overwritten by each resend, so a response time runs from the latest send and not
            // from the first.
            sent_at_[seq] = SteadyClock::now();
            auto owner = by_seq_.find(seq);
            if (owner != by_seq_.end()) {
                SentRequest& sent = by_dcb_[owner->second];
                ++sent.sends;
                if (resend) ++health_[sent.station].retries;
            }
        }
        show(resend ? "resend" : "request", visible(text));
        return;
    }
    received_ += text;
    size_t end;
    // One run may end several lines, and a line may come in pieces: "A07 1" followed by "2\r\n"
    // reaches on_line once, as "A07 12\r\n".
    while ((end = received_.find('\n')) != std::string::npos) {
        on_line(received_.substr(0, end + 1));
        received_.erase(0, end + 1);
    }
    // A run without line end that fills no reasonable line is noise.
    if (received_.size() > 512) {
        on_line(received_);
        received_.clear();
    }
}

void LineWatch::on_line(const std::string& line)
{
    std::string bare = trimmed(line);
    // The answer may follow noise on the same line: the driver looks for "A".
    size_t a = bare.find('A');
    int seq = a == std::string::npos ? -1 : sequence_of(bare.substr(a), 'A');
    if (seq < 0) {
        ++noise_;
        show("noise", visible(line));
        return;
    }
    auto owner = by_seq_.find(seq);
    if (owner != by_seq_.end()) {
        SentRequest& sent = by_dcb_[owner->second];
        // Only the first answer to a request is timed. A later line with the same number replaces
        // the stored answer but adds no sample.
        bool first = sent.answer.empty();
        // Drops noise before the answer, so "xxA07 12" is stored as "A07 12" and is_refusal finds
        // its mark at the fixed place.
        sent.answer = bare.substr(a);
        auto at = sent_at_.find(seq);
        if (first && at != sent_at_.end() && !is_refusal(sent.answer)) {
            double ms = std::chrono::duration<double, std::milli>(SteadyClock::now() - at->second).count();
            health_[sent.station].response_ms.push_back(ms);
        }
    }
    // Shows the line as it came, noise included, whether or not a request with its number is
    // known.
    show("answer", visible(line));
}

void LineWatch::on_log(const std::string& line)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // "port 'NAME' (handle N) lost: WHY; reopening ..." and "port 'NAME' (handle N) is back".
    if (line.rfind("port '", 0) != 0) return;
    size_t lost = line.find(") lost: ");
    if (lost != std::string::npos) {
        // 8 is the length of ") lost: ". The reason ends at the first ';', or with the line if
        // there is none.
        std::string why = line.substr(lost + 8);
        port_.why = why.substr(0, why.find(';'));
        port_.lost = true;
        port_.lost_at = WallClock::now();
        ++port_.losses;
        show("port", "lost: " + port_.why);
    } else if (line.size() > 8 && line.compare(line.size() - 8, 8, " is back") == 0) {
        // Only the flag is reset; why and losses still tell of the latest loss, and complete stops
        // blaming the port for failures from now on.
        port_.lost = false;
        port_.back_at = WallClock::now();
        show("port", "back");
    }
}

}  // namespace zarpelt::client
