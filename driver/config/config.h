// The protocol configuration: item names and types, state texts and tag
// names, read from the QUANDEL section of the host's parameter store into
// driver-global tables whose texts live in one 4000-byte pool.
//
// The tables are shared by every channel.  A reload (OpenChannel while entry
// 0 of the ChannelTable is empty) rewrites them, so every user holds
// LOCK_CONFIG while it looks names up and uses the texts it got.
#pragma once

#include <cstdint>

#include "config/line_options.h"

enum ItemType {
    ITEM_NONE    = -1,
    ITEM_INTEGER = 1,  // letter I
    ITEM_NUMBER  = 2,  // letter N
    ITEM_TEXT    = 3,  // letter S: a text-valued item, its bits are state texts
};

enum {
    ITEM_COUNT       = 256,
    STATE_COUNT      = 256,
    TAG_COUNT        = 1024,
    STRING_POOL_SIZE = 4000,
    CONFIG_VALUE_MAX = 80,   // characters of a value that are used
};

void LoadConfiguration(void);

// True while the line option is on (all are off until the first load).
bool LineOptionOn(int option);

// Copies text and its NUL into the pool; 0 when it would not fit.
const char* PoolAdd(const char* text);

// Lookups by number; 0 (none) or -1 outside the valid numbers.
const char* ItemName(int n);
int16_t     ItemTypeOf(int n);
const char* OnText(int n);
const char* OffText(int n);
const char* TagName(int n);

// The first character among the first limit of text (up to its NUL) that
// must not go on the line: a control character, below 0x20 or 0x7F.
// Returns its code, or -1 when there is none.
int LineControlIn(const char* text, int limit);

void ConfigLock(void);
void ConfigUnlock(void);
