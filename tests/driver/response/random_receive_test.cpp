// Arbitrary bytes in arbitrary pieces into a channel with requests in
// flight, with cancels, resets and expiries in between: nothing may crash,
// nothing may be written outside its buffer or into one the host has back,
// an intact answer is never reported as a failure, and every DCB ends
// exactly once (completed, or withdrawn by its cancel).  Run under the
// sanitizers too.
#include <random>

#include "config/line_options.h"
#include "fixture/library.h"
#include "fixture/line_fixture.h"

namespace {
// Run with the line options off, and with all of them on.
class RandomReceive : public LineHost, public testing::WithParamInterface<bool> {
protected:
    std::map<std::string, std::string> Keys() override
    {
        std::map<std::string, std::string> keys = {{"DT5", "MODE:S"}, {"S0", "RUN"}, {"S1", "AUTO"}};
        if (GetParam())
            for (const LineOptionKey& option : LINE_OPTION_KEYS) keys[option.key] = "1";
        return keys;
    }
    void SetUp() override
    {
        LineHost::SetUp();
        // The options' waits run on the driver's clock: each expiry moves it
        // by its timer's period, so that the drain below ends every request.
        clock = static_cast<int64_t*>(LibrarySymbol(library, "ManualClockMicros"));
        *clock = 1000000;
        clockFollowsTimers = true;
        // A second unit, so that the bound on each unit's share and the
        // hold of the requests of a unit at its bound take part.
        other = UnitUp(*line, 4);
        Writes(*line).clear();
        completions.clear();
        completionStatus.clear();
        completionOrder.clear();
    }
    void TearDown() override
    {
        *clock = -1;
        LineHost::TearDown();
    }
    int64_t* clock = nullptr;
    int16_t other = 0;

    static DCB* DcbAt(uint32_t address) { return reinterpret_cast<DCB*>(static_cast<uintptr_t>(address)); }

