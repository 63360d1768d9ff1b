// The gateway's Sparkplug B commands (NCMD, DCMD): bytes from the broker,
// whoever published them.  The input is the payload.  Decoding must not
// crash; what it takes, encoded again with the data type each value came
// as, must decode to the same values.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "sparkplug_payload.h"

using namespace zarpelt::gateway::sparkplug;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::vector<CommandMetric> got;
    std::string why;
    if (!decode_command(data, size, got, why)) return 0;
    if (got.size() > most_command_metrics) std::abort();
    std::vector<Metric> again;
    for (const CommandMetric& c : got) {
        Metric m;
        m.name = c.name.empty() ? "m" : c.name;
        if (c.value.is_boolean()) {
            m.datatype = Boolean;
            m.integer = c.value.get<bool>();
        } else if (c.value.is_number_unsigned()) {
            m.datatype = UInt64;
            m.integer = static_cast<int64_t>(c.value.get<uint64_t>());
        } else if (c.value.is_number_integer()) {
            m.datatype = Int64;
            m.integer = c.value.get<int64_t>();
        } else if (c.value.is_number_float()) {
            m.datatype = Double;
            m.real = c.value.get<double>();
        } else if (c.value.is_string()) {
            m.datatype = String;
            m.text = c.value.get<std::string>();
        } else {
            std::abort();  // only plain values are taken
        }
        again.push_back(m);
    }
    std::string bytes = encode(1, 0, again);
    std::vector<CommandMetric> round;
    if (!decode_command(bytes.data(), bytes.size(), round, why) || round.size() != got.size()) {
        std::fprintf(stderr, "a command's values encoded again do not decode: %s\n", why.c_str());
        std::abort();
    }
    for (size_t i = 0; i < got.size(); ++i) {
        // NaN is the one value that is not itself.
        bool nan = got[i].value.is_number_float() && got[i].value.get<double>() != got[i].value.get<double>();
        if (!nan && round[i].value != got[i].value) {
            std::fprintf(stderr, "metric %zu: %s came back as %s\n", i, got[i].value.dump().c_str(),
                         round[i].value.dump().c_str());
            std::abort();
        }
    }
    return 0;
}
