// The per-channel record, its message slots and the host's unit entries.
//
// The host allocates each ChannelData with the size that DriverInfo declares
// (9112 bytes) and hands its address over with the open command; the driver
// uses it in place and keeps its address only in the ChannelTable between
// OpenChannel and CloseChannel.  Fields follow each other without gaps.
//
// ChannelData
// OFFSET SIZE NAME          MEANING
//      0    1 monitorMode   0 = every request and response to the monitor;
//                           non-zero = reads only when they fail
//      1    4 monitorPrint  address of the host's monitor routine; 0 = none
//      5  176 stats         statistics block (ChannelStats)
//    181    4 txArmed       1 while the transmit timer is scheduled
//    185    2 unitCount     entries in the host's unit table
//    187    2 portHandle    handle written by PortOpen
//    189   32 reserved      not used by the driver
//    221    4 unitTable     address of the host's UnitEntry array
//    225   10 requestQueue  host queue of DCBs waiting for a slot
//    235   10 auxQueue      second host queue; searched by cancel, drained by stop
//    245 8352 slots         16 MessageSlots of 522 bytes
//   8597    4 respStatus    the channel's latest driver status, for the monitor
//                           and the trace; a completion reports its request's own
//   8601    2 nextSeq       sequence number of the next request, 0..99
//   8603    2 uLen          characters held in respBuf
//   8605  504 respBuf       received characters not yet consumed, NUL after them
//   9109    1 retriesLeft   retries left of the request most recently sent or
//                           resent (each request keeps its own in driver memory)
//   9110    2 txTimer       handle of the transmit timer
//   9112                    size
//
// ChannelStats (cleared up to offset 96 by command 14 with a non-zero LU)
// OFFSET SIZE NAME          MEANING
//      0    4 timeoutCount  every expiry of a response timer
//      4    4 retryCount    every retry sent
//      8    4 orphanCount   every completion of a slot that had no DCB
//     12    4 demotedCount  every read or write ended without being sent
//                           because of its unit's state: a demoted unit's
//                           (23, DemoteSilent), a late unit's beyond its share
//                           of the hold (21 or 23, UnitShare)
//     16    4 seqWaitCount  every transmit run that left requests queued
//                           because every free sequence number was still
//                           kept out
//     20  156 hostArea      never written by the driver (up to offset 96
//                           cleared with the counters)
//    176                    size
//
// MessageSlot
// OFFSET SIZE NAME          MEANING
//      0    4 msgStatus     IDLE 1, PENDING 2, RECV_PENDING 3
//      4    2 seq           sequence number of the request held, 0..99
//      6    2 reqLen        characters of reqText, up to and including the LF
//      8  504 reqText       the request as sent, then a NUL
//    512    2 expCount      elements the response must carry
//    514    2 expStation    station the response must carry (its low 16 bits:
//                           the driver checks the whole number); -1 for tags
//    516    4 slotDcb       DCB most recently built into the slot; 0 = none
//    520    2 respTimer     handle of the slot's response timer
//    522                    size
//
// UnitEntry
// OFFSET SIZE NAME          MEANING
//      0    4 unitFlags     bit 0 = in use; other bits belong to the host
//      4    2 station       station number given at InitUnit
//      6    1 online        1 after a good unit start exchange
//      7    2 noRespCount   consecutive completions with no response
//      9                    size
#pragma once

#include "entry/target.h"

enum SlotState {
    IDLE         = 1,
    PENDING      = 2,
    RECV_PENDING = 3,
};

enum {
    CHANNEL_COUNT  = 32,
    SLOT_COUNT     = 16,
    TEXT_CAPACITY  = 504,  // reqText and respBuf
    RECEIVE_FILL   = 480,  // respBuf is filled to at most this many characters
    STATS_CLEARED  = 96,   // bytes of stats that command 14 clears
};

#pragma pack(push, 1)
struct ChannelStats {
    uint32_t timeoutCount;
    uint32_t retryCount;
    uint32_t orphanCount;
    uint32_t demotedCount;
    uint32_t seqWaitCount;
    uint8_t  hostArea[156];
};

struct MessageSlot {
    int32_t  msgStatus;
    int16_t  seq;
    uint16_t reqLen;
    char     reqText[TEXT_CAPACITY];
    int16_t  expCount;
    int16_t  expStation;
    uint32_t slotDcb;
    int16_t  respTimer;
};

