// Trace lines, dumps and the channel monitor.
//
// Every text is built in its own fixed buffer on the caller's stack and
// handed over in one call, so lines of different threads never mix.  A text
// longer than its buffer is cut and marked with "..." rather than overrun.
#include "trace/trace.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "channel/channel_data.h"
#include "host/os_services.h"

ZP_EXPORT uint32_t DebugMask = 0;

typedef int32_t (*MonitorRoutine)(const char* text, const char* data, uint16_t length);

namespace {
const char CUT_MARK[] = "...";

// The length word of a counted text, read whatever its alignment, and never
// more than the record's text can hold.
uint16_t CountedLength(const void* countedText)
{
    uint16_t length;
    memcpy(&length, countedText, sizeof length);
    return length < TEXT_CAPACITY ? length : static_cast<uint16_t>(TEXT_CAPACITY);
}

const char* CountedChars(const void* countedText) { return static_cast<const char*>(countedText) + 2; }

// vsnprintf into buffer[size]; on overflow the last characters become the
// cut mark, keeping room for the suffix that the caller appends afterwards.
int FormatInto(char* buffer, int size, int reserve, const char* format, va_list args)
{
    int room = size - reserve;
    int wanted = vsnprintf(buffer, room, format, args);
    if (wanted < 0) {
        buffer[0] = '\0';
        return 0;
    }
    if (wanted < room) return wanted;
    if (room <= static_cast<int>(sizeof CUT_MARK)) return room - 1;
    int length = room - 1;
    memcpy(buffer + length - (sizeof CUT_MARK - 1), CUT_MARK, sizeof CUT_MARK);
    return length;
}
}  // namespace

int FormatCut(char* buffer, int size, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    int length = FormatInto(buffer, size, 0, format, args);
    va_end(args);
    return length;
}

void TraceLine(const char* tag, const char* format, ...)
{
    static const char END[] = "\n\r";
    char line[TRACE_LINE_SIZE];
    int length = FormatCut(line, TRACE_LINE_SIZE - (sizeof END - 1), "%s: ", tag);
    va_list args;
    va_start(args, format);
    // Reserve the LF CR; a cut text still ends with them.
    length += FormatInto(line + length, TRACE_LINE_SIZE - length, sizeof END - 1, format, args);
    va_end(args);
    memcpy(line + length, END, sizeof END);
    OsDebugOutput(line);
}

void TraceDump(const char* tag, const void* countedText)
{
    if (!(DebugMask & TR_DUMP)) return;
    const unsigned char* text = reinterpret_cast<const unsigned char*>(CountedChars(countedText));
    int length = CountedLength(countedText);
    char copy[TRACE_DUMP_SIZE];
    const int limit = TRACE_DUMP_SIZE - sizeof CUT_MARK;  // room for a cut mark and NUL
    int used = 0;
    for (int i = 0; i < length; ++i) {
        char piece[8];
        int pieceLength;
        if (text[i] < 20) {
            pieceLength = snprintf(piece, sizeof piece, "[0x%X]", text[i]);
        } else {
            piece[0] = static_cast<char>(text[i]);
            pieceLength = 1;
        }
        if (used + pieceLength > limit) {
            memcpy(copy + used, CUT_MARK, sizeof CUT_MARK - 1);
            used += sizeof CUT_MARK - 1;
            break;
        }
        memcpy(copy + used, piece, pieceLength);
        used += pieceLength;
    }
    copy[used] = '\0';
    TraceLine(tag, "%s", copy);
}

void MonitorSend(ChannelData* channel, const void* countedText, const char* format, ...)
{
    MonitorRoutine routine = AddrToPtr<int32_t(const char*, const char*, uint16_t)>(channel->monitorPrint);
    if (!routine) return;
    char text[MONITOR_TEXT_SIZE];
    va_list args;
    va_start(args, format);
    FormatInto(text, MONITOR_TEXT_SIZE, 0, format, args);
    va_end(args);
    routine(text, CountedChars(countedText), CountedLength(countedText));
}

void TraceSlotStates(const ChannelData* channel, const char* tag)
{
    for (int k = 0; k < SLOT_COUNT; ++k)
        if (channel->slots[k].msgStatus != IDLE)
            TraceLine(tag, "Slot %d has status %d", k, static_cast<int>(channel->slots[k].msgStatus));
}
