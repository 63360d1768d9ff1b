// UnitShare: each unit's share of the slots, from its first late answer,
// and the hold of the requests of units at their bound; through Driver with
// the timers fired by hand and the driver's manual clock.
#include <algorithm>

#include "config/line_options.h"
#include "fixture/line_fixture.h"

namespace {

class UnitShare : public LineHost {
protected:
    std::map<std::string, std::string> Keys() override { return {{"UnitShare", "1"}}; }
    void SetUp() override
    {
        LineHost::SetUp();
        ASSERT_NE(manualClock, nullptr);
        *manualClock = 1000000;
        other = UnitUp(*line, 5);
        Writes(*line).clear();
        completionOrder.clear();
    }
    // A device read of station's LP element addr, not sent yet.
    DCB* Read(int16_t unit, int station, int addr = 20)
    {
        return IoDcb(*line, 4, unit, UnitTypeWord(17, station, 0), addr, 1, 1, 16);
    }
    void Drain()
    {
        for (int runs = 0; runs < 200 && RunTransmit(*line); ++runs) {
        }
    }
    // Answers every request of station on the line, after ms.
    void AnswerStation(int station, int ms = 10)
    {
        *manualClock += ms * 1000;
        const std::string word = " DG " + std::to_string(station) + " ";
        for (int k = 0; k < 16; ++k) {
            const MessageSlot& slot = data()->slots[k];
            if (slot.msgStatus != RECV_PENDING) continue;  // an idle slot's record may hold anything
            std::string request(slot.reqText, slot.reqLen);
            if (request.find(word) != std::string::npos) Feed(*line, FittingAnswer(request));
        }
    }
    // Answers measured, 10 ms each: station 3's, and station 5's withOther.
    void Measure(bool withOther = true)
    {
        for (int i = 0; i < 40; ++i) {
            Send(Read(lu, 3));
            if (withOther) Send(Read(other, 5));
            Drain();
            AnswerStation(3, 0);
            AnswerStation(5, 10);
        }
        Writes(*line).clear();
        completionOrder.clear();
    }
    int WritesWith(const std::string& part)
    {
        int n = 0;
        for (const std::string& w : Writes(*line)) n += w.find(part) != std::string::npos;
        return n;
    }
    int InFlightOf(int station)
    {
        int n = 0;
        for (const MessageSlot& slot : data()->slots)
            n += slot.msgStatus != IDLE && std::string(slot.reqText, slot.reqLen).find(" DG " + std::to_string(station) + " ") != std::string::npos;
        return n;
    }
    // Station 3 falls silent with 8 requests in flight beside station 5's
    // 8, and is late 200 ms on (its first wait is about 110 ms).
    void LateWithEightInFlight()
    {
        Measure();
        for (int i = 0; i < 8; ++i) {
            Send(Read(lu, 3));
            Send(Read(other, 5));
        }
        Drain();
        ASSERT_EQ(InFlightOf(3), 8) << "a fair share each: the host's queue may hold the other unit's";
        ASSERT_EQ(InFlightOf(5), 8);
        AnswerStation(5, 200);
        Writes(*line).clear();
    }

