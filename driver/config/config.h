// The protocol configuration: item names and types, state texts and tag
// names, read from the QUANDEL section of the host's parameter store into
// driver-global tables whose texts live in one 4000-byte pool (tables.cpp;
// the tools link it too, zar_pelt_rules).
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

// Loads the tables from the host's store (under LOCK_CONFIG).
void LoadConfiguration(void);

// True while the line option is on (all are off until the first load).
bool LineOptionOn(int option);

// The value of a key of the section ("DT1", "S0", "T12"); 0 or "" when the
// key is absent.
typedef const char* (*ConfigReader)(const char* key, void* context);
// Told of an entry not loaded: its text holds the control character c, or
// (c -1) it repeats a name that the entry at key earlier has loaded.
typedef void (*ConfigRefusal)(const char* key, int c, const char* earlier, void* context);

// Fills the tables from read (refused may be 0); the caller holds what
// keeps other users out.  The loading rules live here alone: item 0 is PV,
// a number, and DT0 is not read; a value counts up to its 80th character;
// an item entry needs a ':' and a type letter I, N or S (any case) after
// it; a state text without ':' has an on text only; a tag name is the whole
// value; texts go into the pool in the order DT1..DT255, S0..S255,
// T0..T1023, and one that no longer fits is absent (an item keeps its type);
// a name already loaded is not loaded again (an item name, PV among them, a
// tag name, a state's on text, an off text equal to its own on text).
void LoadNames(ConfigReader read, ConfigRefusal refused, void* context);

// The line options that read leaves on (LINE_OPTION_KEYS; every one is on
// unless its key's value is "0"), one bit each.
uint32_t ReadLineOptions(ConfigReader read, void* context);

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
