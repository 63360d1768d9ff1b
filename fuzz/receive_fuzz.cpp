// Bytes from the line into a channel with requests of every raw type in
// flight.  The input is a script: each step takes a byte that says what to
// do and the bytes it needs.  Nothing may crash or write outside a data
// buffer, and when the line falls silent every read and write has ended
// exactly once.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "fuzz_host.h"
#include "response/adaptive.h"

namespace {

// Reads the script, giving 0 once it is used up.
class Script {
public:
    Script(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    bool more() const { return at_ < size_; }
    uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
    std::string bytes(size_t n)
    {
        n = std::min(n, size_ - at_);
        std::string text(reinterpret_cast<const char*>(data_ + at_), n);
        at_ += n;
        return text;
    }

private:
    const uint8_t* data_;
    size_t size_;
    size_t at_ = 0;
};

const int8_t raw_types[] = {0, 1, 2, 4, 7, 3, 5, 6};
const int16_t widths[] = {8, 16, 32, 80, 200, 0, -8, 7};
const char* const answers[] = {" TG 1 7\r\n", " DG 3 #1 5\r\n", " DG 3 #2 150 151\r\n", " TS 1\r\n",
                               " DS 3 1\r\n", " SP ON\r\n", " TG 1 AUTO RUN\r\n", " DG 3 #3 RUN MAN AUTO\r\n",
                               " TG 1 -2147483649\r\n", " TG 1 1e39\r\n"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Script script(data, size);
    // Bit 0: the whole trace; 1: resets; 2, 3, 4, 6: the line options; 5:
    // cancels and stops too.
    uint8_t flags = script.byte();
    std::map<std::string, std::string> keys = {{"DT1", "FLOW:N"}, {"DT2", "COUNT:I"}, {"DT5", "MODE:S"},
                                               {"S0", "RUN"}, {"S1", "AUTO:MAN"}, {"S2", "MAN:"}, {"T3", "LEVEL"}};
    keys["DemoteSilent"] = flags & 4 ? "1" : "0";
    keys["RetryGarbled"] = flags & 8 ? "1" : "0";
    keys["AdaptiveTimeout"] = flags & 16 ? "1" : "0";
    keys["UnitShare"] = flags & 64 ? "1" : "0";
    // The answer times that AdaptiveTimeout measures: a step of the script
    // takes a few milliseconds.
    ManualClockMicros = 0;
    fuzz::Host host(flags & 1 ? 0xFFu : 0u, keys);
    if (!host.open()) return 0;
    // One unit up, station 3 (tags go through it too).
    DCB* unit = host.init_unit("3");
    host.send(unit);
    host.transmit();
    host.feed("A00 SP ON\r\n");
    const int16_t lu = unit->LU;
    // A second unit up, station 4: the units share the slots and the hold.
    DCB* second = host.init_unit("4");
    host.send(second);
    host.transmit();
    host.feed("A01 SP ON\r\n");
    const bool verbose = std::getenv("ZP_FUZZ_VERBOSE") != nullptr;
    while (script.more()) {
        uint8_t op = script.byte() % (flags & 32 ? 10 : 8);
        ManualClockMicros += 1000 * (1 + op);
        if (verbose) std::fprintf(stderr, "step %d\n", op);
        switch (op) {
        case 0: case 1: {  // a read or a write of any shape
            uint8_t shape = script.byte();
            uint8_t where = script.byte();
            int8_t raw = raw_types[shape % 8];
            int t = where % 32;
            int16_t count = static_cast<int16_t>(script.byte() % 20) - 1;
            int16_t width = widths[(shape >> 3) % 8];
            int item = (where >> 5) % 6;
            int8_t command = shape & 0x80 ? CMD_WRITE : CMD_READ;
            int32_t addr = t < 16 ? BitAddr(script.byte(), script.byte()) : script.byte();
            host.send(host.transfer(command, (shape & 0x40) ? lu : static_cast<int16_t>(script.byte() % 6),
                                    UnitTypeWord(t, 3, item), addr, count, raw, width));
            break;
        }
        case 2: host.transmit(); break;
        case 3: host.expire(script.byte() % 16); break;
        case 4: host.feed(script.bytes(script.byte() % 64)); break;
        case 5: {  // an answer to a request in flight, whatever it asked
            char seq[4];
            std::snprintf(seq, sizeof seq, "A%02d", host.data().slots[script.byte() % SLOT_COUNT].seq % 100);
            host.feed(seq + std::string(answers[script.byte() % 10]));
            break;
        }
        case 6: host.send(host.new_dcb(CMD_POLL_RECEIVE)); break;
        case 7: if (flags & 2) host.send(host.new_dcb(CMD_RESET_CHANNEL)); break;
        case 8: {  // a cancel of any DCB sent so far, queued, on the line or ended
            std::vector<DCB*> sent;
            for (const DCB& dcb : host.dcbs())
                if (dcb.command == CMD_READ || dcb.command == CMD_WRITE) sent.push_back(const_cast<DCB*>(&dcb));
            if (!sent.empty()) host.cancel(sent[script.byte() % sent.size()]);
            break;
        }
        case 9: host.send(host.new_dcb(CMD_STOP_CHANNEL)); break;
        }
        host.check_queue_moves();
    }
    host.drain();
    host.check_each_ended_once();
    ManualClockMicros = -1;
    return 0;
}
