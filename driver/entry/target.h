// Compile-time facts about the target, stated once for the whole driver.
//
// The host records carry 32-bit addresses and little-endian fields at fixed
// byte offsets, so the driver builds for 32-bit x86 only.  Every record header
// checks its own offsets with RECORD_FIELD / RECORD_SIZE below; nothing else
// in the driver wonders about the target.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

static_assert(sizeof(void*) == 4, "zar_pelt is a 32-bit (i686) library");
static_assert(sizeof(long) == 4, "trace formats print 32-bit values with %l");
#if defined(__BYTE_ORDER__) && (__BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__)
#error "host records are little-endian"
#endif

// One check per field: the message names the record, the field and the
// offset from the same tokens, so it can never name the wrong one.
#define RECORD_FIELD(record, field, offset) \
    static_assert(offsetof(record, field) == (offset), \
                  #record "." #field " must sit at byte " #offset)
#define RECORD_SIZE(record, size) \
    static_assert(sizeof(record) == (size), #record " must be " #size " bytes")

// Names the host finds in the library: Windows exports through the .def
// file, Linux through default visibility (everything else is hidden).
#if defined(_WIN32)
#define ZP_EXPORT
#else
#define ZP_EXPORT __attribute__((visibility("default")))
#endif

// Host records hold addresses as 32-bit words.
template <class T>
inline T* AddrToPtr(uint32_t address)
{
    return reinterpret_cast<T*>(static_cast<uintptr_t>(address));
}

template <class T>
inline uint32_t PtrToAddr(T* pointer)
{
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(pointer));
}

// Host buffers come without an alignment promise: a value goes into one
// byte by byte, offset bytes from the buffer's start.
template <class T>
inline void StoreAt(uint32_t address, int offset, T value)
{
    memcpy(AddrToPtr<uint8_t>(address) + offset, &value, sizeof value);
}
