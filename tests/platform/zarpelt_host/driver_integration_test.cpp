// The real driver on this runtime against a scripted station, over a
// pseudo-terminal (where the system has them) and over TCP: open, unit start, reads and writes of each
// raw type, answers out of order, time-outs, a peer that goes away and comes
// back.
#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include "driver_fixture.h"

namespace {

using testing_support::StationRequest;
using testing_support::wait_until;
using zarpelt::Address;
using zarpelt::Outcome;
using zarpelt::Raw;


class DriverOnPort : public testing_support::DriverTest, public testing::WithParamInterface<const char*> {
protected:
    void SetUp() override
    {
        DriverTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        std::tie(station, channel) = attach(GetParam());
        ASSERT_TRUE(channel);
    }

    // Starts station 3 as unit lu, the station answering by hand.  Call it
    // through ASSERT_NO_FATAL_FAILURE: a test must not go on without its
    // unit.  A resend of the start (its answer came late) is left out of
    // the requests the test takes next.
    void start_unit_by_hand(int16_t* lu)
    {
        auto start = channel->submit_init_unit("3");
        auto request = station->next_request();
        ASSERT_TRUE(request);
        EXPECT_EQ(request->body, " SP ON ");
        station->answer("A" + request->line.substr(1, 2) + " SP");
        ASSERT_TRUE(start->wait());
        ASSERT_TRUE(start->outcome().ok()) << start->outcome().driver_status;
        station->ignore(request->line);
        *lu = start->dcb().LU;
        ASSERT_GE(*lu, 0);
    }

    testing_support::ScriptedStation* station = nullptr;
    zarpelt::Channel* channel = nullptr;
};

TEST_P(DriverOnPort, InitUnitStartsTheStationAndMarksItOnline)
{
    int16_t lu = -1;
    ASSERT_NO_FATAL_FAILURE(start_unit_by_hand(&lu));
    EXPECT_EQ(lu, 0);
    EXPECT_EQ(channel->unit(lu).station, 3);
    EXPECT_EQ(channel->unit(lu).online, 1);
}

struct ReadCase {
    const char* title;
    Address address;
    Raw raw;
    int16_t count;
    int16_t width;
    const char* plant_name;  // what the station calls the data
    std::vector<std::string> fields;
    std::vector<uint8_t> expected;
};

std::vector<uint8_t> bytes_of(float value)
{
    std::vector<uint8_t> bytes(4);
    std::memcpy(bytes.data(), &value, 4);
    return bytes;
}

const ReadCase read_cases[] = {
    {"words_of_a_device_area", Address::device(17, 3, 20), Raw::integer, 2, 16, "LP0020PV", {"150", "151"},
     {150, 0, 151, 0}},
    {"long_of_a_tag", Address::tag(12), Raw::long_integer, 1, 32, "T00012,PV", {"-5"}, {0xFB, 0xFF, 0xFF, 0xFF}},
    {"real_of_a_tag", Address::tag(12), Raw::real, 1, 32, "T00012,PV", {"25.5"}, bytes_of(25.5f)},
    // 320 >> 5 = 0b1010: the bits 0, 1, 0, 1 from bit 5 on.
    {"bits_of_a_device_area", Address::device(1, 3, 20, 0, 5), Raw::bits, 4, 1, "LP0020PV", {"320"}, {0x0A}},
    {"text_of_a_tag", Address::tag(12, 1), Raw::text, 1, 80, "T00012,FLOW", {"HELLO"},
     {'H', 'E', 'L', 'L', 'O', 0}},
};

TEST_P(DriverOnPort, ReadsOfEachRawTypeComeBackConverted)
{
    station->serve([this](const StationRequest& r) { return station->plant_answer(r); });
    int16_t lu = -1;
    ASSERT_TRUE(channel->init_unit("3", &lu).ok());
    for (const ReadCase& c : read_cases) {
        station->set_value(c.plant_name, c.fields);
        std::vector<uint8_t> got(c.expected.size() + 4, 0xEE);
        Outcome outcome = channel->read(lu, c.address, c.raw, c.count, got.data(), c.expected.size(),
                                        zarpelt::default_wait, c.width);
        ASSERT_TRUE(outcome.ok()) << c.title << ": host " << outcome.host_status << " driver "
                                  << outcome.driver_status;
        got.resize(c.expected.size());
        EXPECT_EQ(got, c.expected) << c.title;
    }
}

struct WriteCase {
    const char* title;
    Address address;
    Raw raw;
    int16_t count;
    std::vector<uint8_t> data;
    const char* sent;  // the request's body as the station sees it
};

std::vector<uint8_t> text_bytes(const char* text) { return std::vector<uint8_t>(text, text + std::strlen(text)); }

const WriteCase write_cases[] = {
    {"words_to_a_device_area", Address::device(17, 3, 20), Raw::integer, 2, {150, 0, 151, 0},
     "DS 3 2 LP0020PV 150 151"},
    {"real_to_a_tag", Address::tag(12), Raw::real, 1, bytes_of(25.5f), "TS 1 T00012,PV 25.5"},
    {"long_to_a_tag", Address::tag(12), Raw::long_integer, 1, {0xFB, 0xFF, 0xFF, 0xFF}, "TS 1 T00012,PV -5"},
    {"bits_to_a_device_area", Address::device(5, 3, 1, 0, 3), Raw::bits, 4, {0x05}, "DS 3 1 DO0001PV 40"},
    {"state_text_to_a_tag", Address::tag(12, 5, false, 3), Raw::bits, 1, {0x01}, "TS 1 T00012,MODE AUT"},
    {"text_to_a_tag", Address::tag(12, 1), Raw::text, 1, text_bytes("HELLO WORLD"), "TS 1 T00012,FLOW HELLO WOR"},
};

TEST_P(DriverOnPort, WritesOfEachRawTypeSendTheirValues)
{
    std::mutex mutex;
    std::vector<std::string> bodies;
    station->serve([&](const StationRequest& r) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            bodies.push_back(r.body.substr(1));
        }
        return station->plant_answer(r);
    });
    int16_t lu = -1;
    ASSERT_TRUE(channel->init_unit("3", &lu).ok());
    for (const WriteCase& c : write_cases) {
        Outcome outcome = channel->write(lu, c.address, c.raw, c.count, c.data.data(), c.data.size());
        ASSERT_TRUE(outcome.ok()) << c.title << ": host " << outcome.host_status << " driver "
                                  << outcome.driver_status;
        std::lock_guard<std::mutex> lock(mutex);
        EXPECT_EQ(bodies.back(), c.sent) << c.title;
    }
}