    int16_t other = 0;
};

// Reproduction: a station switched off held the slots its requests reached
// in the queue, and the other units' requests waited behind them.
TEST_F(UnitShare, ALateUnitKeepsItsRequestsInTheDriverAndTheOthersGoPastThem)
{
    LateWithEightInFlight();
    std::vector<DCB*> held;
    for (int i = 0; i < 8; ++i) {
        held.push_back(Read(lu, 3, 30 + i));
        Send(held.back());
        Send(Read(other, 5));
    }
    Drain();
    EXPECT_EQ(WritesWith(" DG 5 "), 8) << "every request of the healthy unit on the line";
    EXPECT_EQ(WritesWith(" DG 3 "), 0) << "the late unit has requests on the line already";
    for (DCB* dcb : held) EXPECT_EQ(Completions(dcb), 0);

    // Its first answer: it is on time again and what was held goes, in
    // order: nothing of the other unit waits, and it answers.
    AnswerStation(5, 0);
    Feed(*line, "A" + SeqOf(0) + " DG 3 #1 0\r\n");
    Writes(*line).clear();
    Drain();
    ASSERT_EQ(Writes(*line).size(), 8u);
    for (int i = 0; i < 8; ++i)
        EXPECT_NE(Writes(*line)[i].find("LP00" + std::to_string(30 + i)), std::string::npos) << Writes(*line)[i];
}

// One lost answer of a station that answers its other requests is no
// lateness: its requests keep going (a dropped answer costs that request's
// wait, not the station's share).
TEST_F(UnitShare, ALostAnswerAmongAnsweredOnesLeavesTheUnitOnTime)
{
    Measure();
    for (int i = 0; i < 4; ++i) Send(Read(lu, 3, 30 + i));
    Drain();
    *manualClock += 10000;
    for (int k = 1; k < 16; ++k) {
        const MessageSlot& slot = data()->slots[k];
        if (slot.msgStatus != RECV_PENDING) continue;
        std::string request(slot.reqText, slot.reqLen);
        if (request.find(" DG 3 ") != std::string::npos) Feed(*line, FittingAnswer(request));
    }
    ASSERT_EQ(InFlightOf(3), 1) << "the first one's answer was lost";
    *manualClock += 200000;  // it is overdue
    Writes(*line).clear();
    for (int i = 0; i < 4; ++i) {
        Send(Read(lu, 3, 40 + i));
        Send(Read(other, 5));
    }
    Drain();
    EXPECT_EQ(WritesWith(" DG 3 "), 4);
    EXPECT_EQ(WritesWith(" DG 5 "), 4);
}

// Alone on its channel a late unit's requests are held, never ended: a
// slow answer fails nothing that the plain driver completes.
TEST_F(UnitShare, AloneOnItsChannelALateUnitsRequestsAreOnlyHeldAndTheQueueWaitsWhenTheHoldIsFull)
{
    Measure(false);
    const uint32_t demoted = data()->stats.demotedCount;
    DCB* first = Send1(Read(lu, 3));
    Expire(*line, 0);  // late from its first expiry
    std::vector<DCB*> queued;
    for (int i = 0; i < 40; ++i) {
        queued.push_back(Read(lu, 3, 30 + i % 60));
        Send(queued.back());
    }
    Writes(*line).clear();
    Drain();
    EXPECT_TRUE(Writes(*line).empty());
    for (DCB* dcb : queued) EXPECT_EQ(Completions(dcb), 0);
    EXPECT_EQ(data()->stats.demotedCount, demoted);
    Feed(*line, "A" + SeqOf(0) + " DG 3 #1 0\r\n");
    EXPECT_EQ(first->driverStatus, 0);
    Drain();
    EXPECT_EQ(Writes(*line).size(), 16u) << "on time again: the slots fill, held ones first";
    EXPECT_NE(Writes(*line)[0].find("LP0030"), std::string::npos) << Writes(*line)[0];
}

// Beside other units, a unit whose request expired unanswered keeps its
// share of the hold; beyond it its oldest held request ends unsent, as a
// no-response that the offline rule counts: counted, not reported.
TEST_F(UnitShare, AnExpiredUnitBesideOthersKeepsItsShareOfTheHoldTheOldestBeyondItEndsUnreported)
{
    LateWithEightInFlight();
    Expire(*line, 0);
    const size_t reported = FakeMv()->reported.size();
    const uint32_t demoted = data()->stats.demotedCount;
    std::vector<DCB*> silent;
    for (int i = 0; i < 24; ++i) {
        silent.push_back(Read(lu, 3, 30 + i));
        Send(silent.back());
        Send(Read(other, 5));
        Drain();
        AnswerStation(5, 1);
    }
    // Two units active: a share of 16 of the 32 held; 8 ended, oldest first.
    ASSERT_EQ(completionOrder.size(), 8u + 24u + 8u) << "station 5's reads and 8 of station 3's";
    std::vector<DCB*> ended;
    for (DCB* dcb : completionOrder)
        if (std::find(silent.begin(), silent.end(), dcb) != silent.end()) ended.push_back(dcb);
    EXPECT_EQ(ended, std::vector<DCB*>(silent.begin(), silent.begin() + 8));
    for (int i = 0; i < 8; ++i) EXPECT_EQ(silent[i]->driverStatus, i < 4 ? 21 : 23) << i;
    EXPECT_EQ(data()->stats.demotedCount, demoted + 8);
    EXPECT_EQ(FakeMv()->reported.size(), reported) << "not reported one by one";
    EXPECT_EQ(WritesWith(" DG 3 "), 1) << "only the expiry's resend";
}

// Cancel, stop, reset and close reach a held request as they reach a
// queued one: each ends exactly once.
struct Reach {
    const char* name;
    int8_t command;
};
class UnitShareReach : public UnitShare, public testing::WithParamInterface<Reach> {};

TEST_P(UnitShareReach, HeldRequestsEndExactlyOnce)
{
    LateWithEightInFlight();
    std::vector<DCB*> held;
    for (int i = 0; i < 3; ++i) {
        held.push_back(Read(lu, 3, 30 + i));
        Send(held.back());
    }
    Drain();
    ASSERT_EQ(WritesWith(" DG 3 "), 0);
    const int8_t command = GetParam().command;
    if (command == 7) {
        held[1]->command = 7;
        Send(held[1]);
        EXPECT_EQ(held[1]->busy, 0);
        EXPECT_EQ(held[1]->driverStatus, 0) << "found, as a queued request is";
    } else if (command == 12) {
        Send(NewDcb(12, line->index));
    } else {
        Send(NewDcb(command, line->index));
    }
    if (command != 12) {
        Feed(*line, "A" + SeqOf(0) + " DG 3 #1 0\r\n");
        Writes(*line).clear();
        Drain();
        for (int i = 0; i < 8; ++i) {
            AnswerStation(3, 1);
            Drain();
        }
    }
    for (size_t i = 0; i < held.size(); ++i) {
        SCOPED_TRACE(i);
        const bool withdrawn = command == 11 || command == 12 || (command == 7 && i == 1);
        EXPECT_EQ(Completions(held[i]), withdrawn ? 0 : 1);
        EXPECT_EQ(held[i]->busy, 0);
        EXPECT_EQ(WritesWith("LP00" + std::to_string(30 + i)), withdrawn ? 0 : 1);
        if (command == 11 || command == 12) {
            EXPECT_EQ(held[i]->hostStatus, HOST_STOPPED);
        }
        if (!withdrawn) {
            EXPECT_EQ(held[i]->driverStatus, 0);
        }
    }
}
INSTANTIATE_TEST_SUITE_P(Commands, UnitShareReach,
                         testing::Values(Reach{"Cancel", 7}, Reach{"StopChannel", 11}, Reach{"InitChannel", 2},
                                         Reach{"CloseChannel", 12}),
                         [](const testing::TestParamInfo<Reach>& info) { return info.param.name; });

// Reproduction: a station switched off mid-run, on a line scanned round
// robin by a host that keeps 32 reads outstanding (the next one submitted as
// one ends), every answer of the others 10 ms after its request.  With the
// driver's defaults the others go on; with every key at 0 the plain protocol
// behaviour has the silent station's reads fill the slots for its time-outs.
struct Scan {
    double longestGapS = 0;  // the longest time a healthy station went without a good read
    double rateKept = 0;     // their good reads per second after the switch-off against before
    size_t reports = 0;      // error reports from 10 s after the switch-off on, for 30 s
};
class SwitchedOff : public LineHost, public testing::WithParamInterface<bool> {
protected:
    std::map<std::string, std::string> Keys() override
    {
        std::map<std::string, std::string> keys;
        for (const LineOptionKey& option : LINE_OPTION_KEYS) keys[option.key] = GetParam() ? "" : "0";
        return keys;
    }
    Scan Run()
    {
        *manualClock = 1000000;
        const int stations[] = {3, 5, 6, 7};
        int16_t units[] = {lu, UnitUp(*line, 5), UnitUp(*line, 6), UnitUp(*line, 7)};
        const int64_t start = *manualClock, off = start + 5000000, end = off + 40000000;
        std::map<DCB*, int> issued;  // outstanding reads and their station's index
        int next = 0;
        std::vector<int64_t> last(4, start);
        long before = 0, after = 0;
        size_t reportsAt = 0;
        Scan scan;
        onCompletion = [&](DCB* dcb) {
            auto found = issued.find(dcb);
            if (found == issued.end()) return;
            const int s = found->second;
            issued.erase(found);
            if (s == 0 || dcb->driverStatus != 0) return;
            const int64_t now = *manualClock;
            if (now > off) scan.longestGapS = std::max(scan.longestGapS, (now - std::max(last[s], off)) / 1e6);
            last[s] = now;
            (now <= off ? before : after) += now > start + 1000000;
        };
        for (int64_t now = start; now < end; now += 10000) {
            *manualClock = now;
            if (now >= off + 10000000 && reportsAt == 0) reportsAt = FakeMv()->reported.size();
            while (issued.size() < 32) {
                DCB* dcb = IoDcb(*line, 4, units[next], UnitTypeWord(17, stations[next], 0), 20, 1, 1, 16);
                issued[dcb] = next;
                next = (next + 1) % 4;
                Send(dcb);
            }
            for (int runs = 0; runs < 100 && RunTransmit(*line); ++runs) {
            }
            *manualClock = now + 10000;
            for (int k = 0; k < 16; ++k) {
                const MessageSlot& slot = data()->slots[k];
                if (slot.msgStatus != RECV_PENDING) continue;
                std::string request(slot.reqText, slot.reqLen);
                if (now < off || request.find(" DG 3 ") == std::string::npos) Feed(*line, FittingAnswer(request));
            }
            for (int k = 0; k < 16; ++k) {
                Timer& timer = TimerOf(data()->slots[k].respTimer);
                if (timer.armed && timer.startedAt + timer.period * 1000LL <= now + 10000) Fire(data()->slots[k].respTimer);
            }
        }
        for (int s = 1; s < 4; ++s) scan.longestGapS = std::max(scan.longestGapS, (end - std::max(last[s], off)) / 1e6);
        scan.rateKept = (after / 40.0) / (before / 4.0);
        scan.reports = FakeMv()->reported.size() - reportsAt;
        onCompletion = nullptr;
        return scan;
    }
};

TEST_P(SwitchedOff, TheHealthyStationsGoOnWithTheDefaults)
{
    const Scan scan = Run();
    RecordProperty("longest_gap_ms", static_cast<int>(scan.longestGapS * 1000));
    RecordProperty("rate_kept_permille", static_cast<int>(scan.rateKept * 1000));
    RecordProperty("reports", static_cast<int>(scan.reports));
    if (GetParam()) {
        EXPECT_LE(scan.longestGapS, 0.5);
        EXPECT_GE(scan.rateKept, 0.9);
        EXPECT_LE(scan.reports, 5u) << "a handful for a demoted station in 30 s";
    } else {
        EXPECT_GT(scan.longestGapS, 10.0) << "the plain behaviour stalls the line";
    }
}
INSTANTIATE_TEST_SUITE_P(Keys, SwitchedOff, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) { return info.param ? "Defaults" : "AllZero"; });

}  // namespace
