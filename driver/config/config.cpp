// Loading and looking up the protocol configuration.
#include "config/config.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "host/mvregion.h"
#include "host/os_services.h"
#include "trace/trace.h"

namespace {
const char SECTION[] = "QUANDEL";

struct ItemNameEntry {
    const char* itemName;
    int16_t     itemType;
};
struct StateTextEntry {
    const char* onText;
    const char* offText;
};

// The line options on, one bit per LINE_OPTION_KEYS entry.  Read on every channel's threads without the configuration lock.
std::atomic<uint32_t> LineOptions{0};

char    StringPool[STRING_POOL_SIZE];
int16_t poolUsed = 0;

ItemNameEntry  ItemNameTable[ITEM_COUNT];
StateTextEntry StateTextTable[STATE_COUNT];
const char*    TagNameTable[TAG_COUNT];

// Reads one key into value (81 bytes): at most 80 characters, always ended.
void ReadKey(const char* format, int n, char* value)
{
    char key[16];
    snprintf(key, sizeof key, format, n);
    const char* text = ConfigString(SECTION, key, "");
    value[0] = '\0';
    if (text) {
        strncpy(value, text, CONFIG_VALUE_MAX);
        value[CONFIG_VALUE_MAX] = '\0';
    }
}

// A text that would put a control character on the line keeps its entry
// from loading; traced once, by key.
bool Refused(const char* format, int n, const char* text)
{
    int c = LineControlIn(text, CONFIG_VALUE_MAX);
    if (c < 0) return false;
    if (DebugMask & TR_PROTO) {
        char key[16];
        snprintf(key, sizeof key, format, n);
        TraceLine("LoadConfiguration", "%s holds a control character (0x%02X), entry not loaded", key, c);
    }
    return true;
}

int16_t TypeFromLetter(char letter)
{
    switch (letter) {
    case 'I': case 'i': return ITEM_INTEGER;
    case 'N': case 'n': return ITEM_NUMBER;
    case 'S': case 's': return ITEM_TEXT;
    default: return 0;
    }
}
}  // namespace

const char* PoolAdd(const char* text)
{
    int length = static_cast<int>(strlen(text));
    if (poolUsed + length + 1 > STRING_POOL_SIZE) return nullptr;
    char* copy = StringPool + poolUsed;
    memcpy(copy, text, length + 1);
    poolUsed = static_cast<int16_t>(poolUsed + length + 1);
    return copy;
}

void LoadConfiguration(void)
{
    char value[CONFIG_VALUE_MAX + 1];
    ConfigLock();
    poolUsed = 0;

    ItemNameTable[0].itemName = PoolAdd("PV");
    ItemNameTable[0].itemType = ITEM_NUMBER;
    for (int n = 1; n < ITEM_COUNT; ++n) {
        ItemNameTable[n].itemName = nullptr;
        ItemNameTable[n].itemType = ITEM_NONE;
        ReadKey("DT%d", n, value);
        char* colon = strchr(value, ':');
        if (!colon) continue;
        int16_t type = TypeFromLetter(colon[1]);
        if (!type) continue;
        *colon = '\0';  // what follows the type letter is never sent
        if (Refused("DT%d", n, value)) continue;
        ItemNameTable[n].itemName = PoolAdd(value);
        ItemNameTable[n].itemType = type;
    }

    for (int n = 0; n < STATE_COUNT; ++n) {
        StateTextTable[n].onText = nullptr;
        StateTextTable[n].offText = nullptr;
        ReadKey("S%d", n, value);
        if (!value[0] || Refused("S%d", n, value)) continue;
        char* colon = strchr(value, ':');
        if (colon) *colon = '\0';
        StateTextTable[n].onText = PoolAdd(value);
        if (colon) StateTextTable[n].offText = PoolAdd(colon + 1);
    }

    for (int n = 0; n < TAG_COUNT; ++n) {
        TagNameTable[n] = nullptr;
        ReadKey("T%d", n, value);
        if (value[0] && !Refused("T%d", n, value)) TagNameTable[n] = PoolAdd(value);
    }

    uint32_t options = 0;
    for (const LineOptionKey& entry : LINE_OPTION_KEYS) {
        const char* text = ConfigString(SECTION, entry.key, "");
        if (text && strcmp(text, "1") == 0) options |= static_cast<uint32_t>(entry.option);
    }
    LineOptions.store(options, std::memory_order_relaxed);
    ConfigUnlock();
}

const char* ItemName(int n) { return n >= 0 && n < ITEM_COUNT ? ItemNameTable[n].itemName : nullptr; }

int16_t ItemTypeOf(int n) { return n >= 0 && n < ITEM_COUNT ? ItemNameTable[n].itemType : int16_t{ITEM_NONE}; }

const char* OnText(int n) { return n >= 0 && n < STATE_COUNT ? StateTextTable[n].onText : nullptr; }

const char* OffText(int n) { return n >= 0 && n < STATE_COUNT ? StateTextTable[n].offText : nullptr; }

const char* TagName(int n) { return n >= 0 && n < TAG_COUNT ? TagNameTable[n] : nullptr; }

int LineControlIn(const char* text, int limit)
{
    for (int i = 0; i < limit && text[i]; ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7F) return c;
    }
    return -1;
}

bool LineOptionOn(int option) { return (LineOptions.load(std::memory_order_relaxed) & static_cast<uint32_t>(option)) != 0; }

void ConfigLock(void) { OsLock(LOCK_CONFIG); }

void ConfigUnlock(void) { OsUnlock(LOCK_CONFIG); }
