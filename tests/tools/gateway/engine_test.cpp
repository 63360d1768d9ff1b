// The scan engine on a clock the test moves and a line the test plays:
// stations that answer after a while or not at all, a wire that carries one
// answer at a time.  Each case runs minutes of the line in milliseconds of
// the test, with no thread and no sleep.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <set>

#include "engine.h"
#include "ini_fixture.h"
#include "mvregion/mvregion_runtime.h"

namespace {

using namespace zarpelt::gateway;
using zarpelt::Outcome;
using zarpelt::gateway::test::Fixture;

class FakeClock : public EngineClock {
public:
    SteadyClock::time_point now() const override { return at_; }
    SystemClock::time_point wall() const override { return SystemClock::time_point() + (at_ - start_) + std::chrono::hours(500000); }
    void set(SteadyClock::time_point at) { at_ = std::max(at_, at); }
    Millis elapsed() const { return std::chrono::duration_cast<Millis>(at_ - start_); }

private:
    SteadyClock::time_point start_ = SteadyClock::time_point() + std::chrono::hours(1);
    SteadyClock::time_point at_ = start_;
};

// One request as the line carried it.
struct Sent {
    std::string kind;  // "init", "status", "read", "write"
    uint16_t station = 0;
    std::string address;  // the file's text
    Millis at{0};
    SteadyClock::time_point due;
    Outcome outcome;
    std::vector<uint8_t> data;  // a write's, or a read's answer
};

class FakeExchange : public Exchange {
public:
    FakeExchange(const FakeClock& clock, std::shared_ptr<Sent> sent, int16_t lu) : clock_(clock), sent_(std::move(sent)), lu_(lu) {}
    bool done() const override { return clock_.now() >= sent_->due; }
    Outcome outcome() const override { return sent_->outcome; }
    const std::vector<uint8_t>& data() const override { return sent_->data; }
    int16_t lu() const override { return lu_; }

private:
    const FakeClock& clock_;
    std::shared_ptr<Sent> sent_;
    int16_t lu_;
};

// The line: answers take `service` of the wire each, one after the other;
// a silent station's requests end with "no response" after a round, and
// while one is out, its others end at once unsent (the driver's bound on
// a unit's share of the line).  The
// status query and the unit start are answered by whichever station hears
// them (the protocol's SP ON names no station) unless every one is silent.
class FakeLine : public LinePort {
public:
    explicit FakeLine(FakeClock& clock) : clock_(clock) {}

    Millis service{2};
    Millis round{3000};
    std::set<uint16_t> silent;
    std::map<uint16_t, int32_t> answers_with;  // a station's driver status other than 0
    std::set<uint16_t> held;  // the driver keeps these stations' requests (a port lost and reopened)
    std::map<std::string, uint32_t> words;  // by "station:address" (bit 0)
    std::vector<std::shared_ptr<Sent>> sent;
    std::map<int16_t, uint16_t> station_of_lu;

    std::unique_ptr<Exchange> start_unit(uint16_t station) override
    {
        int16_t lu = static_cast<int16_t>(station_of_lu.size());
        station_of_lu[lu] = station;
        return answer(line_answer("init", station), lu);
    }
    std::unique_ptr<Exchange> unit_status(int16_t lu) override { return answer(line_answer("status", station_of_lu[lu]), lu); }
    std::unique_ptr<Exchange> read(int16_t, const PointConfig& p) override
    {
        auto s = record("read", p.station, p.text, silent.count(p.station) == 0);
        s->data.assign(64, 0);
        uint32_t w = words[key(p.station, p.address)];
        std::memcpy(s->data.data(), &w, sizeof w);
        return answer(s, 0);
    }
    std::unique_ptr<Exchange> write(int16_t, const WriteConfig& w, int16_t count, const std::vector<uint8_t>& data) override
    {
        bool heard = silent.count(w.station) == 0;
        auto s = record("write", w.station, w.text, heard);
        s->data = data;
        if (heard) {
            // As the station takes it: a bit write sets the word from the
            // bits given, the others 0.
            uint32_t v = 0;
            if (w.type == zarpelt::client::ValueType::bit) {
                for (int k = 0; k < count; ++k)
                    if ((data[static_cast<size_t>(k / 8)] >> (k % 8)) & 1) v |= 1u << (w.address.bit + k);
            } else {
                std::memcpy(&v, data.data(), std::min(data.size(), sizeof v));
            }
            words[key(w.station, w.address)] = v;
        }
        return answer(s, 0);
    }

