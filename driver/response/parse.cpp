// Response checks, slot completion and value conversion.
#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "channel/channel.h"
#include "config/config.h"
#include "entry/commands.h"
#include "entry/entry.h"
#include "host/host_callback.h"
#include "request/address.h"
#include "response/adaptive.h"
#include "response/parse_text.h"
#include "response/response.h"
#include "trace/trace.h"

namespace {
// What an answer of each response id must look like after the id, in
// order: the station (device answers), a '#', the element count (1, or the
// count the request asked for), that many fields.  Each failed check is
// traced with its row's words.
enum ElementCount {
    COUNT_UNCHECKED = 0,  // nothing is checked after the id
    COUNT_ONE       = 1,  // one element, as every tag answer has
    COUNT_ASKED     = 2,  // the slot's expCount
};

struct ResponseId {
    char        id[3];
    bool        station;         // the station comes first
    const char* stationTrace;    // a format given the station expected
    bool        hash;            // a '#' before the count
    uint8_t     count;           // an ElementCount
    bool        fields;          // the count's fields follow it (numbers, for a read of numbers)
    const char* countTrace;      // when the count or the fields are wrong
};

const ResponseId responseIds[] = {
    {"TG", false, nullptr, false, COUNT_ONE, true, "Incorrect number of elements for TG"},
    {"DG", true, "Bad station number, wanted %d", true, COUNT_ASKED, true, "In correct number of elements for DG"},
    {"SP", false, nullptr, false, COUNT_UNCHECKED, false, nullptr},
    {"TS", false, nullptr, false, COUNT_ONE, false, "Incorrect number of elements for TS"},
    {"DS", true, "Bad station number", false, COUNT_ASKED, false, "In correct number of elements for DS"},
};

const char* const modeKeywords[] = {
    "CLP+", "CLP-", "CND", "PAUS", "AOF", "LOCK", "OFF", "STOP",
    "RUN",  "HOLD", "SUB1", "SUB2", "SUB3", "SUB4", "SUB5",
};

bool EndsWord(const char* p, const char* end)
{
    return p >= end || *p == ' ' || *p == '\r' || *p == '\n' || *p == '\0';
}

bool EndsField(const char* p, const char* end) { return p >= end || *p == ' ' || *p == '\r' || *p == '\0'; }

const ResponseId* GetResponseId(const char** position, const char* end)
{
    const char* p = *position;
    if (p + 1 >= end) return nullptr;
    for (const ResponseId& row : responseIds) {
        if (p[0] == row.id[0] && p[1] == row.id[1]) {
            *position = p + 3;
            return &row;
        }
    }
    return nullptr;
}

// The request word of the slot's request ("G", two digits, a space, the
// word), as a row of responseIds; an answer must carry that id.
const ResponseId* RequestedId(const MessageSlot* slot)
{
    const char* word = slot->reqText + 4;
    for (const ResponseId& row : responseIds)
        if (word[0] == row.id[0] && word[1] == row.id[1]) return &row;
    return nullptr;
}

int CheckNum(const char** position, const char* end, int32_t expected)
{
    if (!*position) {
        TRACE(TR_PROTO, "CheckNum", "Bad Pointer");
        return -1;
    }
    int32_t value = 0;
    *position = readLong(&value, *position, end);
    if (value != expected) {
        TRACE(TR_PROTO, "CheckNum", "Numbers do not match wanted %d got %d", static_cast<int>(expected),
              static_cast<int>(value));
        return -1;
    }
    return 0;
}

int CheckChar(const char** position, const char* end, char expected)
{
    if (!*position) {
        TRACE(TR_PROTO, "CheckChar", "Bad Pointer");
        return -1;
    }
    char c = *position < end ? **position : '\r';
    ++*position;
    if (c != expected) {
        TRACE(TR_PROTO, "CheckChar", "characters do not match wanted 0x%X got 0x%X", static_cast<unsigned>(expected),
              static_cast<unsigned>(static_cast<int>(static_cast<signed char>(c))));
        return -1;
    }
    return 0;
}

int CheckFields(const char** position, const char* end, int expected)
{
    if (!*position) {
        TRACE(TR_PROTO, "CheckFields", "Bad Pointer");
        return -1;
    }
    int count = 0;
    char field[FIELD_BUFFER];
    while (*position && count <= expected) {
        *position = GetToken(*position, end, field, FIELD_LIMIT, true);
        ++count;
    }
    if (count != expected) {
        TRACE(TR_PROTO, "CheckFields", "fields do not match wanted 0x%X read 0x%X", static_cast<unsigned>(expected),
              static_cast<unsigned>(count));
        return -1;
    }
    return 0;
}

// Whether the value fields of a read of numbers each begin with a number
// (a sign, then a digit, or a point and a digit), read as the number
// readers read them.  A field with no number in front is no value: an
// answer cut short has run into the next one, whose words took the places
// of its values.  Reads of texts, and of bits of text-valued items, take
// any word, as do reads of text-valued items.
bool ValuesAreNumbers(const MessageSlot* slot, const char* position, const char* end, int count)
{
    const DCB* dcb = AddrToPtr<DCB>(slot->slotDcb);
    const CommandEntry* command = dcb ? FindCommand(dcb->command) : nullptr;
    if (!command || !(command->line & LINE_READ)) return true;
    if (dcb->RawType != RAW_INT && dcb->RawType != RAW_LONG && dcb->RawType != RAW_REAL &&
        dcb->RawType != RAW_BIT)
        return true;
    // A text-valued item's answer is a text; its conversion decides.
    if (ItemTypeOf(DecodeAddress(dcb).X) == ITEM_TEXT) return true;
    char field[FIELD_BUFFER];
    for (int k = 0; k < count && position; ++k) {
        position = GetToken(position, end, field, FIELD_LIMIT, false);
        const char* c = field;
        if (*c == '+' || *c == '-') ++c;
        if (*c == '.') ++c;
        if (!isdigit(static_cast<unsigned char>(*c))) {
            TRACE(TR_PROTO, "ParsResponse", "Value %d is no number: %s", k + 1, field);
            return false;
        }
    }
    return true;
}

const char* NextSpace(const char* from, const char* end)
{
    return from < end ? static_cast<const char*>(memchr(from, ' ', end - from)) : nullptr;
}
}  // namespace

