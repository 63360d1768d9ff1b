/*
 * Turns driver status numbers into message text by a linear search of one constant table.
 * outcome_words builds on driver_status_words and adds both raw numbers, so each wording is kept
 * in one place. No call changes any state, so calls may come in any order.
 */
#include "status_text.h"

#include "entry/dcb.h"

namespace zarpelt::cli {
namespace {

struct StatusRow {
    int32_t status;
    const char* words;
};

// A status without a row is taken for a port read error, so a new driver status needs its row here
// to be reported in its own words. If two rows had the same status, the first would win.
constexpr StatusRow status_rows[] = {
    {ST_OK, "ok"},
    {ST_RECV_OVERFLOW, "receive buffer overflow"},
    {ST_SHORT_WRITE, "the port took fewer characters than the request has"},
    {ST_PORT_CHECK, "the port check before the unit start failed"},
    {ST_UNKNOWN_COMMAND, "command not known to the driver"},
    {ST_TIMER_CREATE, "a timer could not be created"},
    {ST_NO_CHANNEL_ENTRY, "no free channel entry"},
    {ST_BAD_CHANNEL, "the channel is not open"},
    {ST_NOT_QUEUED, "the request was not queued"},
    {ST_ABANDONED, "abandoned: the channel was reset or closed while the request was in flight"},
    {ST_NO_RESPONSE, "no response"},
    {ST_BAD_UNIT, "the unit is not valid or not in use"},
    {ST_OFFLINE, "no response, station now offline"},
    {ST_BAD_WRITE_TYPE, "the driver cannot write values of this type"},
    {ST_TOO_LONG, "the request would not fit the driver's buffer (too many values or too long names)"},
    {ST_NO_UNIT_ENTRY, "no free unit entry"},
    {ST_VALUE_RANGE, "the value has no exact text of at most 9 characters, or a text holds a control character"},
    {ST_BAD_STATION, "the unit address is not a station number 0..65535"},
    {ST_PORT_OPEN, "the port could not be opened"},
    {ST_SET_RECEIVER, "the receive routine could not be registered"},
    {ST_NO_ON_TEXT, "no on text (S<bit> = ON:OFF) configured for the bit number"},
    {ST_NO_ITEM_NAME, "no item name configured (DT<item> = NAME:TYPE)"},
    {ST_NO_OFF_TEXT, "no off text (S<bit> = ON:OFF) configured for the bit number"},
    {ST_NOT_CONVERTIBLE, "the value cannot be converted to the type asked for"},
    {ST_GARBLED, "response garbled, not the answer to the request, or refused by the station"},
    {ST_NO_SEQUENCE, "response without a sequence number"},
    {ST_UNKNOWN_SEQUENCE, "response with an unknown sequence number"},
};

}  // namespace

std::string driver_status_words(int32_t status)
{
    for (const StatusRow& r : status_rows)
        if (r.status == status) return r.words;
    // No row matched, so the number is passed on as it is: 995, were it not in the table, gives
    // "port read error 995".
    return "port read error " + std::to_string(status);
}

std::string outcome_words(int32_t driver_status, int16_t host_status)
{
    // The host status gets no words, only its number; to_string widens it to int, so a negative
    // one keeps its sign.
    return driver_status_words(driver_status) + " (driver status " + std::to_string(driver_status) +
           ", host status " + std::to_string(host_status) + ")";
}

}  // namespace zarpelt::cli
