// Response checks: what an answer of each response id must carry.
#include <cctype>

#include "channel/channel.h"
#include "config/config.h"
#include "entry/commands.h"
#include "request/address.h"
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

// Whether a field is wholly one decimal number: a sign, digits with a
// point, an exponent, and nothing after them.
bool IsDecimalNumber(const char* c)
{
    if (*c == '+' || *c == '-') ++c;
    int digits = 0;
    for (; isdigit(static_cast<unsigned char>(*c)); ++c) ++digits;
    if (*c == '.')
        for (++c; isdigit(static_cast<unsigned char>(*c)); ++c) ++digits;
    if (digits == 0) return false;
    if (*c == 'e' || *c == 'E') {
        ++c;
        if (*c == '+' || *c == '-') ++c;
        if (!isdigit(static_cast<unsigned char>(*c))) return false;
        while (isdigit(static_cast<unsigned char>(*c))) ++c;
    }
    return *c == '\0';
}

// Whether the value fields of a read of numbers are each wholly a number.
// A field that is not is no value: an answer cut short has run into the
// next one, whose words took the places of its values, or into a line of
// noise, which ended its last value ("119" of "1194" followed by "&x" read
// as 119).  Reads of texts, and of bits of text-valued items, take any
// word, as do reads of text-valued items.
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
        if (!IsDecimalNumber(field)) {
            TRACE(TR_PROTO, "ParsResponse", "Value %d is no number: %s", k + 1, field);
            return false;
        }
    }
    return true;
}

}  // namespace

int ParsResponse(int index, ChannelData* channel, MessageSlot* slot, const char* end, Answer* answer)
{
    answer->values = nullptr;
    answer->end = end;
    const char* p = channel->respBuf + 4;
    const ResponseId* id = GetResponseId(&p, end);
    if (!id) return -1;
    if (id != RequestedId(slot)) {
        TRACE(TR_PROTO, "ParsResponse", "Response id %.2s does not answer %.2s", channel->respBuf + 4,
              slot->reqText + 4);
        return -1;
    }
    if (id->station) {
        // All 16 bits of it, from the request's own book (expStation holds
        // them as a signed number).
        int32_t station = BookOf(index, static_cast<int>(slot - channel->slots)).station;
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
    if (!ValuesAreNumbers(slot, values, end, count)) return -1;
    answer->values = values;
    return 0;
}