    // The bit form (types 1..15) and the word form (17..31) of an area are
    // one word.
    static std::string key(uint16_t station, zarpelt::client::AddressParts a)
    {
        a.bit = 0;
        if (a.type < 16) a.type += 16;
        return std::to_string(station) + ":" + std::to_string(a.type) + ":" + std::to_string(a.address) + ":" +
               std::to_string(a.item);
    }
    // The earliest end of a request still on the line after now.
    SteadyClock::time_point next_due() const
    {
        auto next = SteadyClock::time_point::max();
        for (auto& s : sent)
            if (s->due > clock_.now()) next = std::min(next, s->due);
        return next;
    }
    std::vector<std::shared_ptr<Sent>> of(const std::string& kind, uint16_t station) const
    {
        std::vector<std::shared_ptr<Sent>> out;
        for (auto& s : sent)
            if (s->kind == kind && s->station == station) out.push_back(s);
        return out;
    }

private:
    std::shared_ptr<Sent> line_answer(const std::string& kind, uint16_t station)
    {
        bool anyone = false;
        for (auto& [lu, st] : station_of_lu)
            if (!silent.count(st)) anyone = true;
        return record(kind, station, "", anyone);
    }
    std::shared_ptr<Sent> record(const std::string& kind, uint16_t station, const std::string& address, bool heard)
    {
        auto s = std::make_shared<Sent>();
        s->kind = kind;
        s->station = station;
        s->address = address;
        s->at = clock_.elapsed();
        s->outcome.completed = true;
        if (kind != "init" && kind != "status" && held.count(station)) {
            s->due = SteadyClock::time_point::max();
        } else if (heard && kind != "init" && kind != "status" && answers_with.count(station)) {
            s->due = clock_.now() + service;
            s->outcome.driver_status = answers_with[station];
        } else if (heard) {
            wire_ = std::max(wire_, clock_.now()) + service;
            s->due = wire_;
        } else if (late.count(station) && kind != "init" && kind != "status") {
            // The driver's UnitShare: a unit that is late keeps one request
            // on the line; the others end at once, unsent.
            s->due = clock_.now() + service;
            s->outcome.driver_status = ST_NO_RESPONSE;
        } else {
            s->due = clock_.now() + round;
            s->outcome.driver_status = ST_NO_RESPONSE;
            if (kind != "init" && kind != "status") late.insert(station);
        }
        if (heard) late.erase(station);
        sent.push_back(s);
        return s;
    }
    std::unique_ptr<Exchange> answer(std::shared_ptr<Sent> s, int16_t lu) { return std::make_unique<FakeExchange>(clock_, s, lu); }

