// The name tables and the rules that fill them, and the reading of the line
// options, apart from the host's services: the driver loads them from the host's parameter store
// (config.cpp), and the tools, which link this file on the host, from the
// same parameter file, so that a name the driver prints is one the tools
// read back.
#include "config/config.h"

#include <cstdio>
#include <cstring>

namespace {
struct ItemNameEntry {
    const char* itemName;
    int16_t     itemType;
};
struct StateTextEntry {
    const char* onText;
    const char* offText;
};

char    StringPool[STRING_POOL_SIZE];
int16_t poolUsed = 0;

ItemNameEntry  ItemNameTable[ITEM_COUNT];
StateTextEntry StateTextTable[STATE_COUNT];
const char*    TagNameTable[TAG_COUNT];

struct Source {
    ConfigReader  read;
    ConfigRefusal refused;
    void*         context;
};

// Reads one key into value (81 bytes): at most 80 characters, always ended.
void ReadKey(const Source& source, const char* format, int n, char* value)
{
    char key[16];
    snprintf(key, sizeof key, format, n);
    const char* text = source.read(key, source.context);
    value[0] = '\0';
    if (text) {
        strncpy(value, text, CONFIG_VALUE_MAX);
        value[CONFIG_VALUE_MAX] = '\0';
    }
}

// A text that would put a control character on the line keeps its entry
// from loading; told once, by key.
bool Refused(const Source& source, const char* format, int n, const char* text)
{
    int c = LineControlIn(text, CONFIG_VALUE_MAX);
    if (c < 0) return false;
    if (source.refused) {
        char key[16];
        snprintf(key, sizeof key, format, n);
        source.refused(key, c, nullptr, source.context);
    }
    return true;
}

// A name that an earlier entry has loaded already (at earlierNumber, with
// earlierFormat) would read that entry's value: the later entry is not
// loaded, told once, by both keys.
bool Repeated(const Source& source, const char* format, int n, int earlierNumber, const char* earlierFormat)
{
    if (earlierNumber < 0) return false;
    if (source.refused) {
        char key[16];
        char earlier[16];
        snprintf(key, sizeof key, format, n);
        snprintf(earlier, sizeof earlier, earlierFormat, earlierNumber);
        source.refused(key, -1, earlier, source.context);
    }
    return true;
}

template <class Entry, class Text>
int FindLoaded(const Entry* table, int count, const char* name, Text text)
{
    for (int n = 0; n < count; ++n)
        if (const char* loaded = text(table[n]); loaded && strcmp(loaded, name) == 0) return n;
    return -1;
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

void LoadNames(ConfigReader read, ConfigRefusal refused, void* context)
{
    const Source source = {read, refused, context};
    char value[CONFIG_VALUE_MAX + 1];
    poolUsed = 0;

    ItemNameTable[0].itemName = PoolAdd("PV");
    ItemNameTable[0].itemType = ITEM_NUMBER;
    for (int n = 1; n < ITEM_COUNT; ++n) {
        ItemNameTable[n].itemName = nullptr;
        ItemNameTable[n].itemType = ITEM_NONE;
        ReadKey(source, "DT%d", n, value);
        char* colon = strchr(value, ':');
        if (!colon) continue;
        int16_t type = TypeFromLetter(colon[1]);
        if (!type) continue;
        *colon = '\0';  // what follows the type letter is never sent
        if (Refused(source, "DT%d", n, value)) continue;
        int earlier = FindLoaded(ItemNameTable, n, value, [](const ItemNameEntry& e) { return e.itemName; });
        if (Repeated(source, "DT%d", n, earlier, "DT%d")) continue;
        ItemNameTable[n].itemName = PoolAdd(value);
        ItemNameTable[n].itemType = type;
    }

    for (int n = 0; n < STATE_COUNT; ++n) {
        StateTextTable[n].onText = nullptr;
        StateTextTable[n].offText = nullptr;
        ReadKey(source, "S%d", n, value);
        if (!value[0] || Refused(source, "S%d", n, value)) continue;
        char* colon = strchr(value, ':');
        if (colon) *colon = '\0';
        // Bits read as the first state text that matches, writes send the
        // text: an on text that another bit has, or an off text equal to the
        // bit's own on text, would stand for two values.
        int earlier = FindLoaded(StateTextTable, n, value, [](const StateTextEntry& e) { return e.onText; });
        if (colon && earlier < 0 && strcmp(value, colon + 1) == 0) earlier = n;
        if (Repeated(source, "S%d", n, earlier, "S%d")) continue;
        StateTextTable[n].onText = PoolAdd(value);
        if (colon) StateTextTable[n].offText = PoolAdd(colon + 1);
    }

    for (int n = 0; n < TAG_COUNT; ++n) {
        TagNameTable[n] = nullptr;
        ReadKey(source, "T%d", n, value);
        if (!value[0] || Refused(source, "T%d", n, value)) continue;
        int earlier = FindLoaded(TagNameTable, n, value, [](const char* name) { return name; });
        if (!Repeated(source, "T%d", n, earlier, "T%d")) TagNameTable[n] = PoolAdd(value);
    }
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

uint32_t ReadLineOptions(ConfigReader read, void* context)
{
    uint32_t options = 0;
    for (const LineOptionKey& entry : LINE_OPTION_KEYS) {
        const char* text = read(entry.key, context);
        if (!text || strcmp(text, "0") != 0) options |= static_cast<uint32_t>(entry.option);
    }
    return options;
}
