// A cancel on one host thread racing a StopChannel on another: every queued
// DCB ends either withdrawn by the cancel or handed back by the stop, and a
// cancel that comes after the hand-back leaves the hand-back's marks.
//
// ZP_RACE_ROUNDS sets the rounds (default 2000); the run under DRD uses a
// few hundred.
#include <atomic>
#include <thread>

#include "driver_fixture.h"

namespace {

using testing_support::StationRequest;
using zarpelt::Address;
using zarpelt::Raw;

int rounds() { return testing_support::count_from_environment("ZP_RACE_ROUNDS", 2000); }

class HandBackRace : public testing_support::DriverTest {};

TEST_F(HandBackRace, ACancelRacingAStopNeverErasesTheHandBack)
{
    // Long enough that the slots stay taken for the whole run (set while
    // no driver thread runs).
    host->info().responseTimeout = 30000;
    auto [station, channel] = attach("tcp", 2);
    ASSERT_TRUE(channel);
    testing_support::ScriptedStation* plant = station;
    station->serve([plant](const StationRequest& r) { return plant->plant_answer(r); });
    auto start = channel->submit_init_unit("3");
    ASSERT_TRUE(start->wait());
    ASSERT_TRUE(start->outcome().ok());
    const int16_t lu = start->dcb().LU;
    // From now on the station is silent and the slots stay taken for the
    // whole run: what is queued after them stays in the queue, and only the
    // two host threads touch it.
    const int before = station->requests_seen();
    station->serve([](const StationRequest&) { return std::vector<std::string>{}; });
    std::vector<std::unique_ptr<zarpelt::Request>> inFlight;
    for (int k = 0; k < SLOT_COUNT; ++k) inFlight.push_back(channel->submit_read(lu, Address::tag(1), Raw::integer, 1));
    ASSERT_TRUE(testing_support::wait_until([&] { return station->requests_seen() >= before + SLOT_COUNT; }));

    constexpr int queued = 8;
    int withdrawn = 0, handedBack = 0;
    const int n = rounds();
    for (int round = 0; round < n; ++round) {
        std::vector<std::unique_ptr<zarpelt::Request>> dcbs;
        for (int i = 0; i < queued; ++i) {
            dcbs.push_back(channel->prepare_read(lu, Address::tag(2), Raw::integer, 1));
            host->send(*dcbs.back());
        }
        std::atomic<int> ready{0}, cancelled{0};
        auto together = [&ready] {
            ready.fetch_add(1);
            while (ready.load() < 2) std::this_thread::yield();
        };
        std::thread canceller([&] {
            together();
            // Newest first, so that some cancels meet DCBs the stop has
            // handed back already and some come before it.
            for (int i = queued - 1; i >= 0; --i) {
                dcbs[i]->dcb().command = CMD_CANCEL;
                host->send(*dcbs[i]);
                cancelled.fetch_add(1);
            }
        });
        together();
        // The stop starts after 0..queued of the cancels, so that it meets
        // the rest at every point.
        const int lead = round % (queued + 1);
        while (cancelled.load() < lead) std::this_thread::yield();
        zarpelt::Outcome stop = channel->command(CMD_STOP_CHANNEL);
        canceller.join();
        ASSERT_TRUE(stop.ok());
        for (int i = 0; i < queued; ++i) {
            const DCB& dcb = dcbs[i]->dcb();
            ASSERT_EQ(dcb.busy, 0) << "round " << round;
            ASSERT_EQ(dcbs[i]->completions(), 0) << "round " << round;
            if (dcb.hostStatus == 8194) {
                ++handedBack;
                EXPECT_EQ(dcb.driverStatus, 19) << "round " << round << ": cancelled after the hand-back";
            } else {
                ++withdrawn;
                ASSERT_EQ(dcb.driverStatus, 0) << "round " << round << ": neither withdrawn nor handed back "
                                               << "(host status " << dcb.hostStatus << ")";
                ASSERT_EQ(dcb.hostStatus, 0) << "round " << round;
            }
        }
    }
    std::printf("%d rounds: %d DCBs withdrawn by the cancel, %d handed back by the stop\n", n, withdrawn, handedBack);
    EXPECT_GT(handedBack, 0);
    channels.clear();
    release_serial();
    stations.clear();
    for (auto& r : inFlight) EXPECT_EQ(r->completions(), 1);
}

}  // namespace