    FakeClock& clock_;
    SteadyClock::time_point wire_;
    std::set<uint16_t> late;  // units with a request of theirs unanswered on the line
};

struct Published {
    std::vector<std::pair<std::string, json>> values;
    std::vector<json> statuses;
};

class RecordingSink : public LineSink {
public:
    explicit RecordingSink(Published& into) : into_(into) {}
    void value(const ValueEvent& e) override { into_.values.emplace_back(e.address, e.payload); }
    void status(const json& payload) override { into_.statuses.push_back(payload); }

private:
    Published& into_;
};

std::vector<std::string> log_lines;
void keep_log(void*, int, const char* line) { log_lines.emplace_back(line ? line : ""); }

// A line read from a parameter file's text, its engine, and its fake line.
class EngineTest : public ::testing::Test {
protected:
    void load(const std::string& text)
    {
        Fixture f("[QUANDEL]\nDT1 = SP:N\n" + text);
        std::string error;
        ASSERT_TRUE(read_gateway_config(f.source(), config_, error)) << error;
        EngineSettings s;
        s.line = config_.lines.front();
        s.round = line_.round;
        s.names = config_.names;
        engine_ = std::make_unique<ScanEngine>(s, clock_);
        engine_->set_sink(&sink_);
        engine_->set_port(&line_);
        engine_->set_scans(config_.scans, config_.writes, config_.mqtt,
                           [](const zarpelt::client::AddressParts& a) {
                               return std::to_string(a.number) + ":" + std::to_string(a.address) + ":" + std::to_string(a.bit);
                           });
        log_lines.clear();
        MVRegionSetLogSink(keep_log, nullptr);
        engine_->start_units();
    }
    void TearDown() override { MVRegionSetLogSink(nullptr, nullptr); }

    // Runs the line for a while, turn by turn, as the line's thread would.
    void run_for(Millis span)
    {
        auto end = clock_.now() + span;
        while (clock_.now() < end) {
            auto until = engine_->step();
            clock_.set(std::min({until, line_.next_due(), end}));
        }
    }
    json station_json(uint16_t number) const
    {
        json snap = engine_->snapshot();
        for (auto& s : snap["stations"])
            if (s["station"] == number) return s;
        return {};
    }
    std::vector<std::string> states_published(uint16_t number) const
    {
        std::vector<std::string> out;
        for (auto& st : published_.statuses)
            for (auto& s : st["stations"])
                if (s["station"] == number && (out.empty() || out.back() != s["state"])) out.push_back(s["state"]);
        return out;
    }
    // The station's word under a write entry's address.
    uint32_t word_of(const std::string& label)
    {
        for (const WriteConfig& w : config_.writes)
            if (w.label == label) return line_.words[FakeLine::key(w.station, w.address)];
        ADD_FAILURE() << "no write " << label;
        return 0;
    }
    json write_now(const std::string& address, const json& value)
    {
        json result;
        engine_->write(address, value, [&result](const json& r) { result = r; });
        for (int i = 0; i < 1000 && result.is_null(); ++i) run_for(Millis(10));
        return result;
    }

    FakeClock clock_;
    FakeLine line_{clock_};
    GatewayConfig config_;
    Published published_;
    RecordingSink sink_{published_};
    std::unique_ptr<ScanEngine> engine_;
};

// Stations 1 and 3 on one line, two addresses each at 100 ms; line_keys
// go to [line north].
std::string two_stations_with(const std::string& line_keys)
{
    return R"(
[line north]
port = /dev/null
stations = 1 3
)" + line_keys + R"(
[scan one]
line = north
period = 100ms
a = 1:DO0001:0 long
b = 1:DO0002:0 long
[scan three]
line = north
period = 100ms
c = 3:DO0001:0 long
d = 3:DO0002:0 long
)";
}
const std::string two_stations = two_stations_with("");

TEST_F(EngineTest, ASilentStationDoesNotSlowTheOthers)
{
    line_.silent = {3};
    load(two_stations);
    run_for(Millis(20000));
    // Station 1 kept its period: 200 rounds of two reads in 20 s.
    EXPECT_GE(line_.of("read", 1).size(), 2u * 195);
    json one = station_json(1);
    EXPECT_EQ(one["state"], "online");
}

