// The zarpelt program against zarpelt-station, on a pseudo-terminal and on
// TCP: reads with every fault the station can make (each run ends, every
// value read is right or reported as failed, none is wrong), writes read
// back, poll rounds, the monitor and the trace, and the failures that must
// end with a message and a non-zero status.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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
#include "station_child.h"
#include "temp_dir.h"

namespace {

using nlohmann::json;

using Process = zarpelt::ChildProcess;

// zarpelt-station with the example plant, on a pty or on TCP.
class Station : public zarpelt::StationChild {
public:
    // line: "tcp", "pty", or a line of the station's own (tcp:127.0.0.1:PORT).
    Station(const std::string& line, std::vector<std::string> args) : StationChild(STATION_PROGRAM, with(line, args)) {}

private:
    static std::vector<std::string> with(const std::string& line, std::vector<std::string> args)
    {
        args.insert(args.begin(), {"--plant", EXAMPLE_PLANT});
        args.push_back(line == "tcp" ? "tcp:127.0.0.1:0" : line == "pty" ? "pty" : line);
        return args;
    }
};

// A TCP port on 127.0.0.1 kept for a test while the station that listens
// on it goes and comes back: bound with SO_REUSEADDR and not listening, so
// that the station (which sets SO_REUSEADDR too) may listen there, and the
// system gives the number to no other test meanwhile.
class HeldPort {
public:
    HeldPort() : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))
    {
        int on = 1;
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0)
            number_ = ntohs(address.sin_port);
    }
    ~HeldPort() { close(fd_); }
    HeldPort(const HeldPort&) = delete;
    HeldPort& operator=(const HeldPort&) = delete;
    std::string line() const { return "tcp:127.0.0.1:" + std::to_string(number_); }

private:
    int fd_;
    int number_ = 0;
};

struct Outcome {
    int status;
    std::string out, err;
};

// The lines of an output.
std::vector<std::string> text_lines(const std::string& out)
{
    std::vector<std::string> lines;
    std::istringstream in(out);
    for (std::string text; std::getline(in, text);) lines.push_back(text);
    return lines;
}

// The JSON lines of poll --json: its rounds, then its summary.
std::vector<json> lines_of(const std::string& out)
{
    std::vector<json> lines;
    std::istringstream in(out);
    std::string text;
    while (std::getline(in, text))
        if (!text.empty()) lines.push_back(json::parse(text, nullptr, false));
    return lines;
}

// Runs the tool.  Unless a test sets its own, the response time-out is a
// generous 10 s: the station answers well inside it even on a loaded
// machine, so a time-out or a resend is a fault.
Outcome zarpelt(std::vector<std::string> args)
{
    if (std::find(args.begin(), args.end(), "--response-timeout") == args.end())
        args.insert(args.begin(), {"--response-timeout", "10000"});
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
    {"none", {}, "5000", true, -1},
    {"delay_jitter", {"--delay", "20", "--jitter", "30"}, "5000", true, -1},
    {"drop", {"--drop", "0.3"}, "300", false, -1},
    {"garble", {"--garble", "0.3"}, "300", false, -1},
    {"noise", {"--noise", "0.5"}, "300", false, -1},
    {"split", {"--split", "3", "--split-gap", "1"}, "5000", true, -1},
    {"reorder", {"--reorder", "--reorder-hold", "20"}, "5000", true, -1},
    {"silent", {"--silent", "3"}, "3000", false, 3},  // the others must all answer, even on a busy machine
    {"baud", {"--baud", "9600"}, "5000", true, -1},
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
    EXPECT_LT(failed, static_cast<int>(results.size())) << run.out << run.err;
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
    Outcome run = zarpelt({"poll", "--port", station.port(), "LEVEL:0", "3:LP0020:0", "--every", "1s", "--count", "3", "--json"});
    ASSERT_EQ(run.status, 0) << run.err;
    std::istringstream lines(run.out);
    std::string text;
    int rounds = 0;
    while (std::getline(lines, text)) {
        json round = json::parse(text);
        if (round.contains("summary")) {
            EXPECT_EQ(round["summary"]["text"].get<std::string>().rfind(
                          "3 rounds, 8 requests, 8 ok, 0 failed, 0% loss, 0 retries, response min/avg/max/p95 ", 0),
                      0u)
                << text;
            continue;
        }
        EXPECT_EQ(round["round"], ++rounds);
        EXPECT_EQ(round["results"][0]["values"], json({25.5}));
        EXPECT_EQ(round["results"][1]["values"], json({150}));
        ASSERT_EQ(round["stations"].size(), 2u);
        for (const json& s : round["stations"]) EXPECT_TRUE(s["online"].get<bool>()) << s;
        EXPECT_EQ(round["statistics"]["timeouts"], 0);
    }
    EXPECT_EQ(rounds, 3);

    Outcome table = zarpelt({"poll", "--port", station.port(), "LEVEL:0", "--every", "1s", "--count", "2"});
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
    // The run is summed up after Ctrl-C too.
    std::vector<json> lines = lines_of(poll.out());
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(lines.back().contains("summary")) << poll.out();

    // In the table, the summary stands on a line of its own, as ping's
    // does: rounds, loss and response times (it once followed the
    // terminal's "^C" with requests, ok, failed and retries only).
    Process table(ZARPELT_PROGRAM, {"--config", EXAMPLE_PLANT, "poll", "--port", station.port(), "--every", "50ms",
                                    "LEVEL:0"});
    ASSERT_TRUE(table.read("round 2 ")) << table.err();
    EXPECT_EQ(table.finish(SIGINT), 0) << table.err();
    const std::string& out = table.out();
    const size_t at = out.rfind("\n\n");
    ASSERT_NE(at, std::string::npos) << out;
    const std::string last = out.substr(at + 2);
    EXPECT_NE(last.find(" rounds, "), std::string::npos) << last;
    EXPECT_NE(last.find(" ok, 0 failed, 0% loss, 0 retries, response min/avg/max/p95 "), std::string::npos) << last;
}

