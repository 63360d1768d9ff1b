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

// Unit entry of a DCB's LU when it is valid (in range and in use), else 0.
UnitEntry* ValidUnit(ChannelData* channel, int16_t lu);

// Marks every slot of the channel IDLE and ends the DCBs that were in
// flight in them with ST_ABANDONED; their response timers are stopped first.
// Returns the number of DCBs ended.
int AbandonSlots(int index, ChannelData* channel, const char* tag);

// Arms the transmit timer so that the queue moves on.
void ArmTransmit(ChannelData* channel);
