// Completing a slot: the request's outcome, the unit's state, the
// conversion of a read, the monitor and the completion routine.
#include "channel/channel.h"
#include "channel/share.h"
#include "config/config.h"
#include "entry/commands.h"
#include "entry/entry.h"
#include "host/host_callback.h"
#include "response/adaptive.h"
#include "response/response.h"
#include "trace/trace.h"

namespace {
// The host's unit entry of a DCB's LU, in use or not; 0 out of range.
UnitEntry* UnitOf(ChannelData* channel, const DCB* dcb)
{
    UnitEntry* units = AddrToPtr<UnitEntry>(channel->unitTable);
    // LU comes from the request, so it is checked against unitCount before it indexes the host's
    // table.
    return dcb->LU >= 0 && dcb->LU < channel->unitCount ? &units[dcb->LU] : nullptr;
}
}  // namespace

// Counts one more unanswered request against the unit and returns the status the request ends
// with: ST_NO_RESPONSE, or ST_OFFLINE once the count is past the offline rule. Without a unit
// entry nothing is counted.
int32_t CountNoResponse(ChannelData* channel, const DCB* dcb)
{
    UnitEntry* unit = UnitOf(channel, dcb);
    if (!unit) return ST_NO_RESPONSE;
    uint16_t old = unit->noRespCount;
    unit->noRespCount = static_cast<uint16_t>(old + 1);
    if (!PastOfflineRule(old + 1)) return ST_NO_RESPONSE;
    unit->online = 0;
    TRACE(TR_PROTO, "ReceiveResponse", "Setting driver offline (LU = %d, timeouts = %d)", dcb->LU,
          unit->noRespCount);
    // Equality limits this trace to the time-out that reaches OFFLINE_AFTER; later ones do not
    // repeat it.
    if (old + 1 == OFFLINE_AFTER && LineOptionOn(OPT_DEMOTE_SILENT))
        TRACE(TR_PROTO, "ReceiveResponse", "Setting unit demoted (LU = %d, timeouts = %d)", dcb->LU,
              unit->noRespCount);
    return ST_OFFLINE;
}

void ReceiveResponse(int index, ChannelData* channel, MessageSlot* slot, const Answer* answer, int32_t status)
{
    TRACE_ENTRY("ReceiveResponse");
    HostTimerStop(slot->respTimer);
    if (answer) {
        // The index comes from pointer subtraction, so slot must point into this channel's own
        // slots.
        const int k = static_cast<int>(slot - channel->slots);
        if (LineOptionOn(OPT_ADAPTIVE_TIMEOUT) || LineOptionOn(OPT_UNIT_SHARE)) {
            const int64_t now = AdaptiveNowMicros();
            AdaptiveAnswered(index, channel, k, now);
            ShareAnswered(index, BookOf(index, k).lu, now);
        }
    }
    DCB* dcb = AddrToPtr<DCB>(slot->slotDcb);
    // From here findPendinStatus can offer the slot to BuildRequest. Its DCB has been read
    // already, and its request text stays in place for the monitor below.
    slot->msgStatus = IDLE;
    TRACE(TR_SLOT, "ReceiveResponse", "Setting msgStatus[0x%lX] to IDLE %d",
          static_cast<unsigned long>(PtrToAddr(&slot->msgStatus)), IDLE);

    if (!dcb) {
        // There is no request to complete, but the slot is free again and the queue is still armed
        // at the end.
        ++channel->stats.orphanCount;
    } else {
        UnitEntry* unit = UnitOf(channel, dcb);
        if (unit && status == ST_NO_RESPONSE) {
            // May turn the status into ST_OFFLINE, which the monitor and the completion then
            // report.
            status = CountNoResponse(channel, dcb);
        } else if (unit && status == ST_OK) {
            if (PastOfflineRule(unit) && LineOptionOn(OPT_DEMOTE_SILENT))
                TRACE(TR_PROTO, "ReceiveResponse", "Setting unit recovered (LU = %d, timeouts = %d)", dcb->LU,
                      unit->noRespCount);
            // Cleared only after the recovery test above has read it. Failures other than
            // ST_NO_RESPONSE leave the count as it is.
            unit->noRespCount = 0;
        }

        const CommandEntry* command = FindCommand(dcb->command);
        if (!command || !command->build) {
            status = ST_UNKNOWN_COMMAND;
        } else if (command->line & LINE_UNIT) {
            // Only a unit request sets online again here; a good read or write clears the count
            // but leaves online alone.
            if (unit && status == ST_OK) unit->online = 1;
        } else if ((command->line & LINE_READ) && status == ST_OK && answer) {
            // A failed conversion becomes the request's status, though the unit's count is already
            // cleared: the unit did answer.
            status = convert(dcb, *answer);
        }
        if (status != ST_OK) channel->respStatus = status;

        // With monitorMode non-zero a good read is not shown.
        const bool goodRead = command && (command->line & LINE_READ) && status == ST_OK;
        // BuildRequest does not show a read sent while the channel was well, so a failed one has
        // its request shown here, ahead of its response.
        if (channel->monitorMode != 0 && !goodRead) MonitorSend(channel, &slot->reqLen, "Request");
        if (channel->monitorMode == 0 || !goodRead)
            MonitorSend(channel, &channel->uLen, "Response %X ", static_cast<unsigned>(status));

        // The read's values and the final status must be in place before this call, which hands
        // the request back.
        CompleteWith(dcb, status);
        // A completion routine may have closed the channel.
        if (ChannelTable[index] != channel) return;
    }
    // The freed slot may let a waiting request go out, so this runs after failures too.
    ArmTransmit(channel);
}
