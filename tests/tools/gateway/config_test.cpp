// The gateway's parameter file on its own: a full file read into its
// settings, and a table of faulty files, each refused with a message that
// names the section, the key and the fault.
#include <gtest/gtest.h>

#include <unistd.h>

#include <map>
#include <sstream>

#include "config.h"
#include "ini_fixture.h"

namespace {

using zarpelt::gateway::ConfigSource;
using zarpelt::gateway::GatewayConfig;
using zarpelt::gateway::read_gateway_config;
using zarpelt::gateway::test::Fixture;

// The Fixture texts in these tests start with this section, so that entries written as LEVEL:0 or
// LEVEL:MODE have a name to resolve to. It ends in a newline because callers append to it
// directly: a key that follows at once, such as T13, still belongs to [QUANDEL], while a bracketed
// line opens the next section.
const std::string quandel = "[QUANDEL]\nDT1 = SP:N\nDT3 = MODE:S\nT12 = LEVEL\n";

const std::string good_file = quandel + R"(
[gateway]
response_timeout = 500
retries = 1
[line north]
port = /dev/ttyUSB0:19200,8E1
stations = 3 1
in_flight = 6
probe_period = 5s
[scan fast]
line = north
period = 250ms
deadband = 0.5
level = LEVEL:0
block = 3:LP0020:0 int 4
bits = 1:DI0000:0:2 bit 8
[scan slow]
line = NORTH
period = 10s
max_silence = 30s
mode = LEVEL:MODE
other = 7:LP0001:SP
[writes north]
sp = 3:LP0020:SP real -10..200
mode = LEVEL:MODE str 8
[mqtt]
host = broker.plant
port = 8883
prefix = site/
qos = 2
retain = no
username = gw
password_file = /etc/gw.pass
tls_ca = /etc/ca.pem
topics = address
[sparkplug]
group_id = plant
bdseq_file = /var/lib/gw/bdseq
[homeassistant]
discovery_prefix = ha/
[http]
listen = 0.0.0.0:9000
token_file = /etc/gw.token
chart_js = /opt/chart.js
[simulator]
tag_station = 1
[station 3]
LP0020 = 1 2
)";

TEST(GatewayConfig, AFullFileIsReadIntoItsSettings)
{
    Fixture f(good_file);
    // Keyed by the path that password_file and token_file give; the checks below expect the text,
    // not the path. The token has 20 characters, above the minimum of 16 that the ShortToken row
    // tests.
    f.secrets["/etc/gw.pass"] = "secret";
    f.secrets["/etc/gw.token"] = "0123456789abcdef0123";
    GatewayConfig c;
    c.path = "plant.ini";
    std::string error;
    ASSERT_TRUE(read_gateway_config(f.source(), c, error)) << error;
    EXPECT_EQ(c.response_timeout, 500);
    EXPECT_EQ(c.retries, 1);
    // An ASSERT, because lines[0] is taken next and a failed EXPECT would go on to index an empty
    // vector. The size checks on scans, points and writes stop the test in the same way.
    ASSERT_EQ(c.lines.size(), 1u);
    const auto& line = c.lines[0];
    EXPECT_EQ(line.port, "/dev/ttyUSB0:19200,8E1");
    EXPECT_EQ(line.in_flight, 6);
    // Durations count in milliseconds whatever unit the file uses: 5s becomes 5000, 250ms stays
    // 250 and 30s becomes 30000.
    EXPECT_EQ(line.probe_period.count(), 5000);
    // The file's stations first, then those the scans and writes need.
    EXPECT_EQ(line.stations, (std::vector<uint16_t>{3, 1, 7}));
    ASSERT_EQ(c.scans.size(), 2u);
    EXPECT_EQ(c.scans[0].period.count(), 250);
    // The dereference relies on the file setting the key: only [scan fast] has a deadband, and
    // only [scan slow] a max_silence.
    EXPECT_EQ(*c.scans[0].deadband, 0.5);
    // The scan says NORTH and the section [line north]; the stored name is the section's spelling.
    EXPECT_EQ(c.scans[1].line, "north");
    EXPECT_EQ(c.scans[1].max_silence->count(), 30000);
    // Keys that are not settings of the scan are its points: level, block and bits count, while
    // line, period and deadband do not. The loop finds them by label, so their order is left open.
    ASSERT_EQ(c.scans[0].points.size(), 3u);
    for (const auto& p : c.scans[0].points) {
        if (p.label == "block") {
            EXPECT_EQ(p.count, 4);
            EXPECT_EQ(p.type, zarpelt::client::ValueType::integer);
            EXPECT_EQ(p.station, 3);
        } else if (p.label == "level") {
            EXPECT_EQ(p.type, zarpelt::client::ValueType::real);  // PV is a number
            EXPECT_EQ(p.station, 1);                             // tags go through the tag station
        } else {
            EXPECT_EQ(p.type, zarpelt::client::ValueType::bit);
            EXPECT_EQ(p.count, 8);
        }
    }
    ASSERT_EQ(c.writes.size(), 2u);
    for (const auto& w : c.writes) {
        if (w.label == "sp") {
            // The limits come from "-10..200": the minus sign stays with the lower one.
            EXPECT_EQ(*w.min, -10);
            EXPECT_EQ(*w.max, 200);
        } else {
            EXPECT_EQ(w.type, zarpelt::client::ValueType::text);
            EXPECT_EQ(w.max_length, 8u);
        }
    }
    EXPECT_TRUE(c.mqtt.enabled);
    // The file has "site/"; the trailing slash is dropped, as it is from "ha/" for the discovery
    // prefix below.
    EXPECT_EQ(c.mqtt.prefix, "site");
    EXPECT_EQ(c.mqtt.qos, 2);
    EXPECT_FALSE(c.mqtt.retain);
    EXPECT_EQ(c.mqtt.password, "secret");
    EXPECT_EQ(c.http.address, "0.0.0.0");
    EXPECT_EQ(c.http.port, 9000);
    EXPECT_EQ(c.http.token, "0123456789abcdef0123");
    EXPECT_EQ(c.http.chart_js, "/opt/chart.js");
    // Set by "topics = address". Without the key topics go by label, which is why the
    // LabelWithSlash and LabelTwice rows below are refused without naming it.
    EXPECT_FALSE(c.mqtt.topics_by_label);
    EXPECT_TRUE(c.sparkplug.enabled);
    EXPECT_EQ(c.sparkplug.group_id, "plant");
    EXPECT_EQ(c.sparkplug.node_id, "zarpelt-gateway") << "the client id when not set";
    EXPECT_EQ(c.sparkplug.bdseq_file, "/var/lib/gw/bdseq");
    EXPECT_TRUE(c.homeassistant.enabled);
    EXPECT_EQ(c.homeassistant.discovery_prefix, "ha");
    EXPECT_EQ(c.homeassistant.node_id, "zarpelt-gateway");
}