TEST_F(EngineTest, SpreadsTheGroupsOfAStationOverTheirPeriod)
{
    std::string text = "[line north]\nport = /dev/null\nstations = 1\n";
    for (char g : std::string("abcd"))
        text += std::string("[scan ") + g + "]\nline = north\nperiod = 1s\n" + g + " = 1:DO000" +
                std::to_string(g - 'a' + 1) + ":0 long\n";
    load(text);
    run_for(Millis(5000));
    std::map<std::string, std::vector<long>> at;
    for (auto& s : line_.of("read", 1)) at[s->address].push_back(static_cast<long>(s->at.count() % 1000));
    ASSERT_EQ(at.size(), 4u);
    // Each group keeps its own phase, a quarter of the period from the next.
    std::vector<long> phases;
    for (auto& [address, times] : at) {
        for (long t : times) EXPECT_NEAR(t, times.back(), 5) << address;
        phases.push_back(times.back());
    }
    std::sort(phases.begin(), phases.end());
    for (size_t i = 1; i < phases.size(); ++i) EXPECT_NEAR(phases[i] - phases[i - 1], 250, 10);
}

TEST_F(EngineTest, AnOverloadedLineSkipsRoundsCountsThemAndQueuesNothingWithoutBound)
{
    line_.service = Millis(30);  // 33 answers a second; the group wants 100
    load(R"(
[line north]
port = /dev/null
stations = 1
in_flight = 1
[scan fast]
line = north
period = 100ms
a = 1:DO0001:0 long
b = 1:DO0002:0 long
c = 1:DO0003:0 long
d = 1:DO0004:0 long
e = 1:DO0005:0 long
f = 1:DO0006:0 long
g = 1:DO0007:0 long
h = 1:DO0008:0 long
i = 1:DO0009:0 long
j = 1:DO0010:0 long
)");
    for (int i = 0; i < 50; ++i) {
        run_for(Millis(200));
        json snap = engine_->snapshot();
        ASSERT_LE(snap["queued"].get<int>(), 10);
        ASSERT_LE(snap["outstanding"].get<int>(), 1);
    }
    json groups = engine_->snapshot()["groups"];
    EXPECT_GT(groups[0]["overruns"].get<int>(), 50);
    EXPECT_GE(line_.of("read", 1).size(), 300u);  // the line stayed busy
}

TEST_F(EngineTest, WritesGoBeforeQueuedReads)
{
    line_.service = Millis(20);
    load(two_stations + "[writes north]\nw = 1:DO0009:0 long\n");
    run_for(Millis(1000));
    size_t before = line_.sent.size();
    json result;
    engine_->write("w", 5, [&](const json& r) { result = r; });
    run_for(Millis(100));
    ASSERT_FALSE(result.is_null());
    EXPECT_EQ(result["ok"], true);
    // The first request sent after the write was queued is the write.
    std::string first;
    for (size_t i = before; i < line_.sent.size() && first.empty(); ++i) first = line_.sent[i]->kind;
    EXPECT_EQ(first, "write");
}

// Station 3 falls silent, answers badly or is demoted by the driver behind a
// healthy station 1 (which answers every unit start, as the status query
// names no station); what the gateway shows of station 3 follows its own
// answers only.
struct Phase {
    Millis span;
    enum { answers, silent, garbled, driver_offline, driver_refuses } how;
};
struct StationCase {
    const char* name;
    std::vector<Phase> phases;
    std::vector<std::string> states;  // as the status topic showed them, in order
};
void PrintTo(const StationCase& c, std::ostream* os) { *os << c.name; }

class StationJudged : public EngineTest, public ::testing::WithParamInterface<StationCase> {};

