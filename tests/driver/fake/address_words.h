// Address words as a host builds them, through the driver's EncodeAddress:
// shared by the driver test fixture and the fuzz host.
#pragma once

#include <cstdint>

#include "request/address.h"

// The UnitType word of unit type t, station or tag number n and item x.
inline int32_t UnitTypeWord(int t, int n, int x)
{
    Address a = {t, static_cast<uint16_t>(n), x, 0, 0};
    return EncodeAddress(a).unitType;
}

// The Addr word of a device address a and bit number b.
inline int32_t BitAddr(int a, int b)
{
    Address parts = {1, 0, 0, static_cast<uint16_t>(a), b};
    return EncodeAddress(parts).addr;
}