TEST(GatewayConfig, TheEnvironmentGivesTheBrokerCredentials)
{
    // The file gives neither username nor password_file, so both values can come only from the
    // environment.
    Fixture f(quandel + "[line a]\nport = /dev/ttyS0\n[mqtt]\nhost = localhost\n");
    f.env["ZARPELT_MQTT_USERNAME"] = "env-user";
    f.env["ZARPELT_MQTT_PASSWORD"] = "env-pass";
    GatewayConfig c;
    std::string error;
    ASSERT_TRUE(read_gateway_config(f.source(), c, error)) << error;
    EXPECT_EQ(c.mqtt.username, "env-user");
    EXPECT_EQ(c.mqtt.password, "env-pass");
    EXPECT_EQ(c.lines[0].stations, (std::vector<uint16_t>{1}));  // the tag station when nothing else
    EXPECT_FALSE(c.http.token.size());
    EXPECT_EQ(c.http.address, "127.0.0.1");  // loopback unless the file says otherwise
}

TEST(GatewayConfig, ANameTheDriverLeavesOutIsToldWithFileAndKey)
{
    // T13 lands in [QUANDEL], right after T12, and claims the same name. That is no reason to
    // refuse the file: the read succeeds, the first holder keeps LEVEL, and the repeat is reported
    // in warnings.
    Fixture f(quandel + "T13 = LEVEL\n[line a]\nport = /dev/ttyS0\n[mqtt]\nhost = localhost\n");
    GatewayConfig c;
    c.path = "plant.ini";
    std::string error;
    ASSERT_TRUE(read_gateway_config(f.source(), c, error)) << error;
    // The whole vector is compared, so a second warning would fail the test too. The text starts
    // with the path set in c.path before the read.
    EXPECT_EQ(c.warnings, (std::vector<std::string>{"plant.ini: [QUANDEL] T13: repeats the name of T12, not loaded"}));
    EXPECT_FALSE(c.names.tag(13));
}

// One row of the table. The text follows the [QUANDEL] section, and the name becomes the last part
// of the test's name, so it must be unique and hold only letters, digits and underscores.
struct Faulty {
    const char* name;
    std::string text;
    const char* message;  // a part of the error
};

