// The line options, each through Driver with the timers fired by hand:
// DemoteSilent keeps one request of a unit past the offline rule on the line
// and ends its other reads and writes at once.
#include "fixture/line_fixture.h"

namespace {

class DemoteSilent : public LineHost {
protected:
    std::map<std::string, std::string> Keys() override { return {{"DemoteSilent", "1"}}; }

    void SetUp() override
    {
        LineHost::SetUp();
        healthy = UnitUp(*line, 5);
        Writes(*line).clear();
    }
    DCB* DeviceRead(int16_t unit, int station) { return IoDcb(*line, 4, unit, UnitTypeWord(17, station, 0), 20, 1, 1, 16); }
    DCB* DeviceWrite(int16_t unit, int station)
    {
        DCB* dcb = IoDcb(*line, 5, unit, UnitTypeWord(17, station, 0), 20, 1, 1, 16);
        *DataOf<uint16_t>(dcb) = 7;
        return dcb;
    }
    DCB* StatusRequest(int16_t unit)
    {
        DCB* dcb = NewDcb(17);
        dcb->LU = unit;
        return dcb;
    }
    // Five no-responses in a row of station 3: the offline rule fires.
    void Silence()
    {
        for (int i = 0; i < 5; ++i) {
            DCB* read = Send1(DeviceRead(lu, 3));
            for (int e = 0; e < 10 && Completions(read) == 0; ++e) Expire(*line, 0);
            ASSERT_EQ(read->driverStatus, i < 4 ? 21 : 23);
        }
        Writes(*line).clear();
        completionOrder.clear();
    }
    // Runs the transmit timer until it stops re-arming itself.
    void Drain()
    {
        for (int runs = 0; runs < 50 && RunTransmit(*line); ++runs) {
        }
    }
    int WritesWith(const std::string& part)
    {
        int n = 0;
        for (const std::string& w : Writes(*line)) n += w.find(part) != std::string::npos;
        return n;
    }

    int16_t healthy = 0;
};

TEST_F(DemoteSilent, OneProbeOnTheLineTheOthersEndAtOnceInOrderAndOtherUnitsGoOn)
{
    Mask() = 0x10;
    Silence();
    EXPECT_EQ(std::count(Trace().begin(), Trace().end(), "ReceiveResponse: Setting unit demoted (LU = 0, timeouts = 5)\n\r"), 1);
    const uint32_t demotedBefore = data()->stats.demotedCount;

    DCB* probe = DeviceRead(lu, 3);
    DCB* second = DeviceRead(lu, 3);
    DCB* other1 = DeviceRead(healthy, 5);
    DCB* write = DeviceWrite(lu, 3);
    DCB* status = StatusRequest(lu);
    DCB* other2 = DeviceRead(healthy, 5);
    for (DCB* dcb : {probe, second, other1, write, status, other2}) Send(dcb);
    Drain();

    ASSERT_EQ(Writes(*line).size(), 4u) << "the probe, the status request and the other unit's two reads";
    EXPECT_NE(Writes(*line)[0].find(" DG 3 #1 LP0020PV"), std::string::npos) << Writes(*line)[0];
    EXPECT_NE(Writes(*line)[1].find(" DG 5 #1 LP0020PV"), std::string::npos) << Writes(*line)[1];
    EXPECT_NE(Writes(*line)[2].find(" SP ON "), std::string::npos) << "command 17 is always sent";
    EXPECT_NE(Writes(*line)[3].find(" DG 5 #1 LP0020PV"), std::string::npos) << Writes(*line)[3];
    EXPECT_EQ(completionOrder, (std::vector<DCB*>{second, write})) << "ended at once, in queue order";
    EXPECT_EQ(second->driverStatus, 23);
    EXPECT_EQ(write->driverStatus, 23);
    EXPECT_EQ(write->hostStatus, 8200);
    for (DCB* dcb : {probe, other1, status, other2}) EXPECT_EQ(Completions(dcb), 0);
    EXPECT_EQ(data()->stats.demotedCount, demotedBefore + 2);

    // An InitUnit of the unit is sent as well, probe or not.
    DCB* start = InitUnitDcb(*line, "3");
    Drain();
    EXPECT_EQ(Completions(start), 0);
    EXPECT_EQ(WritesWith(" SP ON "), 2);
}

TEST_F(DemoteSilent, TheFirstAnswerEndsTheDemotionAndTheUnitsRequestsFlowAgain)
{
    Mask() = 0x10;
    Silence();
    DCB* probe = Send1(DeviceRead(lu, 3));
    DCB* kept = DeviceRead(lu, 3);
    Send(kept);
    Drain();
    EXPECT_EQ(kept->driverStatus, 23);
    Feed(*line, "A" + SeqOf(0) + " DG 3 #1 150\r\n");
    EXPECT_EQ(probe->driverStatus, 0);
    EXPECT_EQ(line->units[lu].noRespCount, 0);
    EXPECT_TRUE(TraceHas("ReceiveResponse: Setting unit recovered (LU = 0, timeouts = 5)\n\r"));

    Writes(*line).clear();
    DCB* a = DeviceRead(lu, 3);
    DCB* b = DeviceWrite(lu, 3);
    Send(a);
    Send(b);
    Drain();
    EXPECT_EQ(Writes(*line).size(), 2u) << "both on the line at once";
    EXPECT_EQ(Completions(a) + Completions(b), 0);
}

// A probe that fails as well ends with 23 after its retries; the next read
// of the unit is then the probe.
TEST_F(DemoteSilent, AFailedProbeHandsTheProbeToTheNextRequest)
{
    Silence();
    DCB* probe = Send1(DeviceRead(lu, 3));
    for (int e = 0; e < 10 && Completions(probe) == 0; ++e) Expire(*line, 0);
    EXPECT_EQ(probe->driverStatus, 23);
    Writes(*line).clear();
    DCB* next = DeviceRead(lu, 3);
    Send(next);
    Drain();
    EXPECT_EQ(Writes(*line).size(), 1u);
    EXPECT_EQ(Completions(next), 0);
}

class DemoteSilentOff : public DemoteSilent {
protected:
    std::map<std::string, std::string> Keys() override { return {{"DemoteSilent", "yes"}}; }  // only "1" turns it on
};

TEST_F(DemoteSilentOff, EveryRequestOfASilentUnitIsSent)
{
    Mask() = 0x10;
    Silence();
    const uint32_t demotedBefore = data()->stats.demotedCount;
    for (int i = 0; i < 3; ++i) Send(DeviceRead(lu, 3));
    Drain();
    EXPECT_EQ(Writes(*line).size(), 3u);
    EXPECT_TRUE(completionOrder.empty());
    EXPECT_EQ(data()->stats.demotedCount, demotedBefore);
    EXPECT_FALSE(TraceHas("ReceiveResponse: Setting unit demoted (LU = 0, timeouts = 5)\n\r"));
}

}  // namespace
