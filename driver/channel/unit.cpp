// Units and request queueing: the commands that claim and release unit
// entries and the one entrance to a channel's request queue.
#include "channel/channel.h"
#include "channel/share.h"
#include "entry/commands.h"
#include "entry/entry.h"
#include "entry/params.h"
#include "host/host_callback.h"
#include "host/mvregion.h"
#include "response/adaptive.h"
#include "trace/trace.h"

namespace {
const uint32_t UNIT_IN_USE = 0x1;

UnitEntry* Units(ChannelData* channel) { return AddrToPtr<UnitEntry>(channel->unitTable); }

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// A unit's address text: a whole decimal number 0..65535, with blanks
// around it and a plus sign allowed.  False for anything else: a number
// out of range must not become another station.
bool StationNumber(const char* text, uint16_t* station)
{
    if (!text) return false;
    while (IsBlank(*text)) ++text;
    // One plus sign at most, directly before the digits: "+5" passes, "++5" and "+ 5" end with no
    // digits and are refused.
    if (*text == '+') ++text;
    long value = 0;
    int digits = 0;
    for (; *text >= '0' && *text <= '9'; ++text, ++digits) {
        value = value * 10 + (*text - '0');
        // Checked after each digit, so value never grows past 655359 and a long row of digits
        // cannot overflow it; "65536" stops here.
        if (value > 0xFFFF) return false;
    }
    while (IsBlank(*text)) ++text;
    // No digits refuses an empty text or a lone "+"; a leftover character refuses "12a" and "1 2".
    if (digits == 0 || *text != '\0') return false;
    *station = static_cast<uint16_t>(value);
    return true;
}
}  // namespace

// Null for a number outside the table and for an entry not in use, so a released unit is refused
// like one that never existed.
UnitEntry* ValidUnit(ChannelData* channel, int16_t lu)
{
    if (lu < 0 || lu >= channel->unitCount) return nullptr;
    UnitEntry* unit = &Units(channel)[lu];
    return (unit->unitFlags & UNIT_IN_USE) ? unit : nullptr;
}

int32_t AppendDCB(DCB* dcb, ChannelData* channel)
{
    TRACE_ENTRY("AppendDCB");
    if (!ValidUnit(channel, dcb->LU)) return CompleteWith(dcb, ST_BAD_UNIT);
    const CommandEntry* command = FindCommand(dcb->command);
    if (command && (command->line & LINE_UNIT)) dcb->Addr = 0;
    QueueAppend(channel->requestQueue, dcb);
    // Pop in share.cpp takes this count down by one for the request it gets, so each append must
    // be counted once.
    CountQueued(dcb->channel, 1);
    if (channel->txArmed == 0) ArmTransmit(channel);
    return 0;
}

// Claims the first entry that is free or already has this station. With station 5 in entry 0 and
// entry 1 free, station 7 gets LU 1, and starting 5 again gets LU 0.
int32_t InitUnit(DCB* dcb, ChannelData* channel)
{
    TRACE_ENTRY("InitUnit");
    const char* text = AddrToPtr<const char>(AddrToPtr<UnitParams>(dcb->data)->addressText);
    uint16_t station = 0;
    if (!StationNumber(text, &station)) {
        TRACE(TR_PROTO, "InitUnit", "Unit address '%.20s' is not a station number 0..65535", text ? text : "");
        return CompleteWith(dcb, ST_BAD_STATION);
    }

    UnitEntry* units = Units(channel);
    for (int i = 0; i < channel->unitCount; ++i) {
        UnitEntry& unit = units[i];
        if ((unit.unitFlags & UNIT_IN_USE) && unit.station != station) continue;
        unit.unitFlags |= UNIT_IN_USE;
        unit.station = station;
        // What an earlier use of the entry left behind is cleared: an old noRespCount above 4 or
        // an old lateness would hold the new unit to one request on the line.
        unit.online = 0;
        unit.noRespCount = 0;
        AdaptiveUnitStarted(dcb->channel, i);
        ShareUnitStarted(dcb->channel, i);
        // LU and the in-use flag must be set before AppendDCB, which checks the entry through
        // ValidUnit.
        dcb->LU = static_cast<int16_t>(i);
        return AppendDCB(dcb, channel);
    }
    return CompleteWith(dcb, ST_NO_UNIT_ENTRY);
}

int32_t ReadDCB(DCB* dcb, ChannelData* channel)
{
    TRACE_ENTRY("ReadDCB");
    return AppendDCB(dcb, channel);
}

int32_t WriteDCB(DCB* dcb, ChannelData* channel)
{
    TRACE_ENTRY("WriteDCB");
    return AppendDCB(dcb, channel);
}

int32_t StatusUnit(DCB* dcb, ChannelData* channel)
{
    TRACE_ENTRY("StatusUnit");
    return AppendDCB(dcb, channel);
}

// Completes at once and queues nothing. Only the flag is cleared; requests already queued stay
// there, while new ones end with ST_BAD_UNIT until InitUnit claims the entry again.
int32_t StopUnit(DCB* dcb, ChannelData* channel)
{
    TRACE_ENTRY("StopUnit");
    UnitEntry* unit = ValidUnit(channel, dcb->LU);
    if (!unit) return CompleteWith(dcb, ST_BAD_UNIT);
    unit->unitFlags &= ~UNIT_IN_USE;
    return CompleteWith(dcb, ST_OK);
}