// GoogleTest finds this by the argument's type and prints the row's name; without it a failure
// would show the raw bytes of the struct.
void PrintTo(const Faulty& f, std::ostream* os) { *os << f.name; }

class GatewayConfigFault : public testing::TestWithParam<Faulty> {};

TEST_P(GatewayConfigFault, IsRefusedWithAMessageThatNamesIt)
{
    Fixture f(quandel + GetParam().text);
    // Three characters, for the ShortToken row. The path /none of the PasswordFileUnreadable row
    // is left out of the map on purpose, so that reading it fails.
    f.secrets["/short"] = "abc";
    GatewayConfig c;
    c.path = "plant.ini";
    std::string error;
    // An EXPECT, so that the message is still checked and printed when a faulty file is accepted.
    EXPECT_FALSE(read_gateway_config(f.source(), c, error));
    // Only a part of the message is compared, which leaves the wording around it free to change;
    // the file's name is checked apart from it.
    EXPECT_NE(error.find(GetParam().message), std::string::npos) << error;
    EXPECT_NE(error.find("plant.ini"), std::string::npos) << error;
}

// The smallest [line] section that loads. No other section follows it, so a row can add a key to
// the line itself, as "in_flight = 17" does, or open a section of its own.
const std::string line = "[line a]\nport = /dev/ttyS0\n";

// A row built on the valid line adds its fault to it; NoLine and LineWithoutPort do without, as
// the line is what is wrong there. Limits are tried just past their edge: in_flight 17 where 16 is
// the highest, bit 30 where 29 is the last. A new row needs a part of the message that belongs to
// its own fault, or another refusal could satisfy it.
INSTANTIATE_TEST_SUITE_P(
    Table, GatewayConfigFault,
    testing::Values(
        Faulty{"NoLine", "[gateway]\nretries = 1\n", "no [line NAME] section"},
        Faulty{"UnknownSection", line + "[scna fast]\nline = a\n", "[scna fast] is not a section"},
        Faulty{"UnknownKey", line + "[gateway]\nrespone_timeout = 5\n", "sets 'respone_timeout'"},
        Faulty{"UnknownLineKey", line + "in_fligth = 3\n", "sets 'in_fligth'"},
        Faulty{"LineWithoutPort", "[line a]\nstations = 1\n", "[line a] port: missing"},
        Faulty{"BadStation", line + "stations = 1 x\n", "'x' is not a station number"},
        Faulty{"InFlightAbove16", line + "in_flight = 17\n", "from 1 to 16"},
        Faulty{"BadPeriod", line + "[scan s]\nline = a\nperiod = fast\nv = LEVEL:0\n", "not a duration"},
        Faulty{"ScanOfNoLine", line + "[scan s]\nline = b\nv = LEVEL:0\n", "no such line (the lines are a)"},
        Faulty{"ScanWithoutAddress", line + "[scan s]\nline = a\n", "lists no address"},
        Faulty{"EmptyScan", line + "[scan s]\n", "[scan s] is empty"},
        Faulty{"WholeWordOfAWord", line + "[writes a]\nw = 1:DO0001:0 long whole_word=yes\n", "whole_word is for bits"},
        Faulty{"WholeWordMisspelt", line + "[writes a]\nw = 1:DO0001:0:3 bit whole_word=maybe\n",
               "expected whole_word=yes or whole_word=no"},
        Faulty{"BadShare", line + "shares = 3:0\n", "'3:0' is not STATION:SHARE"},
        Faulty{"BitPast29", line + "[writes a]\nw = 1:DO0001:0:30 bit\n", "bit positions 0 to 29"},
        Faulty{"BadAddress", line + "[scan s]\nline = a\nv = 5:XX0020:0\n", "unknown prefix 'XX'"},
        Faulty{"UnknownTag", line + "[scan s]\nline = a\nv = LEVL:0\n", "v = 'LEVL:0'"},
        Faulty{"BadCount", line + "[scan s]\nline = a\nv = 3:LP0020:0 int 0\n", "count '0'"},
        Faulty{"BitFormAsInt", line + "[scan s]\nline = a\nv = 3:DI0000:0:1 int\n", "read as bits"},
        Faulty{"BadLimits", line + "[writes a]\nsp = 3:LP0020:0 int 10..1\n", "MIN..MAX"},
        Faulty{"WritesOfNoLine", line + "[writes b]\nsp = 3:LP0020:0\n", "no line of that name"},
        Faulty{"BadQos", line + "[mqtt]\nhost = h\nqos = 3\n", "[mqtt] qos = '3'"},
        Faulty{"PrefixWildcard", line + "[mqtt]\nhost = h\nprefix = a/#\n", "cannot hold + or #"},
        Faulty{"PasswordFileUnreadable", line + "[mqtt]\nhost = h\nusername = u\npassword_file = /none\n",
               "cannot read '/none'"},
        Faulty{"CertWithoutKey", line + "[mqtt]\nhost = h\ntls_ca = c\ntls_cert = x\n", "go together"},
        Faulty{"BadListen", line + "[http]\nlisten = 8080\n", "ADDRESS:PORT"},
        Faulty{"ShortToken", line + "[http]\ntoken_file = /short\n", "at least 16 characters"},
        Faulty{"BadBool", line + "[mqtt]\nhost = h\nretain = maybe\n", "not yes or no"},
        Faulty{"BadTopics", line + "[mqtt]\nhost = h\ntopics = name\n", "not label or address"},
        // With topics by label, a label is a part of a topic, and one value's.
        Faulty{"LabelWithSlash", line + "[scan s]\nline = a\nx/y = LEVEL:0\n[mqtt]\nhost = h\n", "no / + #"},
        Faulty{"LabelTwice", line + "[scan s]\nline = a\nv = LEVEL:0\n[scan t]\nline = a\nv = LEVEL:MODE\n[mqtt]\nhost = h\n",
               "has this label for another value"},
        Faulty{"WriteLabelOfAnotherValue",
               line + "[scan s]\nline = a\nv = LEVEL:0\n[writes a]\nv = LEVEL:MODE str 8\n[mqtt]\nhost = h\n",
               "has this label for another value"},
        Faulty{"SparkplugWithoutGroup", line + "[mqtt]\nhost = h\n[sparkplug]\nnode_id = n\n", "[sparkplug] group_id"},
        Faulty{"SparkplugWithoutBroker", line + "[sparkplug]\ngroup_id = g\n", "[sparkplug] needs the broker"},
        Faulty{"SparkplugWildcard", line + "[mqtt]\nhost = h\n[sparkplug]\ngroup_id = a/b\n", "one word without / + #"},
        Faulty{"HomeAssistantWithoutBroker", line + "[homeassistant]\n", "[homeassistant] needs the broker"},
        Faulty{"HomeAssistantUnknownKey", line + "[mqtt]\nhost = h\n[homeassistant]\nprefix = x\n", "sets 'prefix'"}),
    [](const testing::TestParamInfo<Faulty>& info) { return info.param.name; });