TEST_P(OnEachLine, MonitorShowsTheLineAndTraceTheDriver)
{
    Station station(GetParam(), {});
    ASSERT_FALSE(station.port().empty());
    Outcome run = zarpelt({"read", "--port", station.port(), "--monitor", "--trace", "0x80", "LEVEL:0"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.err.find("monitor  request      G00 SP ON <CR><LF>"), std::string::npos) << run.err;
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
    // One message per failure.
    size_t messages = 0;
    for (size_t at = run.err.find("zarpelt: "); at != std::string::npos; at = run.err.find("zarpelt: ", at + 1))
        ++messages;
    EXPECT_EQ(messages, 1u) << run.err;
    // With --json the failure is also a JSON object on stdout.
    bool json_asked = std::find(GetParam().args.begin(), GetParam().args.end(), "-j") != GetParam().args.end();
    if (json_asked) {
        EXPECT_EQ(json::parse(run.out, nullptr, false)["exit_status"], GetParam().status) << run.out;
    } else {
        EXPECT_TRUE(run.out.empty()) << run.out;
    }
}

INSTANTIATE_TEST_SUITE_P(Faults, Refuses, testing::Values(
    Refusal{"bad_address", {"read", "--port", "/dev/null", "5:XX0020:0"}, 2, "address '5:XX0020:0': area 'XX0020': unknown prefix"},
    Refusal{"no_port", {"read", "LEVEL:0"}, 2, "no port"},
    Refusal{"bad_station", {"read", "--port", "/dev/null", "--station", "abc", "LEVEL:0"}, 2, "--station 'abc'"},
    Refusal{"bad_value", {"write", "--port", "/dev/null", "LEVEL:0", "abc"}, 2, "'abc' is not a real"},
    Refusal{"bad_every", {"poll", "--port", "/dev/null", "LEVEL:0", "--every", "soon"}, 2, "--every 'soon'"},
    Refusal{"unknown_port", {"read", "--port", "/dev/zp_no_such_port", "LEVEL:0"}, 3,
            "cannot open the port '/dev/zp_no_such_port': cannot open the device: No such file"},
    Refusal{"refused_tcp", {"read", "--port", "tcp:127.0.0.1:1", "LEVEL:0"}, 3,
            "cannot open the port 'tcp:127.0.0.1:1': cannot open the connection: Connection refused"},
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

TEST(Refuses, NothingButTellsOfANameTheDriverLeavesOut)
{
    std::string path = testing::TempDir() + "zarpelt_duplicate_" + std::to_string(std::random_device{}()) + ".ini";
    std::ofstream(path) << "[QUANDEL]\nT12 = LEVEL\nT13 = LEVEL\n";
    Process p(ZARPELT_PROGRAM, {"--config", path, "read", "--port", "/dev/null", "LEVEL:0"});
    p.finish();
    EXPECT_NE(p.err().find("zarpelt: warning: " + path + ": [QUANDEL] T13: repeats the name of T12, not loaded"),
              std::string::npos)
        << p.err();
    std::remove(path.c_str());
}

// /dev/zero spun at full CPU in the runtime's reader and a FIFO blocked in
// its open, neither stopped by SIGINT; both end at once with a message.
TEST(Refuses, AParameterFileThatIsNoRegularFile)
{
    zarpelt::TempDir directory;
    const std::string fifo = directory / "fifo.ini";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    for (const std::string& path : {std::string("/dev/zero"), fifo}) {
        for (bool by_environment : {false, true}) {
            std::vector<std::string> args = {ZARPELT_PROGRAM, "addr", "T00012:0"};
            args.insert(args.begin() + 1, {"--config", path});
            if (by_environment) args = {"MVREGION_CONFIG=" + path, ZARPELT_PROGRAM, "addr", "T00012:0"};
            Process p("/usr/bin/env", args);
            EXPECT_EQ(p.finish(), 3) << path;
            EXPECT_NE(p.err().find("parameter file '" + path + "' cannot be read (not a regular file)"),
                      std::string::npos) << p.err();
        }
    }
}

TEST(Refuses, AStationThatDoesNotAnswerItsUnitStart)
{
    // Tag requests and the unit start go to the tag station; silent, it
    // answers none of them.
    Station station("pty", {"--silent", "1"});
    Outcome run = zarpelt({"read", "--port", station.port(), "--response-timeout", "100", "LEVEL:0"});
    EXPECT_EQ(run.status, 4) << run.err;
    // Any station may answer the unit start: the row names the line's silence.
    EXPECT_NE(run.out.find("not sent: nothing on the line " + station.port() +
                           " answered the unit start (SP ON) for station 1: no response"),
              std::string::npos)
        << run.out;
}

}  // namespace

namespace {

// The rows of a JSON run (read or write).
json results_of(const Outcome& run)
{
    json doc = json::parse(run.out, nullptr, false);
    return doc.is_discarded() ? json::array() : doc["results"];
}

bool is_rfc3339_utc(const std::string& t)
{
    // 2026-12-24T06:07:00.123Z
    if (t.size() != 24 || t[4] != '-' || t[7] != '-' || t[10] != 'T' || t[13] != ':' || t[16] != ':' ||
        t[19] != '.' || t[23] != 'Z')
        return false;
    for (size_t k : {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18, 20, 21, 22})
        if (!std::isdigit(static_cast<unsigned char>(t[k]))) return false;
    return true;
}

// A write's row shows the value text the driver put on the line, marked
// when it stands for another value than the one typed (12.7 once went out
// as 12.699999 and 1e-10 as 0, both rows saying the typed value and ok).
TEST(Writes, ShowWhatWentOnTheLine)
{
    Station station("pty", {});
    struct Case {
        std::vector<std::string> args;
        const char* sent;
        bool differs;
    } cases[] = {
        {{"LEVEL:0", "12.7"}, "12.699999", true},
        {{"LEVEL:0", "0.0000000001"}, "0", true},
        {{"LEVEL:0", "25.50"}, "25.5", false},
        {{"LEVEL:MODE", "MANUAL_OVERRIDE", "--cut"}, "MANUAL_OV", true},
        {{"3:LP0020:0", "-t", "int", "7", "8"}, "7 8", false},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args{"write", "--json", "--port", station.port()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        Outcome run = zarpelt(args);
        ASSERT_EQ(run.status, 0) << c.args[0] << run.err;
        json row = results_of(run)[0];
        EXPECT_EQ(row["sent"], c.sent) << c.args[1];
        EXPECT_EQ(row["sent_differs"], c.differs) << c.args[1];
        EXPECT_TRUE(is_rfc3339_utc(row["time"])) << row["time"];
    }
    Outcome table = zarpelt({"write", "--port", station.port(), "LEVEL:0", "12.7"});
    EXPECT_NE(table.out.find("LEVEL:0  real  12.699999  ok (sent 12.699999 for 12.7)"), std::string::npos) << table.out;
}

// A bit write changes the bits given and keeps the word's others (read,
// change, write); --whole-word sends the word with its other bits 0 (once
// the default: writing bit 1 cleared bits 0, 2 and 3).  Bits past position
// 29 are refused before anything is sent (bits 28..31 once went out as 28
// and 29 only, ok).
TEST(Writes, BitsChangeOnlyThemselvesUnlessTheWholeWordIsAskedFor)
{
    Station station("pty", {});
    auto bits = [&](const std::string& address, int count) {
        Outcome r = zarpelt({"read", "-j", "-p", station.port(), address, "-n", std::to_string(count)});
        return results_of(r)[0]["values"];
    };
    ASSERT_EQ(zarpelt({"write", "-p", station.port(), "1:DO0001:0:0", "1", "1", "1", "1"}).status, 0);
    Outcome kept = zarpelt({"write", "-j", "-p", station.port(), "1:DO0001:0:1", "0"});
    ASSERT_EQ(kept.status, 0) << kept.err;
    EXPECT_EQ(results_of(kept)[0]["sent"], "13");
    EXPECT_EQ(bits("1:DO0001:0:0", 4), json({1, 0, 1, 1}));
    Outcome merged = zarpelt({"write", "-p", station.port(), "1:DO0001:0:2", "0", "--merge"});
    EXPECT_NE(merged.out.find("its other bits as read"), std::string::npos) << merged.out;
    EXPECT_EQ(bits("1:DO0001:0:0", 4), json({1, 0, 0, 1}));

    Outcome whole = zarpelt({"write", "-p", station.port(), "1:DO0001:0:0", "1", "--whole-word"});
    EXPECT_NE(whole.out.find("its other bits as 0"), std::string::npos) << whole.out;
    EXPECT_EQ(bits("1:DO0001:0:0", 4), json({1, 0, 0, 0}));

    Outcome past = zarpelt({"write", "-p", station.port(), "1:DO0001:0:28", "1", "1", "1", "1"});
    EXPECT_EQ(past.status, 2);
    EXPECT_NE(past.err.find("bits 28..31 of '1:DO0001:0:28': a bit write carries bit positions 0 to 29"),
              std::string::npos) << past.err;
    EXPECT_TRUE(past.out.empty());

    Process help(ZARPELT_PROGRAM, {"help", "write"});
    EXPECT_EQ(help.finish(), 0);
    EXPECT_NE(help.out().find("EVERY OTHER BIT OF THE WORD AS 0"), std::string::npos) << help.out();
    EXPECT_NE(help.out().find("--whole-word"), std::string::npos);
}

// Garbled answers and noise are counted (they once were counted nowhere).
TEST(Poll, GarbledAnswersAndNoiseAreCounted)
{
    Station station("pty", {"--noise", "1", "--garble", "0.5", "--seed", "3"});
    Outcome run = zarpelt({"poll", "--json", "--port", station.port(), "LEVEL:0", "--every", "500ms", "--count", "6",
                           "--response-timeout", "200", "--retries", "1"});
    ASSERT_NE(run.status, -1) << run.err;
    std::vector<json> lines = lines_of(run.out);
    ASSERT_FALSE(lines.empty());
    const json& last_round = lines[lines.size() - 2];
    EXPECT_GE(last_round["statistics"]["noise_lines"].get<int>(), 6) << last_round;
    const json& summary = lines.back()["summary"];
    EXPECT_GE(summary["retries"].get<int>() + summary["failed_by_kind"]["garbled"].get<int>(), 1) << summary;
}

// Bits of a number from bit 32 on are refused (43), not wrapped around
// (bit 32 once came back as bit 0's value, ok).
TEST(Reads, BitsOfANumberBeyondBit31AreRefused)
{
    Station station("pty", {});
    for (const char* address : {"1:DI0000:0:32", "1:DI0002:0:200"}) {
        Outcome run = zarpelt({"read", "--json", "--port", station.port(), address, "--count", "3"});
        EXPECT_EQ(run.status, 1) << run.err;
        json row = results_of(run)[0];
        EXPECT_EQ(row["driver_status"], 43) << address;
        EXPECT_EQ(row["ok"], false);
        EXPECT_TRUE(row["values"].empty());
    }
    Outcome below = zarpelt({"read", "--json", "--port", station.port(), "1:DI0000:0:31", "--count", "1"});
    EXPECT_EQ(below.status, 0) << below.err;
}

// A count larger than one request carries is read as several requests, in
// order, in one row (--count 15 on a word area was refused: "more than the
// 14"); bits of numbers go on in the next word (64 bits from DI0001 were one
// request, its bits past 31 made up as 0).  A tag has no next address.
TEST(Reads, CountsLargerThanARequestAreSplitIntoRequests)
{
    Station station("pty", {});
    Outcome words = zarpelt({"read", "--json", "--port", station.port(), "3:LP0010:0", "--type", "int", "--count", "15"});
    ASSERT_EQ(words.status, 0) << words.err;
    json row = results_of(words)[0];
    EXPECT_EQ(row["requests"], 2);
    ASSERT_EQ(row["values"].size(), 15u);
    Outcome first = zarpelt({"read", "--json", "--port", station.port(), "3:LP0010:0", "--type", "int", "--count", "14"});
    Outcome last = zarpelt({"read", "--json", "--port", station.port(), "3:LP0024:0", "--type", "int"});
    for (int k = 0; k < 14; ++k) EXPECT_EQ(row["values"][k], results_of(first)[0]["values"][k]) << k;
    EXPECT_EQ(row["values"][14], results_of(last)[0]["values"][0]);

    Outcome bits = zarpelt({"read", "--json", "--port", station.port(), "1:DI0001:0:0", "--count", "64"});
    ASSERT_EQ(bits.status, 0) << bits.err;
    Outcome second_word = zarpelt({"read", "--json", "--port", station.port(), "1:DI0002:0:0", "--count", "32"});
    json bit_row = results_of(bits)[0];
    EXPECT_EQ(bit_row["requests"], 2);
    ASSERT_EQ(bit_row["values"].size(), 64u);
    for (int k = 0; k < 32; ++k) EXPECT_EQ(bit_row["values"][32 + k], results_of(second_word)[0]["values"][k]) << k;
    Outcome table = zarpelt({"read", "--port", station.port(), "3:LP0010:0", "--type", "int", "--count", "15"});
    EXPECT_NE(table.out.find("ok (2 requests)"), std::string::npos) << table.out;

    Outcome tag = zarpelt({"read", "--port", station.port(), "LEVEL:0", "--count", "2"});
    EXPECT_EQ(tag.status, 2);
    EXPECT_NE(tag.err.find("a tag has no next address"), std::string::npos) << tag.err;
    // The bits of a tag's number are one request: past bit 31 the driver
    // refuses it (43) and nothing is sent (40 bits once came back ok, the
    // last 8 made up as 0).
    Outcome tag_bits = zarpelt({"read", "--json", "--monitor", "--port", station.port(), "LEVEL:COUNT:0", "--count", "40"});
    EXPECT_EQ(tag_bits.status, 1) << tag_bits.err;
    EXPECT_EQ(results_of(tag_bits)[0]["driver_status"], 43) << tag_bits.out;
    EXPECT_EQ(tag_bits.err.find("TG 1"), std::string::npos) << tag_bits.err;

    // A write of more values than one request carries: several requests,
    // in order, and what the station holds after them.
    std::vector<std::string> write{"write", "--json", "--port", station.port(), "3:LP0010:0", "--type", "int"};
    for (int k = 0; k < 16; ++k) write.push_back(std::to_string(200 + k));
    Outcome wrote = zarpelt(write);
    ASSERT_EQ(wrote.status, 0) << wrote.err;
    EXPECT_EQ(results_of(wrote)[0]["requests"], 2);
    EXPECT_EQ(results_of(wrote)[0]["sent"], "200 201 202 203 204 205 206 207 208 209 210 211 212 213 214 215");
    Outcome back = zarpelt({"read", "--json", "--port", station.port(), "3:LP0010:0*16", "--type", "int"});
    json expected = json::array();
    for (int k = 0; k < 16; ++k) expected.push_back(200 + k);
    EXPECT_EQ(results_of(back)[0]["values"], expected) << back.out;
}

// scan finds the stations that answer: those the station serves answer,
// every other is absent (no response), and one without the area read
// refuses it (the station's ER), all pipelined with a short time-out.
TEST(Scan, ListsWhoAnswersWhoIsAbsentAndWhoRefusesTheArea)
{
    Station station("pty", {});
    // A time-out that a loaded machine keeps too (the default is 200 ms).
    Process p(ZARPELT_PROGRAM, {"--config", EXAMPLE_PLANT, "--port", station.port(), "scan", "0-63", "--json",
                                "--response-timeout", "1000"});
    ASSERT_EQ(p.finish(), 0) << p.err();
    json doc = json::parse(p.out(), nullptr, false);
    ASSERT_EQ(doc["stations"].size(), 64u) << p.out();
    for (const json& s : doc["stations"]) {
        const int n = s["station"].get<int>();
        EXPECT_EQ(s["result"], n == 1 || n == 3 ? "answers" : "absent") << s;
    }
    EXPECT_EQ(doc["stations"][1]["values"], json({10}));
    EXPECT_EQ(doc["counts"]["answers"], 2);
    EXPECT_EQ(doc["counts"]["absent"], 62);

    Process area(ZARPELT_PROGRAM, {"--config", EXAMPLE_PLANT, "--port", station.port(), "scan", "1,3", "5", "--read",
                                   "DI0009", "--response-timeout", "1000"});
    EXPECT_EQ(area.finish(), 1) << area.err();
    EXPECT_NE(area.out().find("1        refuses the area"), std::string::npos) << area.out();
    EXPECT_NE(area.out().find("5        absent"), std::string::npos) << area.out();
    EXPECT_NE(area.out().find("3 stations: 0 answer, 1 absent, 2 refuse the area, 0 garbled"), std::string::npos)
        << area.out();

    // Every answer garbled: the station is there, its answers unusable.
    Station garbling("pty", {"--garble", "1"});
    Process garbled(ZARPELT_PROGRAM, {"--config", EXAMPLE_PLANT, "--port", garbling.port(), "scan", "1", "--json",
                                      "--response-timeout", "1000"});
    EXPECT_EQ(garbled.finish(), 1) << garbled.err();
    EXPECT_EQ(json::parse(garbled.out(), nullptr, false)["stations"][0]["result"], "garbled") << garbled.out();

    Process bad(ZARPELT_PROGRAM, {"--config", EXAMPLE_PLANT, "--port", station.port(), "scan", "9-3"});
    EXPECT_EQ(bad.finish(), 2);
    EXPECT_NE(bad.err().find("station list '9-3'"), std::string::npos) << bad.err();
}

INSTANTIATE_TEST_SUITE_P(Writes, Refuses, testing::Values(
    Refusal{"text_over_9", {"write", "--port", "/dev/null", "LEVEL:MODE", "MANUAL_OVERRIDE"}, 2,
            "the line carries 9 of a text, so it would go out as 'MANUAL_OV' (--cut sends it so)"},
    Refusal{"merge_of_words", {"write", "--port", "/dev/null", "3:LP0020:0", "--merge", "1"}, 2, "--merge takes bits"},
    Refusal{"whole_word_of_words", {"write", "--port", "/dev/null", "3:LP0020:0", "--whole-word", "1"}, 2,
            "--whole-word takes bits"},
    Refusal{"in_flight_17", {"read", "--port", "/dev/null", "--in-flight", "17", "LEVEL:0"}, 2, "--in-flight '17'"},
    Refusal{"format_octal", {"read", "--port", "/dev/null", "--format", "octal", "LEVEL:0"}, 2, "--format 'octal'"},
    Refusal{"csv_and_table", {"poll", "--port", "/dev/null", "--csv", "-j", "LEVEL:0"}, 2, "--csv and --json"}),
    [](const testing::TestParamInfo<Refusal>& info) { return std::string(info.param.name); });

// A station that went offline and came back: offline in the rounds of
// its outage, online again once the status request is answered (it once
// stayed "ONLINE no" for good); the exit status covers every round.
TEST(Poll, AStationThatComesBackIsOnlineAgainAndTheStatusCoversEveryRound)
{
    // Answers 2..7 of station 3 (after its unit start) are not sent.  The
    // others must come within the response time-out (there is no resend),
    // so it is one that a loaded machine keeps too; each read ends within
    // the round that sent it.
    Station station("pty", {"--outage", "3:2:6"});
    Outcome run = zarpelt({"poll", "--json", "--port", station.port(), "3:LP0020:0", "--every", "1000ms", "--count",
                           "14", "--response-timeout", "800", "--retries", "0"});
    EXPECT_EQ(run.status, 1) << "a failed round counts although the last one went well\n" << run.err;
    std::vector<json> lines = lines_of(run.out);
    ASSERT_EQ(lines.size(), 15u) << run.out;
    bool seen_offline = false;
    for (size_t k = 0; k + 1 < lines.size(); ++k) {
        const json& round = lines[k];
        EXPECT_EQ(round["results"][0]["round"], round["round"]);
        if (round["results"][0]["kind"] == "offline") seen_offline = true;
        // ONLINE follows the station's own answers, round by round (the
        // driver's flag came back with any answer to the status request).
        EXPECT_EQ(round["stations"][0]["online"], round["results"][0]["ok"]) << round;
    }
    EXPECT_TRUE(seen_offline) << run.out;
    const json& last = lines[lines.size() - 2];
    EXPECT_TRUE(last["stations"][0]["online"].get<bool>()) << last;
    EXPECT_EQ(last["results"][0]["ok"], true);
    const json& health = last["stations"][0]["health"];
    EXPECT_GE(health["failed_by_kind"]["no response"].get<int>(), 4) << health;
    EXPECT_GE(health["failed_by_kind"]["offline"].get<int>(), 1) << health;
    EXPECT_TRUE(is_rfc3339_utc(health["last_error_time"])) << health;
    EXPECT_TRUE(lines.back().contains("summary")) << lines.back();

    // --fail-fast ends with the first round that failed.
    Station again("pty", {"--outage", "3:2:6"});
    Outcome fast = zarpelt({"poll", "--json", "--port", again.port(), "3:LP0020:0", "--every", "1000ms", "--count", "14",
                            "--response-timeout", "800", "--retries", "0", "--fail-fast"});
    EXPECT_EQ(fast.status, 1);
    // Round 1 (answered), round 2 (the first of the outage) and the summary.
    EXPECT_EQ(lines_of(fast.out).size(), 3u) << fast.out;
}

// Rounds keep their period whatever a station takes: a read still on the
// line at a round's end shows as waiting, with the latest value marked
// stale, and its result comes in the round in which it ends.  (A round once
// waited for every read; the slots it overran were skipped.)
TEST(Poll, RoundsEndAtTheirDeadline)
{
    Station station("pty", {"--delay", "130"});
    Outcome run = zarpelt({"poll", "--json", "--port", station.port(), "LEVEL:0", "--every", "100ms", "--count", "16"});
    ASSERT_EQ(run.status, 0) << run.err;
    std::vector<json> lines = lines_of(run.out);
    ASSERT_EQ(lines.size(), 17u) << run.out;
    bool fresh = false, stale = false;
    for (int k = 0; k < 16; ++k) {
        const json& row = lines[k]["results"][0];
        EXPECT_EQ(row["round"], k + 1);
        if (row["ok"].get<bool>()) {
            fresh = true;
            EXPECT_EQ(row["values"], json({25.5}));
        } else {
            EXPECT_TRUE(row.value("waiting", false)) << row;
            if (row["stale"].get<bool>()) {
                stale = true;
                EXPECT_EQ(row["values"], json({25.5}));
                EXPECT_LT(row["value_round"].get<int>(), k + 1);
            }
        }
    }
    // Its unit start alone takes longer than the first round.
    EXPECT_TRUE(lines[0]["results"][0].value("waiting", false)) << lines[0];
    EXPECT_TRUE(fresh && stale) << run.out;
    EXPECT_EQ(lines[16]["summary"]["rounds"], 16);
    EXPECT_TRUE(lines[16]["summary"].contains("skipped_rounds"));
}

// One silent station holds back no round: the other address is read fresh
// round after round, and 25 rounds of 200 ms end in about 5 s (each round
// once waited out the silent station's time-out and resends, 3 s).
TEST(Poll, ASilentStationHoldsBackNoRound)
{
    Station station("pty", {"--silent", "3"});
    const auto started = std::chrono::steady_clock::now();
    Outcome run = zarpelt({"poll", "--json", "--port", station.port(), "LEVEL:0", "3:LP0020:0", "--every", "200ms",
                           "--count", "25", "--response-timeout", "1000", "--retries", "2"});
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_EQ(run.status, 1) << run.err;
    std::vector<json> lines = lines_of(run.out);
    ASSERT_EQ(lines.size(), 26u) << run.out;
    int fresh = 0;
    for (int k = 0; k < 25; ++k) {
        const json& level = lines[k]["results"][0];
        const json& silent = lines[k]["results"][1];
        if (level["ok"].get<bool>() && level["round"] == k + 1) ++fresh;
        EXPECT_FALSE(silent["ok"].get<bool>()) << silent;
    }
    EXPECT_GE(fresh, 20) << run.out;
    EXPECT_LT(seconds, 20.0) << "25 rounds of 200 ms";
}

// The station's own refusal is named in the row and counted apart from
// garbled answers; the monitor shows only lines that carry something,
// resends marked, the station's answer always, statuses in decimal.  (The
// unit start must be answered within the response time-out: one that a
// loaded machine keeps too.)
TEST(Monitor, ShowsResendsAndTheStationsOwnAnswer)
{
    Station station("pty", {});
    Outcome run = zarpelt({"read", "--port", station.port(), "--monitor", "--retries", "1", "--response-timeout",
                           "1000", "1:LP9999:0"});
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_NE(run.err.find("monitor  resend       G01 DG 1 #1 LP9999PV<CR><LF>"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("monitor  answer       A01 ER "), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("Response"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("monitor  status       0"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("monitor  status       44 response garbled"), std::string::npos) << "decimal, named\n" << run.err;
    EXPECT_NE(run.out.find("refused by the station: A01 ER "), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("2 requests, 1 ok, 1 failed (1 refused by the station), 50% loss, 1 retry"), std::string::npos)
        << run.out;
}

// --in-flight 1 is stop and wait: no request goes out before the answer
// to the one before.
TEST(Options, InFlightOneIsStopAndWait)
{
    Station station("pty", {"--delay", "20"});
    auto order = [&](std::vector<std::string> extra) {
        std::vector<std::string> args{"read", "--port", station.port(), "--monitor", "LEVEL:0", "TEMP:0", "3:LP0020:0",
                                      "1:LP0000:0"};
        args.insert(args.end(), extra.begin(), extra.end());
        Outcome run = zarpelt(args);
        EXPECT_EQ(run.status, 0) << run.err;
        std::string kinds;
        std::istringstream lines(run.err);
        std::string line;
        while (std::getline(lines, line)) {
            if (line.find("monitor  request") != std::string::npos) kinds += 'R';
            if (line.find("monitor  answer") != std::string::npos) kinds += 'A';
        }
        return kinds;
    };
    // Two unit starts (stations 1 and 3), then the four reads.
    EXPECT_EQ(order({"--in-flight", "1"}), "RARARARARARA");
    EXPECT_NE(order({}).find("RR"), std::string::npos);
}

// Short options, --type in any case, --format, CSV and --version.
TEST(Options, ShortFormsFormatsAndCsv)
{
    Station station("pty", {});
    Outcome shorts = zarpelt({"read", "-j", "-p", station.port(), "-s", "1", "-t", "INT", "-n", "2", "3:LP0020:0"});
    ASSERT_EQ(shorts.status, 0) << shorts.err;
    EXPECT_EQ(results_of(shorts)[0]["values"], json({150, 151}));
    Outcome hex = zarpelt({"read", "-p", station.port(), "-t", "int", "--format", "hex", "3:LP0020:0"});
    EXPECT_NE(hex.out.find("0x0096"), std::string::npos) << hex.out;
    ASSERT_EQ(zarpelt({"write", "-p", station.port(), "-t", "int", "3:LP0020:1", "65535"}).status, 0);
    Outcome sign = zarpelt({"read", "-p", station.port(), "-t", "int", "--format", "signed", "3:LP0020:1"});
    EXPECT_NE(sign.out.find("int   -1 "), std::string::npos) << sign.out;

    Outcome csv = zarpelt({"poll", "-p", station.port(), "--csv", "LEVEL:0", "--every", "1s", "-n", "2"});
    ASSERT_EQ(csv.status, 0) << csv.err;
    const std::vector<std::string> long_lines = text_lines(csv.out);
    ASSERT_GE(long_lines.size(), 3u) << csv.out;
    const std::string &header = long_lines[0], &first = long_lines[1], &second = long_lines[2];
    EXPECT_EQ(header, "round,time,address,typed,type,element,value,ok,status,driver_status,host_status");
    EXPECT_EQ(first.substr(0, 2), "1,");
    EXPECT_NE(first.find(",LEVEL:0,LEVEL:0,real,0,25.5,1,ok,0,0"), std::string::npos) << first;
    EXPECT_EQ(second.substr(0, 2), "2,");
    EXPECT_NE(csv.err.find("2 rounds, 3 requests, 3 ok, 0 failed, 0% loss, 0 retries"), std::string::npos) << csv.err;

    // read --csv in the same layout; poll --csv=wide: a row per round, a
    // column per value (read had no CSV, poll the long layout only).
    Outcome read_csv = zarpelt({"read", "-p", station.port(), "--csv", "LEVEL:0", "3:LP0020:0*2"});
    ASSERT_EQ(read_csv.status, 0) << read_csv.err;
    EXPECT_EQ(read_csv.out.substr(0, read_csv.out.find('\n')), header);
    EXPECT_NE(read_csv.out.find(",3:LP0020:0,3:LP0020:0,real,1,151,1,ok,0,0\n"), std::string::npos) << read_csv.out;
    Outcome wide = zarpelt({"poll", "-p", station.port(), "--csv=wide", "LEVEL:0", "3:LP0020:0*2", "--every", "1s", "-n", "2"});
    ASSERT_EQ(wide.status, 0) << wide.err;
    const std::vector<std::string> wide_lines = text_lines(wide.out);
    ASSERT_GE(wide_lines.size(), 3u) << wide.out;
    const std::string &wide_header = wide_lines[0], &row1 = wide_lines[1], &row2 = wide_lines[2];
    EXPECT_EQ(wide_header, "round,time,LEVEL:0,3:LP0020:0[0],3:LP0020:0[1]");
    EXPECT_EQ(row1.substr(0, 2), "1,");
    EXPECT_EQ(row1.substr(row1.size() - 13), ",25.5,150,151") << row1;
    EXPECT_EQ(row2.substr(0, 2), "2,");

    Process version(ZARPELT_PROGRAM, {"--version"});
    EXPECT_EQ(version.finish(), 0);
    EXPECT_EQ(version.out().rfind("zarpelt ", 0), 0u) << version.out();
}

// JSON carries the statuses its rows name, and start-up errors as an object.
TEST(Json, RowsCarryTheirStatusesAndStartUpErrorsAreObjects)
{
    Station station("pty", {"--silent", "1"});
    Outcome run = zarpelt({"read", "--json", "--port", station.port(), "--response-timeout", "100", "LEVEL:0"});
    EXPECT_EQ(run.status, 4);
    json row = results_of(run)[0];
    EXPECT_NE(row["status"].get<std::string>().find("not sent"), std::string::npos);
    EXPECT_EQ(row["driver_status"], 21) << row;
    EXPECT_EQ(row["host_status"], 8200) << row;
    EXPECT_EQ(row["kind"], "not sent");

    Outcome failed = zarpelt({"read", "--json", "--port", "/dev/zp_no_such_port", "LEVEL:0"});
    EXPECT_EQ(failed.status, 3);
    json error = json::parse(failed.out, nullptr, false);
    ASSERT_FALSE(error.is_discarded()) << failed.out;
    EXPECT_EQ(error["exit_status"], 3);
    EXPECT_NE(error["error"].get<std::string>().find("cannot open the port"), std::string::npos);
}

// A port that the device cannot switch for RS-485 is refused, once.
TEST(Ports, AnRs485SettingThatTheDeviceCannotTake)
{
    Station station("pty", {});
    Outcome run = zarpelt({"read", "--port", station.port() + ":9600,8N1,rs485", "LEVEL:0"});
    EXPECT_EQ(run.status, 3);
    size_t first = run.err.find("cannot switch an RS-485 transmitter");
    ASSERT_NE(first, std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("cannot switch an RS-485 transmitter", first + 1), std::string::npos) << run.err;
}

// A lost port is shown as lost in the view and in its rows, in one
// message (the rows once said "the port took fewer characters"), and as
// back once the peer returns.
TEST(Poll, APortLostAndBack)
{
    const HeldPort held;  // the station's number while it is away
    auto station = std::make_unique<Station>(held.line(), std::vector<std::string>{});
    std::string port = station->port();
    ASSERT_EQ(port, held.line());
    Process poll(ZARPELT_PROGRAM, {"--config", EXAMPLE_PLANT, "poll", "--json", "--port", port, "--every", "50ms",
                                   "--response-timeout", "100", "--retries", "0", "LEVEL:0"});
    ASSERT_TRUE(poll.read("\"round\":2,")) << poll.err();
    station.reset();
    ASSERT_TRUE(poll.read("\"lost\":true")) << poll.err();
    station = std::make_unique<Station>(port, std::vector<std::string>{});
    ASSERT_TRUE(poll.read("\"back_at\":\"")) << poll.err();
    EXPECT_EQ(poll.finish(SIGINT), 1) << poll.err();
    bool row_says_lost = false;
    for (const json& line : lines_of(poll.out())) {
        if (line.contains("port") && line["port"]["lost"].get<bool>()) {
            EXPECT_FALSE(line["stations"][0]["online"].get<bool>()) << "a station behind a lost port is not online";
        }
        if (line.contains("results") && line["results"][0]["kind"] == "port lost") {
            row_says_lost = true;
            EXPECT_EQ(line["results"][0]["status"].get<std::string>().rfind("port lost: ", 0), 0u) << line;
        }
    }
    EXPECT_TRUE(row_says_lost) << poll.out();
    EXPECT_EQ(poll.err().find(" lost: "), std::string::npos) << "one message per failure\n" << poll.err();
}

}  // namespace

namespace {

// "Permission denied" on a serial device names the group that usually
// opens it.  Needs root, to run the tool as nobody on a device of root's.
TEST(Ports, PermissionDeniedNamesTheDialoutGroup)
{
    const char* setpriv = "/usr/bin/setpriv";
    if (geteuid() != 0 || access(setpriv, X_OK) != 0) GTEST_SKIP() << "needs root and setpriv";
    const std::vector<std::string> as_nobody{"--reuid=65534", "--regid=65534", "--clear-groups", ZARPELT_PROGRAM};
    std::vector<std::string> version = as_nobody;
    version.push_back("--version");
    Process can_run(setpriv, version);
    if (can_run.finish() != 0) GTEST_SKIP() << "nobody cannot run the tool from this build tree";

    Station station("pty", {});
    ASSERT_EQ(chmod(station.port().c_str(), 0600), 0);
    std::vector<std::string> args = as_nobody;
    args.insert(args.end(), {"--config", EXAMPLE_PLANT, "--port", station.port(), "read", "LEVEL:0"});
    Process run(setpriv, args);
    EXPECT_EQ(run.finish(), 3);
    EXPECT_NE(run.err().find("Permission denied (serial devices are usually open to the group 'dialout'"),
              std::string::npos) << run.err();
}

}  // namespace
