// Address queries: the size of an address's elements and its text form.
#include <cstdio>

#include "channel/channel.h"
#include "config/config.h"
#include "entry/entry.h"
#include "request/address.h"
#include "trace/trace.h"

// The buffer at dcb->data must have room for this many bytes: snprintf only gets this limit and
// cuts a longer text there.
enum { ADDRESS_TEXT_SIZE = 89 };  // 80-character tag name, ":127:255" and the NUL

int32_t DataBase(DCB* dcb, ChannelData* channel)
{
    TRACE_ENTRY("DataBase");
    dcb->driverStatus = ST_OK;
    Address a = DecodeAddress(dcb);
    int16_t elemSize = dcb->BW;
    int maxElems;
    if (a.T <= 15) {
        // The count is the smaller of what remains from a.B on and what 2048 holds at this width.
        // With a.T 0, a.B 250 and width 2 it is min(6, 1024) = 6; with a.T 1 and a.B 0 it is
        // min(3584, 1024) = 1024.
        int m = 256 - a.B + (a.T != 0 ? 3328 : 0);
        // A width of 0 or less carries no element at all.
        maxElems = elemSize > 0 ? (m < 2048 / elemSize ? m : 2048 / elemSize) : 0;
    } else {
        maxElems = a.T == 16 ? 1 : 14;
    }
    StoreAt(dcb->data, 0, elemSize);
    StoreAt(dcb->data, 2, static_cast<int16_t>(maxElems));
    TRACE(TR_DUMP, "DataBase", "Max = %d, Size = %d Status %s", maxElems, elemSize,
          dcb->driverStatus == ST_OK ? "OK" : "BUSTED");
    if (DebugMask & TR_SLOT) TraceSlotStates(channel, "Cpu");
    return CompleteDCB(dcb);
}

int32_t AddressToText(DCB* dcb)
{
    Address a = DecodeAddress(dcb);
    char* text = AddrToPtr<char>(dcb->data);
    // Station and tag numbers are 16 bits without sign: 0..65535.
    const unsigned number = a.N;
    if (IsTag(a.T)) {
        // The name points into the pool that a reload rewrites, so the lock stays held until
        // snprintf has copied it.
        ConfigLock();
        const char* name = TagName(static_cast<int>(number));
        // Only a.T 0 prints a.B. Without a loaded name, number 7 with a.X 3 and a.B 5 gives
        // "T00007:3:5".
        if (name && a.T == 0)
            snprintf(text, ADDRESS_TEXT_SIZE, "%s:%d:%d", name, a.X, a.B);
        else if (name)
            snprintf(text, ADDRESS_TEXT_SIZE, "%s:%d", name, a.X);
        else if (a.T == 0)
            snprintf(text, ADDRESS_TEXT_SIZE, "T%05u:%d:%d", number, a.X, a.B);
        else
            snprintf(text, ADDRESS_TEXT_SIZE, "T%05u:%d", number, a.X);
        ConfigUnlock();
    } else if (a.T <= 15) {
        snprintf(text, ADDRESS_TEXT_SIZE, "%u:%s%04d:%d:%d", number, UnitPrefix(a.T), a.A, a.X, a.B);
    } else {
        snprintf(text, ADDRESS_TEXT_SIZE, "%u:%s%04d:%d", number, UnitPrefix(a.T), a.A, a.X);
    }
    return CompleteDCB(dcb);
}
