// The tool's address and value parsing.  The input's first line is an
// address, typed as a person would; the first byte of the second line picks
// a value type and the rest of the lines are values.  An address that reads
// is handed to the driver (command 13), whose text must read back as the
// same address; values that encode must decode to texts that encode to the
// same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "address_text.h"
#include "fuzz_host.h"
#include "names.h"
#include "values.h"

namespace {

using namespace zarpelt::client;

const std::map<std::string, std::string> plant_keys = {
    {"DT1", "SP:N"}, {"DT3", "MODE:S"}, {"DT4", "COUNT:I"}, {"DT100", "FAR:N"},
    {"T12", "LEVEL"}, {"T20", "A:B"}, {"T30", "7UP"}, {"T1023", "LAST"},
};

const Names& plant_names()
{
    static const Names names = [] {
        Names n;
        n.load([](const std::string& key) {
            auto found = plant_keys.find(key);
            return found == plant_keys.end() ? std::string() : found->second;
        });
        return n;
    }();
    return names;
}

void check_address(const std::string& text)
{
    AddressParts parts;
    std::string error;
    if (!parse_address(text, plant_names(), parts, error)) {
        if (error.empty()) std::abort();
        return;
    }
    // The driver's own text of the address, with the same names loaded.
    fuzz::Host host(0, plant_keys);
    if (!host.open()) std::abort();
    char reply[89] = {};
    DCB* dcb = host.new_dcb(CMD_ADDRESS_TEXT);
    dcb->UnitType = UnitTypeWord(parts.type, parts.number, parts.item);
    dcb->Addr = parts.type < 16 ? BitAddr(parts.address, parts.bit) : parts.address;
    dcb->data = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(reply));
    host.send(dcb);
    AddressParts again;
    // "?" reads back as the first of the unit types it stands for.
    AddressParts expected = parts;
    if ((expected.type >= 12 && expected.type <= 15) || (expected.type >= 28 && expected.type <= 31))
        expected.type = expected.type < 16 ? 12 : 28;
    if (expected.word_form()) expected.bit = 0;
    if (!parse_address(reply, plant_names(), again, error) || !(again == expected)) {
        std::fprintf(stderr, "address '%s' is '%s' to the driver, which reads otherwise (%s)\n", text.c_str(), reply,
                     error.c_str());
        std::abort();
    }
}

void check_values(ValueType type, const std::vector<std::string>& texts)
{
    std::vector<uint8_t> data;
    int16_t count = 0;
    std::string error;
    if (!encode_values(type, texts, data, count, error)) {
        if (error.empty()) std::abort();
        return;
    }
    const int16_t width = type == ValueType::text ? static_cast<int16_t>(data.size() * 8) : default_width(type);
    std::vector<std::string> shown;
    for (const Value& v : decode_values(type, data, count, width)) shown.push_back(v.plain());
    std::vector<uint8_t> again;
    int16_t again_count = 0;
    if (!encode_values(type, shown, again, again_count, error) || again != data || again_count != count) {
        std::fprintf(stderr, "values of type %s do not read back as they were written (%s)\n", type_name(type),
                     error.c_str());
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Both come from the command line: C strings, one per argument.
    std::vector<std::string> lines;
    std::string line;
    for (size_t i = 0; i <= size; ++i) {
        if (i == size || data[i] == '\n') {
            lines.push_back(line);
            line.clear();
        } else if (data[i] != '\0') {
            line += static_cast<char>(data[i]);
        }
    }
    check_address(lines[0]);
    if (lines.size() >= 2 && !lines[1].empty()) {
        const ValueType types[] = {ValueType::bit, ValueType::integer, ValueType::long_integer, ValueType::real,
                                   ValueType::text};
        ValueType type = types[static_cast<unsigned char>(lines[1][0]) % 5];
        check_values(type, std::vector<std::string>(lines.begin() + 2, lines.end()));
    }
    return 0;
}
