// The request formatters.
#include <cmath>
#include <cstdio>
#include <cstring>

#include "channel/channel_data.h"
#include "config/config.h"
#include "entry/dcb.h"
#include "request/address.h"
#include "request/request.h"
#include "trace/trace.h"

namespace {
const char TERMINATOR[] = "\r\n";

// Room for a text of length more characters, the CR LF and the NUL.
bool Fits(const MessageSlot* slot, int more)
{
    return slot->reqLen + more + (sizeof TERMINATOR - 1) + 1 <= TEXT_CAPACITY;
}

// A text put together piece by piece into text[size], cut and ended as
// snprintf cuts and ends it; length counts every character given, so that
// it is what snprintf would return.  Every request of a round trip is put
// together this way: the C library's formatted printing costs several times
// the rest of the request's build.
struct TextPieces {
    char* text;
    int size;
    int length;
};

TextPieces StartText(char* text, int size) { return TextPieces{text, size, 0}; }

void PutChar(TextPieces& t, char c)
{
    if (t.length < t.size - 1) t.text[t.length] = c;
    ++t.length;
}

void PutText(TextPieces& t, const char* text)
{
    if (!text) return;
    while (*text) PutChar(t, *text++);
}

// As "%0*ld" with width digits at least (the sign counted in the width).
void PutDecimal(TextPieces& t, long value, int width)
{
    unsigned long magnitude = value < 0 ? 0UL - static_cast<unsigned long>(value) : static_cast<unsigned long>(value);
    char digits[24];
    int count = 0;
    do {
        digits[count++] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    if (value < 0) {
        PutChar(t, '-');
        --width;
    }
    for (int pad = width - count; pad > 0; --pad) PutChar(t, '0');
    while (count > 0) PutChar(t, digits[--count]);
}

int EndText(TextPieces& t)
{
    if (t.size > 0) t.text[t.length < t.size ? t.length : t.size - 1] = '\0';
    return t.length;
}

// " WORD 1 NAME,ITEM": the tag reference of tag n is its configured name, or
// "Tnnnnn" for a tag without one.  The caller holds the configuration lock.
int TagBody(char* body, const char* word, uint16_t n, const char* item)
{
    TextPieces t = StartText(body, BODY_BUFFER_SIZE);
    PutChar(t, ' ');
    PutText(t, word);
    PutText(t, " 1 ");
    const char* name = TagName(n);
    if (name) {
        PutText(t, name);
    } else {
        PutChar(t, 'T');
        PutDecimal(t, n, 5);
    }
    PutChar(t, ',');
    PutText(t, item);
    return EndText(t);
}

// " WORD N COUNT PPAAAAITEM", with a '#' before COUNT when hash is set.
int DeviceBody(char* body, const char* word, const Address& a, long count, bool hash, const char* item)
{
    TextPieces t = StartText(body, BODY_BUFFER_SIZE);
    PutChar(t, ' ');
    PutText(t, word);
    PutChar(t, ' ');
    PutDecimal(t, a.N, 1);
    PutText(t, hash ? " #" : " ");
    PutDecimal(t, count, 1);
    PutChar(t, ' ');
    PutText(t, UnitPrefix(a.T));
    PutDecimal(t, a.A, 4);
    PutText(t, item);
    return EndText(t);
}

bool BodyFits(int length) { return length >= 0 && length < BODY_BUFFER_SIZE; }

// Decimal value text; ST_VALUE_RANGE when it has more than 9 characters,
// since a cut number would mean another value.
int NumberField(MessageSlot* slot, long value)
{
    char text[16];
    TextPieces t = StartText(text, sizeof text);
    PutDecimal(t, value, 1);
    int length = EndText(t);
    if (length > VALUE_TEXT_MAX) return ST_VALUE_RANGE;
    return AppendField(slot, text);
}

int RealField(MessageSlot* slot, float value)
{
    char text[VALUE_TEXT_MAX + 1];
    int status = RealText(value, text);
    return status ? status : AppendField(slot, text);
}

template <class T>
T Element(const DCB* dcb, int k)
{
    T value;
    memcpy(&value, AddrToPtr<const uint8_t>(dcb->data) + k * sizeof(T), sizeof(T));
    return value;
}

void RemoveTrailingZeros(char* text)
{
    if (!strchr(text, '.')) return;
    int length = static_cast<int>(strlen(text));
    while (length > 1 && text[length - 1] == '0') text[--length] = '\0';
    if (length > 1 && text[length - 1] == '.') text[--length] = '\0';
}
}  // namespace

int RealText(float value, char* text)
{
    double v = value;
    double magnitude = std::fabs(v);
    if (!std::isfinite(v) || (v >= 0 ? magnitude >= 1e9 : magnitude >= 1e8)) return ST_VALUE_RANGE;
    char fixed[48];
    if (magnitude != 0 && magnitude < 0.1) {
        // Below 0.1 nine significant digits need more than nine characters:
        // round to the decimals that fit instead of cutting the digits off.
        snprintf(fixed, sizeof fixed, "%.*f", v < 0 ? 6 : 7, v);
        if (strtod(fixed, nullptr) == 0) snprintf(fixed, sizeof fixed, "0");
    } else {
        int digits = 0;
        for (double m = magnitude; m >= 1; m /= 10) ++digits;
        snprintf(fixed, sizeof fixed, "%.*f", 9 - digits, v);
    }
    fixed[VALUE_TEXT_MAX] = '\0';
    RemoveTrailingZeros(fixed);
    memcpy(text, fixed, strlen(fixed) + 1);
    return 0;
}

int formatMsgHDR(MessageSlot* slot, int seq, const char* body)
{
    TRACE_ENTRY("formatMsgHDR");
    TextPieces t = StartText(slot->reqText, TEXT_CAPACITY);
    PutChar(t, 'G');
    PutDecimal(t, seq, 2);
    PutText(t, body);
    slot->reqLen = static_cast<uint16_t>(EndText(t));
    return 0;
}

int formatMsgDATA(MessageSlot* slot, const char* text)
{
    TRACE_ENTRY("formatMsgDATA");
    while (*text == ' ') ++text;
    int length = static_cast<int>(strnlen(text, VALUE_TEXT_MAX));
    if (slot->reqLen + length + 1 > TEXT_CAPACITY) return ST_TOO_LONG;
    memcpy(slot->reqText + slot->reqLen, text, length);
    slot->reqLen = static_cast<uint16_t>(slot->reqLen + length);
    slot->reqText[slot->reqLen] = '\0';
    return 0;
}

int AppendField(MessageSlot* slot, const char* text)
{
    const char* start = text;
    while (*start == ' ') ++start;
    if (!Fits(slot, 1 + static_cast<int>(strnlen(start, VALUE_TEXT_MAX)))) return ST_TOO_LONG;
    slot->reqText[slot->reqLen] = ' ';
    slot->reqLen = static_cast<uint16_t>(slot->reqLen + 1);
    return formatMsgDATA(slot, text);
}

int AppendTerminator(MessageSlot* slot) { return formatMsgDATA(slot, TERMINATOR); }

int formatMsgREAD(DCB* dcb, ChannelData*, MessageSlot* slot, int seq)
{
    TRACE_ENTRY("formatMsgREAD");
    Address a = DecodeAddress(dcb);
    const char* item = ItemName(a.X);
    if (!item) return ST_NO_ITEM_NAME;
    uint16_t numElts = static_cast<uint16_t>(dcb->NumElts);
    // A number has bits 0..31: bits of a read that run past bit 31 would
    // be made up (0), so the read is refused before anything is sent.
    // State texts have bit numbers up to 255.
    if (dcb->RawType == RAW_BIT && a.T <= 15 && ItemTypeOf(a.X) != ITEM_TEXT && a.B + dcb->NumElts > NUMBER_BITS)
        return ST_NOT_CONVERTIBLE;
    TRACE(TR_DUMP, "formatMsgREAD", "UnitType=0x%lX, Addr=0x%lX", static_cast<unsigned long>(dcb->UnitType),
          static_cast<unsigned long>(dcb->Addr));
    TRACE(TR_DUMP, "formatMsgREAD", "N=%d Type=%d Addr=%d Bit=%d NumElts=%d BW=%d", a.N, a.T, a.A, a.B, numElts,
          dcb->BW);

    char body[BODY_BUFFER_SIZE];
    int length;
    int16_t expCount, expStation;
    if (IsTag(a.T)) {
        length = TagBody(body, "TG", a.N, item);
        expCount = 1;
        expStation = -1;
    } else {
        int count = IsWordForm(a.T) ? dcb->NumElts : (numElts + a.B) / 256 + 1;
        length = DeviceBody(body, "DG", a, count, true, item);
        expCount = static_cast<int16_t>(count);
        expStation = static_cast<int16_t>(a.N);
    }
    if (!BodyFits(length)) return ST_TOO_LONG;
    slot->expCount = expCount;
    slot->expStation = expStation;
    if (!IsTag(a.T)) TRACE(TR_PROTO, "formatMSGRead", "Setting station num to %d", a.N);
    formatMsgHDR(slot, seq, body);
    return AppendTerminator(slot);
}

int formatMsgWRITE(DCB* dcb, ChannelData*, MessageSlot* slot, int seq)
{
    TRACE_ENTRY("formatMsgWRITE");
    Address a = DecodeAddress(dcb);
    const char* item = ItemName(a.X);
    if (!item) return ST_NO_ITEM_NAME;
    // Every write sends at least its first element: with none there is
    // nothing to read it from.
    if (dcb->NumElts < 1) return ST_NO_ELEMENTS;
    int count = dcb->NumElts;

    char body[BODY_BUFFER_SIZE];
    int length;
    int16_t expStation;
    if (IsTag(a.T)) {
        length = TagBody(body, "TS", a.N, item);
        count = 1;
        expStation = -1;
    } else if (!IsWordForm(a.T)) {
        length = DeviceBody(body, "DS", a, 1, false, item);
        count = 1;
        expStation = static_cast<int16_t>(a.N);
    } else {
        // A bit write and a text write send one value, so they announce one.
        if (dcb->RawType == RAW_BIT || dcb->RawType == RAW_STR) count = 1;
        length = DeviceBody(body, "DS", a, count, false, item);
        expStation = static_cast<int16_t>(a.N);
    }
    if (!BodyFits(length)) return ST_TOO_LONG;
    slot->expCount = static_cast<int16_t>(count);
    slot->expStation = expStation;
    formatMsgHDR(slot, seq, body);

    int status = 0;
    switch (dcb->RawType) {
    case RAW_BIT: {
        const uint8_t* data = AddrToPtr<const uint8_t>(dcb->data);
        TRACE(TR_PROTO, "formatMsgWRITE", "Setting bit 0x%X with buffer map 0x%X", a.B,
              static_cast<unsigned>(data[0] | (dcb->NumElts > 8 ? data[1] << 8 : 0)));
        if (ItemTypeOf(a.X) == ITEM_TEXT) {
            const char* text = (data[0] & 1) ? OnText(a.B) : OffText(a.B);
            status = text ? AppendField(slot, text) : (data[0] & 1) ? ST_NO_ON_TEXT : ST_NO_OFF_TEXT;
        } else if (dcb->NumElts > 0 && a.B + dcb->NumElts > BIT_WORD_POSITIONS) {
            // The word carries positions 0..29 only: a bit beyond them would
            // go out as 0, so the write is refused rather than cut.
            status = ST_VALUE_RANGE;
        } else {
            BitCursor cursor;
            BitCursorInit(&cursor, AddrToPtr<void>(dcb->data), static_cast<uint16_t>(dcb->NumElts));
            uint32_t word = 0;
            for (int i = 0; i < BIT_WORD_POSITIONS - a.B; ++i) {
                int bit = BitCursorGet(&cursor);
                if (bit < 0) break;
                if (bit) word |= 1u << (a.B + i);
            }
            status = NumberField(slot, static_cast<long>(word));
        }
        break;
    }
    case RAW_INT:
        for (int k = 0; k < count && !status; ++k) status = NumberField(slot, Element<uint16_t>(dcb, k));
        break;
    case RAW_REAL:
        for (int k = 0; k < count && !status; ++k) status = RealField(slot, Element<float>(dcb, k));
        break;
    case RAW_LONG:
        for (int k = 0; k < count && !status; ++k) status = NumberField(slot, Element<int32_t>(dcb, k));
        break;
    case RAW_STR: {
        // The text is the element's BW / 8 bytes, up to a NUL: nothing past
        // the element is read, whatever it holds.
        char text[TEXT_CAPACITY];
        size_t size = dcb->BW > 0 ? static_cast<size_t>(dcb->BW / 8) : 0;
        if (size > sizeof text - 1) size = sizeof text - 1;
        size_t length = size ? strnlen(AddrToPtr<const char>(dcb->data), size) : 0;
        if (length) memcpy(text, AddrToPtr<const char>(dcb->data), length);
        text[length] = '\0';
        // A control character would end the request early or forge another
        // one: such a text is refused, nothing of it is sent.  Only what
        // would be sent is looked at (the leading spaces skipped, nine
        // characters at most).
        const char* sent = text;
        while (*sent == ' ') ++sent;
        status = LineControlIn(sent, VALUE_TEXT_MAX) >= 0 ? ST_VALUE_RANGE : AppendField(slot, text);
        break;
    }
    default:
        status = ST_BAD_WRITE_TYPE;
        break;
    }
    return status ? status : AppendTerminator(slot);
}

int BuildSpOn(DCB*, ChannelData*, MessageSlot* slot, int seq)
{
    formatMsgHDR(slot, seq, " SP ON ");
    return AppendTerminator(slot);
}
