// What the driver needs of the operating system, one file per system behind
// this header: the debugger output stream, the modal error box, the locks of
// the channels and the module entry (DllMain).
#pragma once

#include <cstdint>

// Hands one whole trace line to the system's debugger output.
void OsDebugOutput(const char* line);

// Shows a modal box without owner window, caption "Error", one OK button,
// and returns when it is dismissed.
void OsMessageBox(const char* text);

// Re-entrant locks, driver-static.  Indexes 0..31 guard the channels of the
// ChannelTable; LOCK_CONFIG guards the configuration tables.  A thread that
// holds a channel lock may take LOCK_CONFIG, never the other way round.
enum { LOCK_CONFIG = 32, LOCK_COUNT = 33 };
void OsLock(int index);
void OsUnlock(int index);

// Module start-up and release, called by the system's DllMain.
int ModuleAttach(void);
void ModuleDetach(void);
