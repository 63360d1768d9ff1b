// Field readers over a response message.  A position is a pointer into the
// receive buffer, 0 (none) after the last field of the line; every reader
// stops at end, the message's CR, so nothing reads past the message.
#pragma once

#include <cstdint>

enum { FIELD_LIMIT = 20, FIELD_BUFFER = 32 };

// Decimal conversion as the C library does it: leading white space and a
// sign accepted, stops at the first non-digit, no digits give 0; saturates.
int32_t ParseDecimal(const char* text, const char* end);

bool IsModeKeyword(const char* position, const char* end);
const char* GetToken(const char* position, const char* end, char* field, int limit, bool joinKeyword);
const char* readLong(int32_t* destination, const char* position, const char* end);
const char* readReal(float* destination, const char* position, const char* end);
const char* readStr(char* destination, const char* position, const char* end, int size);
