// The driver control block: the host's request record.
//
// The host allocates, fills and owns every DCB; the driver reads and writes it
// in place and never keeps a copy.  The fields follow each other without gaps.
//
// OFFSET SIZE NAME          MEANING
//      0   12 (host)        belongs to the host; never touched by the driver
//     12    1 busy          1 while the driver holds the DCB
//     13    1 command       command code, signed
//     14    2 channel       channel index 0..31; OpenChannel writes the one it assigns
//     16    6 (host)        belongs to the host
//     22    4 data          address of the parameter block or data buffer
//     26    2 LU            unit index into the channel's unit table
//     28    1 RawType       raw data type of a read or write, signed
//     29    2 BW            element width in bits
//     31    4 UnitType      packed device address word
//     35    4 Addr          second address word; low 8 bits are a bit number
//     39    2 NumElts       number of elements
//     41    2 hostStatus    host status code written at completion (0 = success)
//     43    2 hostStatus2   second host status word; the driver only writes 0
//     45    4 driverStatus  driver status number (0 = success)
//     49    4 hostStamp     host's begin mark, handed back through its end mark
//     53    4 (host)        belongs to the host
//     57    4 completion    address of int32_t completion(DCB*); 0 = none
//     61                    size
#pragma once

#include "entry/target.h"

#pragma pack(push, 1)
struct DCB {
    uint8_t  hostArea0[12];
    uint8_t  busy;
    int8_t   command;
    int16_t  channel;
    uint8_t  hostArea1[6];
    uint32_t data;
    int16_t  LU;
    int8_t   RawType;
    int16_t  BW;
    int32_t  UnitType;
    int32_t  Addr;
    int16_t  NumElts;
    int16_t  hostStatus;
    int16_t  hostStatus2;
    int32_t  driverStatus;
    uint32_t hostStamp;
    uint8_t  hostArea2[4];
    uint32_t completion;
};
#pragma pack(pop)

RECORD_FIELD(DCB, hostArea0, 0);
RECORD_FIELD(DCB, busy, 12);
RECORD_FIELD(DCB, command, 13);
RECORD_FIELD(DCB, channel, 14);
RECORD_FIELD(DCB, hostArea1, 16);
RECORD_FIELD(DCB, data, 22);
RECORD_FIELD(DCB, LU, 26);
RECORD_FIELD(DCB, RawType, 28);
RECORD_FIELD(DCB, BW, 29);
RECORD_FIELD(DCB, UnitType, 31);
RECORD_FIELD(DCB, Addr, 35);
RECORD_FIELD(DCB, NumElts, 39);
RECORD_FIELD(DCB, hostStatus, 41);
RECORD_FIELD(DCB, hostStatus2, 43);
RECORD_FIELD(DCB, driverStatus, 45);
RECORD_FIELD(DCB, hostStamp, 49);
RECORD_FIELD(DCB, hostArea2, 53);
RECORD_FIELD(DCB, completion, 57);
RECORD_SIZE(DCB, 61);

typedef int32_t (*CompletionRoutine)(DCB* dcb);

// Command codes carried in DCB.command.
enum CommandCode {
    CMD_INITIALISE     = 0,
    CMD_OPEN_CHANNEL   = 1,
    CMD_RESET_CHANNEL  = 2,
    CMD_INIT_UNIT      = 3,
    CMD_READ           = 4,
    CMD_WRITE          = 5,
    CMD_CANCEL         = 7,
    CMD_POLL_RECEIVE   = 8,
    CMD_ADDRESS_SIZE   = 9,
    CMD_STOP_UNIT      = 10,
    CMD_STOP_CHANNEL   = 11,
    CMD_CLOSE_CHANNEL  = 12,
    CMD_ADDRESS_TEXT   = 13,
    CMD_STATISTICS     = 14,
    CMD_SET_MONITOR    = 15,
    CMD_DRIVER_INFO    = 16,
    CMD_UNIT_STATUS    = 17,
    CMD_CARD_REQUEST   = 18,
    CMD_NONE_19        = 19,
    CMD_READ_20        = 20,
    CMD_WRITE_21       = 21,
    CMD_RELEASE_SERIAL = 22,
    CMD_QUERY_ONE      = 30,
};

// Driver status numbers (DCB.driverStatus and ChannelData.respStatus).  What
// each means, the host status a DCB completes with and the words the tools
// print are the status table's (entry/status_table.cpp), which the manual's
// table of status numbers shows.
enum DriverStatus {
    ST_OK               = 0,
    ST_RECV_OVERFLOW    = 5,
    ST_SHORT_WRITE      = 10,
    ST_PORT_CHECK       = 11,
    ST_UNKNOWN_COMMAND  = 15,
    ST_TIMER_CREATE     = 16,
    ST_NO_CHANNEL_ENTRY = 17,
    ST_BAD_CHANNEL      = 18,
    ST_NOT_QUEUED       = 19,
    ST_ABANDONED        = 20,
    ST_NO_RESPONSE      = 21,
    ST_BAD_UNIT         = 22,
    ST_OFFLINE          = 23,
    ST_BAD_WRITE_TYPE   = 24,
    ST_TOO_LONG         = 25,
    ST_NO_UNIT_ENTRY    = 26,
    ST_VALUE_RANGE      = 27,
    ST_NO_ELEMENTS      = 28,
    ST_BAD_STATION      = 29,
    ST_PORT_OPEN        = 33,
    ST_SET_RECEIVER     = 34,
    ST_NO_ON_TEXT       = 40,
    ST_NO_ITEM_NAME     = 41,
    ST_NO_OFF_TEXT      = 42,
    ST_NOT_CONVERTIBLE  = 43,
    ST_GARBLED          = 44,
    ST_NO_SEQUENCE      = 45,
    ST_UNKNOWN_SEQUENCE = 46,
};

// Host status codes (DCB.hostStatus).
enum HostStatusCode {
    HOST_OK          = 0,
    HOST_CARD        = 1,
    HOST_CONFIG      = 0x2001,  // 8193
    HOST_STOPPED     = 0x2002,  // 8194, written directly by StopChannel
    HOST_COMM        = 0x2006,  // 8198
    HOST_FAILED      = 0x2008,  // 8200
    HOST_CONVERT     = 0x201D,  // 8221
};
