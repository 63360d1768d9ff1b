// The device control block and time-outs each line setting turns into (a
// test machine has no COM port, so they are checked on the records
// themselves).  This file includes <windows.h> and no host record.
#include <gtest/gtest.h>

#include "mvregion/comm_settings.h"

namespace {

// Checks how line settings become the Windows records that configure a serial port. raw_comm_state
// takes the port's present state as a base and overrides what the settings decide, or returns
// false with an error text; raw_comm_timeouts derives read and write limits from the baud rate.
// Both are called directly on records, so no port is opened.
TEST(RawCommState, SettingsBecomeFields)
{
    struct Case {
        mvregion::LineSettings settings;
        BYTE parity;
        BYTE stop_bits;
    };
    const Case cases[] = {
        {{9600, 8, 'N', 1}, NOPARITY, ONESTOPBIT},
        {{19200, 8, 'E', 1}, EVENPARITY, ONESTOPBIT},
        {{115200, 7, 'O', 2}, ODDPARITY, TWOSTOPBITS},
        {{1200, 7, 'M', 1}, MARKPARITY, ONESTOPBIT},
        {{4800, 5, 'S', 2}, SPACEPARITY, TWOSTOPBITS},
        {{19200, 8, 'E', 1, true}, EVENPARITY, ONESTOPBIT},  // RS-485: RTS raised while sending
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.settings.text());
        // Left over from an earlier user of the port: flow control, character
        // replacement, abort on error.
        ::DCB base{};
        // Starting from a base with all of this switched on proves that the function turns it off,
        // which a zeroed base could not show.
        base.fOutxCtsFlow = base.fOutxDsrFlow = base.fOutX = base.fInX = TRUE;
        base.fRtsControl = RTS_CONTROL_HANDSHAKE;
        base.fDtrControl = DTR_CONTROL_HANDSHAKE;
        base.fDsrSensitivity = base.fErrorChar = base.fNull = base.fAbortOnError = TRUE;
        base.XonChar = 0x11;
        ::DCB state{};
        std::string error;
        ASSERT_TRUE(mvregion::raw_comm_state(c.settings, base, state, error)) << error;
        // The base leaves DCBlength at zero, so the function has to fill it in; Windows expects
        // the structure's size there.
        EXPECT_EQ(state.DCBlength, sizeof state);
        EXPECT_EQ(state.BaudRate, static_cast<DWORD>(c.settings.baud));
        EXPECT_EQ(state.ByteSize, c.settings.data_bits);
        EXPECT_EQ(state.Parity, c.parity);
        // Parity checking is on for mark and space as well as even and odd; N alone turns it off.
        EXPECT_EQ(state.fParity, c.settings.parity != 'N');
        EXPECT_EQ(state.StopBits, c.stop_bits);
        EXPECT_TRUE(state.fBinary);
        EXPECT_FALSE(state.fOutxCtsFlow || state.fOutxDsrFlow || state.fOutX || state.fInX);
        EXPECT_EQ(state.fRtsControl, static_cast<DWORD>(c.settings.rs485 ? RTS_CONTROL_TOGGLE : RTS_CONTROL_ENABLE));
        EXPECT_EQ(state.fDtrControl, static_cast<DWORD>(DTR_CONTROL_ENABLE));
        EXPECT_FALSE(state.fDsrSensitivity || state.fErrorChar || state.fNull || state.fAbortOnError);
        EXPECT_EQ(state.XonChar, 0x11) << "fields the settings do not name stay as they were";
    }
}

TEST(RawCommState, RefusesDataBitsOutsideFiveToEight)
{
    ::DCB base{}, state{};
    std::string error;
    // 9 and 4 lie just outside the accepted range of 5 to 8, so both ends are tested.
    EXPECT_FALSE(mvregion::raw_comm_state({9600, 9, 'N', 1}, base, state, error));
    EXPECT_NE(error.find("data bits"), std::string::npos);
    EXPECT_FALSE(mvregion::raw_comm_state({9600, 4, 'N', 1}, base, state, error));
}

TEST(RawCommTimeouts, ReadsNeverWaitAndWritesHaveTheirLineTime)
{
    const COMMTIMEOUTS slow = mvregion::raw_comm_timeouts({1200, 8, 'N', 1});
    // MAXDWORD with both read totals at zero makes a read return at once with whatever has already
    // arrived, even if that is nothing.
    EXPECT_EQ(slow.ReadIntervalTimeout, MAXDWORD);
    EXPECT_EQ(slow.ReadTotalTimeoutMultiplier, 0u);
    EXPECT_EQ(slow.ReadTotalTimeoutConstant, 0u);
    // 11 bits at 1200 baud take about 9.17 ms, and twice that gives 18. Windows multiplies this by
    // the number of bytes and adds the constant, so 100 bytes may take 1800 + 2000 = 3800 ms.
    EXPECT_EQ(slow.WriteTotalTimeoutMultiplier, 18u) << "11 bits at 1200 baud, twice over";
    EXPECT_EQ(slow.WriteTotalTimeoutConstant, 2000u);
    // Here the doubled time is about 0.19 ms, which would become 0 in whole milliseconds without
    // the lower bound.
    EXPECT_EQ(mvregion::raw_comm_timeouts({115200, 8, 'N', 1}).WriteTotalTimeoutMultiplier, 1u)
        << "never below 1 ms a character";
}

}  // namespace
