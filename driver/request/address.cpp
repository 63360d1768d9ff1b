// Address decoding, unit prefixes and the bit cursor.
#include "request/address.h"

#include "entry/dcb.h"

namespace {
// Bit and word forms share these sixteen entries; 12 to 15 yield "?", not a null pointer.
const char* const UnitPrefixTable[16] = {
    "T", "LP", "SD", "SU", "DI", "DO", "SW", "TM", "CT", "CO", "CI", "AN", "?", "?", "?", "?",
};
}  // namespace

Address DecodeAddress(const DCB* dcb)
{
    uint32_t unitType = static_cast<uint32_t>(dcb->UnitType);
    uint32_t addr = static_cast<uint32_t>(dcb->Addr);
    Address a;
    a.T = static_cast<int>(unitType & 0x1F);
    a.N = static_cast<uint16_t>((unitType >> 5) & 0xFFFF);
    a.X = static_cast<int>((unitType >> 22) & 0x7F);
    // From T 16 up, A takes the low bits that B is read from as well: Addr 300 gives A 300 and B
    // 44.
    a.A = static_cast<uint16_t>(a.T < 16 ? (addr >> 8) & 0xFFFF : addr & 0xFFFF);
    a.B = static_cast<int>(addr & 0xFF);
    return a;
}

AddressWords EncodeAddress(const Address& a)
{
    const uint32_t t = static_cast<uint32_t>(a.T) & 0x1F;
    AddressWords w;
    // X is masked so that it cannot spill past bit 28; T 1, N 2, X 3 give 1 + 64 + 12582912 =
    // 12582977.
    w.unitType = static_cast<int32_t>(t | (static_cast<uint32_t>(a.N) << 5) |
                                      ((static_cast<uint32_t>(a.X) & 0x7F) << 22));
    w.addr = static_cast<int32_t>(t < 16 ? (static_cast<uint32_t>(a.A) << 8) | (static_cast<uint32_t>(a.B) & 0xFF)
                                         : static_cast<uint32_t>(a.A));
    return w;
}

const char* UnitPrefix(int t)
{
    // Folds 16..31 onto 0..15; 32 and above stay at 16 or more and fail the range test, as
    // negative values do.
    if (t >= 16) t -= 16;
    return t >= 0 && t < 16 ? UnitPrefixTable[t] : nullptr;
}

int RawElementSize(int rawType, int16_t bw)
{
    switch (rawType) {
    case RAW_INT: return 2;
    case RAW_REAL: return 4;
    case RAW_LONG: return 4;
    case RAW_STR: return bw / 8;
    default: return 0;
    }
}

int BitCursorInit(BitCursor* cursor, void* buffer, uint16_t count)
{
    cursor->byte = static_cast<uint8_t*>(buffer);
    cursor->position = 0;
    cursor->remaining = count;
    return 0;
}

namespace {
// remaining must not be 0 here, or it would wrap to 65535; both callers test it first. After the
// last bit, byte may point just past the buffer.
void Advance(BitCursor* cursor)
{
    --cursor->remaining;
    if (++cursor->position == 8) {
        cursor->position = 0;
        ++cursor->byte;
    }
}
}  // namespace

int BitCursorGet(BitCursor* cursor)
{
    if (cursor->remaining == 0) return -1;
    int bit = (*cursor->byte >> cursor->position) & 1;
    Advance(cursor);
    return bit;
}

int BitCursorPut(BitCursor* cursor, int value)
{
    if (cursor->remaining == 0) return -1;
    // One bit is changed, so the rest of a partly covered byte survives.
    uint8_t mask = static_cast<uint8_t>(1u << cursor->position);
    if (value)
        *cursor->byte = static_cast<uint8_t>(*cursor->byte | mask);
    else
        *cursor->byte = static_cast<uint8_t>(*cursor->byte & ~mask);
    Advance(cursor);
    // 0 means the last bit was just written, -1 that there was no room.
    return cursor->remaining;
}
