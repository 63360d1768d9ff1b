// Line settings as termios flags (the POSIX systems' part of the serial
// layer, apart so that its tests can check every flag: a pseudo-terminal,
// the only device a test has, keeps 8 data bits without parity whatever it
// is told).
#pragma once

#include <termios.h>

#include <string>

#include "mvregion/port_name.h"

namespace mvregion {

// Raw mode (no echo, no line editing, no flow control, reads that never
// wait) with the given settings, over base; false with a reason when the
// system has no such speed.
bool raw_termios(const LineSettings& settings, const termios& base, termios& raw, std::string& error);

// Sets fd to raw (tcsetattr, TCSANOW); false with errno set.  A
// pseudo-terminal keeps 8 data bits without parity whatever it is told, and
// when that leaves its settings as they were, the C library reports the
// difference as EINVAL: a pseudo-terminal is asked for what it keeps.
bool set_termios(int fd, const termios& raw);

}  // namespace mvregion
