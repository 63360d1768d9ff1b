#include "entry/status_table.h"

const StatusRow STATUS_TABLE[] = {
    {ST_OK, HOST_OK, QUALITY_GOOD, "ok"},
    {ST_RECV_OVERFLOW, HOST_FAILED, QUALITY_GARBLED, "receive buffer overflow"},
    {ST_SHORT_WRITE, HOST_FAILED, QUALITY_REFUSED, "the port took fewer characters than the request has"},
    {ST_PORT_CHECK, HOST_FAILED, QUALITY_REFUSED, "the port check before the unit start failed"},
    {ST_UNKNOWN_COMMAND, HOST_FAILED, QUALITY_REFUSED, "command not known to the driver"},
    {ST_TIMER_CREATE, HOST_FAILED, QUALITY_REFUSED, "a timer could not be created"},
    {ST_NO_CHANNEL_ENTRY, HOST_FAILED, QUALITY_REFUSED, "no free channel entry"},
    {ST_BAD_CHANNEL, HOST_FAILED, QUALITY_REFUSED, "the channel is not open"},
    {ST_NOT_QUEUED, HOST_FAILED, QUALITY_REFUSED, "the request was not queued"},
    {ST_ABANDONED, HOST_FAILED, QUALITY_REFUSED,
     "abandoned: the channel was reset or closed while the request was in flight"},
    {ST_NO_RESPONSE, HOST_FAILED, QUALITY_NO_RESPONSE, "no response"},
    {ST_BAD_UNIT, HOST_FAILED, QUALITY_REFUSED, "the unit is not valid or not in use"},
    {ST_OFFLINE, HOST_FAILED, QUALITY_OFFLINE, "no response, station now offline"},
    {ST_BAD_WRITE_TYPE, HOST_FAILED, QUALITY_REFUSED, "the driver cannot write values of this type"},
    {ST_TOO_LONG, HOST_FAILED, QUALITY_REFUSED,
     "the request would not fit the driver's buffer (too many values or too long names)"},
    {ST_NO_UNIT_ENTRY, HOST_FAILED, QUALITY_REFUSED, "no free unit entry"},
    {ST_VALUE_RANGE, HOST_FAILED, QUALITY_REFUSED,
     "the value has no exact text of at most 9 characters, or a text holds a control character"},
    {ST_NO_ELEMENTS, HOST_FAILED, QUALITY_REFUSED, "a write of no element (element count below 1)"},
    {ST_BAD_STATION, HOST_FAILED, QUALITY_REFUSED, "the unit address is not a station number 0..65535"},
    {ST_PORT_OPEN, HOST_FAILED, QUALITY_REFUSED, "the port could not be opened"},
    {ST_SET_RECEIVER, HOST_FAILED, QUALITY_REFUSED, "the receive routine could not be registered"},
    {ST_NO_ON_TEXT, HOST_CONFIG, QUALITY_REFUSED, "no on text (S<bit> = ON:OFF) configured for the bit number"},
    {ST_NO_ITEM_NAME, HOST_CONFIG, QUALITY_REFUSED, "no item name configured (DT<item> = NAME:TYPE)"},
    {ST_NO_OFF_TEXT, HOST_CONFIG, QUALITY_REFUSED, "no off text (S<bit> = ON:OFF) configured for the bit number"},
    {ST_NOT_CONVERTIBLE, HOST_CONVERT, QUALITY_REFUSED, "the value cannot be converted to the type asked for"},
    {ST_GARBLED, HOST_COMM, QUALITY_GARBLED,
     "response garbled, not the answer to the request, or refused by the station"},
    {ST_NO_SEQUENCE, HOST_COMM, QUALITY_GARBLED, "response without a sequence number"},
    {ST_UNKNOWN_SEQUENCE, HOST_COMM, QUALITY_GARBLED, "response with an unknown sequence number"},
};

const int STATUS_COUNT = sizeof STATUS_TABLE / sizeof STATUS_TABLE[0];

const StatusRow* FindStatus(int32_t driverStatus)
{
    for (const StatusRow& row : STATUS_TABLE)
        if (row.driverStatus == driverStatus) return &row;
    return nullptr;
}

int16_t HostStatusOf(int32_t driverStatus)
{
    const StatusRow* row = FindStatus(driverStatus);
    return row ? row->hostStatus : static_cast<int16_t>(HOST_FAILED);
}
