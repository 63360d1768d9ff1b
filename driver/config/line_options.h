// The driver's line options: behaviour a host changes with a key of the
// QUANDEL section, read by LoadConfiguration with the names.  Each is on
// unless its key says "0"; with every key at "0" the driver keeps to the
// plain protocol behaviour.  Hosts and tools that show the options take the
// keys from here.
#pragma once

enum LineOption {
    OPT_DEMOTE_SILENT    = 0x1,  // one request on the line for a unit past the offline rule
    OPT_RETRY_GARBLED    = 0x2,  // a garbled answer to a request resends it at once
    OPT_ADAPTIVE_TIMEOUT = 0x4,  // a unit's response timer follows its answer times
    OPT_UNIT_SHARE       = 0x8,  // a unit's share of the slots bounded, from its first late answer
};

struct LineOptionKey {
    int         option;
    const char* key;
};

constexpr LineOptionKey LINE_OPTION_KEYS[] = {
    {OPT_DEMOTE_SILENT, "DemoteSilent"},
    {OPT_RETRY_GARBLED, "RetryGarbled"},
    {OPT_ADAPTIVE_TIMEOUT, "AdaptiveTimeout"},
    {OPT_UNIT_SHARE, "UnitShare"},
};