TEST_P(StationJudged, ByItsOwnAnswers)
{
    load(two_stations_with("offline_after = 3\nprobe_period = 2s\n"));
    size_t offline_at = 0;  // requests to station 3 when it went offline
    for (const Phase& phase : GetParam().phases) {
        line_.silent.clear();
        line_.answers_with.clear();
        if (phase.how == Phase::silent) line_.silent = {3};
        if (phase.how == Phase::garbled) line_.answers_with[3] = ST_GARBLED;
        if (phase.how == Phase::driver_offline) line_.answers_with[3] = ST_OFFLINE;
        if (phase.how == Phase::driver_refuses) line_.answers_with[3] = ST_NO_ITEM_NAME;
        for (Millis done{0}; done < phase.span; done += Millis(100)) {
            run_for(Millis(100));
            if (!offline_at && station_json(3)["state"] == "offline") offline_at = line_.of("read", 3).size();
        }
    }
    EXPECT_EQ(states_published(3), GetParam().states);
    // Station 1 never left: it answered throughout.
    EXPECT_EQ(states_published(1), (std::vector<std::string>{"starting", "online"}));
    // The status query went to nobody: an offline station is probed with a
    // read of its own, one every probe_period.
    EXPECT_TRUE(line_.of("status", 3).empty());
    auto reads = line_.of("read", 3);
    for (size_t i = offline_at + 1; offline_at && i < reads.size() && reads[i - 1]->outcome.driver_status; ++i)
        EXPECT_GE((reads[i]->at - reads[i - 1]->at).count(), 2000 - 1) << "probe " << i;
    // The log says each transition once, as the status topic does.
    size_t offline_lines = 0;
    for (auto& l : log_lines)
        if (l.find("station 3 ") != std::string::npos && l.find(": offline") != std::string::npos) ++offline_lines;
    EXPECT_EQ(offline_lines, static_cast<size_t>(std::count(GetParam().states.begin(), GetParam().states.end(), "offline")));
    EXPECT_EQ(station_json(3)["online"], GetParam().states.back() == "online");
}

INSTANTIATE_TEST_SUITE_P(
    Table, StationJudged,
    ::testing::Values(
        StationCase{"SilentFromTheStartForAMinute",
                    {{Millis(60000), Phase::silent}, {Millis(6000), Phase::answers}},
                    {"starting", "offline", "online"}},
        StationCase{"SilentForAMinuteAfterAnswering",
                    {{Millis(2000), Phase::answers}, {Millis(60000), Phase::silent}, {Millis(6000), Phase::answers}},
                    {"starting", "online", "no_answer", "offline", "online"}},
        StationCase{"StaysOfflineWhileSilent",
                    {{Millis(2000), Phase::answers}, {Millis(60000), Phase::silent}},
                    {"starting", "online", "no_answer", "offline"}},
        StationCase{"AGarbledAnswerIsAnAnswer",
                    {{Millis(2000), Phase::garbled}, {Millis(2000), Phase::answers}},
                    {"starting", "online"}},
        // Refused by the driver, nothing went on the line: no verdict.
        StationCase{"ARequestTheDriverRefusedSaysNothing",
                    {{Millis(2000), Phase::answers}, {Millis(5000), Phase::driver_refuses}},
                    {"starting", "online"}},
        StationCase{"TheDriverReportsItOffline",
                    {{Millis(2000), Phase::answers}, {Millis(5000), Phase::driver_offline}, {Millis(6000), Phase::answers}},
                    {"starting", "online", "offline", "online"}}),
    [](const ::testing::TestParamInfo<StationCase>& info) { return std::string(info.param.name); });

// A station that has writes only is probed with a read of its first
// writable address.
TEST_F(EngineTest, AStationWithWritesOnlyIsProbedWithAReadOfItsOwn)
{
    load("[line north]\nport = /dev/null\nstations = 1 4\noffline_after = 1\nprobe_period = 1s\n"
         "[scan one]\nline = north\nperiod = 100ms\na = 1:DO0001:0 long\n"
         "[writes north]\nw = 4:DO0002:0 long\n");
    run_for(Millis(500));
    line_.silent = {4};
    EXPECT_EQ(write_now("w", 3)["ok"], false);
    EXPECT_EQ(station_json(4)["state"], "offline");
    line_.silent.clear();
    run_for(Millis(2500));
    EXPECT_EQ(station_json(4)["state"], "online");
    EXPECT_TRUE(line_.of("status", 4).empty());
    EXPECT_FALSE(line_.of("read", 4).empty());
}

