// The line model with hand-set times: character times at a baud rate,
// answer latency, and every injected fault, with their seeds.
#include <gtest/gtest.h>

#include <set>

#include "link.h"

namespace station {
namespace {

using std::chrono::milliseconds;

// The tests hand every time to the link themselves, so no real clock is read and exact times can
// be compared. The start lies one second after Time{}, apart from a default-constructed time.
const Time t0 = Time{} + std::chrono::seconds(1);

// k characters of bits each (10: 8N1), as the line counts them: exact,
// rounded down once.
Duration chars(long long k, long baud, int bits = 10) { return Duration(k * bits * 1'000'000'000LL / baud); }

// One portion of output and the moment it was due. Equality covers both, so comparing two runs
// compares their timing as well as their bytes.
struct Sent {
    Time at;
    std::string bytes;
    bool operator==(const Sent& o) const { return at == o.at && bytes == o.bytes; }
};

// Everything the link puts on the line from now on, step by step at the
// times it names.
std::vector<Sent> drain(Link& link)
{
    std::vector<Sent> sent;
    // The loop ends when the link has no further event, so it relies on each step using up the
    // event it was given. An event still reported after its own time was handled would keep this
    // running forever.
    while (std::optional<Time> next = link.next_event()) {
        // The link is brought up to the event's time before its output is collected. An event that
        // yields no bytes leaves no entry, so the size of the result counts real portions of
        // output.
        link.advance(*next);
        std::string bytes = link.take_due(*next);
        if (!bytes.empty()) sent.push_back(Sent{*next, bytes});
    }
    return sent;
}

std::string joined(const std::vector<Sent>& sent)
{
    std::string all;
    for (const Sent& s : sent) all += s.bytes;
    return all;
}

// The text of n tag reads with sequence numbers 00, 01, ...
std::string tag_reads(int n)
{
    std::string text;
    const char* tags[] = {"T00012,PV", "LEVEL,MODE", "TEMP,STATE", "T00007,SP"};
    for (int k = 0; k < n; ++k) {
        char line[40];
        // The sequence number has two digits and starts again at 00 after 99, so numbers repeat in
        // runs of more than 100 requests. The longest line here is 21 characters, well within the
        // buffer.
        std::snprintf(line, sizeof line, "G%02d TG 1 %s\r\n", k % 100, tags[k % 4]);
        text += line;
    }
    return text;
}

// "Ann" of every line of the output that starts with "A" (noise lines
// never do).
std::vector<std::string> answer_numbers(const std::string& all)
{
    std::vector<std::string> numbers;
    std::size_t start = 0;
    for (std::size_t end = all.find("\r\n"); end != std::string::npos; end = all.find("\r\n", start)) {
        // Lines are split at CR LF and an unfinished tail is ignored. This suits output without
        // garbling: a changed LF would join two lines and hide the second answer.
        if (all[start] == 'A') numbers.push_back(all.substr(start, 3));
        start = end + 2;
    }
    return numbers;
}

class StationLink : public ::testing::Test {
protected:
    // Delivers all requests in one piece at t0 and plays the link to its end. The engine and the
    // link are new for each call, so two runs in one test share no stored values and no random
    // state.
    std::vector<Sent> run(const LinkOptions& options, const std::string& requests)
    {
        Engine fresh(default_plant());
        Link link(fresh, options);
        link.receive(requests, t0);
        std::vector<Sent> sent = drain(link);
        // The link ends with this call, so its counters are copied out. The next run overwrites
        // them; a test that compares two runs must save the first set.
        stats = link.stats();
        return sent;
    }
    LinkStats stats;
};

TEST_F(StationLink, EachCharacterIsHandedOutWhenTheLineHasCarriedIt)
{
    // 8N1, and 8E1 or 8N2: a parity or a second stop bit is one bit more.
    for (int bits : {10, 11}) {
        SCOPED_TRACE(bits);
        LinkOptions options;
        options.baud = 9600;
        options.char_bits = bits;
        options.delay = milliseconds(5);
        std::vector<Sent> sent = run(options, "G07 TG 1 T00012,PV\r\n");  // 20 characters
        ASSERT_EQ(joined(sent), "A07 TG 1 25.5\r\n");
        ASSERT_EQ(sent.size(), 15u);
        const Time start = t0 + chars(20, 9600, bits) + milliseconds(5);
        for (std::size_t i = 0; i < sent.size(); ++i)
            EXPECT_EQ(sent[i].at, start + chars(i + 1, 9600, bits)) << "character " << i;
    }
}

TEST_F(StationLink, PipelinedAnswersOverlapTheirRoundTrips)
{
    LinkOptions options;
    options.baud = 9600;
    options.delay = milliseconds(50);
    // The second request arrives behind the first; each answer waits its own
    // 50 ms, so the second does not wait for the first's round trip.
    std::vector<Sent> sent = run(options, "G01 TG 1 T00012,PV\r\nG02 TG 1 T00012,PV\r\n");
    ASSERT_EQ(joined(sent), "A01 TG 1 25.5\r\nA02 TG 1 25.5\r\n");
    // The first answer ends at about 20.83 + 50 + 15.63 = 86.46 ms. The second request was
    // complete at 41.67 ms, so its first character is due at 92.71 ms, far sooner than if its 50
    // ms began after the first answer.
    EXPECT_EQ(sent[14].at, t0 + chars(20, 9600) + milliseconds(50) + chars(15, 9600));
    EXPECT_EQ(sent[15].at, t0 + chars(40, 9600) + milliseconds(50) + chars(1, 9600));
    EXPECT_EQ(sent.back().at, t0 + chars(40, 9600) + milliseconds(50) + chars(15, 9600));
}

TEST_F(StationLink, BusyLineSerialisesAnswersWithoutDrift)
{
    // Answers (37 characters) longer than requests (22): the line never
    // rests, and after 500 answers the last character is due at exactly 500
    // answers' character time after the first began.
    LinkOptions options;
    options.baud = 115200;
    std::string requests;
    for (int k = 0; k < 500; ++k) requests += "G08 DG 1 #8 LP0000PV\r\n";
    std::vector<Sent> sent = run(options, requests);
    ASSERT_EQ(sent.size(), 500u * 37);
    // No delay is set, so the first answer starts as soon as its 22 characters are in. The second
    // request is complete at 44 character times, but the line is busy until 59, so its answer
    // follows at once, without a gap.
    const Time first_start = t0 + chars(22, 115200);
    EXPECT_EQ(sent.front().at, first_start + chars(1, 115200));
    EXPECT_EQ(sent[37].at, first_start + chars(38, 115200));
    // Times must be worked out from the start of the busy stretch, not added up from rounded
    // steps. A character lasts 86805.55... ns; dropping the fraction each time would put the last
    // of the 18500 characters about 10 µs early.
    EXPECT_EQ(sent.back().at, first_start + chars(500 * 37, 115200));
}

TEST_F(StationLink, WithoutBaudAnswersLeaveAfterTheDelay)
{
    LinkOptions options;
    options.delay = milliseconds(3);
    std::vector<Sent> sent = run(options, "G01 SP ON \r\n");
    // Without a baud rate characters take no time in either direction, so the answer leaves as one
    // portion and not character by character.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].at, t0 + milliseconds(3));
    EXPECT_EQ(sent[0].bytes, "A01 SP ON\r\n");
}

// A slow station's device answers come after their own delay, and the
// answers behind them (tags, other stations) do not wait for them.
TEST_F(StationLink, ASlowStationsDeviceAnswersComeLateWithoutHoldingUpTheOthers)
{
    LinkOptions options;
    options.delay = milliseconds(3);
    options.slow[3] = milliseconds(40);
    std::vector<Sent> sent = run(options, "G01 DG 3 #1 LP0020PV\r\nG02 TG 1 LEVEL,PV\r\nG03 DG 1 #1 LP0020PV\r\n");
    EXPECT_EQ(answer_numbers(joined(sent)), (std::vector<std::string>{"A02", "A03", "A01"}));
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].at, t0 + milliseconds(3));
    EXPECT_EQ(sent[1].at, t0 + milliseconds(40));
    EXPECT_EQ(sent[1].bytes.substr(0, 8), "A01 DG 3");
}

TEST_F(StationLink, JitterStaysInItsRangeAndKeepsTheOrder)
{
    LinkOptions options;
    options.delay = milliseconds(10);
    options.jitter = milliseconds(20);
    Engine engine(default_plant());
    Link link(engine, options);
    // Requests 50 ms apart: each answer 10 to 30 ms after its request.
    for (int k = 0; k < 50; ++k) link.receive("G01 TG 1 LEVEL,PV\r\n", t0 + milliseconds(50 * k));
    std::vector<Sent> sent = drain(link);
    ASSERT_EQ(sent.size(), 50u);
    std::set<Duration> latencies;
    for (int k = 0; k < 50; ++k) {
        // The requests are further apart than the longest latency of 30 ms, so no answer waits
        // behind an earlier one and the difference is the delay and jitter alone.
        Duration latency = sent[k].at - (t0 + milliseconds(50 * k));
        EXPECT_GE(latency, milliseconds(10));
        EXPECT_LE(latency, milliseconds(30));
        latencies.insert(latency);
    }
    EXPECT_GT(latencies.size(), 40u) << "the jitter varies";

    // Requests at once: the jitter does not overtake an earlier answer.
    std::vector<std::string> numbers = answer_numbers(joined(run(options, tag_reads(100))));
    // All 100 requests arrive together here. If the first answer draws 25 ms and the second 12 ms,
    // the second has to wait, or the driver would see the numbers out of order.
    ASSERT_EQ(numbers.size(), 100u);
    for (std::size_t k = 0; k < numbers.size(); ++k) {
        char seq[8];
        std::snprintf(seq, sizeof seq, "A%02u", static_cast<unsigned>(k % 100));
        EXPECT_EQ(numbers[k], seq);
    }
}

LinkOptions every_fault(std::uint64_t seed)
{
    LinkOptions options;
    options.seed = seed;
    options.baud = 19200;
    options.delay = milliseconds(2);
    options.jitter = milliseconds(4);
    options.drop = 0.2;
    options.garble = 0.2;
    options.noise = 0.2;
    options.split = 5;
    return options;
}

TEST_F(StationLink, SameSeedSameFaultsAtTheSameTimes)
{
    std::vector<Sent> first = run(every_fault(42), tag_reads(200));
    // Saved now because the second run replaces the fixture's counters.
    LinkStats first_stats = stats;
    std::vector<Sent> second = run(every_fault(42), tag_reads(200));
    EXPECT_TRUE(first == second);
    // Two runs without faults would also be equal, so these checks make sure that faults did occur
    // in the runs compared.
    EXPECT_GT(first_stats.dropped, 0u);
    EXPECT_GT(first_stats.garbled, 0u);
    EXPECT_GT(first_stats.noise, 0u);
    EXPECT_FALSE(run(every_fault(43), tag_reads(200)) == first);
}

// Which answers an earlier fault picks does not move when another is added.
TEST_F(StationLink, FaultKindsChooseIndependently)
{
    LinkOptions drop_only;
    drop_only.drop = 0.3;
    LinkOptions more = drop_only;
    more.jitter = milliseconds(5);
    more.noise = 0.5;
    std::vector<std::string> without = answer_numbers(joined(run(drop_only, tag_reads(300))));
    EXPECT_LT(without.size(), 250u);
    // Both runs use the default seed. If all faults drew from one random sequence, the extra draws
    // for jitter and noise would shift which answers are dropped and the lists would differ.
    EXPECT_EQ(answer_numbers(joined(run(more, tag_reads(300)))), without);
}

TEST_F(StationLink, DropLosesAnswersAtItsRate)
{
    LinkOptions options;
    options.drop = 1;
    EXPECT_TRUE(run(options, tag_reads(20)).empty());
    EXPECT_EQ(stats.dropped, 20u);
    options.drop = 0.25;
    run(options, tag_reads(400));
    // A rate of 0.25 over 400 answers gives 100 on average with a standard deviation near 9, so
    // the limits leave more than four deviations on either side.
    EXPECT_GT(stats.dropped, 60u);
    EXPECT_LT(stats.dropped, 140u);
    EXPECT_EQ(stats.sent + stats.dropped, 400u);
}

// A garbled answer must never pass for a good one: only its leading A, a
// letter of its response id or its LF change, and never to an upper-case
// letter, CR or LF.
TEST_F(StationLink, GarbledAnswersDifferWhereTheDriverLooks)
{
    const std::string requests = tag_reads(200) + "G50 DG 3 #2 LP0020PV\r\nG51 TS 1 LEVEL,PV 1\r\n";
    LinkOptions clean_options;
    std::string clean = joined(run(clean_options, requests));
    LinkOptions options;
    options.garble = 1;
    std::string garbled = joined(run(options, requests));
    // Garbling replaces a character and never adds or removes one. The two outputs can therefore
    // be compared position by position, with the clean run giving the line limits.
    ASSERT_EQ(clean.size(), garbled.size());
    EXPECT_EQ(stats.garbled, 202u);
    std::set<int> places;
    std::size_t start = 0;
    // Line ends are searched in the clean text, because the LF may be the very character that was
    // changed in the garbled one.
    for (std::size_t end = clean.find('\n'); end != std::string::npos; end = clean.find('\n', start)) {
        int differences = 0;
        for (std::size_t i = start; i <= end; ++i) {
            if (clean[i] == garbled[i]) continue;
            ++differences;
            // The LF gets the place -1, since its offset depends on the length of the answer. In
            // "A07 TG 1" the other permitted places are 0 for the A and 4 and 5 for the letters of
            // TG.
            int place = i == end ? -1 : static_cast<int>(i - start);
            places.insert(place);
            EXPECT_TRUE(place == 0 || place == 4 || place == 5 || place == -1) << place;
            EXPECT_FALSE(garbled[i] >= 'A' && garbled[i] <= 'Z');
            EXPECT_NE(garbled[i], '\r');
            EXPECT_NE(garbled[i], '\n');
            EXPECT_NE(garbled[i], '\0');
        }
        EXPECT_EQ(differences, 1) << clean.substr(start, end - start);
        start = end + 1;
    }
    EXPECT_EQ(places.size(), 4u) << "every kind of garbling occurs";
}

TEST_F(StationLink, NoiseIsAJunkLineThatNeverStartsAnAnswer)
{
    LinkOptions options;
    options.noise = 1;
    std::vector<Sent> sent = run(options, tag_reads(50));
    EXPECT_EQ(stats.noise, 50u);
    std::string all = joined(sent);
    std::size_t at = 0;
    for (int k = 0; k < 50; ++k) {
        // With noise at 1 the output alternates strictly between a junk line and an answer, and
        // each turn of the loop takes one such pair.
        std::size_t noise_end = all.find("\r\n", at);
        ASSERT_NE(noise_end, std::string::npos);
        std::string noise = all.substr(at, noise_end - at);
        EXPECT_GE(noise.size(), 1u);
        EXPECT_LE(noise.size(), 8u);
        // The explicit length 4 puts the NUL into the searched set; without it the set would end
        // at LF. An A is barred anywhere in the junk, not just at its start.
        EXPECT_EQ(noise.find_first_of(std::string("A\r\n\0", 4)), std::string::npos) << noise;
        std::size_t answer_end = all.find("\r\n", noise_end + 2);
        ASSERT_NE(answer_end, std::string::npos);
        char seq[8];
        std::snprintf(seq, sizeof seq, "A%02d", k % 100);
        EXPECT_EQ(all.substr(noise_end + 2, 3), seq);
        at = answer_end + 2;
    }
    // Nothing may follow the last pair, such as a further noise line without its answer.
    EXPECT_EQ(at, all.size());
}

TEST_F(StationLink, SplitAnswersLeaveInPiecesWithGaps)
{
    LinkOptions options;
    options.split = 4;
    options.split_gap = milliseconds(2);
    options.delay = milliseconds(1);
    std::vector<Sent> sent = run(options, "G07 TG 1 T00012,PV\r\n");
    // The 15 characters leave as 4, 4, 4 and 3. The delay holds for the first piece and the gap
    // comes before each later one, so they are due at 1, 3, 5 and 7 ms. The counter rises by one
    // for the answer, not by its pieces.
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(sent[0].bytes, "A07 ");
    EXPECT_EQ(sent[3].bytes, "5\r\n");
    for (std::size_t k = 0; k < sent.size(); ++k) EXPECT_EQ(sent[k].at, t0 + milliseconds(1 + 2 * k));
    EXPECT_EQ(stats.split, 1u);
}

TEST_F(StationLink, ReorderSwapsPairsAndReleasesALoneAnswer)
{
    LinkOptions options;
    options.reorder = true;
    options.reorder_hold = milliseconds(50);
    std::vector<Sent> sent = run(options, tag_reads(3));
    // The first answer is held until the second is ready, and both then leave together as one
    // portion, the later first. The third finds no partner and goes out alone when the hold time
    // of 50 ms ends. The counter counts the pair once.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].at, t0);
    EXPECT_EQ(answer_numbers(sent[0].bytes), (std::vector<std::string>{"A01", "A00"}));
    EXPECT_EQ(sent[1].at, t0 + milliseconds(50));
    EXPECT_EQ(answer_numbers(sent[1].bytes), (std::vector<std::string>{"A02"}));
    EXPECT_EQ(stats.reordered, 1u);
}

TEST_F(StationLink, SilentStationNeverAnswers)
{
    LinkOptions options;
    options.silent = {3};
    EXPECT_EQ(joined(run(options, "G01 DG 3 #1 LP0020PV\r\nG02 DG 1 #1 LP0000PV\r\n")), "A02 DG 1 #1 10\r\n");
    EXPECT_EQ(stats.silenced, 1u);
    options.silent = {1};  // the tag station
    // SP ON names no station and the 1 in "TG 1" is a count, yet both are silenced, because they
    // are answered by the tag station. The request to station 3 goes through, as the new run no
    // longer silences it.
    EXPECT_EQ(joined(run(options, "G03 SP ON \r\nG04 TG 1 LEVEL,PV\r\nG05 DG 3 #1 LP0020PV\r\n")),
              "A05 DG 3 #1 150\r\n");
    EXPECT_EQ(stats.silenced, 2u);
}

TEST_F(StationLink, ResetForgetsTheClientsLine)
{
    Engine engine(default_plant());
    LinkOptions options;
    options.delay = milliseconds(10);
    Link link(engine, options);
    link.receive("G01 SP ON \r\nG02 TG 1 LEV", t0);
    // At this point the first answer is still waiting out its 10 ms and the second request is half
    // received. Both must go: a kept fragment would join onto the next request and spoil it.
    link.reset();
    link.receive("G03 SP ON \r\n", t0 + milliseconds(1));
    std::vector<Sent> sent = drain(link);
    EXPECT_EQ(joined(sent), "A03 SP ON\r\n");
    // The counters outlive the reset. The first and third requests count, while the unfinished
    // second one never became a request.
    EXPECT_EQ(link.stats().requests, 2u);
}

TEST_F(StationLink, StatisticsCountEveryOutcome)
{
    run(LinkOptions(), "G01 TG 1 LEVEL,PV\r\nG02 TG 1 NONE,PV\r\nnoise\r\nG03 DG 9 #1 LP0000PV\r\n");
    EXPECT_EQ(stats.requests, 4u);
    EXPECT_EQ(stats.answered, 1u);
    EXPECT_EQ(stats.refused, 1u);
    EXPECT_EQ(stats.not_understood, 1u);
    EXPECT_EQ(stats.unknown_station, 1u);
    // A refusal is also put on the line, as an "ER" answer, so two are sent. The line that is not
    // understood and the request to station 9 count as requests but send nothing.
    EXPECT_EQ(stats.sent, 2u);
}

}  // namespace
}  // namespace station