struct ChannelData {
    uint8_t      monitorMode;
    uint32_t     monitorPrint;
    ChannelStats stats;
    int32_t      txArmed;
    int16_t      unitCount;
    uint16_t     portHandle;
    uint8_t      reserved[32];
    uint32_t     unitTable;
    uint8_t      requestQueue[10];
    uint8_t      auxQueue[10];
    MessageSlot  slots[SLOT_COUNT];
    int32_t      respStatus;
    int16_t      nextSeq;
    uint16_t     uLen;
    char         respBuf[TEXT_CAPACITY];
    uint8_t      retriesLeft;
    int16_t      txTimer;
};

struct UnitEntry {
    uint32_t unitFlags;
    uint16_t station;
    uint8_t  online;
    uint16_t noRespCount;
};

// Parameter block of OpenChannel, in host memory.
// OFFSET SIZE NAME          MEANING
//      0    2 unitCount     entries in the unit table
//      2    4 channelData   address of the ChannelData the host allocated
//      6    4 unitTable     address of the host's UnitEntry array
//     10    2 unused
//     12    - portName      NUL-terminated port name text, as long as it runs
struct OpenParams {
    int16_t  unitCount;
    uint32_t channelData;
    uint32_t unitTable;
    uint8_t  unused[2];
    char     portName[1];
};
#pragma pack(pop)

RECORD_FIELD(ChannelStats, timeoutCount, 0);
RECORD_FIELD(ChannelStats, retryCount, 4);
RECORD_FIELD(ChannelStats, orphanCount, 8);
RECORD_FIELD(ChannelStats, demotedCount, 12);
RECORD_FIELD(ChannelStats, seqWaitCount, 16);
RECORD_FIELD(ChannelStats, hostArea, 20);
RECORD_SIZE(ChannelStats, 176);

RECORD_FIELD(MessageSlot, msgStatus, 0);
RECORD_FIELD(MessageSlot, seq, 4);
RECORD_FIELD(MessageSlot, reqLen, 6);
RECORD_FIELD(MessageSlot, reqText, 8);
RECORD_FIELD(MessageSlot, expCount, 512);
RECORD_FIELD(MessageSlot, expStation, 514);
RECORD_FIELD(MessageSlot, slotDcb, 516);
RECORD_FIELD(MessageSlot, respTimer, 520);
RECORD_SIZE(MessageSlot, 522);

RECORD_FIELD(ChannelData, monitorMode, 0);
RECORD_FIELD(ChannelData, monitorPrint, 1);
RECORD_FIELD(ChannelData, stats, 5);
RECORD_FIELD(ChannelData, txArmed, 181);
RECORD_FIELD(ChannelData, unitCount, 185);
RECORD_FIELD(ChannelData, portHandle, 187);
RECORD_FIELD(ChannelData, reserved, 189);
RECORD_FIELD(ChannelData, unitTable, 221);
RECORD_FIELD(ChannelData, requestQueue, 225);
RECORD_FIELD(ChannelData, auxQueue, 235);
RECORD_FIELD(ChannelData, slots, 245);
RECORD_FIELD(ChannelData, respStatus, 8597);
RECORD_FIELD(ChannelData, nextSeq, 8601);
RECORD_FIELD(ChannelData, uLen, 8603);
RECORD_FIELD(ChannelData, respBuf, 8605);
RECORD_FIELD(ChannelData, retriesLeft, 9109);
RECORD_FIELD(ChannelData, txTimer, 9110);
RECORD_SIZE(ChannelData, 9112);

RECORD_FIELD(UnitEntry, unitFlags, 0);
RECORD_FIELD(UnitEntry, station, 4);
RECORD_FIELD(UnitEntry, online, 6);
RECORD_FIELD(UnitEntry, noRespCount, 7);
RECORD_SIZE(UnitEntry, 9);

RECORD_FIELD(OpenParams, unitCount, 0);
RECORD_FIELD(OpenParams, channelData, 2);
RECORD_FIELD(OpenParams, unitTable, 6);
RECORD_FIELD(OpenParams, unused, 10);
RECORD_FIELD(OpenParams, portName, 12);
RECORD_SIZE(OpenParams, 13);
