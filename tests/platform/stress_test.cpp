// Several channels with many requests in flight from the command thread,
// while answers (some late and out of order, some never) arrive on the
// notification thread and time-outs on the timer thread: every DCB ends
// exactly once, and a read that ends well carries its own value.
//
// ZP_STRESS_REQUESTS sets the requests per channel (default 400); the run
// under helgrind uses a few dozen.
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>

#include "driver_fixture.h"

namespace {

using testing_support::StationRequest;
using zarpelt::Address;
using zarpelt::Raw;

int requests_per_channel()
{
    const char* text = std::getenv("ZP_STRESS_REQUESTS");
    int n = text ? std::atoi(text) : 400;
    return n > 0 ? n : 400;
}

// Answers most requests at once, holds some back to give them later and out
// of order (never more than a few requests later, so that a held answer
// cannot meet a newer request with the same number), and drops some.
class UnrulyStation {
public:
    UnrulyStation(testing_support::ScriptedStation& station, unsigned seed) : station_(station), random_(seed) {}

    std::vector<std::string> respond(const StationRequest& request)
    {
        std::vector<std::string> answers = station_.plant_answer(request);
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<std::string> out;
        int roll = static_cast<int>(random_() % 100);
        if (request.body.compare(0, 3, " SP") == 0 || roll < 70)
            out = answers;
        else if (roll < 85)
            held_.insert(held_.end(), answers.begin(), answers.end());
        if (!held_.empty() && (random_() % 2 == 0 || held_.size() > 4)) {
            size_t pick = random_() % held_.size();
            out.push_back(held_[pick]);
            held_.erase(held_.begin() + static_cast<long>(pick));
        }
        return out;
    }

private:
    testing_support::ScriptedStation& station_;
    std::mutex mutex_;
    std::mt19937 random_;
    std::vector<std::string> held_;
};

class Stress : public testing_support::DriverTest {};

TEST_F(Stress, EveryDcbOfSeveralBusyChannelsEndsExactlyOnce)
{
    const auto& kinds = testing_support::peer_kinds();
    struct Line {
        testing_support::ScriptedStation* station;
        zarpelt::Channel* channel;
        std::unique_ptr<UnrulyStation> unruly;
        int16_t units[2];
    };
    std::vector<Line> lines;
    host->info().responseTimeout = 300;
    for (unsigned i = 0; i < 4; ++i) {
        auto [station, channel] = attach(kinds[i % kinds.size()], 2);
        ASSERT_TRUE(channel);
        Line line{station, channel, std::make_unique<UnrulyStation>(*station, 1000 + i), {-1, -1}};
        for (uint16_t tag = 1; tag <= 50; ++tag) station->set_value("T" + std::string(tag < 10 ? "0000" : "000") +
                                                                        std::to_string(tag) + ",PV",
                                                                    {std::to_string(tag)});
        UnrulyStation* unruly = line.unruly.get();
        station->serve([unruly](const StationRequest& r) { return unruly->respond(r); });
        for (int u = 0; u < 2; ++u) {
            auto start = channel->submit_init_unit(std::to_string(3 + u));
            ASSERT_TRUE(start->wait());
            line.units[u] = start->dcb().LU;
        }
        lines.push_back(std::move(line));
    }

    struct Sent {
        std::unique_ptr<zarpelt::Request> request;
        int32_t tag;
        bool read;
    };
    std::vector<Sent> sent;
    const int n = requests_per_channel();
    for (int i = 0; i < n; ++i)
        for (Line& line : lines) {
            const uint16_t tag = static_cast<uint16_t>(1 + i % 50);
            const int16_t lu = line.units[i % 2];
            if (i % 5 == 4) {
                int32_t value = tag;
                sent.push_back({line.channel->submit_write(lu, Address::tag(tag, 0, true), Raw::long_integer, 1,
                                                           &value, sizeof value),
                                tag, false});
            } else {
                sent.push_back({line.channel->submit_read(lu, Address::tag(tag), Raw::long_integer, 1), tag, true});
            }
        }

    std::map<int32_t, int> statuses;
    for (Sent& s : sent) {
        ASSERT_TRUE(s.request->wait(std::chrono::minutes(5))) << "a DCB never ended";
        zarpelt::Outcome outcome = s.request->outcome();
        ++statuses[outcome.driver_status];
        if (s.read && outcome.ok()) {
            int32_t value;
            std::memcpy(&value, s.request->buffer().data(), sizeof value);
            EXPECT_EQ(value, s.tag) << "a read completed with another request's answer";
        }
    }
    channels.clear();  // stop, close, and wait until no routine runs any more
    stations.clear();  // before the responders they call go
    for (Sent& s : sent) ASSERT_EQ(s.request->completions(), 1);
    std::string summary;
    for (auto& [status, count] : statuses) summary += " " + std::to_string(status) + ":" + std::to_string(count);
    std::printf("%zu DCBs, by driver status:%s\n", sent.size(), summary.c_str());
    EXPECT_GT(statuses[0], 0);
}

}  // namespace