// Three reads in flight at once, answered last first: each DCB gets the
// value of its own request.
TEST_P(DriverOnPort, AnswersOutOfOrderCompleteTheirOwnRequests)
{
    int16_t lu = -1;
    ASSERT_NO_FATAL_FAILURE(start_unit_by_hand(&lu));
    std::vector<std::unique_ptr<zarpelt::Request>> reads;
    for (uint16_t tag = 1; tag <= 3; ++tag) reads.push_back(channel->submit_read(lu, Address::tag(tag), Raw::long_integer, 1));
    std::vector<StationRequest> requests;
    for (int i = 0; i < 3; ++i) {
        auto r = station->next_request();
        ASSERT_TRUE(r);
        requests.push_back(*r);
    }
    for (auto r = requests.rbegin(); r != requests.rend(); ++r) {
        // The tag number is the value: T00002 answers 200.
        int tag = std::atoi(r->body.substr(r->body.find('T', 3) + 1).c_str());
        station->answer("A" + r->line.substr(1, 2) + " TG 1 " + std::to_string(tag * 100));
    }
    for (size_t i = 0; i < reads.size(); ++i) {
        ASSERT_TRUE(reads[i]->wait());
        EXPECT_TRUE(reads[i]->outcome().ok());
        int32_t value;
        std::memcpy(&value, reads[i]->buffer().data(), 4);
        EXPECT_EQ(value, static_cast<int32_t>((i + 1) * 100));
        EXPECT_EQ(reads[i]->completions(), 1);
    }
}

// No answer: the request goes out three times (send and two retries, the
// same text) and the DCB completes once with "no response".
TEST_P(DriverOnPort, AnUnansweredRequestIsRetriedAndFailsOnce)
{
    int16_t lu = -1;
    ASSERT_NO_FATAL_FAILURE(start_unit_by_hand(&lu));
    host->info().responseTimeout = 100;
    auto read = channel->submit_read(lu, Address::tag(7), Raw::integer, 1);
    std::vector<std::string> lines;
    for (int i = 0; i < 3; ++i) {
        auto r = station->next_request();
        ASSERT_TRUE(r) << "send " << i;
        lines.push_back(r->line);
    }
    EXPECT_EQ(lines[1], lines[0]);
    EXPECT_EQ(lines[2], lines[0]);
    ASSERT_TRUE(read->wait());
    EXPECT_EQ(read->outcome().driver_status, ST_NO_RESPONSE);
    EXPECT_EQ(read->outcome().host_status, HOST_FAILED);
    EXPECT_FALSE(station->next_request(300)) << "nothing more is sent";
    EXPECT_EQ(read->completions(), 1);
}

