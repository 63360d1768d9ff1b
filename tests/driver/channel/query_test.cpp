// Address queries: element size and count (command 9) and text form (13).
#include "fixture/driver_host.h"

namespace {
// Sends the two address queries and checks what the driver writes into the caller's buffer, whose
// address travels in the DCB's data field. DataBase returns the pair of element size and largest
// count, Text the written address. Both fill the buffer beforehand with values that no expected
// answer contains, so a reply that was not written shows up.
class Queries : public DriverHost {
protected:
    std::pair<int16_t, int16_t> DataBase(Channel& channel, int t, int b, int16_t bw)
    {
        int16_t reply[2] = {-99, -99};
        DCB* dcb = NewDcb(9, channel.index);
        dcb->UnitType = UnitTypeWord(t, 3, 0);
        // Types below 16 address bits and take an element and bit packed together; the others take
        // the plain element number.
        dcb->Addr = t < 16 ? BitAddr(20, b) : 20;
        dcb->BW = bw;
        dcb->data = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(reply));
        Send(dcb);
        EXPECT_EQ(dcb->driverStatus, 0);
        EXPECT_EQ(Completions(dcb), 1);
        return {reply[0], reply[1]};
    }
    std::string Text(int t, int n, int x, int32_t addr)
    {
        char text[100];
        memset(text, 'Z', sizeof text);
        DCB* dcb = NewDcb(13);
        dcb->UnitType = UnitTypeWord(t, n, x);
        dcb->Addr = addr;
        dcb->data = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(text));
        Send(dcb);
        EXPECT_EQ(dcb->driverStatus, 0);
        return text;
    }
};

TEST_F(Queries, DataBaseAnswersWidthAndLargestCount)
{
    Channel& channel = Open("COM1");
    // Bit types are limited to 2048 bits in all: 2048 / 16 = 128 and 2048 / 32 = 64. Single bits
    // of a tag also stop at its 256th bit, so from bit 200 there are 256 - 200 = 56. The word area
    // gives 14 whatever the width. A width of zero or less is echoed with count 0.
    struct Case { const char* name; int t, b; int16_t bw; int16_t size, count; } cases[] = {
        {"tag, 16 bits", 0, 0, 16, 16, 128},
        {"tag, 1 bit", 0, 0, 1, 1, 256},
        {"tag from bit 200", 0, 200, 1, 1, 56},
        {"device bit area from bit 8", 1, 8, 1, 1, 2048},
        {"device bit area, 32 bits", 15, 8, 32, 32, 64},
        {"word tag", 16, 0, 16, 16, 1},
        {"word area", 17, 0, 16, 16, 14},
        {"word area, any width", 31, 0, 1, 1, 14},
        {"width 0", 1, 0, 0, 0, 0},
        {"negative width", 0, 0, -16, -16, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(DataBase(channel, c.t, c.b, c.bw), std::make_pair(c.size, c.count));
    }
}

TEST_F(Queries, DataBaseListsBusySlots)
{
    Channel& channel = Open("COM1");
    int16_t lu = UnitUp(channel, 3);
    Send(IoDcb(channel, 4, lu, UnitTypeWord(0, 1, 0), 0, 1, 1, 16));
    // The read goes on the line and is left unanswered, so slot 0 is busy when the query lists the
    // slots.
    RunTransmit(channel);
    Mask() = 0x28;
    DataBase(channel, 0, 0, 16);
    EXPECT_TRUE(TraceHas("DataBase: Max = 128, Size = 16 Status OK\n\r"));
    EXPECT_TRUE(TraceHas("Cpu: Slot 0 has status 3\n\r"));
}

TEST_F(Queries, AddressTextsOfEveryForm)
{
    // The name must be configured before the open that loads it. Tag 13 has none and falls back to
    // T00013.
    FakeMv()->config["T12"] = "LEVEL";
    Open("COM1");  // loads the tag names
    // Numbers above 32767 must be read as unsigned: 40000 taken as a signed 16-bit value would
    // print as -25536. Element numbers are padded to four digits but not cut, so 20 gives 0020 and
    // 65535 keeps all five.
    struct Case { const char* name; int t, n, x; int32_t addr; const char* text; } cases[] = {
        {"named tag, bits", 0, 12, 0, 3, "LEVEL:0:3"},
        {"named tag, words", 16, 12, 0, 0, "LEVEL:0"},
        {"tag, bits", 0, 13, 2, 255, "T00013:2:255"},
        {"tag, words", 16, 13, 127, 0, "T00013:127"},
        {"device bits", 1, 5, 1, BitAddr(20, 0), "5:LP0020:1:0"},
        {"device words", 17, 5, 1, 20, "5:LP0020:1"},
        {"device words, address 65535", 27, 5, 0, 65535, "5:AN65535:0"},
        {"prefix ?", 28, 5, 0, 7, "5:?0007:0"},
        {"station of 32768 and more", 17, 40000, 0, 1, "40000:LP0001:0"},
        {"tag of 32768 and more has no name", 0, 65535, 0, 0, "T65535:0:0"},
        {"station 65535", 1, 65535, 0, BitAddr(0, 0), "65535:LP0000:0:0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Text(c.t, c.n, c.x, c.addr), c.text);
    }
}
}  // namespace