int32_t ParseDecimal(const char* text, const char* end)
{
    const char* p = text;
    while (p < end && isspace(static_cast<unsigned char>(*p))) ++p;
    bool negative = false;
    if (p < end && (*p == '+' || *p == '-')) negative = *p++ == '-';
    int64_t value = 0;
    for (; p < end && *p >= '0' && *p <= '9'; ++p) {
        value = value * 10 + (*p - '0');
        if (value > static_cast<int64_t>(INT32_MAX) + 1) value = static_cast<int64_t>(INT32_MAX) + 1;
    }
    if (negative) value = -value;
    if (value > INT32_MAX) value = INT32_MAX;
    return static_cast<int32_t>(value);
}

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

const char* GetToken(const char* position, const char* end, char* field, int limit, bool joinKeyword)
{
    if (!position) return nullptr;
    const char* p = position;
    while (p < end && *p == ' ') ++p;
    int n = 0;
    while (!EndsField(p, end) && n < limit - 1) field[n++] = *p++;
    // A word followed by one space and a mode keyword is one field.
    if (joinKeyword && p < end && *p == ' ' && IsModeKeyword(p + 1, end)) {
        field[n++] = ' ';
        for (++p; !EndsWord(p, end); ++p) field[n++] = *p;
    }
    field[n] = '\0';
    while (p < end && *p == ' ') ++p;
    if (p >= end || *p == '\r' || *p == '\0') return nullptr;
    return p;
}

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
    for (const char* d = digits; d < p; ++d) any = any || isdigit(static_cast<unsigned char>(*d));
    double value = 0;
    if (any) {
        if (*p == 'e' || *p == 'E') {
            const char* q = p + 1;
            if (*q == '+' || *q == '-') ++q;
            if (isdigit(static_cast<unsigned char>(*q))) {
                while (isdigit(static_cast<unsigned char>(*q))) ++q;
                p = q;
            }
        }
        char number[FIELD_BUFFER];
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

int ParsResponse(ChannelData* channel, MessageSlot* slot, const char* end)
{
    const char* p = channel->respBuf + 4;
    const ResponseId* id = GetResponseId(&p, end);
    if (!id) return -1;
    if (id != RequestedId(slot)) {
        TRACE(TR_PROTO, "ParsResponse", "Response id %.2s does not answer %.2s", channel->respBuf + 4,
              slot->reqText + 4);
        return -1;
    }
    if (id->station) {
        int32_t station = ExpectedStation(channel, slot);
        if (CheckNum(&p, end, station)) {
            TRACE(TR_PROTO, "ParsResponse", id->stationTrace, static_cast<int>(station));
            return -1;
        }
    }
    if (id->hash && CheckChar(&p, end, '#')) {
        TRACE(TR_PROTO, "ParsResponse", "Expected '#' for %s", id->id);
        return -1;
    }
    if (id->count == COUNT_UNCHECKED) return 0;
    int32_t count = id->count == COUNT_ONE ? 1 : slot->expCount;
    if (CheckNum(&p, end, count)) {
        TRACE(TR_PROTO, "ParsResponse", "%s", id->countTrace);
        return -1;
    }
    if (!id->fields) return 0;
    const char* values = p;
    if (CheckFields(&p, end, count)) {
        TRACE(TR_PROTO, "ParsResponse", "%s", id->countTrace);
        return -1;
    }
    return ValuesAreNumbers(slot, values, end, count) ? 0 : -1;
}

void ReceiveResponse(int index, ChannelData* channel, MessageSlot* slot, const char* end, int32_t status)
{
    TRACE_ENTRY("ReceiveResponse");
    HostTimerStop(slot->respTimer);
    if (end) AdaptiveAnswered(index, channel, static_cast<int>(slot - channel->slots));
    DCB* dcb = AddrToPtr<DCB>(slot->slotDcb);
    slot->msgStatus = IDLE;
    TRACE(TR_SLOT, "ReceiveResponse", "Setting msgStatus[0x%lX] to IDLE %d",
          static_cast<unsigned long>(PtrToAddr(&slot->msgStatus)), IDLE);

    if (!dcb) {
        ++channel->stats.orphanCount;
    } else {
        UnitEntry* units = AddrToPtr<UnitEntry>(channel->unitTable);
        UnitEntry* unit = dcb->LU >= 0 && dcb->LU < channel->unitCount ? &units[dcb->LU] : nullptr;
        if (unit && status == ST_NO_RESPONSE) {
            uint16_t old = unit->noRespCount;
            unit->noRespCount = static_cast<uint16_t>(old + 1);
            if (old > 3) {
                unit->online = 0;
                status = ST_OFFLINE;
                TRACE(TR_PROTO, "ReceiveResponse", "Setting driver offline (LU = %d, timeouts = %d)", dcb->LU,
                      unit->noRespCount);
                if (old == 4 && LineOptionOn(OPT_DEMOTE_SILENT))
                    TRACE(TR_PROTO, "ReceiveResponse", "Setting unit demoted (LU = %d, timeouts = %d)", dcb->LU,
                          unit->noRespCount);
            }
        } else if (unit && status == ST_OK) {
            if (unit->noRespCount > 4 && LineOptionOn(OPT_DEMOTE_SILENT))
                TRACE(TR_PROTO, "ReceiveResponse", "Setting unit recovered (LU = %d, timeouts = %d)", dcb->LU,
                      unit->noRespCount);
            unit->noRespCount = 0;
        }

        const CommandEntry* command = FindCommand(dcb->command);
        if (!command || !command->build) {
            status = ST_UNKNOWN_COMMAND;
        } else if (command->line & LINE_UNIT) {
            if (unit && status == ST_OK) unit->online = 1;
        } else if ((command->line & LINE_READ) && status == ST_OK && end) {
            // convert records a conversion failure in respStatus; what it
            // finds there must be this answer's own outcome only.
            int32_t channelStatus = channel->respStatus;
            channel->respStatus = ST_OK;
            convert(channel, dcb, end);
            status = channel->respStatus;
            channel->respStatus = channelStatus;
        }
        if (status != ST_OK) channel->respStatus = status;

        // With monitorMode non-zero a good read is not shown.
        const bool goodRead = command && (command->line & LINE_READ) && status == ST_OK;
        if (channel->monitorMode != 0 && !goodRead) MonitorSend(channel, &slot->reqLen, "Request");
        if (channel->monitorMode == 0 || !goodRead)
            MonitorSend(channel, &channel->uLen, "Response %X ", static_cast<unsigned>(status));

        CompleteWith(dcb, status);
        // A completion routine may have closed the channel.
        if (ChannelTable[index] != channel) return;
    }
    ArmTransmit(channel);
}

void convert(ChannelData* channel, DCB* dcb, const char* end)
{
    TRACE_ENTRY("convert");
    // Skip the id and the words in front of the values: one word for a tag
    // answer, two (station and "#"-count) for a device answer.
    const char* p = channel->respBuf + 4;
    if (p < end && *p == 'D') {
        const char* space = NextSpace(p, end);
        if (!space) {
            TRACE(TR_HEADER, "convert", "Insufficient chars in response (1)");
            return;
        }
        p = space + 1;
    }
    const char* space = NextSpace(p, end);
    if (!space) {
        TRACE(TR_HEADER, "convert", "Insufficient chars in response (2)");
        return;
    }
    space = NextSpace(space + 1, end);
    if (!space) {
        TRACE(TR_HEADER, "convert", "Insufficient chars in response (3)");
        return;
    }
    p = space;

    Address a = DecodeAddress(dcb);
    ConfigLock();
    int nativeType = ItemTypeOf(a.X);
    TRACE(TR_DUMP, "convert", "RawType = %d, Native type = %d\n", dcb->RawType, nativeType);
    // Values are stored up to the buffer's capacity of NumElts elements;
    // fields beyond it are read and dropped.
    int capacity = dcb->NumElts > 0 ? dcb->NumElts : 0;
    int k = 0;
    switch (dcb->RawType) {
    case RAW_BIT: {
        if (a.T > 15) {
            channel->respStatus = ST_NOT_CONVERTIBLE;
            break;
        }
        BitCursor cursor;
        BitCursorInit(&cursor, AddrToPtr<void>(dcb->data), static_cast<uint16_t>(capacity));
        bool full = capacity == 0;
        if (nativeType == ITEM_TEXT) {
            int b = a.B;
            if (!OnText(b)) {
                channel->respStatus = ST_NO_ON_TEXT;
                break;
            }
            while (!full) {
                char field[FIELD_BUFFER];
                p = readStr(field, p, end, FIELD_LIMIT);
                for (int n = b; n < STATE_COUNT && !full; ++n) {
                    const char* on = OnText(n);
                    full = BitCursorPut(&cursor, on && strcmp(on, field) == 0) <= 0;
                }
                b = 0;
                if (!p) break;
            }
        } else {
            int s = a.B;
            // A number has 32 bits: a first bit beyond them names no bit of
            // the value.
            if (s >= 32) {
                channel->respStatus = ST_NOT_CONVERTIBLE;
                break;
            }
            while (!full) {
                int32_t value = 0;
                p = readLong(&value, p, end);
                uint32_t v = static_cast<uint32_t>(value) >> s;
                for (int n = s; n < STATE_COUNT && !full; ++n, v >>= 1) full = BitCursorPut(&cursor, v & 1) <= 0;
                s = 0;
                if (!p) break;
            }
        }
        break;
    }
    case RAW_INT:
    case RAW_LONG:
        if (nativeType == ITEM_TEXT) {
            channel->respStatus = ST_NOT_CONVERTIBLE;
            break;
        }
        do {
            int32_t value = 0;
            p = readLong(&value, p, end);
            if (k < capacity) {
                if (dcb->RawType == RAW_INT)
                    StoreAt(dcb->data, 2 * k, static_cast<uint16_t>(value));
                else
                    StoreAt(dcb->data, 4 * k, value);
            }
            ++k;
        } while (p);
        break;
    case RAW_REAL:
        do {
            float value = 0;
            p = readReal(&value, p, end);
            if (k < capacity) StoreAt(dcb->data, 4 * k, value);
            ++k;
        } while (p);
        break;
    case RAW_STR: {
        int size = dcb->BW / 8;
        do {
            char* destination = AddrToPtr<char>(dcb->data) + (size > 0 ? size * k : 0);
            p = readStr(destination, p, end, k < capacity ? size : 0);
            ++k;
        } while (p);
        break;
    }
    default:
        channel->respStatus = ST_NOT_CONVERTIBLE;
        break;
    }
    ConfigUnlock();
}
