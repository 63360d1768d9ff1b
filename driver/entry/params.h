// Parameter blocks of the module-level and unit commands, in host memory.
//
// InitParams (command 0)
// OFFSET SIZE NAME          MEANING
//      0    4 hostCallback  address of the host's service routine; may be 0
//      4    4 unused        not used by the driver
//      8                    size
//
// UnitParams (command 3)
// OFFSET SIZE NAME          MEANING
//      0   14 (host)        not used by the driver
//     14    4 addressText   address of the unit's NUL-terminated address text,
//                           read as a decimal station number
//     18                    size
//
// Command 18 hands over five words (16, 16, 32, 32, 32 bits) that are ignored.
#pragma once

#include "entry/target.h"

#pragma pack(push, 1)
struct InitParams {
    uint32_t hostCallback;
    uint32_t unused;
};

struct UnitParams {
    uint8_t  hostArea[14];
    uint32_t addressText;
};
#pragma pack(pop)

RECORD_FIELD(InitParams, hostCallback, 0);
RECORD_FIELD(InitParams, unused, 4);
RECORD_SIZE(InitParams, 8);

RECORD_FIELD(UnitParams, hostArea, 0);
RECORD_FIELD(UnitParams, addressText, 14);
RECORD_SIZE(UnitParams, 18);
