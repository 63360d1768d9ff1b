// The driver information block, handed to the host by address (command 16).
//
// The block lives in the driver's writable memory.  The driver never writes
// it after load; the host may, and the driver reads the fields it uses
// (keepWriteStatus, retryLimit, transmitPeriod, responseTimeout,
// pollReceive) afresh at every use.
//
// OFFSET SIZE NAME             MEANING
//      0    2 hostWord0        2; read by the host only
//      2    2 channelDataSize  9112: bytes the host allocates per channel
//      4    2 hostWord4        0
//      6    2 unitEntrySize    9: bytes of one UnitEntry
//      8    2 hostWord8        0
//     10    1 hostByte10       0
//     11    1 hostByte11       1
//     12    2 slotCount        16: message slots per channel
//     14    2 hostWord14       2000
//     16    2 keepWriteStatus  1: a command 5 keeps the status fields it came with
//     18    1 retryLimit       2: resends allowed after a send
//     19    1 hostByte19       0
//     20    2 transmitPeriod   0: period of the transmit timer
//     22    2 responseTimeout  6000: period of a slot's response timer
//     24    4 pollReceive      non-zero: the host drives reception with command 8
//     28    4 hostLong28       30000; read by the host only
//     32   64 description      "zar_pelt Driver v2.01.05.000 ", NUL filled
//     96   32 driverName       "zar_pelt", NUL filled
//    128                       size
#pragma once

#include "entry/target.h"

#pragma pack(push, 1)
struct DriverInfoBlock {
    uint16_t hostWord0;
    uint16_t channelDataSize;
    uint16_t hostWord4;
    uint16_t unitEntrySize;
    uint16_t hostWord8;
    uint8_t  hostByte10;
    uint8_t  hostByte11;
    uint16_t slotCount;
    uint16_t hostWord14;
    uint16_t keepWriteStatus;
    uint8_t  retryLimit;
    uint8_t  hostByte19;
    int16_t  transmitPeriod;
    int16_t  responseTimeout;
    int32_t  pollReceive;
    int32_t  hostLong28;
    char     description[64];
    char     driverName[32];
};
#pragma pack(pop)

RECORD_FIELD(DriverInfoBlock, hostWord0, 0);
RECORD_FIELD(DriverInfoBlock, channelDataSize, 2);
RECORD_FIELD(DriverInfoBlock, hostWord4, 4);
RECORD_FIELD(DriverInfoBlock, unitEntrySize, 6);
RECORD_FIELD(DriverInfoBlock, hostWord8, 8);
RECORD_FIELD(DriverInfoBlock, hostByte10, 10);
RECORD_FIELD(DriverInfoBlock, hostByte11, 11);
RECORD_FIELD(DriverInfoBlock, slotCount, 12);
RECORD_FIELD(DriverInfoBlock, hostWord14, 14);
RECORD_FIELD(DriverInfoBlock, keepWriteStatus, 16);
RECORD_FIELD(DriverInfoBlock, retryLimit, 18);
RECORD_FIELD(DriverInfoBlock, hostByte19, 19);
RECORD_FIELD(DriverInfoBlock, transmitPeriod, 20);
RECORD_FIELD(DriverInfoBlock, responseTimeout, 22);
RECORD_FIELD(DriverInfoBlock, pollReceive, 24);
RECORD_FIELD(DriverInfoBlock, hostLong28, 28);
RECORD_FIELD(DriverInfoBlock, description, 32);
RECORD_FIELD(DriverInfoBlock, driverName, 96);
RECORD_SIZE(DriverInfoBlock, 128);