    // The answer a station gives to the request held in slot k.
    std::string IntactAnswer(int k)
    {
        const MessageSlot& slot = data()->slots[k];
        std::string request(slot.reqText, slot.reqLen);
        std::string head = "A" + request.substr(1, 2) + " ";
        std::string body = request.substr(4);
        if (body.rfind("TG ", 0) == 0) return head + "TG 1 7\r\n";
        if (body.rfind("TS ", 0) == 0) return head + "TS 1\r\n";
        if (body.rfind("SP ", 0) == 0) return head + "SP ON\r\n";
        // "DG N #c ..." or "DS N c ...": station and count as asked.
        std::string word = body.substr(0, 2);
        size_t stationEnd = body.find(' ', 3);
        std::string station = body.substr(3, stationEnd - 3);
        size_t countStart = stationEnd + 1 + (word == "DG" ? 1 : 0);
        int count = std::stoi(body.substr(countStart));
        if (word == "DG" && count <= 0) return "";  // a read of no elements has no answer the checks take
        std::string answer = head + word + " " + station + (word == "DG" ? " #" : " ") + std::to_string(count);
        if (word == "DG")
            for (int i = 0; i < count; ++i) answer += " 5";
        return answer + "\r\n";
    }
};

const char* const FRAGMENTS[] = {"A", "A0", "A01", " TG 1 ", " DG 3 #", "2 ", " SP", " TS 1", " DS 3 1", "\r", "\n",
                                 "\r\n", " ", "RUN", "#", "-", "99999999999", "1.5e99", "x", "%", "\0", "AUTO RUN"};

struct Issued {
    DCB* dcb;
    size_t capacity;      // bytes of its buffer the driver may write
    bool cancelled = false;
    int completionsAtCancel = 0;
};

TEST_P(RandomReceive, ArbitraryInputEndsEveryDcbExactlyOnce)
{
    const size_t GUARD = 64;
    const size_t BYTES = 256 + GUARD;
    int intactAnswers = 0, cancels = 0, resets = 0;
    for (uint32_t seed = 1; seed <= 40; ++seed) {
        SCOPED_TRACE(seed);
        TearDown();
        SetUp();
        std::mt19937 random(seed);
        auto pick = [&](int n) { return static_cast<int>(random() % n); };
        std::vector<Issued> issued;
        for (int round = 0; round < 60; ++round) {
            // Keep requests of every shape in flight.
            if (pick(3) == 0) {
                int8_t rawType = std::vector<int8_t>{0, 1, 2, 4, 7, 3}[pick(6)];
                int t = std::vector<int>{0, 16, 1, 17, 4, 28}[pick(6)];
                int16_t numElts = static_cast<int16_t>(pick(6) - 1);
                int16_t bw = static_cast<int16_t>(std::vector<int>{8, 16, 32, 80, 0, -8}[pick(6)]);
                DCB* dcb = IoDcb(*line, pick(4) ? 4 : 5, pick(3) ? lu : other, UnitTypeWord(t, 3, pick(2) ? 0 : 5),
                                 t < 16 ? BitAddr(pick(3), pick(40)) : pick(100), numElts, rawType, bw, BYTES);
                size_t bytes = numElts <= 0 ? 0 : rawType == 0 ? (numElts + 7) / 8
                             : rawType == 1 ? 2 * numElts : rawType == 7 ? (bw > 0 ? bw / 8 : 0) * numElts : 4 * numElts;
                memset(DataOf<uint8_t>(dcb) + bytes, 0xEE, BYTES - bytes);
                issued.push_back(Issued{dcb, bytes});
                Send(dcb);
            }
            if (pick(2) == 0) RunTransmit(*line);
            std::string input;
            for (int n = pick(12); n > 0; --n) {
                if (pick(4) == 0) {
                    input += static_cast<char>(random());
                } else {
                    const char* fragment = FRAGMENTS[pick(sizeof FRAGMENTS / sizeof FRAGMENTS[0])];
                    input += fragment[0] ? std::string(fragment) : std::string(1, '\0');
                }
            }
            // A real answer now and then, to a number in flight.
            if (pick(3) == 0) input += "A" + SeqOf(pick(16)) + std::vector<std::string>{
                " TG 1 7\r\n", " DG 3 #1 5\r\n", " TS 1\r\n", " DS 3 1\r\n", " SP\r\n", " TG 1 AUTO RUN\r\n"}[pick(6)];
            size_t at = 0;
            while (at < input.size()) {
                size_t piece = 1 + pick(40);
                Feed(*line, input.substr(at, piece));
                at += piece;
            }
            // The station's own answer to a request in flight, whole, once a
            // line end has closed whatever noise came before: it ends its
            // request with 0, or with that request's own conversion failure.
            std::vector<int> waiting;
            for (int k = 0; k < 16; ++k)
                if (data()->slots[k].msgStatus != IDLE && data()->slots[k].slotDcb) waiting.push_back(k);
            if (!waiting.empty() && pick(2) == 0) {
                int k = waiting[pick(static_cast<int>(waiting.size()))];
                DCB* owner = DcbAt(data()->slots[k].slotDcb);
                {
                    Feed(*line, "\r\n");
                    std::string answer = IntactAnswer(k);
                    if (data()->uLen == 0 && !answer.empty() && answer.size() < 400 && data()->slots[k].msgStatus != IDLE &&
                        DcbAt(data()->slots[k].slotDcb) == owner) {
                        int before = Completions(owner);
                        Feed(*line, answer);
                        ++intactAnswers;
                        EXPECT_EQ(Completions(owner), before + 1) << answer;
                        int32_t status = owner->driverStatus;
                        bool own = status == 0 || (owner->command == 4 && (status == 40 || status == 43));
                        EXPECT_TRUE(own) << "an intact answer reported as " << status;
                    }
                }
            }
            if (pick(4) == 0) Expire(*line, pick(16));
            // Cancel one that is queued, on the line or already ended.
            if (pick(8) == 0 && !issued.empty()) {
                Issued& victim = issued[pick(static_cast<int>(issued.size()))];
                if (!victim.cancelled && victim.dcb->busy) {
                    victim.dcb->command = 7;
                    Send(victim.dcb);
                    EXPECT_EQ(victim.dcb->busy, 0);
                    ASSERT_NE(victim.dcb->driverStatus, 19) << "a DCB the driver held";
                    victim.cancelled = true;
                    victim.completionsAtCancel = Completions(victim.dcb);
                    // The host has the buffer back: nothing may be stored into it now.
                    memset(DataOf<uint8_t>(victim.dcb), 0xCC, BYTES);
                    victim.capacity = 0;
                    ++cancels;
                }
            }
            if (pick(20) == 0) {
                InitChannelCmd(*line);
                ++resets;
            }
            ASSERT_LE(data()->uLen, 480);
        }
        // Drain: every slot times out, every queued DCB is sent and ends.
        for (int pass = 0; pass < 400; ++pass) {
            RunTransmit(*line);
            for (int k = 0; k < 16; ++k) Expire(*line, k);
        }
        for (size_t i = 0; i < issued.size(); ++i) {
            SCOPED_TRACE(i);
            const Issued& d = issued[i];
            if (d.cancelled) {
                ASSERT_EQ(d.completionsAtCancel, 0) << "cancelled while the driver held it";
                ASSERT_EQ(Completions(d.dcb), 0) << "withdrawn, then completed as well";
            } else {
                ASSERT_EQ(Completions(d.dcb), 1);
            }
            const uint8_t* bytes = DataOf<uint8_t>(d.dcb);
            uint8_t fill = d.cancelled ? 0xCC : 0xEE;
            for (size_t b = d.capacity; b < BYTES; ++b) ASSERT_EQ(bytes[b], fill) << "byte " << b;
        }
    }
    RecordProperty("intact_answers", intactAnswers);
    EXPECT_GT(intactAnswers, 100);
    EXPECT_GT(cancels, 20);
    EXPECT_GT(resets, 40);
}
INSTANTIATE_TEST_SUITE_P(LineOptions, RandomReceive, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) { return info.param ? "AllOn" : "Off"; });
}  // namespace
