// Device addressing: how a DCB names a piece of a station's data, the
// unit-type prefixes, the raw types and the bit cursor.
#pragma once

#include <cstdint>

struct DCB;

enum RawTypeCode {
    RAW_BIT  = 0,
    RAW_INT  = 1,
    RAW_REAL = 2,
    RAW_LONG = 4,
    RAW_STR  = 7,
};

// The five parts of an address.
//   T  bits 0..4 of UnitType: 0 and 16 are tags, 1..15 device areas in bit
//      form, 17..31 device areas in word form (prefix T - 16)
//   N  bits 5..20 of UnitType (bit 21 is ignored): station or tag number
//   X  bits 22..28 of UnitType: item number
//   A  bits 8..23 of Addr for T below 16, bits 0..15 of Addr from 16 up
//   B  bits 0..7 of Addr: bit number
struct Address {
    int      T;
    uint16_t N;
    int      X;
    uint16_t A;
    int      B;
};

Address DecodeAddress(const DCB* dcb);

// The UnitType and Addr words of an address, as DecodeAddress reads them
// back (parts are cut to their widths).
struct AddressWords {
    int32_t unitType;
    int32_t addr;
};
AddressWords EncodeAddress(const Address& a);

inline bool IsTag(int t) { return t == 0 || t == 16; }
inline bool IsWordForm(int t) { return t >= 16; }

// Prefix of a unit type (1 and 17 give "LP"); 0 outside 0..31.
const char* UnitPrefix(int t);

// Bytes of one element of a raw type in a data buffer; 0 for RAW_BIT (bits)
// and for codes that are not raw types.  RAW_STR elements are BW / 8 bytes.
int RawElementSize(int rawType, int16_t bw);

struct BitCursor {
    uint8_t* byte;       // the byte that holds the next bit
    uint16_t position;   // 0..7, 0 = least significant
    uint16_t remaining;  // bits still to read or write
};

int BitCursorInit(BitCursor* cursor, void* buffer, uint16_t count);
int BitCursorGet(BitCursor* cursor);
int BitCursorPut(BitCursor* cursor, int value);
