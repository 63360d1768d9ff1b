// Arbitrary bytes in arbitrary pieces into a channel with requests in
// flight: nothing may crash, nothing may be written outside its buffer and
// every DCB must end exactly once.  Run under the sanitizers too.
#include <random>

#include "fixture/line_fixture.h"

namespace {
class RandomReceive : public LineHost {
protected:
    std::map<std::string, std::string> Keys() override { return {{"DT5", "MODE:S"}, {"S0", "RUN"}, {"S1", "AUTO"}}; }
};

const char* const FRAGMENTS[] = {"A", "A0", "A01", " TG 1 ", " DG 3 #", "2 ", " SP", " TS 1", " DS 3 1", "\r", "\n",
                                 "\r\n", " ", "RUN", "#", "-", "99999999999", "1.5e99", "x", "%", "\0", "AUTO RUN"};

TEST_F(RandomReceive, ArbitraryInputEndsEveryDcbExactlyOnce)
{
    const size_t GUARD = 64;
    for (uint32_t seed = 1; seed <= 40; ++seed) {
        SCOPED_TRACE(seed);
        TearDown();
        SetUp();
        std::mt19937 random(seed);
        auto pick = [&](int n) { return static_cast<int>(random() % n); };
        std::vector<DCB*> issued;
        std::vector<size_t> capacity;
        for (int round = 0; round < 60; ++round) {
            // Keep requests of every shape in flight.
            if (pick(3) == 0) {
                int8_t rawType = std::vector<int8_t>{0, 1, 2, 4, 7, 3}[pick(6)];
                int t = std::vector<int>{0, 16, 1, 17, 4, 28}[pick(6)];
                int16_t numElts = static_cast<int16_t>(pick(6) - 1);
                int16_t bw = static_cast<int16_t>(std::vector<int>{8, 16, 32, 80, 0, -8}[pick(6)]);
                DCB* dcb = IoDcb(*line, pick(4) ? 4 : 5, lu, UnitTypeWord(t, 3, pick(2) ? 0 : 5),
                                 t < 16 ? BitAddr(pick(3), pick(40)) : pick(100), numElts, rawType, bw, 256 + GUARD);
                size_t bytes = numElts <= 0 ? 0 : rawType == 0 ? (numElts + 7) / 8
                             : rawType == 1 ? 2 * numElts : rawType == 7 ? (bw > 0 ? bw / 8 : 0) * numElts : 4 * numElts;
                memset(DataOf<uint8_t>(dcb) + bytes, 0xEE, 256 + GUARD - bytes);
                issued.push_back(dcb);
                capacity.push_back(bytes);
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
            if (pick(4) == 0) Expire(*line, pick(16));
            ASSERT_LE(data()->uLen, 480);
        }
        // Drain: every slot times out, every queued DCB is sent and ends.
        for (int pass = 0; pass < 400; ++pass) {
            RunTransmit(*line);
            for (int k = 0; k < 16; ++k) Expire(*line, k);
        }
        for (size_t i = 0; i < issued.size(); ++i) {
            SCOPED_TRACE(i);
            ASSERT_EQ(Completions(issued[i]), 1);
            const uint8_t* bytes = DataOf<uint8_t>(issued[i]);
            for (size_t b = capacity[i]; b < 256 + GUARD; ++b) ASSERT_EQ(bytes[b], 0xEE) << "byte " << b;
        }
    }
}
}  // namespace