TEST_F(EngineTest, ASilentStationGoesOfflineAfterOfflineAfterOfItsOwnRequests)
{
    line_.silent = {3};
    load(two_stations_with("offline_after = 4\n"));
    for (int i = 0; i < 20000 && station_json(3)["state"] != "offline"; ++i) run_for(Millis(1));
    EXPECT_EQ(station_json(3)["state"], "offline");
    // The fourth of its reads that ended unanswered took it offline.
    size_t ended = 0;
    for (auto& r : line_.of("read", 3)) ended += r->due <= clock_.now();
    EXPECT_EQ(ended, 4u);
    EXPECT_EQ(station_json(3)["good"], 0);
}

}  // namespace

namespace {

// Word 7 is written, then bit 3 set: the word reads 15, or 8 when the
// entry writes the whole word (its other bits 0).  A merge whose read
// fails writes nothing.
struct BitCase {
    const char* name;
    std::string entry;  // of the bit in [writes north]
    bool silent_read;   // the word's read goes unanswered
    uint32_t word;      // the station's word after the writes
    std::string sent;   // what the result says went out ("" : nothing)
    uint32_t first = 7; // the word written first
    const char* error = "not written: the read of the word failed";
};
void PrintTo(const BitCase& c, std::ostream* os) { *os << c.name; }

class BitWrite : public EngineTest, public ::testing::WithParamInterface<BitCase> {};

TEST_P(BitWrite, ChangesOnlyItsBitUnlessTheWholeWordIsAskedFor)
{
    const BitCase& c = GetParam();
    load(two_stations + "[writes north]\nword = 1:DO0001:0 long\nvalve3 = " + c.entry + "\n");
    run_for(Millis(500));
    ASSERT_EQ(write_now("word", c.first)["ok"], true);
    EXPECT_EQ(word_of("word"), c.first);
    if (c.silent_read) line_.silent = {1};
    json result = write_now("valve3", 1);
    EXPECT_EQ(word_of("word"), c.word) << result;
    if (c.sent.empty()) {
        EXPECT_EQ(result["ok"], false);
        EXPECT_NE(result["error"].get<std::string>().find(c.error), std::string::npos) << result;
        EXPECT_TRUE(line_.of("write", 1).size() == 1) << "nothing but the first write went out";
    } else {
        EXPECT_EQ(result["ok"], true) << result;
        EXPECT_EQ(result["sent"].dump(), c.sent);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, BitWrite,
    ::testing::Values(BitCase{"Merged", "1:DO0001:0:3 bit", false, 15, R"({"word":15,"other_bits":"as read"})"},
                      BitCase{"WholeWord", "1:DO0001:0:3 bit whole_word=yes", false, 8, R"({"other_bits":0})"},
                      BitCase{"WholeWordSpelledWithSpaces", "1:DO0001:0:3 bit whole_word = yes", false, 8,
                              R"({"other_bits":0})"},
                      BitCase{"ReadFails", "1:DO0001:0:3 bit", true, 7, ""},
                      // No write carries bit 30: the word is left alone.
                      BitCase{"AWordWithBitsAbove29", "1:DO0001:0:3 bit", false, 1u << 30, "", 1u << 30,
                              "has bits above 29 set"}),
    [](const ::testing::TestParamInfo<BitCase>& info) { return std::string(info.param.name); });

// Two merges of bits of one word, and a scan of it, queued together: each
// merge reads the word the other wrote, so both bits stay set.
TEST_F(EngineTest, MergesOfOneWordGoOneAfterTheOther)
{
    line_.service = Millis(20);
    load(two_stations_with("in_flight = 8\n") +
         "[writes north]\nb0 = 1:DO0001:0:0 bit\nb5 = 1:DO0001:0:5 bit\n");
    run_for(Millis(500));
    json r0, r5;
    engine_->write("b0", 1, [&](const json& r) { r0 = r; });
    engine_->write("b5", 1, [&](const json& r) { r5 = r; });
    run_for(Millis(1000));
    EXPECT_EQ(r0["ok"], true) << r0;
    EXPECT_EQ(r5["ok"], true) << r5;
    EXPECT_EQ(word_of("b0"), 0x21u);
}

}  // namespace

namespace {

// An overloaded line gives each station the same share of what it asked
// for, or the share the file gives it.
struct ShareCase {
    const char* name;
    std::string shares;       // [line] shares
    double expected[5];       // reads a second of stations 1..4
};
void PrintTo(const ShareCase& c, std::ostream* os) { *os << c.name; }

class OverloadedLine : public EngineTest, public ::testing::WithParamInterface<ShareCase> {};

TEST_P(OverloadedLine, ServesEveryStationItsShare)
{
    line_.service = Millis(2);
    std::string text = "[line north]\nport = /dev/null\nstations = 1 2 3 4\nin_flight = 4\n" + GetParam().shares;
    for (int s = 1; s <= 4; ++s) {
        text += "[scan s" + std::to_string(s) + "]\nline = north\nperiod = 10ms\n";
        for (int a = 1; a <= 2; ++a) text += "p" + std::to_string(a) + " = " + std::to_string(s) + ":DO000" + std::to_string(a) + ":0 long\n";
    }
    load(text);
    run_for(Millis(1000));
    size_t before[5];
    for (uint16_t s = 1; s <= 4; ++s) before[s] = line_.of("read", s).size();
    run_for(Millis(10000));
    double rate[5];
    for (uint16_t s = 1; s <= 4; ++s) rate[s] = static_cast<double>(line_.of("read", s).size() - before[s]) / 10.0;
    for (uint16_t s = 1; s <= 4; ++s) {
        EXPECT_NEAR(rate[s], GetParam().expected[s], 10)
            << "station " << s << ": " << rate[1] << " " << rate[2] << " " << rate[3] << " " << rate[4];
    }
    // Each group counts its own overruns.
    json snap = engine_->snapshot();
    for (auto& g : snap["groups"]) {
        // A group that got less than it asked for counts its overruns.
        const int station = g["group"].get<std::string>()[1] - '0';
        if (GetParam().expected[station] < 190) {
            EXPECT_GT(g["overruns"].get<int>(), 100) << g;
        }
    }
}

// Four stations each want 200 reads a second of a line that carries 500.
INSTANTIATE_TEST_SUITE_P(
    Table, OverloadedLine,
    ::testing::Values(ShareCase{"TheSameShareForEach", "", {0, 125, 125, 125, 125}},
                      // 2:1:1:1 of 500: station 1 gets 200, the others 100.
                      ShareCase{"TheSharesTheFileGives", "shares = 1:2\n", {0, 200, 100, 100, 100}}),
    [](const ::testing::TestParamInfo<ShareCase>& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// A request the driver holds past all its sends counts as a miss for its
// value and its station, once per further round of silence.
TEST_F(EngineTest, ARequestHeldPastAllItsSendsCountsAsAMiss)
{
    // Station 3's two reads are held: two misses a round.
    load(two_stations_with("offline_after = 3\n"));
    run_for(Millis(500));
    ASSERT_EQ(station_json(3)["state"], "online");
    line_.held = {3};
    run_for(Millis(line_.round.count() + 1000 + 200));
    json snap = engine_->snapshot();
    for (auto& v : snap["values"]) {
        if (v["station"] == 3) {
            EXPECT_EQ(v["quality"], "no_response") << v;
        }
    }
    EXPECT_EQ(station_json(3)["state"], "no_answer");
    run_for(Millis(line_.round.count() + 200));
    EXPECT_EQ(station_json(3)["state"], "offline") << "each further round of silence is one more miss";
    EXPECT_EQ(station_json(1)["state"], "online");
}

}  // namespace
