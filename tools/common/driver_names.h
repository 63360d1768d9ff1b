// The [QUANDEL] names and line options as the driver reads them: the
// driver's own code (driver/config/tables.cpp, which the tools link as
// zar_pelt_rules) run in this program over a look-up of the section's keys,
// the names' texts copied out.  The station, the tool and the gateway read
// them through it, so that all see the same items, state texts, tag names
// and options.
#pragma once

#include <array>
#include <cstdio>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "config/config.h"

namespace zarpelt {

struct DriverNames {
    struct Item {
        std::optional<std::string> name;  // none: not configured, or lost to the pool
        int type = ITEM_NONE;             // ITEM_INTEGER, ITEM_NUMBER, ITEM_TEXT; kept when the name is lost
    };
    struct State {
        std::optional<std::string> on;
        std::optional<std::string> off;
    };
    std::array<Item, ITEM_COUNT> items;
    std::array<State, STATE_COUNT> states;
    std::array<std::optional<std::string>, TAG_COUNT> tags;
    // The entries the driver does not load, one text each, by key: "T13:
    // repeats the name of T12, not loaded".
    std::vector<std::string> refused;
};

using KeyLookup = std::function<std::string(const std::string& key)>;

// The driver's ConfigReader over a look-up of the section's keys.
struct DriverKeyReader {
    const KeyLookup& lookup;
    std::string value;
    static const char* read(const char* key, void* context)
    {
        DriverKeyReader& reader = *static_cast<DriverKeyReader*>(context);
        reader.value = reader.lookup(key);
        return reader.value.c_str();
    }
};

// The line options on (LineOption bits), as the driver reads them.
inline uint32_t read_line_options(const KeyLookup& lookup)
{
    DriverKeyReader reader{lookup, {}};
    return ::ReadLineOptions(DriverKeyReader::read, &reader);
}

// lookup gives the value of a key ("DT1", "S0", "T12"), "" when absent.
inline DriverNames read_driver_names(const KeyLookup& lookup)
{
    DriverKeyReader reader{lookup, {}};
    auto text = [](const char* t) { return t ? std::optional<std::string>(t) : std::nullopt; };
    DriverNames names;
    // The loader fills the tables of this program's copy of the driver's
    // code (not those of a driver it loads); one load at a time.
    static std::mutex loading;
    std::lock_guard<std::mutex> lock(loading);
    struct Refusals {
        DriverKeyReader reader;
        std::vector<std::string>& out;
    } context{std::move(reader), names.refused};
    ::LoadNames(
        [](const char* key, void* c) { return DriverKeyReader::read(key, &static_cast<Refusals*>(c)->reader); },
        [](const char* key, int character, const char* earlier, void* c) {
            char why[64];
            if (earlier)
                std::snprintf(why, sizeof why, ": repeats the name of %s, not loaded", earlier);
            else
                std::snprintf(why, sizeof why, ": holds a control character (0x%02X), not loaded", character);
            static_cast<Refusals*>(c)->out.push_back(key + std::string(why));
        },
        &context);
    for (int n = 0; n < ITEM_COUNT; ++n) names.items[n] = {text(::ItemName(n)), ::ItemTypeOf(n)};
    for (int n = 0; n < STATE_COUNT; ++n) names.states[n] = {text(::OnText(n)), text(::OffText(n))};
    for (int n = 0; n < TAG_COUNT; ++n) names.tags[n] = text(::TagName(n));
    return names;
}

}  // namespace zarpelt
