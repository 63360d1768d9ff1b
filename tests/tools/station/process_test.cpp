// The program itself: it says where it listens, answers on a pseudo-terminal
// and on TCP, outlives its TCP clients, stops cleanly on a signal, and names
// what is wrong with its arguments.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "child_process.h"

namespace {

// Generous: only a hung program reaches it.
constexpr int kTimeoutMs = 30000;

// Reads from fd until text holds `until`; false on time-out or end of file.
bool read_until(int fd, std::string& text, const std::string& until)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kTimeoutMs);
    while (text.find(until) == std::string::npos) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        struct pollfd p {fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        char buffer[1024];
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    return true;
}

// zarpelt-station run as a child.
class Program : public zarpelt::ChildProcess {
public:
    explicit Program(const std::vector<std::string>& args) : ChildProcess(STATION_PROGRAM, args) {}
    std::optional<std::string> listening() { return zarpelt::station_listening(*this); }
};

// Writes a request and reads up to the end of its answer.
std::string ask(int fd, const std::string& request)
{
    std::string line = request + "\r\n";
    EXPECT_EQ(write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    std::string answer;
    EXPECT_TRUE(read_until(fd, answer, "\r\n")) << "no answer to " << request;
    return answer;
}

// The station's pseudo-terminal, raw; -1 when it cannot be opened.
int open_raw(const std::string& name)
{
    int fd = open(name.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return -1;
    struct termios raw;
    tcgetattr(fd, &raw);
    cfmakeraw(&raw);
    tcsetattr(fd, TCSANOW, &raw);
    return fd;
}

int connect_tcp(const std::string& name)
{
    // tcp:127.0.0.1:PORT
    int port = std::stoi(name.substr(name.rfind(':') + 1));
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in to {};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<struct sockaddr*>(&to), sizeof to) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

TEST(StationProcess, AnswersOnAPseudoTerminal)
{
    Program station({});
    std::optional<std::string> name = station.listening();
    ASSERT_TRUE(name) << station.out();
    EXPECT_EQ(name->rfind("/dev/pts/", 0), 0u) << *name;
    int fd = open_raw(*name);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(ask(fd, "G07 TG 1 LEVEL,PV"), "A07 TG 1 25.5\r\n");
    EXPECT_EQ(ask(fd, "G08 DG 3 #2 LP0020PV"), "A08 DG 3 #2 150 151\r\n");
    close(fd);
    EXPECT_EQ(station.finish(SIGTERM), 0);
    EXPECT_NE(station.err().find("requests 2: answered 2"), std::string::npos) << station.err();
}

// A station switched on again: SIGUSR1 ends --silent.  The signal arrives
// when it arrives, so the silent station is asked again until it answers.
TEST(StationProcess, ASilentStationAnswersAfterSigusr1)
{
    Program station({"--silent", "3"});
    std::optional<std::string> name = station.listening();
    ASSERT_TRUE(name) << station.out();
    int fd = open_raw(*name);
    ASSERT_GE(fd, 0);
    // Station 1 answers behind the silent one: its answer marks the end.
    EXPECT_EQ(ask(fd, "G01 DG 3 #1 LP0020PV\r\nG02 DG 1 #1 LP0000PV"), "A02 DG 1 #1 10\r\n");
    station.signal(SIGUSR1);
    // The signal takes effect when the station gets to it: ask until it
    // has, within a generous bound (a hundred quick rounds could all come
    // before it on a loaded machine).
    bool answered = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kTimeoutMs);
    while (!answered && std::chrono::steady_clock::now() < deadline) {
        std::string got = ask(fd, "G03 DG 3 #1 LP0020PV\r\nG04 DG 1 #1 LP0000PV");
        if (got.find("A04") == std::string::npos) {
            std::string rest;
            read_until(fd, rest, "A04 DG 1 #1 10\r\n");
            got += rest;
        }
        answered = got.find("A03 DG 3 #1 150\r\n") != std::string::npos;
    }
    EXPECT_TRUE(answered) << "station 3 still silent after SIGUSR1";
    close(fd);
    EXPECT_EQ(station.finish(SIGTERM), 0);
}

TEST(StationProcess, ServesOneTcpClientAfterAnother)
{
    Program station({"--plant", EXAMPLE_PLANT, "tcp:127.0.0.1:0"});
    std::optional<std::string> name = station.listening();
    ASSERT_TRUE(name) << station.out();
    ASSERT_EQ(name->rfind("tcp:127.0.0.1:", 0), 0u) << *name;
    EXPECT_NE(name->substr(name->rfind(':') + 1), "0") << "the port that was picked";

    int first = connect_tcp(*name);
    ASSERT_GE(first, 0);
    EXPECT_EQ(ask(first, "G01 TS 1 LEVEL,PV 30.5"), "A01 TS 1\r\n");
    close(first);

    // The station keeps running and keeps its data for the next client.
    int second = connect_tcp(*name);
    ASSERT_GE(second, 0);
    EXPECT_EQ(ask(second, "G02 TG 1 LEVEL,PV"), "A02 TG 1 30.5\r\n");
    close(second);
    EXPECT_EQ(station.finish(SIGINT), 0);
    EXPECT_NE(station.err().find("clients 2"), std::string::npos) << station.err();
}

TEST(StationProcess, HelpGoesToStdout)
{
    Program station({"--help"});
    EXPECT_EQ(station.finish(), 0);
    EXPECT_EQ(station.out().rfind("Usage: zarpelt-station", 0), 0u) << station.out();
}

struct BadStart {
    const char* name;
    std::vector<std::string> args;
    int code;
    const char* message;
};

void PrintTo(const BadStart& c, std::ostream* os) { *os << c.name; }


class StationBadStart : public ::testing::TestWithParam<BadStart> {};

TEST_P(StationBadStart, ExitsWithAMessage)
{
    Program station(GetParam().args);
    EXPECT_EQ(station.finish(), GetParam().code);
    EXPECT_NE(station.err().find(GetParam().message), std::string::npos) << station.err();
    EXPECT_EQ(station.out(), "") << "nothing claims to listen";
}

INSTANTIATE_TEST_SUITE_P(
    Table, StationBadStart,
    ::testing::Values(
        BadStart{"UnknownFlag", {"--bogus"}, 2, "zarpelt-station: The following argument was not expected: --bogus\nTry 'zarpelt-station --help'."},
        BadStart{"PlantMissing", {"--plant", "/nonexistent/plant.ini"}, 1,
                 "cannot open plant file /nonexistent/plant.ini: No such file or directory"},
        BadStart{"DeviceMissing", {"/nonexistent/ttyS9:9600"}, 1, "cannot open /nonexistent/ttyS9"},
        BadStart{"DeviceNotATerminal", {"/dev/null"}, 1, "/dev/null is not a serial device"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
