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

#include "config/line_options.h"
#include "driver_fixture.h"

namespace {

using testing_support::StationRequest;
using zarpelt::Address;
using zarpelt::Raw;

int requests_per_channel() { return testing_support::count_from_environment("ZP_STRESS_REQUESTS", 400); }

// Answers most requests at once, holds some back to give them later and out
// of order, and drops some.  A held answer goes out within a few requests
// (never more than max_age later), so that it cannot meet a newer request
// with the same number: the driver takes the numbers in turn, 00 to 99.
class UnrulyStation {
public:
    static constexpr int max_age = 8;  // requests seen since the answer was held

    UnrulyStation(testing_support::ScriptedStation& station, unsigned seed) : station_(station), random_(seed) {}

    std::vector<std::string> respond(const StationRequest& request)
    {
        std::vector<std::string> answers = station_.plant_answer(request);
        std::lock_guard<std::mutex> lock(mutex_);
        ++seen_;
        std::vector<std::string> out;
        int roll = static_cast<int>(random_() % 100);
        if (request.body.compare(0, 3, " SP") == 0 || roll < 70)
            out = answers;
        else if (roll < 85)
            for (const std::string& a : answers) held_.push_back({a, seen_});
        // The oldest first when it is due, otherwise now and then one at random.
        if (!held_.empty() && seen_ - held_.front().since >= max_age) {
            out.push_back(held_.front().text);
            held_.erase(held_.begin());
        } else if (!held_.empty() && (random_() % 2 == 0 || held_.size() > 4)) {
            size_t pick = random_() % held_.size();
            out.push_back(held_[pick].text);
            held_.erase(held_.begin() + static_cast<long>(pick));
        }
        return out;
    }

private:
    struct Held {
        std::string text;
        long since;
    };
    testing_support::ScriptedStation& station_;
    std::mutex mutex_;
    std::mt19937 random_;
    long seen_ = 0;
    std::vector<Held> held_;
};

// The counts below are those of the plain protocol behaviour (every request
// sent, each unanswered one three times): the line options are off.
class Stress : public testing_support::DriverTest {
protected:
    std::string extra_keys() const override
    {
        std::string keys;
        for (const LineOptionKey& option : LINE_OPTION_KEYS) keys += std::string(option.key) + "=0\n";
        return keys;
    }
};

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
    for (unsigned i = 0; i < 4; ++i) {
        auto [station, channel] = attach(kinds[i % kinds.size()], 2);
        ASSERT_TRUE(channel);
        Line line{station, channel, std::make_unique<UnrulyStation>(*station, 1000 + i), {-1, -1}};
        for (uint16_t tag = 1; tag <= 50; ++tag) station->set_value("T" + std::string(tag < 10 ? "0000" : "000") +
                                                                        std::to_string(tag) + ",PV",
                                                                    {std::to_string(tag)});
        UnrulyStation* unruly = line.unruly.get();
        station->serve([unruly](const StationRequest& r) { return unruly->respond(r); });
        // The unit starts are always answered, within the fixture's
        // generous time-out; the stress begins after them.
        for (int u = 0; u < 2; ++u) {
            auto start = channel->submit_init_unit(std::to_string(3 + u));
            ASSERT_TRUE(start->wait());
            ASSERT_TRUE(start->outcome().ok()) << start->outcome().driver_status;
            line.units[u] = start->dcb().LU;
            ASSERT_GE(line.units[u], 0);
        }
        lines.push_back(std::move(line));
    }
    host->info().responseTimeout = 300;
    std::vector<int> started;
    for (const Line& line : lines) started.push_back(line.station->requests_seen());

    struct Sent {
        std::unique_ptr<zarpelt::Request> request;
        int32_t tag;
        bool read;
        size_t line;
    };
    std::vector<Sent> sent;
    const int n = requests_per_channel();
    for (int i = 0; i < n; ++i)
        for (size_t k = 0; k < lines.size(); ++k) {
            Line& line = lines[k];
            const uint16_t tag = static_cast<uint16_t>(1 + i % 50);
            const int16_t lu = line.units[i % 2];
            if (i % 5 == 4) {
                int32_t value = tag;
                sent.push_back({line.channel->submit_write(lu, Address::tag(tag, 0, true), Raw::long_integer, 1,
                                                           &value, sizeof value),
                                tag, false, k});
            } else {
                sent.push_back({line.channel->submit_read(lu, Address::tag(tag), Raw::long_integer, 1), tag, true, k});
            }
        }

    // Each DCB ends well, or with one of the failures that missing answers
    // cause: no response, or offline (its unit had too many).  A held
    // answer that comes after its request has ended changes nothing (its
    // number is kept out of use).  Nothing else can happen on these lines.
    std::map<int32_t, int> statuses;
    std::vector<int> ok(lines.size()), unanswered(lines.size());
    for (Sent& s : sent) {
        ASSERT_TRUE(s.request->wait(std::chrono::minutes(5))) << "a DCB never ended";
        zarpelt::Outcome outcome = s.request->outcome();
        ++statuses[outcome.driver_status];
        EXPECT_TRUE(outcome.driver_status == ST_OK || outcome.driver_status == ST_NO_RESPONSE ||
                    outcome.driver_status == ST_OFFLINE)
            << "driver status " << outcome.driver_status << ", host status " << outcome.host_status;
        if (outcome.ok()) ++ok[s.line];
        if (outcome.driver_status == ST_NO_RESPONSE) ++unanswered[s.line];
        if (s.read && outcome.ok()) {
            int32_t value;
            std::memcpy(&value, s.request->buffer().data(), sizeof value);
            EXPECT_EQ(value, s.tag) << "a read completed with another request's answer";
        }
    }
    // What the stations saw: at least one send of each DCB that ended well
    // and three (the send and its two resends) of each that had no response.
    for (size_t k = 0; k < lines.size(); ++k) {
        const int least = started[k] + ok[k] + 3 * unanswered[k];
        EXPECT_TRUE(testing_support::wait_until([&] { return lines[k].station->requests_seen() >= least; }))
            << "line " << k << ": " << lines[k].station->requests_seen() - started[k] << " requests seen, "
            << ok[k] << " answered and " << unanswered[k] << " unanswered DCBs";
        EXPECT_GT(ok[k], 0) << "line " << k << ": nothing ended well";
    }
    channels.clear();  // stop, close, and wait until no routine runs any more
    release_serial();
    stations.clear();  // before the responders they call go
    for (Sent& s : sent) ASSERT_EQ(s.request->completions(), 1);
    std::string summary;
    for (auto& [status, count] : statuses) summary += " " + std::to_string(status) + ":" + std::to_string(count);
    std::printf("%zu DCBs, by driver status:%s\n", sent.size(), summary.c_str());
}

}  // namespace
