// The services of the host's serial support library MVRegion.
//
// On Windows the driver imports them from MVRegion.dll by ordinal (the
// number after each name); on Linux they are undefined symbols of the driver,
// resolved by name when the host loads it.  A host runtime implements them
// with exactly these declarations.  C linkage, the C calling convention.
#pragma once

#include <cstdint>

struct DCB;

typedef void (*ReceiveRoutine)(int16_t channel);

extern "C" {
int16_t SerialStart(int32_t, int32_t, int32_t, int32_t, int32_t);                      // 30
void    SerialStop(void);                                                              // 31
int16_t PortOpen(const char* portName, uint16_t* portHandle);                          // 32
int16_t PortSetReceiver(uint16_t portHandle, ReceiveRoutine routine, int16_t channel,
                        int32_t one);                                                  // 34
int16_t PortCheck(uint16_t portHandle);                                                // 35
int16_t PortRead(uint16_t portHandle, char* dest, int16_t* count);                     // 37
int16_t PortWrite(uint16_t portHandle, const char* text, uint16_t length);             // 38
void    QueueAppend(void* queueHeader, DCB* dcb);                                      // 20
DCB*    QueuePop(void* queueHeader);                                                   // 21
uint8_t QueueRemove(void* queueHeader, DCB* dcb);                                      // 22
const char* ConfigString(const char* section, const char* key, const char* defaultText); // 61
void    ReportError(DCB* dcb);                                                         // 13
}