// A half-duplex ,rs485 line carries one request at a time unless in_flight
// says otherwise.
TEST(GatewayConfig, AnRs485LineSendsOneRequestAtATimeByDefault)
{
    // Each pair holds the keys of [line a] and the in_flight expected from them. The suffix alone
    // gives 1, an explicit 3 wins over the suffix, here in capitals, and a port without the suffix
    // gives 4.
    for (auto [keys, in_flight] : std::vector<std::pair<std::string, int>>{
             {"port = /dev/ttyUSB0:19200,8E1,rs485\n", 1},
             {"port = /dev/ttyUSB0:19200,8E1,RS485\nin_flight = 3\n", 3},
             {"port = /dev/ttyUSB0:19200,8E1\n", 4}}) {
        Fixture f(quandel + "[line a]\n" + keys);
        // A fresh config for each pair, so that lines[0] is the line just read and not one left
        // from the pair before.
        GatewayConfig c;
        std::string error;
        ASSERT_TRUE(read_gateway_config(f.source(), c, error)) << error;
        EXPECT_EQ(c.lines[0].in_flight, in_flight) << keys;
    }
}

// The program's reader lists a section without keys too, so that an empty
// [scan NAME] is refused like any other faulty one.
TEST(GatewayConfig, TheProgramsReaderSeesAnEmptySection)
{
    // An array and not a pointer to a literal, because mkstemp writes the name it chose over the
    // six X characters.
    char path[] = "/tmp/zarpelt-gateway-config-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    // The second section holds nothing but a comment, and the third header has blanks before the
    // bracket, inside it and between its words.
    const std::string text = "[line a]\nport = /dev/null\n[scan empty]\n; nothing\n  [ scan  other ]\nv = LEVEL:0\n";
    ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fd);
    // This goes through the program's own source and a real file, not the Fixture. The reader
    // opens the file by its path, so the unlink has to come after the call.
    auto sections = zarpelt::gateway::runtime_config_source(path).sections();
    unlink(path);
    // Sections come in the order of the file. Blanks at the ends of a name are cut, but the two
    // between "scan" and "other" are kept.
    EXPECT_EQ(sections, (std::vector<std::string>{"line a", "scan empty", "scan  other"}));
}

}  // namespace
