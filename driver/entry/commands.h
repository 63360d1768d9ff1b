// The command table: one row per command code, with everything the driver
// does differently by command.  The dispatcher takes from it whether a
// command needs its channel and which handler runs it; for the commands
// that go on the line, the transmit, queue and completion paths take from
// it what the request is built by, whether its answer names a station and
// what a good answer does.  A new command is a new row.
#pragma once

#include <cstdint>

struct ChannelData;
struct DCB;
struct MessageSlot;

typedef int32_t (*CommandHandler)(DCB* dcb, ChannelData* channel);

// Writes the slot's request with sequence number seq: 0, or a driver
// status (nothing of it is sent).
typedef int (*RequestBuilder)(DCB* dcb, ChannelData* channel, MessageSlot* slot, int seq);

// What a command that goes on the line asks of the paths around its
// request.
enum LineTrait {
    // Ends unsent with ST_PORT_CHECK while PortCheck finds the port
    // unusable (the unit start).
    LINE_PORT_CHECKED = 0x1,
    // Addresses the unit, not its data: queued without an address, its
    // answer carries no station, and a good answer puts the unit online.
    LINE_UNIT = 0x2,
    // Reads values: a good answer's values go into the DCB's buffer, and
    // while monitorMode is non-zero the monitor sees it only when it fails.
    LINE_READ = 0x4,
};

struct CommandEntry {
    int8_t         code;
    bool           needsChannel;  // checked, stamped and run under the channel's lock
    CommandHandler handler;
    RequestBuilder build;         // what it sends; 0 for a command that never goes on the line
    uint8_t        line;          // its LineTraits
    const char*    buildTrace;    // traced under TR_DUMP before its request is built; 0 none
};

// The rows by command code, 0 for a code without one; codes from
// COMMAND_CODES up have none.
enum { COMMAND_CODES = 32 };
struct CommandIndex {
    const CommandEntry* row[COMMAND_CODES];
};
extern const CommandIndex CommandsByCode;

// The row of a command code; 0 when the code has none (an unknown command).
inline const CommandEntry* FindCommand(int8_t code)
{
    return code >= 0 && code < COMMAND_CODES ? CommandsByCode.row[code] : nullptr;
}
