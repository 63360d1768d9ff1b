// What each driver status number means: the host status a DCB completes
// with, the words the tools print, and the quality of a value read with it.
// The driver completes every DCB from this table; the tools (zar_pelt_rules)
// take their words and qualities from it.  A number without a row is a
// port read error code passed through.
#pragma once

#include <cstdint>

#include "entry/dcb.h"

// How a value read with a status stands.
enum StatusQuality {
    QUALITY_GOOD,
    QUALITY_NO_RESPONSE,  // no answer
    QUALITY_OFFLINE,      // the station is held offline
    QUALITY_GARBLED,      // an answer came, not one to be matched
    QUALITY_REFUSED,      // the driver or the station refused the request
};

struct StatusRow {
    int32_t driverStatus;
    int16_t hostStatus;
    StatusQuality quality;
    const char* words;
};

// One row for each value of DriverStatus, in number order.
extern const StatusRow STATUS_TABLE[];
extern const int STATUS_COUNT;

// The row of a number, or nullptr for a port read error code.
const StatusRow* FindStatus(int32_t driverStatus);

// The host status a DCB that ended with the number completes with:
// HOST_FAILED for the numbers without a host status of their own and for
// the port read errors, which the driver also reports to the host.
int16_t HostStatusOf(int32_t driverStatus);
