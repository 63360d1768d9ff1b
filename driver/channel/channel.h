// Channels, units and the address queries: the handlers the dispatcher
// calls for channel commands, each with the DCB and, for commands that
// need a channel, its bound ChannelData (the channel's lock is held).
#pragma once

#include "channel/channel_data.h"
#include "entry/dcb.h"

// Bound ChannelData per channel index; empty entries are 0.  An entry
// changes only under the lock of its channel.
extern ChannelData* ChannelTable[CHANNEL_COUNT];

// True once InitChannel has put a bound channel's slots and receive buffer
// in their starting state.  Until then the host memory may hold anything,
// so the receive path drops what arrives.
bool ChannelReady(int index);

int32_t OpenChannel(DCB* dcb);
int32_t InitChannel(DCB* dcb, ChannelData* channel);
int32_t CancelDCB(DCB* dcb, ChannelData* channel);
int32_t StopChannel(DCB* dcb, ChannelData* channel);
int32_t CloseChannel(DCB* dcb, ChannelData* channel);

int32_t InitUnit(DCB* dcb, ChannelData* channel);
int32_t ReadDCB(DCB* dcb, ChannelData* channel);
int32_t WriteDCB(DCB* dcb, ChannelData* channel);
int32_t StatusUnit(DCB* dcb, ChannelData* channel);
int32_t StopUnit(DCB* dcb, ChannelData* channel);
int32_t AppendDCB(DCB* dcb, ChannelData* channel);

int32_t DataBase(DCB* dcb, ChannelData* channel);
int32_t AddressToText(DCB* dcb);

// What the driver keeps of each request in flight, in its own memory (the
// host's slot record has no room for it).  BuildRequest starts it, the
// writes, answers and expiries of the request keep it.
struct SlotBook {
    uint8_t resends;  // retries of this request written so far
    int32_t failure;  // what hit this request since its last write; 0 none
    int32_t station;  // station number its answer must carry; -1 for tags
    int16_t lu;       // its unit, also once its DCB is cancelled
    uint8_t kind;     // its RequestKind
};

// The kinds of request whose answer times are measured apart: a tag read and
// a device read of one station may differ a hundredfold.
enum RequestKind {
    KIND_TAG          = 0,  // a tag read or write
    KIND_DEVICE_READ  = 1,
    KIND_DEVICE_WRITE = 2,
    KIND_UNIT         = 3,  // a unit start or status request
    REQUEST_KINDS     = 4,
};

// The book of slot k of the channel at index.
SlotBook& BookOf(int index, int k);

// Records failure on every request waiting for its answer: what hit the
// receive path (a port read error, a discarded buffer) may have been any
// of their answers.
void RecordOnOutstanding(int index, ChannelData* channel, int32_t failure);

// Unit entry of a DCB's LU when it is valid (in range and in use), else 0.
UnitEntry* ValidUnit(ChannelData* channel, int16_t lu);

// Marks every slot of the channel IDLE, stops the response timers of those
// in flight and collects their DCBs into inFlight (room for SLOT_COUNT).
// Returns the number collected.  EndAbandoned then completes them with
// ST_ABANDONED: the caller calls it once it is done with the channel, since
// a completion routine may close the channel and free its record.
int AbandonSlots(int index, ChannelData* channel, const char* tag, DCB** inFlight);
void EndAbandoned(DCB** inFlight, int count);

// Arms the transmit timer so that the queue moves on.
void ArmTransmit(ChannelData* channel);

// The driver's count of the DCBs on a channel's requestQueue: AppendDCB
// adds, the transmit run and a cancel take off, a stop or close empties.
void CountQueued(int index, int delta);
void NoneQueued(int index);
bool RequestsQueued(int index);
