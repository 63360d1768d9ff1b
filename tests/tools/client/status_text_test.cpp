// Driver statuses in words, as the tool and the gateway print them.
#include <gtest/gtest.h>

#include "entry/dcb.h"
#include "status_text.h"

namespace zarpelt::client {
namespace {

TEST(StatusText, EveryStatusOfTheDriverHasItsWords)
{
    // A write of no element once fell through to the port read errors.
    EXPECT_EQ(driver_status_words(ST_NO_ELEMENTS), "a write of no element (element count below 1)");
    EXPECT_EQ(driver_status_words(ST_NO_RESPONSE), "no response");
}

TEST(StatusText, ANumberTheDriverDoesNotDefineIsAPortReadError)
{
    EXPECT_EQ(driver_status_words(7), "port read error 7");
    EXPECT_EQ(driver_status_words(-3), "port read error -3");
    EXPECT_EQ(outcome_words(ST_NO_RESPONSE, 8200), "no response (driver status 21, host status 8200)");
}

}  // namespace
}  // namespace zarpelt::client
