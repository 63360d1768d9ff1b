#include "input.h"

namespace zarpelt::gateway {
namespace {

// How deep arrays and objects nest, strings skipped; stops counting past
// limit.  The parser itself would recurse as deep as the text asks.
int nesting(std::string_view text, int limit)
{
    int depth = 0, deepest = 0;
    bool in_string = false, escaped = false;
    for (char c : text) {
        if (in_string) {
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') in_string = false;
            continue;
        }
        if (c == '"') in_string = true;
        else if (c == '[' || c == '{') {
            if (++depth > deepest) deepest = depth;
            if (deepest > limit) return deepest;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return deepest;
}

}  // namespace

std::string json_text(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

bool valid_utf8(std::string_view text)
{
    size_t i = 0;
    while (i < text.size()) {
        auto u = static_cast<unsigned char>(text[i]);
        size_t more;
        uint32_t code;
        if (u < 0x80) {
            ++i;
            continue;
        } else if ((u & 0xE0) == 0xC0) {
            more = 1;
            code = u & 0x1F;
        } else if ((u & 0xF0) == 0xE0) {
            more = 2;
            code = u & 0x0F;
        } else if ((u & 0xF8) == 0xF0) {
            more = 3;
            code = u & 0x07;
        } else {
            return false;
        }
        for (size_t k = 1; k <= more; ++k) {
            if (i + k >= text.size()) return false;
            auto c = static_cast<unsigned char>(text[i + k]);
            if ((c & 0xC0) != 0x80) return false;
            code = (code << 6) | (c & 0x3F);
        }
        // Overlong forms, surrogates and what lies past U+10FFFF are not UTF-8.
        static const uint32_t lowest[] = {0, 0x80, 0x800, 0x10000};
        if (code < lowest[more] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
        i += more + 1;
    }
    return true;
}

std::optional<json> parse_bounded(std::string_view text, size_t max_bytes, std::string& why)
{
    if (text.size() > max_bytes) {
        why = "larger than " + std::to_string(max_bytes) + " bytes";
        return std::nullopt;
    }
    if (nesting(text, max_json_depth) > max_json_depth) {
        why = "nested deeper than " + std::to_string(max_json_depth) + " levels";
        return std::nullopt;
    }
    json parsed = json::parse(text.begin(), text.end(), nullptr, false);
    if (parsed.is_discarded()) {
        why = "not JSON";
        return std::nullopt;
    }
    return parsed;
}

std::optional<SetMessage> read_set_payload(std::string_view payload, std::string& why)
{
    if (payload.size() > max_set_payload) {
        why = "the payload is larger than " + std::to_string(max_set_payload) + " bytes";
        return std::nullopt;
    }
    if (!valid_utf8(payload)) {
        why = "the payload is not UTF-8";
        return std::nullopt;
    }
    std::string not_json;
    std::optional<json> parsed = parse_bounded(payload, max_set_payload, not_json);
    SetMessage message;
    if (!parsed) {
        if (nesting(payload, max_json_depth) > max_json_depth) {
            why = "the payload is " + not_json;
            return std::nullopt;
        }
        message.value = std::string(payload);  // bare text
        return message;
    }
    if (parsed->is_object() && parsed->contains("value")) {
        if (parsed->contains("id")) message.id = (*parsed)["id"];
        message.value = (*parsed)["value"];
    } else {
        message.value = std::move(*parsed);
    }
    return message;
}

std::optional<HttpWrite> read_write_body(std::string_view body, std::string& why)
{
    std::string problem;
    std::optional<json> parsed = parse_bounded(body, max_http_body, problem);
    const char* expected = "expected {\"line\":..., \"address\":..., \"value\":...}";
    if (!parsed) {
        why = std::string(expected) + "; the body is " + problem;
        return std::nullopt;
    }
    const json& b = *parsed;
    if (!b.is_object() || !b.contains("line") || !b.contains("address") || !b.contains("value") ||
        !b["line"].is_string() || !b["address"].is_string()) {
        why = expected;
        return std::nullopt;
    }
    return HttpWrite{b["line"].get<std::string>(), b["address"].get<std::string>(), b["value"]};
}

}  // namespace zarpelt::gateway
