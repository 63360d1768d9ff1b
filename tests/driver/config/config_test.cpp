// The protocol configuration, observed where the driver uses it: in the
// request texts and in the address text.
#include <tuple>

#include "fixture/driver_host.h"

namespace {
class Config : public DriverHost {
protected:
    // The request that a tag read of item x of tag n builds on a fresh channel.
    std::string TagRead(int n, int x)
    {
        Channel& channel = channels.empty() ? Open("COM1") : channels.back();
        if (unit < 0) unit = UnitUp(channel, 1);
        DCB* dcb = IoDcb(channel, 4, unit, UnitTypeWord(0, n, x), 0, 1, 1, 16);
        Send(dcb);
        size_t before = Writes(channel).size();
        RunTransmit(channel);
        lastStatus = dcb->driverStatus;
        return Writes(channel).size() > before ? LastWrite(channel).substr(3) : std::string();
    }
    std::string AddressText(int t, int n, int x, int b)
    {
        char text[100] = {};
        DCB* dcb = NewDcb(13);
        dcb->UnitType = UnitTypeWord(t, n, x);
        dcb->Addr = b;
        dcb->data = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(text));
        Send(dcb);
        return text;
    }
    // A bit write of bit of text item x of tag 12, answered when it went
    // out; its driver status.
    int32_t StateWrite(Channel& channel, int x, int bit, int value)
    {
        DCB* write = IoDcb(channel, 5, unit, UnitTypeWord(0, 12, x), bit, 1, 0, 1);
        *DataOf<uint8_t>(write) = static_cast<uint8_t>(value);
        Send(write);
        RunTransmit(channel);
        if (write->driverStatus == 0) Feed(channel, "A" + LastWrite(channel).substr(1, 2) + " TS 1\r\n");
        return write->driverStatus;
    }
    // The trace lines of the entries the load left out.
    std::vector<std::string> Refusals()
    {
        std::vector<std::string> refused;
        for (const std::string& line : Trace())
            if (line.rfind("LoadConfiguration: ", 0) == 0) refused.push_back(line);
        return refused;
    }
    std::map<std::string, std::string>& Keys() { return FakeMv()->config; }
    int16_t unit = -1;
    int32_t lastStatus = 0;
};

TEST_F(Config, WithoutKeysOnlyItemZeroIsNamed)
{
    EXPECT_EQ(TagRead(12, 0), " TG 1 T00012,PV\r\n");
    EXPECT_EQ(TagRead(12, 1), "");
    EXPECT_EQ(lastStatus, 41);
    for (const std::string& section : FakeMv()->configSections) EXPECT_EQ(section, "QUANDEL");
}

struct ItemKey {
    const char* name;  // the key's value
    const char* request;
};
void PrintTo(const ItemKey& c, std::ostream* os) { *os << c.name; }

class ItemKeys : public Config, public testing::WithParamInterface<ItemKey> {};

TEST_P(ItemKeys, NeedANameAColonAndATypeLetter)
{
    const ItemKey& c = GetParam();
    Keys()["DT5"] = c.name;
    Keys()["DT0"] = "OTHER:n";  // item 0 is always PV
    EXPECT_EQ(TagRead(1, 5), c.request);
    EXPECT_EQ(TagRead(1, 0), " TG 1 T00001,PV\r\n");
}

INSTANTIATE_TEST_SUITE_P(Values, ItemKeys,
                         testing::Values(ItemKey{"FLOW:n", " TG 1 T00001,FLOW\r\n"}, ItemKey{"FLOW:Int", " TG 1 T00001,FLOW\r\n"},
                                         ItemKey{"FLOW:S", " TG 1 T00001,FLOW\r\n"}, ItemKey{"FLOW:x", ""},
                                         ItemKey{"FLOW:", ""}, ItemKey{"FLOW", ""}),
                         CaseName());

TEST_F(Config, TagNamesAreStoredWholeAndCutAt80Characters)
{
    // A colon is part of a tag name, unlike in DT and S keys, where it separates two parts.
    Keys()["T7"] = "A:B";
    Keys()["T8"] = std::string(100, 'x');
    EXPECT_EQ(TagRead(7, 0), " TG 1 A:B,PV\r\n");
    EXPECT_EQ(AddressText(0, 8, 1, 2), std::string(80, 'x') + ":1:2");
}