// The station goes away with a request in flight and another queued behind
// it: both end once through the time-outs; when the station is back, the
// same channel works again.
TEST_P(DriverOnPort, APeerThatGoesAwayFailsWhatIsInFlightAndTheChannelRecovers)
{
    int16_t lu = -1;
    ASSERT_NO_FATAL_FAILURE(start_unit_by_hand(&lu));
    host->info().responseTimeout = 100;
    auto in_flight = channel->submit_read(lu, Address::tag(1), Raw::integer, 1);
    ASSERT_TRUE(station->next_request());
    station->go_away();
    const uint16_t port = channel->data().portHandle;
    ASSERT_TRUE(wait_until([&] { return PortCheck(port) != 0; }));
    auto queued = channel->submit_read(lu, Address::tag(2), Raw::integer, 1);
    ASSERT_TRUE(in_flight->wait());
    ASSERT_TRUE(queued->wait());
    EXPECT_FALSE(in_flight->outcome().ok());
    EXPECT_FALSE(queued->outcome().ok());
    EXPECT_EQ(in_flight->completions(), 1);
    EXPECT_EQ(queued->completions(), 1);

    ASSERT_TRUE(station->come_back());
    ASSERT_TRUE(wait_until([&] { return PortCheck(port) == 0; })) << log.text();
    host->info().responseTimeout = answer_timeout_ms;
    station->serve([this](const StationRequest& r) { return station->plant_answer(r); });
    station->set_value("T00003,PV", {"33"});
    int16_t value = 0;
    Outcome outcome = channel->read(lu, Address::tag(3), Raw::integer, 1, &value, sizeof value);
    EXPECT_TRUE(outcome.ok()) << outcome.driver_status << "\n" << log.text();
    EXPECT_EQ(value, 33);
}

INSTANTIATE_TEST_SUITE_P(Ports, DriverOnPort, testing::ValuesIn(testing_support::peer_kinds()),
                         [](const auto& info) { return std::string(info.param); });

class DriverOpen : public testing_support::DriverTest {};

// The driver's debugger output reaches the runtime's trace sink whole, one
// call per line (on Windows through the host's copy of the system's
// OutputDebugStringA).
TEST_F(DriverOpen, TraceLinesReachTheTraceSink)
{
    static std::vector<std::string> lines;
    static std::mutex mutex;
    lines.clear();
    MVRegionSetTraceSink([](void*, int, const char* line) {
        std::lock_guard<std::mutex> lock(mutex);
        lines.push_back(line);
    }, nullptr);
    driver->set_debug_mask(0x80);
    auto [station, channel] = attach(testing_support::peer_kinds().front());
    EXPECT_TRUE(channel);
    driver->set_debug_mask(0);
    MVRegionSetTraceSink(nullptr, nullptr);
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_NE(std::find(lines.begin(), lines.end(), "ENTRY: OpenChannel()\n\r"), lines.end())
        << lines.size() << " lines";
}

TEST_F(DriverOpen, APortThatCannotOpenFailsTheOpenWithAClearLine)
{
    zarpelt::Outcome outcome;
    const testing_support::ClosedTcpPort closed;
    const std::string name = closed.name();
    auto channel = host->open(name, 2, &outcome);
    EXPECT_FALSE(channel);
    EXPECT_EQ(outcome.driver_status, ST_PORT_OPEN);
    EXPECT_TRUE(log.has_all({"error", name, "refused"})) << log.text();
    // The box itself is the system's on Windows; the host copies it to the log.
    EXPECT_TRUE(log.has_all({"error: {topic 5} message box", "Error 0x21"})) << log.text();
}

TEST_F(DriverOpen, AChannelClosedAndOpenedAgainGetsItsPortBack)
{
    auto [station, channel] = attach(testing_support::peer_kinds().front());
    ASSERT_TRUE(channel);
    const uint16_t port = channel->data().portHandle;
    channels.clear();
    zarpelt::Outcome outcome;
    auto again = host->open(station->port_name(), 2, &outcome);
    ASSERT_TRUE(again) << outcome.driver_status << "\n" << log.text();
    EXPECT_EQ(again->data().portHandle, port);
}

}  // namespace
