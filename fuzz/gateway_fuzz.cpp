// The gateway's reading of what comes from outside: the first byte picks a
// .../set payload (MQTT) or the body of POST /api/write (HTTP), the rest is
// the payload.  Whatever the bytes: no crash, no exception, a payload within
// its bound or refused, and what is taken goes out again as JSON that is
// UTF-8 and reads back as the same value.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "input.h"

namespace {

using namespace zarpelt::gateway;

int depth_of(const json& value)
{
    int deepest = 0;
    if (value.is_structured())
        for (const json& element : value) deepest = std::max(deepest, depth_of(element));
    return value.is_structured() ? deepest + 1 : 0;
}

void check_out(const json& value)
{
    if (depth_of(value) > max_json_depth) {
        std::fprintf(stderr, "a value nested %d deep was taken\n", depth_of(value));
        std::abort();
    }
    std::string text = json_text(value);
    if (!valid_utf8(text)) {
        std::fprintf(stderr, "JSON out that is not UTF-8: %s\n", text.c_str());
        std::abort();
    }
    json back = json::parse(text, nullptr, false);
    // What was UTF-8 reads back as it was; replaced bytes read as U+FFFD.
    if (back.is_discarded() || json_text(back) != text) {
        std::fprintf(stderr, "JSON out that does not read back: %s\n", text.c_str());
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) return 0;
    std::string_view payload(reinterpret_cast<const char*>(data) + 1, size - 1);
    std::string why;
    if (data[0] & 1) {
        std::optional<HttpWrite> body = read_write_body(payload, why);
        if (body) {
            check_out(body->value);
            check_out(json(body->line));
            check_out(json(body->address));
        } else if (payload.size() > max_http_body && why.find("larger than") == std::string::npos) {
            std::abort();
        }
    } else {
        std::optional<SetMessage> message = read_set_payload(payload, why);
        if (message) {
            if (payload.size() > max_set_payload) std::abort();
            check_out(message->value);
            check_out(message->id);
        }
    }
    // A station's text of any bytes goes out as UTF-8.
    check_out(json(std::string(payload)));
    return 0;
}
