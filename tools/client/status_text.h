// Driver status numbers and host status codes in words: the words of the
// driver's status table (entry/status_table.h).
#pragma once

#include <cstdint>
#include <string>

namespace zarpelt::client {

// "no response", "the port could not be opened", ...; a number the driver
// does not define is a port read error code passed through.
std::string driver_status_words(int32_t status);

// "no response (driver status 21, host status 8200)".
std::string outcome_words(int32_t driver_status, int16_t host_status);

}  // namespace zarpelt::client
