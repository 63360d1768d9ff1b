// The driver on the runtime against zarpelt-station answering 50 ms late,
// with the channel reset every few hundred requests while 16 reads are in
// flight: the answers to the abandoned reads arrive after the reset, and no
// read may end well with a value that is not the plant's.
//
// ZP_SOAK_READS sets the number of reads: 3000 by default (some 10 s);
// the long form runs 10000 and more by hand.  Every reset and reading is
// counted on stdout ("soak: ...").
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "station_child.h"
#include "driver_fixture.h"

namespace {

using zarpelt::Address;
using zarpelt::Raw;

int soak_reads() { return testing_support::count_from_environment("ZP_SOAK_READS", 3000); }

// What the example plant holds, read as reals; a read without values must
// never end well (station 9 is not on the line).
struct PlantRead {
    const char* name;
    Address address;
    std::vector<float> values;
};

const std::vector<PlantRead>& plant_reads()
{
    static const std::vector<PlantRead> reads = {
        {"LEVEL:PV", Address::tag(12, 0), {25.5f}},
        {"LEVEL:SP", Address::tag(12, 1), {30.0f}},
        {"LEVEL:OUT", Address::tag(12, 2), {42.5f}},
        {"LEVEL:COUNT", Address::tag(12, 4), {7.0f}},
        {"TEMP:PV", Address::tag(20, 0), {-3.25f}},
        {"T00007:PV", Address::tag(7, 0), {100.0f}},
        {"1:LP0000", Address::device(17, 1, 0), {10.0f, 11.0f, 12.0f, 13.0f}},
        {"1:LP0004", Address::device(17, 1, 4), {14.0f}},
        {"3:LP0020", Address::device(17, 3, 20), {150.0f, 151.0f}},
        {"3:LP0022", Address::device(17, 3, 22), {152.0f, 153.0f}},
        {"9:LP0000", Address::device(17, 9, 0), {}},
    };
    return reads;
}

struct InFlight {
    const PlantRead* what;
    std::unique_ptr<zarpelt::Request> request;
};

// The runtime's driver fixture, configured with the example plant, whose
// values the station holds.
class StationSoak : public testing_support::DriverTest {
protected:
    void SetUp() override
    {
        DriverTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        MVRegionSetConfigFile(EXAMPLE_PLANT);
        // ZP_SOAK_DRIVER runs the same soak against another build of the driver.
        if (const char* other = std::getenv("ZP_SOAK_DRIVER")) {
            host.reset();
            std::string error;
            driver = zarpelt::DriverLibrary::load(other, error);
            ASSERT_TRUE(driver) << error;
            host = std::make_unique<zarpelt::DriverHost>(*driver);
        }
        // Long enough for the answers on a busy machine too; the absent
        // station's reads are given up after three sends.
        host->info().responseTimeout = 1000;
    }
};

TEST_F(StationSoak, ResetsWhileAnswersAreLateNeverEndAReadWithAnotherValue)
{
    zarpelt::StationChild station(STATION_PROGRAM, {"--delay", "50", "--seed", "13", "tcp:127.0.0.1:0"});
    ASSERT_FALSE(station.port().empty()) << station.process().err();
    zarpelt::Outcome opened;
    auto channel = host->open(station.port(), 4, &opened);
    ASSERT_TRUE(channel) << opened.host_status << " " << opened.driver_status;
    int16_t tagUnit = -1, unit3 = -1, unit9 = -1;
    ASSERT_TRUE(channel->init_unit("1", &tagUnit).ok());
    ASSERT_TRUE(channel->init_unit("3", &unit3).ok());
    ASSERT_TRUE(channel->init_unit("9", &unit9).ok()) << "the tag station answers every unit start";
    auto unit_of = [&](const Address& a) { return a.type == 17 && a.number == 3 ? unit3 : a.type == 17 && a.number == 9 ? unit9 : tagUnit; };

    const int total = soak_reads();
    std::mt19937 random(13);
    std::deque<InFlight> inFlight;
    std::map<int32_t, int> endings;  // driver status -> reads
    int submitted = 0, ended = 0, good = 0, resets = 0;
    std::vector<std::string> wrong;
    int nextReset = 100 + static_cast<int>(random() % 200);
    auto lastEnding = std::chrono::steady_clock::now();

    auto settle = [&](InFlight& f) {
        zarpelt::Outcome outcome = f.request->outcome();
        ++ended;
        ++endings[outcome.driver_status];
        EXPECT_EQ(f.request->completions(), 1) << f.what->name;
        if (!outcome.ok()) return;
        ++good;
        std::vector<float> got(f.what->values.size());
        std::memcpy(got.data(), f.request->buffer().data(), got.size() * sizeof(float));
        if (f.what->values.empty() || got != f.what->values) {
            std::string text = std::string(f.what->name) + " ended ok with";
            for (float v : got) text += " " + std::to_string(v);
            wrong.push_back(text);
        }
    };

    while (ended < total) {
        while (submitted < total && inFlight.size() < 16) {
            const auto& reads = plant_reads();
            // One read in a hundred goes to the station that is not there.
            const PlantRead& what = random() % 100 == 0 ? reads.back() : reads[random() % (reads.size() - 1)];
            int16_t count = static_cast<int16_t>(what.values.empty() ? 1 : what.values.size());
            inFlight.push_back({&what, channel->submit_read(unit_of(what.address), what.address, Raw::real, count)});
            ++submitted;
        }

        // Collect what has ended; wait a little on the oldest when nothing has.
        bool any = false;
        for (auto it = inFlight.begin(); it != inFlight.end();) {
            if (it->request->completions() > 0) {
                settle(*it);
                it = inFlight.erase(it);
                any = true;
            } else {
                ++it;
            }
        }
        if (any) {
            lastEnding = std::chrono::steady_clock::now();
        } else if (!inFlight.empty()) {
            inFlight.front().request->wait(zarpelt::Millis(20));
            // The reset comes while the line waits for answers, so that
            // the reads it abandons are on the line.
            if (submitted >= nextReset && inFlight.front().request->completions() == 0) {
                ASSERT_TRUE(channel->command(2).ok());
                ++resets;
                nextReset += 100 + static_cast<int>(random() % 200);
            }
            ASSERT_LT(std::chrono::steady_clock::now() - lastEnding, std::chrono::seconds(30))
                << "no read ended within 30 s";
        }
    }

    ChannelData& data = channel->data();
    std::printf("soak: reads %d, ok %d, resets %d, orphans %u, timeouts %u, retries %u\n", ended, good, resets,
                data.stats.orphanCount, data.stats.timeoutCount, data.stats.retryCount);
    for (auto& [status, n] : endings) std::printf("soak: status %d: %d reads\n", static_cast<int>(status), n);
    for (size_t i = 0; i < wrong.size() && i < 20; ++i) ADD_FAILURE() << wrong[i];
    EXPECT_TRUE(wrong.empty()) << wrong.size() << " reads ended ok with a value that is not the plant's";
    EXPECT_GE(ended, total);
    EXPECT_GT(good, total / 4) << "the soak read the plant";

    channel->close();
    channel.reset();
    EXPECT_EQ(station.process().finish(SIGTERM), 0);
}

}  // namespace