TEST_F(Config, ANameWithAControlCharacterIsNotLoadedAndTracedOnce)
{
    Keys()["T12"] = "LEV\rEL";
    Keys()["T13"] = "LEVEL";
    Keys()["DT5"] = "FL\tOW:n";
    Keys()["DT6"] = "MODE:S";
    Keys()["S3"] = "AUT:MA\nN";
    Keys()["S4"] = "AUT\x7f";
    Keys()["S5"] = "RUN:STOP";
    Mask() = 0x10;
    Channel& channel = Open("COM1");
    EXPECT_EQ(TagRead(12, 0), " TG 1 T00012,PV\r\n") << "the tag falls back to its number";
    EXPECT_EQ(TagRead(13, 0), " TG 1 LEVEL,PV\r\n");
    EXPECT_EQ(TagRead(12, 5), "");
    EXPECT_EQ(lastStatus, 41);
    // Bit writes of the text item: a state without texts has nothing to send.
    for (auto [bit, value, status] : {std::tuple{3, 1, 40}, {3, 0, 42}, {4, 1, 40}, {5, 1, 0}})
        EXPECT_EQ(StateWrite(channel, 6, bit, value), status) << "state " << bit << " value " << value;
    EXPECT_EQ(AddressText(0, 12, 0, 0), "T00012:0:0");
    EXPECT_EQ(Refusals(), (std::vector<std::string>{
                           "LoadConfiguration: DT5 holds a control character (0x09), entry not loaded\n\r",
                           "LoadConfiguration: S3 holds a control character (0x0A), entry not loaded\n\r",
                           "LoadConfiguration: S4 holds a control character (0x7F), entry not loaded\n\r",
                           "LoadConfiguration: T12 holds a control character (0x0D), entry not loaded\n\r",
                       }));
}

TEST_F(Config, ANameAlreadyLoadedIsNotLoadedAgainAndTracedOnce)
{
    // A read of the second name would be answered for the first one.
    Keys()["T12"] = "LEVEL";
    Keys()["T13"] = "LEVEL";
    Keys()["DT1"] = "FLOW:N";
    Keys()["DT2"] = "FLOW:I";
    Keys()["DT3"] = "PV:N";
    Keys()["DT4"] = "MODE:S";
    Keys()["S0"] = "OPEN:SHUT";
    Keys()["S1"] = "OPEN:CLOSED";
    Keys()["S2"] = "SAME:SAME";
    Keys()["S3"] = "SHUT:OPEN";
    Mask() = 0x10;
    Channel& channel = Open("COM1");
    EXPECT_EQ(TagRead(12, 0), " TG 1 LEVEL,PV\r\n");
    EXPECT_EQ(TagRead(13, 0), " TG 1 T00013,PV\r\n");
    EXPECT_EQ(AddressText(0, 13, 0, 0), "T00013:0:0");
    EXPECT_EQ(TagRead(12, 1), " TG 1 LEVEL,FLOW\r\n");
    for (int item : {2, 3}) {
        EXPECT_EQ(TagRead(12, item), "") << item;
        EXPECT_EQ(lastStatus, 41) << item;
    }
    // Bit writes of the text item: the refused states have no text to send;
    // an off text may be another state's on text.
    for (auto [bit, value, status] : {std::tuple{0, 0, 0}, {1, 1, 40}, {2, 1, 40}, {3, 1, 0}})
        EXPECT_EQ(StateWrite(channel, 4, bit, value), status) << "state " << bit << " value " << value;
    EXPECT_EQ(Refusals(), (std::vector<std::string>{
                           "LoadConfiguration: DT2 repeats the name of DT1, entry not loaded\n\r",
                           "LoadConfiguration: DT3 repeats the name of DT0, entry not loaded\n\r",
                           "LoadConfiguration: S1 repeats the name of S0, entry not loaded\n\r",
                           "LoadConfiguration: S2 repeats the name of S2, entry not loaded\n\r",
                           "LoadConfiguration: T13 repeats the name of T12, entry not loaded\n\r",
                       }));
}

TEST_F(Config, ThePoolHolds4000BytesAndNoMore)
{
    // "PV" takes 3 bytes; 49 names of 80 characters take 81 each: 3972.
    for (int n = 0; n < 49; ++n) Keys()["T" + std::to_string(n)] = std::string(78, 'a' + n % 26) + std::to_string(10 + n);
    Keys()["T49"] = std::string(27, 'z');  // 28 bytes: exactly 4000
    Keys()["T50"] = "y";                   // 2 bytes more: does not fit
    Open("COM1");
    EXPECT_EQ(AddressText(0, 49, 0, 0), std::string(27, 'z') + ":0:0");
    EXPECT_EQ(AddressText(0, 50, 0, 0), "T00050:0:0");
}

TEST_F(Config, OnlyAnOpenIntoEntryZeroReloads)
{
    Keys()["T3"] = "FIRST";
    Channel& zero = Open("COM1");
    Keys()["T3"] = "SECOND";
    // Entry 0 is still bound, so this open gets another entry and must leave the loaded names
    // alone.
    Open("COM2");
    EXPECT_EQ(AddressText(0, 3, 0, 0), "FIRST:0:0");
    DCB* close = NewDcb(12, zero.index);
    // Frees entry 0, so that the next open is given it and loads SECOND.
    Send(close);
    Channel& again = Open("COM3");
    EXPECT_EQ(again.index, 0);
    EXPECT_EQ(AddressText(0, 3, 0, 0), "SECOND:0:0");
}
}  // namespace
