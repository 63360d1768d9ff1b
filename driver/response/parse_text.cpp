// The field readers over a response message (parse_text.h): tokens, mode
// keywords, numbers and texts.
#include "response/parse_text.h"

#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "trace/trace.h"

namespace {
const char* const modeKeywords[] = {
    "CLP+", "CLP-", "CND", "PAUS", "AOF", "LOCK", "OFF", "STOP",
    "RUN",  "HOLD", "SUB1", "SUB2", "SUB3", "SUB4", "SUB5",
};

bool EndsWord(const char* p, const char* end)
{
    return p >= end || *p == ' ' || *p == '\r' || *p == '\n' || *p == '\0';
}

// Unlike EndsWord, a line feed does not end a field; it is taken as a character of it.
bool EndsField(const char* p, const char* end) { return p >= end || *p == ' ' || *p == '\r' || *p == '\0'; }

}  // namespace

// The result is held to the int32_t range instead of wrapping: "9999999999" gives 2147483647, and
// "-9999999999" gives -2147483648.
int32_t ParseDecimal(const char* text, const char* end)
{
    const char* p = text;
    while (p < end && isspace(static_cast<unsigned char>(*p))) ++p;
    bool negative = false;
    if (p < end && (*p == '+' || *p == '-')) negative = *p++ == '-';
    int64_t value = 0;
    for (; p < end && *p >= '0' && *p <= '9'; ++p) {
        value = value * 10 + (*p - '0');
        // Clamping after each digit keeps the 64-bit product from overflowing however long the
        // digits run. The bound is one above INT32_MAX so that the most negative value can still
        // be reached; the positive case is cut back after the sign is applied.
        if (value > static_cast<int64_t>(INT32_MAX) + 1) value = static_cast<int64_t>(INT32_MAX) + 1;
    }
    if (negative) value = -value;
    if (value > INT32_MAX) value = INT32_MAX;
    return static_cast<int32_t>(value);
}

// The whole word must match, so "RUNS" is not taken for "RUN". No keyword is longer than four
// characters, a bound GetToken relies on for its buffer.
bool IsModeKeyword(const char* position, const char* end)
{
    if (!position || position >= end || *position < 'A' || *position > 'Z') return false;
    int length = 0;
    while (!EndsWord(position + length, end)) ++length;
    if (length > 4) return false;
    for (const char* keyword : modeKeywords)
        if (static_cast<int>(strlen(keyword)) == length && memcmp(keyword, position, length) == 0) return true;
    return false;
}

// Copies one field and returns the start of the next, or null when this was the last. With
// joinKeyword, "12.5 RUN 7" gives "12.5 RUN" and a position at "7"; without it, "12.5" and a
// position at "RUN". An empty rest gives an empty field and null.
const char* GetToken(const char* position, const char* end, char* field, int limit, bool joinKeyword)
{
    if (!position) return nullptr;
    const char* p = position;
    while (p < end && *p == ' ') ++p;
    // At most limit - 1 characters are taken; the rest of a longer word stays in place and is read
    // as the next field.
    int n = 0;
    while (!EndsField(p, end) && n < limit - 1) field[n++] = *p++;
    // A word followed by one space and a mode keyword is one field.
    if (joinKeyword && p < end && *p == ' ' && IsModeKeyword(p + 1, end)) {
        field[n++] = ' ';
        // This copy does not check limit. With FIELD_LIMIT the worst case is 19 characters, a
        // space, a keyword of 4 and the NUL: 25 bytes, within FIELD_BUFFER.
        for (++p; !EndsWord(p, end); ++p) field[n++] = *p;
    }
    field[n] = '\0';
    while (p < end && *p == ' ') ++p;
    if (p >= end || *p == '\r' || *p == '\0') return nullptr;
    return p;
}

// A null position leaves destination unchanged. Conversion stops at the first non-digit, so "12.9"
// reads as 12 and a word without a number as 0.
const char* readLong(int32_t* destination, const char* position, const char* end)
{
    TRACE_ENTRY("readLong");
    if (!position) return nullptr;
    char field[FIELD_BUFFER];
    const char* next = GetToken(position, end, field, FIELD_LIMIT, false);
    int32_t value = ParseDecimal(field, field + strlen(field));
    memcpy(destination, &value, sizeof value);
    TRACE(TR_VALUE, "readLong", "Read %ld", static_cast<long>(value));
    return next;
}

const char* readReal(float* destination, const char* position, const char* end)
{
    TRACE_ENTRY("readReal");
    if (!position) return nullptr;
    char field[FIELD_BUFFER];
    const char* next = GetToken(position, end, field, FIELD_LIMIT, false);
    // Only the decimal form: sign, digits, point, digits, exponent.  What
    // strtod would take beyond it (inf, nan, hexadecimal) is not a number here.
    const char* p = field;
    while (isspace(static_cast<unsigned char>(*p))) ++p;
    const char* start = p;
    if (*p == '+' || *p == '-') ++p;
    const char* digits = p;
    while (isdigit(static_cast<unsigned char>(*p))) ++p;
    if (*p == '.') ++p;
    while (isdigit(static_cast<unsigned char>(*p))) ++p;
    bool any = false;
    // A sign or a point alone is no number; without a digit the value stays 0.
    for (const char* d = digits; d < p; ++d) any = any || isdigit(static_cast<unsigned char>(*d));
    double value = 0;
    if (any) {
        if (*p == 'e' || *p == 'E') {
            const char* q = p + 1;
            if (*q == '+' || *q == '-') ++q;
            // The exponent counts only when a digit follows: "1.5e3" is 1500, while "2e" is read
            // as 2.
            if (isdigit(static_cast<unsigned char>(*q))) {
                while (isdigit(static_cast<unsigned char>(*q))) ++q;
                p = q;
            }
        }
        char number[FIELD_BUFFER];
        // strtod gets a copy of just the scanned characters, so "0x10" reaches it as "0" and gives
        // 0.
        memcpy(number, start, p - start);
        number[p - start] = '\0';
        value = strtod(number, nullptr);
    }
    float single = static_cast<float>(value);
    memcpy(destination, &single, sizeof single);
    return next;
}

const char* readStr(char* destination, const char* position, const char* end, int size)
{
    TRACE_ENTRY("readStr");
    if (!position) return nullptr;
    char field[FIELD_BUFFER];
    const char* next = GetToken(position, end, field, FIELD_LIMIT, true);
    // size counts the NUL, so a size of 4 stores "PAUS" as "PAU". With size 0 nothing is stored
    // but the field is still consumed, which is how convert drops fields beyond the DCB's
    // capacity.
    if (size > 0) {
        int length = static_cast<int>(strlen(field));
        if (length >= size) {
            memcpy(destination, field, size - 1);
            destination[size - 1] = '\0';
        } else {
            memcpy(destination, field, length + 1);
        }
    }
    TRACE(TR_VALUE, "readStr", "Read %s", field);
    return next;
}

