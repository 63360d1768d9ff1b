// Conversion of a read's answer into the DCB's buffer, by the raw type
// asked for and the item's type.
#include <cstring>

#include "channel/channel.h"
#include "config/config.h"
#include "request/address.h"
#include "response/parse_text.h"
#include "response/response.h"
#include "trace/trace.h"

int32_t convert(DCB* dcb, const Answer& answer)
{
    TRACE_ENTRY("convert");
    // The checks have read the words in front of the values (the 1 of a tag
    // answer; station and "#"-count of a device answer) and left the values'
    // position.  An accepted read's answer always has one; without it
    // nothing is stored and the read ends with 0.
    const char* p = answer.values;
    const char* const end = answer.end;
    if (!p) {
        TRACE(TR_HEADER, "convert", "Insufficient chars in response (3)");
        return ST_OK;
    }

    Address a = DecodeAddress(dcb);
    ConfigLock();
    int nativeType = ItemTypeOf(a.X);
    TRACE(TR_DUMP, "convert", "RawType = %d, Native type = %d\n", dcb->RawType, nativeType);
    // Values are stored up to the buffer's capacity of NumElts elements;
    // fields beyond it are read and dropped.
    int capacity = dcb->NumElts > 0 ? dcb->NumElts : 0;
    int k = 0;
    int32_t status = ST_OK;
    switch (dcb->RawType) {
    case RAW_BIT: {
        if (a.T > 15) {
            status = ST_NOT_CONVERTIBLE;
            break;
        }
        BitCursor cursor;
        BitCursorInit(&cursor, AddrToPtr<void>(dcb->data), static_cast<uint16_t>(capacity));
        bool full = capacity == 0;
        if (nativeType == ITEM_TEXT) {
            int b = a.B;
            if (!OnText(b)) {
                status = ST_NO_ON_TEXT;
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
                status = ST_NOT_CONVERTIBLE;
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
            status = ST_NOT_CONVERTIBLE;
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
        status = ST_NOT_CONVERTIBLE;
        break;
    }
    ConfigUnlock();
    return status;
}
