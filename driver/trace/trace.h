// The debug trace and the channel monitor.
//
// A trace line is the tag, ": ", the formatted text and LF CR, handed to the
// debugger output whole.  Each line belongs to one bit of DebugMask, tested
// at the call site (TRACE does it); TraceLine itself does not look at it.
// The monitor hands request and response texts to the host routine that
// command 15 registered for the channel; it has no mask.
#pragma once

#include <cstdint>

struct ChannelData;

extern "C" uint32_t DebugMask;

enum TraceBit {
    TR_HEADER = 0x02,  // faults in a response header and in value conversion
    TR_SLOT   = 0x08,  // slot state changes and listings; port read errors
    TR_PROTO  = 0x10,  // protocol events
    TR_DUMP   = 0x20,  // buffer dumps and request building detail
    TR_VALUE  = 0x40,  // values read and time-out detail
    TR_ENTRY  = 0x80,  // entry of a routine
};

enum {
    TRACE_LINE_SIZE   = 600,
    TRACE_DUMP_SIZE   = 600,
    MONITOR_TEXT_SIZE = 580,
};

#define TRACE(bit, ...) \
    do { \
        if (DebugMask & (bit)) TraceLine(__VA_ARGS__); \
    } while (0)

#define TRACE_ENTRY(name) TRACE(TR_ENTRY, "ENTRY", "%s", name "()")

void TraceLine(const char* tag, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Writes a display copy of a counted text (the address of its 16-bit length
// word, the characters after it; the word need not be aligned) as one line,
// only while TR_DUMP is set.  At most TEXT_CAPACITY characters are shown.
void TraceDump(const char* tag, const void* countedText);

// Formats a monitor text and hands it, with the counted text, to the
// channel's monitor routine; does nothing when none is registered.
void MonitorSend(ChannelData* channel, const void* countedText, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// One line "Slot %d has status %d" per slot that is not IDLE.  The caller
// tests the line's bit.
void TraceSlotStates(const ChannelData* channel, const char* tag);

// Formats into a fixed buffer; a text that would not fit is cut and ends
// with "..." so that the cut is visible.  Returns the length written.
int FormatCut(char* buffer, int size, const char* format, ...) __attribute__((format(printf, 3, 4)));
