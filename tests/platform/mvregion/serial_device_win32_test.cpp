// COM ports on Windows: the errors of missing and unsuitable devices (a test
// machine has no COM port to open; the line settings and the port's own I/O
// are reached only with one).
#include <gtest/gtest.h>

#include "serial_layer.h"

namespace {

using testing_support::SerialLayer;

TEST_F(SerialLayer, DevicesThatCannotOpenGiveACodeAndALogLine)
{
    const testing_support::OpenError cases[] = {
        {"no such port", "COM97", mvregion::PORT_NOT_FOUND, "COM97"},
        {"settings misread", "COM97:19200,8X1", mvregion::PORT_NOT_FOUND, "not read as settings"},
        {"not a serial device", "NUL", mvregion::PORT_UNSUPPORTED, "not a serial device"},
    };
    expect_open_errors(cases);
}

}  // namespace
