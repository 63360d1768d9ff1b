#include "options.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>

#include "command_line.h"
#include "protocol.h"

namespace station {

namespace {

bool milliseconds(const std::string& text, Duration& out)
{
    std::optional<double> ms = parse_real(text);
    if (!ms || *ms < 0 || *ms > 3.6e6) return false;
    out = Duration(static_cast<long long>(std::llround(*ms * 1e6)));
    return true;
}

bool probability(const std::string& text, double& out)
{
    std::optional<double> p = parse_real(text);
    if (!p || *p < 0 || *p > 1) return false;
    out = *p;
    return true;
}

}  // namespace

bool parse_options(const std::vector<std::string>& args, Options& options, std::string& error)
{
    using zarpelt::tools::add_flag;
    CLI::App app("zarpelt-station");
    zarpelt::tools::common_style(app);
    zarpelt::tools::add_help_and_version(app, options.help, options.version);
    add_flag(app, "-v,--verbose", options.verbose);
    add_flag(app, "--reorder", options.link.reorder);
    // Values are taken as text and read below, each with its own words.
    std::map<std::string, std::string> given;
    // Each value is named as the help names it.
    app.add_option("-p,--plant", given["--plant"])->type_name("FILE");
    const std::pair<const char*, const char*> valued[] = {
        {"--errors", "answer|silent"}, {"--delay", "MS"}, {"--jitter", "MS"},
        {"--split-gap", "MS"},         {"--reorder-hold", "MS"}, {"--drop", "P"},
        {"--garble", "P"},             {"--noise", "P"},  {"--split", "N"},
        {"--baud", "N[,FORMAT]"},      {"--seed", "N"}};
    for (auto [name, shown] : valued) app.add_option(name, given[name])->type_name(shown);
    std::vector<std::string> silent, slow, outages, lines;
    zarpelt::tools::add_repeated(app, "--silent", silent)->type_name("STATION");
    zarpelt::tools::add_repeated(app, "--slow", slow)->type_name("S:MS");
    zarpelt::tools::add_repeated(app, "--outage", outages)->type_name("S:FIRST:N");
    app.add_option("line", lines);
    if (!zarpelt::tools::parse(app, args, error)) return false;

    // The first value that does not read names its option.
    std::string arg, value;
    auto bad = [&](const char* what) {
        error = arg + ": '" + value + "' is not " + what;
        return false;
    };
    auto given_value = [&](const char* name, const std::function<bool()>& read) {
        if (app.count(name) == 0) return true;
        arg = name;
        value = given[name];
        return read();
    };
    auto each_value = [&](const char* name, const std::vector<std::string>& values, const std::function<bool()>& read) {
        arg = name;
        for (const std::string& v : values) {
            value = v;
            if (!read()) return false;
        }
        return true;
    };
    const std::pair<const char*, Duration*> times[] = {{"--delay", &options.link.delay},
                                                       {"--jitter", &options.link.jitter},
                                                       {"--split-gap", &options.link.split_gap},
                                                       {"--reorder-hold", &options.link.reorder_hold}};
    for (auto [name, to] : times)
        if (!given_value(name, [&] { return milliseconds(value, *to) || bad("a time in milliseconds (0 or more)"); }))
            return false;
    const std::pair<const char*, double*> probabilities[] = {
        {"--drop", &options.link.drop}, {"--garble", &options.link.garble}, {"--noise", &options.link.noise}};
    for (auto [name, to] : probabilities)
        if (!given_value(name, [&] { return probability(value, *to) || bad("a probability from 0 to 1"); }))
            return false;
    if (!given_value("--plant", [&] {
            options.plant_path = value;
            return !value.empty() || bad("a file name");
        }))
        return false;
    if (!given_value("--errors", [&] {
            if (value == "answer") options.errors = ErrorPolicy::answer;
            else if (value == "silent") options.errors = ErrorPolicy::silent;
            else return bad("answer or silent");
            return true;
        }))
        return false;
    if (!given_value("--split", [&] {
            std::optional<long> n = parse_unsigned(value, 100000);
            if (!n || *n < 1) return bad("a number of characters (1 or more)");
            options.link.split = static_cast<int>(*n);
            return true;
        }))
        return false;
    int pace_bits = 0;  // a character's bits as --baud gives them; 0: the line's
    if (!given_value("--baud", [&] {
            // BAUD or BAUD,FORMAT, read as a port name's settings (19200,8E1).
            const std::size_t comma = value.find(',');
            std::optional<long> n = parse_unsigned(value.substr(0, comma), 100000000);
            mvregion::LineSettings pace;
            std::string ignored;
            if (!n || *n < 1 || (comma != std::string::npos && !mvregion::parse_line_settings(value, pace, ignored)))
                return bad("a baud rate (1 or more), or BAUD,FORMAT (19200,8E1)");
            options.link.baud = *n;
            pace_bits = comma != std::string::npos ? pace.character_bits() : 0;
            return true;
        }))
        return false;
    if (!given_value("--seed", [&] {
            std::optional<long long> n = parse_integer(value);
            if (!n || *n < 0 || value[0] == '+') return bad("a number (0 or more)");
            options.link.seed = static_cast<std::uint64_t>(*n);
            return true;
        }))
        return false;
    if (!each_value("--silent", silent, [&] {
            std::optional<long> n = parse_unsigned(value, 65535);
            if (!n) return bad("a station number (0 .. 65535)");
            options.link.silent.insert(static_cast<int>(*n));
            return true;
        }))
        return false;
    if (!each_value("--slow", slow, [&] {
            unsigned long station = 0;
            double ms = 0;
            char tail = 0;
            if (std::sscanf(value.c_str(), "%lu:%lf%c", &station, &ms, &tail) != 2 || station > 65535 || ms < 0 ||
                ms > 3600000 || value[0] == '-')
                return bad("STATION:MS (device answers of STATION after MS milliseconds)");
            options.link.slow[static_cast<int>(station)] =
                std::chrono::duration_cast<Duration>(std::chrono::duration<double, std::milli>(ms));
            return true;
        }))
        return false;
    if (!each_value("--outage", outages, [&] {
            LinkOptions::Outage o{};
            unsigned long station = 0;
            char tail = 0;
            if (std::sscanf(value.c_str(), "%lu:%lu:%lu%c", &station, &o.first, &o.count, &tail) != 3 ||
                station > 65535 || o.first < 1 || value[0] == '-')
                return bad("STATION:FIRST:COUNT (answers FIRST.. of STATION, counted from 1, not sent)");
            o.station = static_cast<int>(station);
            options.link.outages.push_back(o);
            return true;
        }))
        return false;
    if (lines.size() > 1) {
        error = "more than one line given ('" + lines[0] + "' and '" + lines[1] + "')";
        return false;
    }
    if (!lines.empty()) options.line_text = lines[0];
    if (!parse_line_spec(options.line_text, options.line, error)) return false;
    // A character's bits are the serial device's settings' unless --baud
    // gives a format (8N1 on a pseudo-terminal or TCP).
    options.link.char_bits = pace_bits ? pace_bits : options.line.settings.character_bits();
    return true;
}

std::string help_text()
{
    return R"(Usage: zarpelt-station [OPTIONS] [LINE]

Simulates the stations on one serial line of the zar_pelt driver: answers
tag and device reads and writes and the unit start from a plant file.

LINE is where the driver reaches the stations:
  pty                      a new pseudo-terminal (the default); its name is printed
  tcp:HOST:PORT            a TCP port, one client at a time; port 0 picks a free one
  DEVICE[:SETTINGS]        a serial device, raw; SETTINGS as 19200,8N1, 19200
                           or 8E1 (default 9600,8N1)
Once ready the station prints "zarpelt-station: listening on NAME" on stdout.

Options:
  -p, --plant FILE         plant INI file: [QUANDEL] as the driver reads it, plus
                           [simulator], [station N] and [tag N]; without it the
                           built-in plant (examples/plant.ini) is used
      --errors answer|silent
                           requests that name an unknown tag, item or address, or
                           carry bad values: answer "Ann ER WHAT" (default) or stay
                           silent; requests that are not understood and requests
                           for stations that are not simulated always stay silent
  -v, --verbose            show the traffic on stderr, control characters visible
  -h, --help               show this text
      --version            show the version

Line timing:
      --baud N[,FORMAT]    each character takes its bits on the line / N s, both
                           directions on their own (full duplex): 10 bits for
                           8N1, 11 for 8E1 or 8N2; FORMAT as in a device's
                           SETTINGS, else the device's own, else 8N1
      --delay MS           time from a complete request to its answer
      --jitter MS          extra delay, uniform from 0 to MS, for each answer

Faults (all random choices follow --seed):
      --seed N             seed of the fault choices (default 1)
      --drop P             an answer is lost with probability P
      --garble P           an answer is garbled with probability P (its leading A,
                           a letter of its response id or its LF is replaced)
      --noise P            a noise line (junk ending in CR LF) goes before an
                           answer with probability P
      --split N            answers are written in pieces of N characters ...
      --split-gap MS       ... with MS between the pieces (default 2)
      --reorder            answers are swapped in pairs ...
      --reorder-hold MS    ... an answer waits at most MS for its partner (default 50)
      --silent STATION     STATION never answers (may be given more than once);
                           silencing the tag station silences tags and SP ON too;
                           SIGUSR1 ends the silence (the station answers again)
      --slow S:MS          device answers of station S come MS after their
                           request (in place of --delay), without holding up
                           the answers of the other stations (may be repeated)
      --outage S:FIRST:N   answers FIRST .. FIRST+N-1 of station S (counted from
                           1) are not sent: a station switched off and on again

Statistics go to stderr when the station stops (SIGINT or SIGTERM).
)";
}

}  // namespace station
