// The QUANDEL section: item names, state texts and tag names of any text,
// then every use the driver makes of them: the address text of tags and
// items (command 13, into a buffer of exactly its largest size), requests
// for named items and tags, bit writes through the state texts, reads of
// bits and texts converted against them, and the unit's address text.
//
// The input is lines: "KEY=VALUE" sets a key of the section, "@TEXT" is a
// unit's address text, "!TEXT" a value a station answers with.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_host.h"
#include "response/adaptive.h"

namespace {

// The longest address text: an 80-character tag name, ":127:255" and a NUL.
constexpr size_t address_text_bytes = 89;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::map<std::string, std::string> keys;
    std::vector<std::string> units, answers;
    std::string text(reinterpret_cast<const char*>(data), size);
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        if (!line.empty() && line[0] == '@') {
            units.push_back(line.substr(1));
        } else if (!line.empty() && line[0] == '!') {
            answers.push_back(line.substr(1));
        } else if (size_t eq = line.find('='); eq != std::string::npos) {
            keys[line.substr(0, eq)] = line.substr(eq + 1);
        }
        start = end + 1;
    }

    // The manual clock, which the drain moves on past every keeping-out.
    ManualClockMicros = 0;
    fuzz::Host host(size & 1 ? 0xFFu : 0u, keys);
    // The address text needs no channel; the first open loads the names.
    auto address_text = [&](int t, int n, int x, int32_t addr) {
        std::unique_ptr<char[]> reply(new char[address_text_bytes]);
        DCB* dcb = host.new_dcb(CMD_ADDRESS_TEXT);
        dcb->UnitType = UnitTypeWord(t, n, x);
        dcb->Addr = addr;
        dcb->data = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(reply.get()));
        host.send(dcb);
        if (!std::memchr(reply.get(), '\0', address_text_bytes)) std::abort();
    };
    if (!host.open()) return 0;
    for (int n = 0; n < 8; ++n) {
        address_text(0, n, n, 255);
        address_text(16, 1023 - n, 127, 0);
        address_text(1 + n, n, 127 - n, BitAddr(65535, 255));
    }

    units.push_back("3");
    std::vector<DCB*> started;
    for (const std::string& unit : units) {
        DCB* dcb = host.init_unit(unit.substr(0, 200));
        host.send(dcb);
        started.push_back(dcb);
        host.transmit();
        char answer[16];
        std::snprintf(answer, sizeof answer, "A%02d SP ON\r\n", (host.data().nextSeq + 99) % 100);
        host.feed(answer);
    }
    const int16_t lu = started.back()->LU;

    // Requests for the items and tags the section names, each answered
    // with the next value of the input.
    size_t next_answer = 0;
    for (int round = 0; round < 4; ++round) {
        for (int item = 0; item < 8; ++item) {
            const bool tag = round % 2 == 0;
            const int bit = item * 3 + round;
            DCB* dcb;
            if (round < 2) {
                dcb = host.transfer(CMD_READ, lu, UnitTypeWord(tag ? 0 : 1, tag ? item : 3, item),
                                    BitAddr(item, bit), 8, 0, 1);
            } else {
                const int8_t raw = item % 2 ? 7 : 0;
                dcb = host.transfer(item % 3 ? CMD_READ : CMD_WRITE, lu,
                                    UnitTypeWord(tag ? 16 : 17, tag ? item : 3, item), item,
                                    raw == 7 ? 2 : 4, raw, raw == 7 ? 200 : 1);
            }
            host.send(dcb);
            host.transmit();
            int slot = -1;
            for (int k = 0; k < 16; ++k)
                if (host.data().slots[k].msgStatus != 1 && host.data().slots[k].slotDcb ==
                    static_cast<uint32_t>(reinterpret_cast<uintptr_t>(dcb)))
                    slot = k;
            if (slot < 0) continue;
            std::string value = answers.empty() ? "RUN" : answers[next_answer++ % answers.size()];
            char head[8];
            std::snprintf(head, sizeof head, "A%02d", host.data().slots[slot].seq);
            const std::string body = tag ? " TG 1 " + value : " DG 3 #" + std::to_string(dcb->NumElts) + " " + value;
            host.feed(head + (dcb->command == CMD_WRITE ? std::string(tag ? " TS 1" : " DS 3 4") : body) + "\r\n");
        }
    }
    host.drain();
    host.check_each_ended_once();
    ManualClockMicros = -1;
    return 0;
}
