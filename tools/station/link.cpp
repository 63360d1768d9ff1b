/*
 * Simulates the wire around the engine: request bytes go in with their arrival time, and answer
 * bytes come out when they are due, with faults chosen by seeded random streams. Complete lines go
 * to the engine, and its answers become timed segments in queue_, either directly or after waiting
 * in held_ (reordering) or later_ (slow stations). No clock is read here; the caller passes the
 * time in. It can sleep until next_event, but must call advance before take_due, because take_due
 * looks at queue_ alone.
 */
#include "link.h"

#include <algorithm>

#include "protocol.h"

namespace station {

namespace {

// Replacements for garbled characters: no upper-case letter, so that a
// garbled "A" or response id never reads as a valid one.
constexpr std::string_view kGarbleChars = "abcdefghijklmnopqrstuvwxyz0123456789#$%&*+=?@~";

constexpr std::size_t kNoiseMax = 8;

// Noise characters: anything printable or above 0x7F except "A", so that a
// noise line is never taken for an answer, and no CR, LF or NUL inside it.
char noise_char(std::uint64_t r)
{
    constexpr int printable = 0x7F - 0x20 - 1;  // 0x20..0x7E without 'A'
    constexpr int high = 0xFF - 0x80;           // 0x80..0xFE
    // k runs from 0 to 220, as there are 94 printable and 127 high values. 33 would be 'A' and is
    // shifted to 'B', 93 gives 0x7E, 94 gives 0x80 and 220 gives 0xFE.
    int k = static_cast<int>(r % (printable + high));
    if (k < printable) {
        char c = static_cast<char>(0x20 + k);
        return c >= 'A' ? static_cast<char>(c + 1) : c;
    }
    return static_cast<char>(0x80 + (k - printable));
}

}  // namespace

std::uint64_t Random::next()
{
    // SplitMix64.
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

// Scales the top 53 bits to 0 <= x < 1. As 1 is never reached, a test "draw < p" always hits for p
// = 1 and never for p = 0.
double Random::unit() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }

// Gives 0 to n - 1; n must not be 0.
std::uint64_t Random::below(std::uint64_t n) { return next() % n; }

// Needs a baud rate above 0, which carry checks first. At 9600 baud and 10 bits, 9601 characters
// give q = 1 and r = 1: 10 s plus 1,041,666 ns.
Time LineClock::end() const
{
    // run_chars_ * bits_ bit times, exactly: whole seconds and the remainder
    // apart, so that a long busy run neither overflows nor drifts.
    const long long bits_per_second = baud_;
    const long long char_ns = bits_ * 1'000'000'000LL;
    long long q = run_chars_ / bits_per_second;
    long long r = run_chars_ % bits_per_second;
    long long ns = q * char_ns + (r * char_ns) / bits_per_second;
    return run_start_ + Duration(ns);
}

// Returns when the character has passed completely. One offered before the line is free joins the
// current run behind the others; one offered later starts a new run. Three offered together at
// 9600 baud and 10 bits end after about 1.04, 2.08 and 3.125 ms. Without a baud rate characters
// take no time.
Time LineClock::carry(Time offered)
{
    if (baud_ <= 0) return offered;
    if (!running_ || offered > end()) {
        running_ = true;
        run_start_ = offered;
        run_chars_ = 0;
    }
    ++run_chars_;
    return end();
}

// The clocks and random streams are built from options_, not from the moved-from parameter, so
// options_ must be declared before them in the class.
Link::Link(Engine& engine, LinkOptions options)
    : engine_(engine),
      options_(std::move(options)),
      rx_(options_.baud, options_.char_bits),
      tx_(options_.baud, options_.char_bits),
      // One stream per kind of fault: turning one on leaves the others' choices alone.
      drop_random_(options_.seed ^ 0x64726F7000000001ULL),
      garble_random_(options_.seed ^ 0x6761726200000002ULL),
      jitter_random_(options_.seed ^ 0x6A69747400000003ULL),
      noise_random_(options_.seed ^ 0x6E6F697300000004ULL)
{
}

void Link::log(Time at, const std::string& text)
{
    if (log_) log_(at, text);
}

void Link::receive(std::string_view bytes, Time now)
{
    // Waiting answers that are due by now enter the queue before the new requests can add theirs.
    advance(now);
    stats_.bytes_in += bytes.size();
    for (char c : bytes) {
        Time carried = rx_.carry(now);
        // Kept for the log only, with its line end; the 2 extra characters leave room for CR LF
        // after a line of full length.
        if (raw_line_.size() < LineFramer::kMaxLine + 2) raw_line_ += c;
        if (framer_.push(c)) on_line(carried);
    }
}

// done is the moment the LF has passed the line, and answer delays count from it.
void Link::on_line(Time done)
{
    ++stats_.requests;
    log(done, "rx " + visible(raw_line_));
    raw_line_.clear();
    if (framer_.overlong()) {
        ++stats_.not_understood;
        log(done, "no answer: line longer than " + std::to_string(LineFramer::kMaxLine) + " characters");
        return;
    }
    Reply reply = engine_.handle(framer_.line());
    switch (reply.outcome) {
    case Outcome::answered: ++stats_.answered; break;
    case Outcome::refused: ++stats_.refused; log(done, "refused: " + reply.reason); break;
    case Outcome::not_understood: ++stats_.not_understood; break;
    case Outcome::unknown_station: ++stats_.unknown_station; break;
    }
    // Returning before the draws means that a request without an answer does not shift the fault
    // choices of later ones.
    if (reply.text.empty()) {
        log(done, "no answer: " + reply.reason);
        return;
    }

    // Every answer takes the same draws from every stream, whatever happens
    // to it, so a seed picks the same answers for a fault in every run.
    double drop_draw = drop_random_.unit();
    double garble_draw = garble_random_.unit();
    std::uint64_t garble_where = garble_random_.below(4);
    char garble_char = kGarbleChars[garble_random_.below(kGarbleChars.size())];
    Duration jitter{0};
    std::uint64_t jitter_draw = jitter_random_.next();
    // Spreads evenly over 0 to options_.jitter, both included. The draw above is taken even when
    // jitter is off.
    if (options_.jitter.count() > 0)
        jitter = Duration(static_cast<long long>(jitter_draw % (static_cast<std::uint64_t>(options_.jitter.count()) + 1)));
    double noise_draw = noise_random_.unit();
    std::size_t noise_length = 1 + noise_random_.below(kNoiseMax);
    std::string noise_chars;
    // Draws all eight characters whatever noise_length is, so the stream moves on equally for each
    // answer.
    for (std::size_t i = 0; i < kNoiseMax; ++i) noise_chars += noise_char(noise_random_.next());

    std::string shown = visible(reply.text);
    // Counts from 1 and before the fault tests, so unsent answers count too. An outage with first
    // 3 and count 2 silences the third and fourth answers; testing nth >= first beforehand keeps
    // the subtraction from going below zero.
    const unsigned long nth = ++answers_[reply.station];
    for (const LinkOptions::Outage& o : options_.outages)
        if (o.station == reply.station && nth >= o.first && nth - o.first < o.count) {
            ++stats_.silenced;
            log(done, "fault outage of station " + std::to_string(reply.station) + ": " + shown + " not sent");
            return;
        }
    if (options_.silent.count(reply.station)) {
        ++stats_.silenced;
        log(done, "fault silent station " + std::to_string(reply.station) + ": " + shown + " not sent");
        return;
    }
    if (drop_draw < options_.drop) {
        ++stats_.dropped;
        log(done, "fault drop: " + shown + " not sent");
        return;
    }
    Answer answer;
    answer.text = reply.text;
    if (garble_draw < options_.garble) {
        // Only where the driver's checks see it: the leading A, a letter of
        // the response id, or the LF (which makes a bad terminator).
        static const char* const kWhere[] = {"leading A", "response id", "response id", "terminator"};
        // In "A01 TG 1 ..." index 4 is the T and index 5 the G; the last character is the LF.
        std::size_t at = garble_where == 0 ? 0 : garble_where == 1 ? 4 : garble_where == 2 ? 5
                                                                       : answer.text.size() - 1;
        answer.text[at] = garble_char;
        ++stats_.garbled;
        log(done, std::string("fault garble (") + kWhere[garble_where] + "): " + shown + " becomes " +
                      visible(answer.text));
    }
    if (noise_draw < options_.noise) {
        answer.noise = noise_chars.substr(0, noise_length) + "\r\n";
        ++stats_.noise;
    }
    // Answers join the line's queue in the order of their requests, so jitter
    // delays an answer but never lets it overtake an earlier one.
    answer.ready = done + options_.delay + jitter;
    auto slow = options_.slow.find(reply.station);
    // Only device answers (DG, DS) are slowed, and the station's own delay replaces
    // options_.delay. They skip the reordering below, and other answers may overtake them while
    // they wait.
    if (slow != options_.slow.end() && answer.text.size() > 6 && answer.text[4] == 'D') {
        answer.ready = done + slow->second + jitter;
        // Keeps later_ sorted by ready time, with equal times in request order; advance and
        // next_event rely on the front being the earliest.
        auto at = std::upper_bound(later_.begin(), later_.end(), answer.ready,
                                   [](Time t, const Answer& a) { return t < a.ready; });
        later_.insert(at, std::move(answer));
        return;
    }

    if (!options_.reorder) {
        emit(answer, answer.ready);
        return;
    }
    // The held answer's time ran out before this one is ready, so it goes out alone and the new
    // one may be held in its place.
    if (held_ && held_->deadline < answer.ready) {
        emit(*held_, held_->deadline);
        held_.reset();
    }
    if (held_) {
        ++stats_.reordered;
        log(answer.ready, "fault reorder: " + visible(answer.text) + " goes before " + visible(held_->text));
        emit(answer, answer.ready);
        // Given the same earliest time, it still lands behind the answer just emitted, because
        // emit_piece only appends.
        emit(*held_, answer.ready);
        held_.reset();
    } else {
        answer.deadline = answer.ready + options_.reorder_hold;
        held_ = std::move(answer);
    }
}

// Returns when the last byte is due. With a baud rate each character becomes its own segment;
// without one the piece stays whole. Due times in queue_ never decrease, which take_due needs as
// it stops at the first segment not yet due.
Time Link::emit_piece(std::string_view bytes, Time earliest)
{
    if (options_.baud > 0) {
        for (char c : bytes) {
            last_due_ = tx_.carry(earliest);
            queue_.push_back(Segment{last_due_, std::string(1, c)});
        }
    } else {
        last_due_ = std::max(earliest, last_due_);
        queue_.push_back(Segment{last_due_, std::string(bytes)});
    }
    return last_due_;
}

void Link::emit(const Answer& answer, Time earliest)
{
    ++stats_.sent;
    Time at = earliest;
    if (!answer.noise.empty()) {
        log(at, "fault noise: " + visible(answer.noise));
        at = emit_piece(answer.noise, at);
        if (options_.split > 0) at += options_.split_gap;
    }
    log(at, "tx " + visible(answer.text));
    std::string_view text(answer.text);
    if (options_.split > 0 && text.size() > static_cast<std::size_t>(options_.split)) {
        ++stats_.split;
        for (std::size_t i = 0; i < text.size(); i += options_.split) {
            // The gap counts from the end of the previous piece. With split 4, a text of 10
            // characters goes out as 4, 4 and 2.
            if (i > 0) at += options_.split_gap;
            at = emit_piece(text.substr(i, options_.split), at);
        }
    } else {
        emit_piece(text, at);
    }
}

// Emits with the planned times and not with now, so a late call does not push due times back.
void Link::advance(Time now)
{
    if (held_ && held_->deadline <= now) {
        emit(*held_, held_->deadline);
        held_.reset();
    }
    while (!later_.empty() && later_.front().ready <= now) {
        emit(later_.front(), later_.front().ready);
        later_.erase(later_.begin());
    }
}

std::string Link::take_due(Time now)
{
    std::string out;
    while (!queue_.empty() && queue_.front().due <= now) {
        out += queue_.front().bytes;
        queue_.pop_front();
    }
    stats_.bytes_out += out.size();
    return out;
}

// Gives the earliest of the three waiting places, or nothing when only new input can cause work.
std::optional<Time> Link::next_event() const
{
    std::optional<Time> next;
    if (!queue_.empty()) next = queue_.front().due;
    if (held_ && (!next || held_->deadline < *next)) next = held_->deadline;
    if (!later_.empty() && (!next || later_.front().ready < *next)) next = later_.front().ready;
    return next;
}

// Drops unsent answers along with the partial request. The statistics, the answer counts behind
// outages and the random streams carry on, so a new client continues the fault sequence.
void Link::reset()
{
    framer_.reset();
    raw_line_.clear();
    rx_.reset();
    tx_.reset();
    queue_.clear();
    held_.reset();
    later_.clear();
}

}  // namespace station
