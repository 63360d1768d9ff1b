#include "status_text.h"

#include "entry/status_table.h"

namespace zarpelt::client {

std::string driver_status_words(int32_t status)
{
    if (const StatusRow* row = FindStatus(status)) return row->words;
    return "port read error " + std::to_string(status);
}

std::string outcome_words(int32_t driver_status, int16_t host_status)
{
    return driver_status_words(driver_status) + " (driver status " + std::to_string(driver_status) +
           ", host status " + std::to_string(host_status) + ")";
}

}  // namespace zarpelt::client
