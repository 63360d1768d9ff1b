// The zarpelt program against zarpelt-station, on a pseudo-terminal and on
// TCP: reads with every fault the station can make (each run ends, every
// value read is right or reported as failed, none is wrong), writes read
// back, poll rounds, the monitor and the trace, and the failures that must
// end with a message and a non-zero status.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "child_process.h"

namespace {

using nlohmann::json;

using Process = zarpelt::ChildProcess;

// zarpelt-station with the example plant, on a pty or on TCP.
class Station {
public:
    Station(const std::string& line, std::vector<std::string> args)
    {
        args.insert(args.begin(), {"--plant", EXAMPLE_PLANT});
        args.push_back(line == "tcp" ? "tcp:127.0.0.1:0" : "pty");
        process_ = std::make_unique<Process>(STATION_PROGRAM, args);
        port_ = zarpelt::station_listening(*process_).value_or("");
    }
    ~Station()
    {
        if (process_) process_->finish(SIGTERM);
    }
    const std::string& port() const { return port_; }

private:
    std::unique_ptr<Process> process_;
    std::string port_;
};

struct Outcome {
    int status;
    std::string out, err;
};

Outcome zarpelt(std::vector<std::string> args)
{
    args.insert(args.begin(), {"--config", EXAMPLE_PLANT});
    Process p(ZARPELT_PROGRAM, args);
    int status = p.finish();
    return {status, p.out(), p.err()};
}

// Values of examples/plant.ini, as the driver reads them.
struct Expected {
    const char* address;
    json value;
};

const std::vector<Expected>& plant_values()
{
    static const std::vector<Expected> values = {
        {"LEVEL:0", 25.5},   {"T00012:2", 42.5},  {"TEMP:0", -3.25},    {"T00007:0", 100},
        {"LEVEL:3", "AUTO"}, {"LEVEL:4", 7},      {"1:LP0000:0", 10},   {"3:LP0020:0", 150},
        {"3:LP0020:1", 160}, {"1:DI0000:0:0", 1}, {"1:LP0000:3", "MAN"}, {"TEMP:5", "AUTO STOP"},
    };
    return values;
}

struct Fault {
    const char* name;
    std::vector<std::string> station_args;
    const char* response_timeout;
    bool all_answered;     // no answer is lost: every read must succeed
    int silent_station;    // its reads must fail, every other one succeed
};

const Fault faults[] = {
    {"none", {}, "2000", true, -1},
    {"delay_jitter", {"--delay", "20", "--jitter", "30"}, "2000", true, -1},
    {"drop", {"--drop", "0.3"}, "300", false, -1},
    {"garble", {"--garble", "0.3"}, "300", false, -1},
    {"noise", {"--noise", "0.5"}, "300", false, -1},
    {"split", {"--split", "3", "--split-gap", "1"}, "2000", true, -1},
    {"reorder", {"--reorder", "--reorder-hold", "20"}, "2000", true, -1},
    {"silent", {"--silent", "3"}, "1000", false, 3},  // the others must all answer, even on a busy machine
    {"baud", {"--baud", "9600"}, "2000", true, -1},
    {"all_at_once",
     {"--drop", "0.2", "--garble", "0.2", "--noise", "0.3", "--split", "4", "--reorder", "--delay", "5", "--jitter", "10"},
     "300", false, -1},
};

void PrintTo(const Fault& f, std::ostream* os) { *os << f.name; }

using FaultRun = std::tuple<std::string, Fault>;

class ReadsUnderFaults : public testing::TestWithParam<FaultRun> {};

TEST_P(ReadsUnderFaults, EveryValueRightOrReportedFailed)
{
    const auto& [line, fault] = GetParam();
    std::vector<std::string> station_args = fault.station_args;
    station_args.insert(station_args.end(), {"--seed", "7"});
    Station station(line, station_args);
    ASSERT_FALSE(station.port().empty());

    std::vector<std::string> args{"read", "--port", station.port(), "--json", "--response-timeout",
                                  fault.response_timeout, "--retries", "2"};
    for (const Expected& e : plant_values()) args.push_back(e.address);
    Outcome run = zarpelt(args);
    ASSERT_NE(run.status, -1) << "the run did not end\n" << run.err;
    EXPECT_TRUE(run.status == 0 || run.status == 1 || run.status == 4) << run.status << "\n" << run.err;
    json doc = json::parse(run.out, nullptr, false);
    ASSERT_FALSE(doc.is_discarded()) << run.out << run.err;
    const json& results = doc["results"];
    ASSERT_EQ(results.size(), plant_values().size());

    int failed = 0;
    for (size_t k = 0; k < results.size(); ++k) {
        const json& r = results[k];
        const Expected& e = plant_values()[k];
        ASSERT_EQ(r["typed"], e.address);
        bool silent = fault.silent_station >= 0 && r["address"].get<std::string>().rfind(
                                                       std::to_string(fault.silent_station) + ":", 0) == 0;
        if (r["ok"].get<bool>()) {
            EXPECT_FALSE(silent) << e.address << " answered although its station is silent";
            ASSERT_EQ(r["values"].size(), 1u) << e.address;
            EXPECT_EQ(r["values"][0], e.value) << e.address << ": a wrong value";
        } else {
            ++failed;
            EXPECT_TRUE(r["values"].empty()) << e.address << ": a failed read shows no value";
            EXPECT_NE(r["status"], "ok");
            EXPECT_TRUE(silent || !fault.all_answered) << e.address << ": " << r["status"];
            if (fault.silent_station >= 0 && !silent) ADD_FAILURE() << e.address << ": " << r["status"];
        }
    }
    EXPECT_EQ(run.status == 0, failed == 0) << run.status;
    // A fault that leaves nothing read proves nothing about the values.
    if (std::string(fault.name) != "all_at_once") {
        EXPECT_LT(failed, static_cast<int>(results.size())) << run.out << run.err;
    }
}

INSTANTIATE_TEST_SUITE_P(Lines, ReadsUnderFaults,
                         testing::Combine(testing::Values("pty", "tcp"), testing::ValuesIn(faults)),
                         [](const testing::TestParamInfo<FaultRun>& info) {
                             return std::get<0>(info.param) + "_" + std::get<1>(info.param).name;
                         });

class OnEachLine : public testing::TestWithParam<std::string> {};

TEST_P(OnEachLine, WritesReadBack)
{
    Station station(GetParam(), {});
    ASSERT_FALSE(station.port().empty());
    struct Case {
        std::vector<std::string> write;  // address, options and values
        std::vector<std::string> read;   // address and options
        json values;
    };
    const Case cases[] = {
        {{"3:LP0020:0", "--type", "int", "170", "171"}, {"3:LP0020:0", "--type", "int", "--count", "2"}, {170, 171}},
        {{"LEVEL:0", "30.5"}, {"LEVEL:0"}, {30.5}},
        {{"1:LP0000:MODE", "AUTO"}, {"1:LP0000:3"}, {"AUTO"}},
        {{"LEVEL:STATE", "AUTO STOP"}, {"LEVEL:5"}, {"AUTO STOP"}},
        {{"1:DO0000:0:0", "1", "0", "1"}, {"1:DO0000:0:0", "--count", "3"}, {1, 0, 1}},
        {{"T00007:SP", "--type", "long", "-5"}, {"T00007:1", "--type", "long"}, {-5}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> w{"write", "--port", station.port()};
        w.insert(w.end(), c.write.begin(), c.write.end());
        Outcome written = zarpelt(w);
        ASSERT_EQ(written.status, 0) << c.write[0] << "\n" << written.out << written.err;
        std::vector<std::string> r{"read", "--json", "--port", station.port()};
        r.insert(r.end(), c.read.begin(), c.read.end());
        Outcome read = zarpelt(r);
        ASSERT_EQ(read.status, 0) << c.read[0] << "\n" << read.out << read.err;
        EXPECT_EQ(json::parse(read.out)["results"][0]["values"], c.values) << c.read[0];
    }
}

TEST_P(OnEachLine, TextsKeepTheirWidthLessOneCharacter)
{
    Station station(GetParam(), {});
    ASSERT_FALSE(station.port().empty());
    Outcome whole = zarpelt({"read", "--json", "--port", station.port(), "TEMP:5"});
    Outcome cut = zarpelt({"read", "--json", "--port", station.port(), "TEMP:5", "--width", "5"});
    ASSERT_EQ(whole.status, 0) << whole.err;
    ASSERT_EQ(cut.status, 0) << cut.err;
    EXPECT_EQ(json::parse(whole.out)["results"][0]["values"], json({"AUTO STOP"}));
    EXPECT_EQ(json::parse(cut.out)["results"][0]["values"], json({"AUTO"}));
}

TEST_P(OnEachLine, PollRunsItsRoundsWithStationsAndStatistics)
{
    Station station(GetParam(), {});
    ASSERT_FALSE(station.port().empty());
    Outcome run = zarpelt({"poll", "--port", station.port(), "LEVEL:0", "3:LP0020:0", "--every", "20ms", "--count", "3", "--json"});
    ASSERT_EQ(run.status, 0) << run.err;
    std::istringstream lines(run.out);
    std::string text;
    int rounds = 0;
    while (std::getline(lines, text)) {
        json round = json::parse(text);
        EXPECT_EQ(round["round"], ++rounds);
        EXPECT_EQ(round["results"][0]["values"], json({25.5}));
        EXPECT_EQ(round["results"][1]["values"], json({150}));
        ASSERT_EQ(round["stations"].size(), 2u);
        for (const json& s : round["stations"]) EXPECT_TRUE(s["online"].get<bool>()) << s;
        EXPECT_EQ(round["statistics"]["timeouts"], 0);
    }
    EXPECT_EQ(rounds, 3);

    Outcome table = zarpelt({"poll", "--port", station.port(), "LEVEL:0", "--every", "20ms", "--count", "2"});
    ASSERT_EQ(table.status, 0) << table.err;
    EXPECT_NE(table.out.find("round 2 at"), std::string::npos) << table.out;
    EXPECT_NE(table.out.find("channel: timeouts 0, retries 0"), std::string::npos) << table.out;
    EXPECT_NE(table.out.find("1        0     yes"), std::string::npos) << table.out;
}

TEST_P(OnEachLine, PollEndsOnCtrlC)
{
    Station station(GetParam(), {});
    ASSERT_FALSE(station.port().empty());
    Process poll(ZARPELT_PROGRAM, {"--config", EXAMPLE_PLANT, "poll", "--port", station.port(), "--json", "--every",
                                   "50ms", "LEVEL:0"});
    ASSERT_TRUE(poll.read("\"round\":2")) << poll.err();
    EXPECT_EQ(poll.finish(SIGINT), 0) << poll.err();
}

TEST_P(OnEachLine, MonitorShowsTheLineAndTraceTheDriver)
{
    Station station(GetParam(), {});
    ASSERT_FALSE(station.port().empty());
    Outcome run = zarpelt({"read", "--port", station.port(), "--monitor", "--trace", "0x80", "LEVEL:0"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.err.find("monitor  Request      G00 SP ON <CR><LF>"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("G01 TG 1 LEVEL,PV<CR><LF>"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("A01 TG 1 25.5<CR><LF>"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("trace    ENTRY: ReadDCB()"), std::string::npos) << run.err;
    EXPECT_NE(run.out.find("LEVEL:0  real  25.5   ok"), std::string::npos) << run.out;
}

INSTANTIATE_TEST_SUITE_P(Lines, OnEachLine, testing::Values("pty", "tcp"));

struct Refusal {
    const char* name;
    std::vector<std::string> args;
    int status;
    const char* message;  // on stderr
};

void PrintTo(const Refusal& r, std::ostream* os) { *os << r.name; }

class Refuses : public testing::TestWithParam<Refusal> {};

TEST_P(Refuses, WithAMessageAndAStatus)
{
    Outcome run = zarpelt(GetParam().args);
    EXPECT_EQ(run.status, GetParam().status) << run.err;
    EXPECT_NE(run.err.find(GetParam().message), std::string::npos) << run.err;
    EXPECT_TRUE(run.out.empty()) << run.out;
}

INSTANTIATE_TEST_SUITE_P(Faults, Refuses, testing::Values(
    Refusal{"bad_address", {"read", "--port", "/dev/null", "5:XX0020:0"}, 2, "address '5:XX0020:0': area 'XX0020': unknown prefix"},
    Refusal{"no_port", {"read", "LEVEL:0"}, 2, "no port"},
    Refusal{"bad_station", {"read", "--port", "/dev/null", "--station", "abc", "LEVEL:0"}, 2, "--station 'abc'"},
    Refusal{"bad_value", {"write", "--port", "/dev/null", "LEVEL:0", "abc"}, 2, "'abc' is not a real"},
    Refusal{"bad_every", {"poll", "--port", "/dev/null", "LEVEL:0", "--every", "soon"}, 2, "--every 'soon'"},
    Refusal{"unknown_port", {"read", "--port", "/dev/zp_no_such_port", "LEVEL:0"}, 3, "cannot open the port '/dev/zp_no_such_port'"},
    Refusal{"refused_tcp", {"read", "--port", "tcp:127.0.0.1:1", "LEVEL:0"}, 3, "cannot open the port 'tcp:127.0.0.1:1'"},
    Refusal{"no_driver", {"read", "--port", "/dev/null", "--driver", "/nonexistent/zar_pelt.so", "LEVEL:0"}, 3, "cannot load the driver"}),
    [](const testing::TestParamInfo<Refusal>& info) { return std::string(info.param.name); });

TEST(Refuses, AMissingParameterFile)
{
    Process p(ZARPELT_PROGRAM, {"--config", "/nonexistent/plant.ini", "read", "--port", "/dev/null", "LEVEL:0"});
    EXPECT_EQ(p.finish(), 3);
    EXPECT_NE(p.err().find("cannot read the parameter file '/nonexistent/plant.ini'"), std::string::npos) << p.err();
}

// A parameter file the runtime refuses, and one with a key the tool does
// not know (misspelt, it would otherwise be passed over without a word).
TEST(Refuses, ParameterFilesThatCannotBeUsed)
{
    struct Case {
        const char* content;
        std::string said;  // after the file's path
    };
    const Case cases[] = {
        {"[QUANDEL]\nDT1 = SP:N\nthis line is no INI line\n", "', line 3"},
        {"[zarpelt]\nport = tcp:127.0.0.1:1\nrespone_timeout = 500\n",
         "' sets 'respone_timeout' in [zarpelt], which is not one of the tool's keys (port, station,"},
    };
    for (const Case& c : cases) {
        std::string path = testing::TempDir() + "zarpelt_refused_" + std::to_string(std::random_device{}()) + ".ini";
        std::ofstream(path) << c.content;
        Process p(ZARPELT_PROGRAM, {"--config", path, "read", "--port", "/dev/null", "LEVEL:0"});
        EXPECT_EQ(p.finish(), 3) << c.content;
        EXPECT_NE(p.err().find(path + c.said), std::string::npos) << p.err();
        std::remove(path.c_str());
    }
}

TEST(Refuses, MoreElementsThanOneRequestCarries)
{
    Station station("pty", {});
    Outcome run = zarpelt({"read", "--port", station.port(), "3:LP0020:0", "--count", "15"});
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.err.find("15 elements are more than the 14"), std::string::npos) << run.err;
}

TEST(Refuses, AStationThatDoesNotAnswerItsUnitStart)
{
    // Tag requests and the unit start go to the tag station; silent, it
    // answers none of them.
    Station station("pty", {"--silent", "1"});
    Outcome run = zarpelt({"read", "--port", station.port(), "--response-timeout", "100", "LEVEL:0"});
    EXPECT_EQ(run.status, 4) << run.err;
    EXPECT_NE(run.out.find("not sent: station 1 did not answer its unit start: no response"), std::string::npos)
        << run.out;
}

}  // namespace
