/*
 * Turns the command line into an Options value in one pass from left to right, checking each value
 * as it is met. A repeated option overwrites its earlier value, except that silent stations, slow
 * stations and outages collect. The line text is only remembered during the pass; it is parsed
 * afterwards, when the bits of a character can also be settled from --baud or from the line's own
 * settings. The first problem stops the parse with a message in error, and options may then be
 * partly filled, so a caller must not use them after false.
 */
#include "options.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "protocol.h"

namespace station {

namespace {

// Converts to whole nanoseconds, rounding to the nearest: "2.5" becomes 2500000. The upper limit
// of 3.6e6 ms is one hour, which keeps the product far inside a long long. out is left alone on
// failure.
bool milliseconds(const std::string& text, Duration& out)
{
    std::optional<double> ms = parse_real(text);
    if (!ms || *ms < 0 || *ms > 3.6e6) return false;
    out = Duration(static_cast<long long>(std::llround(*ms * 1e6)));
    return true;
}

// Both ends are allowed: 0 turns a fault off and 1 makes it certain.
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
    bool have_line = false;
    int pace_bits = 0;  // a character's bits as --baud gives them; 0: the line's
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string arg = args[i];
        std::string value;
        bool inline_value = false;
        // Only long options are split, and at the first '=', so a value may itself contain '='.
        // "-p=x" is not split and ends as an unknown option.
        if (arg.compare(0, 2, "--") == 0) {
            std::size_t eq = arg.find('=');
            if (eq != std::string::npos) {
                value = arg.substr(eq + 1);
                arg = arg.substr(0, eq);
                inline_value = true;
            }
        }
        // Fetches the value from after the '=' or from the next argument. It advances the loop's
        // own i, so the argument used as a value is not read again as an option. The next argument
        // is taken whatever it looks like: in "--delay --verbose" the second word becomes the
        // delay's value and is then refused as a time.
        auto take = [&](const char* what) -> bool {
            if (inline_value) return true;
            if (i + 1 >= args.size()) {
                error = arg + " needs " + what;
                return false;
            }
            value = args[++i];
            return true;
        };
        // Returns false so that a branch can report and leave in one statement.
        auto bad = [&](const char* what) {
            error = arg + ": '" + value + "' is not " + what;
            return false;
        };
        // Refuses "--reorder=yes" and the like, which would otherwise be accepted with the value
        // silently ignored.
        auto no_value = [&]() {
            if (!inline_value) return true;
            error = arg + " takes no value";
            return false;
        };

        if (arg == "-h" || arg == "--help") {
            if (!no_value()) return false;
            options.help = true;
        } else if (arg == "--version") {
            if (!no_value()) return false;
            options.version = true;
        } else if (arg == "-v" || arg == "--verbose") {
            if (!no_value()) return false;
            options.verbose = true;
        } else if (arg == "-p" || arg == "--plant") {
            if (!take("a file name")) return false;
            // "--plant=" passes take() with an empty value. Stored as it is, it would mean the
            // built-in plant, since that is how main() reads an empty path.
            if (value.empty()) return bad("a file name");
            options.plant_path = value;
        } else if (arg == "--errors") {
            if (!take("answer or silent")) return false;
            if (value == "answer") options.errors = ErrorPolicy::answer;
            else if (value == "silent") options.errors = ErrorPolicy::silent;
            else return bad("answer or silent");
        } else if (arg == "--delay" || arg == "--jitter" || arg == "--split-gap" || arg == "--reorder-hold") {
            if (!take("a time in milliseconds")) return false;
            Duration d;
            if (!milliseconds(value, d)) return bad("a time in milliseconds (0 or more)");
            if (arg == "--delay") options.link.delay = d;
            else if (arg == "--jitter") options.link.jitter = d;
            else if (arg == "--split-gap") options.link.split_gap = d;
            else options.link.reorder_hold = d;
        } else if (arg == "--drop" || arg == "--garble" || arg == "--noise") {
            if (!take("a probability")) return false;
            double p;
            if (!probability(value, p)) return bad("a probability from 0 to 1");
            if (arg == "--drop") options.link.drop = p;
            else if (arg == "--garble") options.link.garble = p;
            else options.link.noise = p;
        } else if (arg == "--split") {
            if (!take("a number of characters")) return false;
            // The upper bound also makes the narrowing to int below lossless. Zero is refused
            // because in LinkOptions it stands for no splitting.
            std::optional<long> n = parse_unsigned(value, 100000);
            if (!n || *n < 1) return bad("a number of characters (1 or more)");
            options.link.split = static_cast<int>(*n);
        } else if (arg == "--reorder") {
            if (!no_value()) return false;
            options.link.reorder = true;
        } else if (arg == "--silent") {
            if (!take("a station number")) return false;
            std::optional<long> n = parse_unsigned(value, 65535);
            if (!n) return bad("a station number (0 .. 65535)");
            // A set, so naming the same station twice changes nothing.
            options.link.silent.insert(static_cast<int>(*n));
        } else if (arg == "--slow") {
            if (!take("STATION:MS")) return false;
            unsigned long station = 0;
            double ms = 0;
            char tail = 0;
            // The extra %c catches trailing text: "3:250" gives two conversions and is accepted,
            // "3:250x" gives three and is refused. The test for '-' is needed because %lu accepts
            // a minus sign and wraps the number round instead of failing.
            if (std::sscanf(value.c_str(), "%lu:%lf%c", &station, &ms, &tail) != 2 || station > 65535 || ms < 0 ||
                ms > 3600000 || value[0] == '-')
                return bad("STATION:MS (device answers of STATION after MS milliseconds)");
            // A second --slow for the same station replaces the first. "3:250" stores 250000000 ns
            // under station 3.
            options.link.slow[static_cast<int>(station)] =
                std::chrono::duration_cast<Duration>(std::chrono::duration<double, std::milli>(ms));
        } else if (arg == "--outage") {
            if (!take("STATION:FIRST:COUNT")) return false;
            // "3:5:2" covers answers 5 and 6 of station 3. Unlike --slow, several outages of one
            // station are kept side by side.
            LinkOptions::Outage o{};
            unsigned long station = 0;
            char tail = 0;
            if (std::sscanf(value.c_str(), "%lu:%lu:%lu%c", &station, &o.first, &o.count, &tail) != 3 ||
                station > 65535 || o.first < 1 || value[0] == '-')
                return bad("STATION:FIRST:COUNT (answers FIRST.. of STATION, counted from 1, not sent)");
            o.station = static_cast<int>(station);
            options.link.outages.push_back(o);
        } else if (arg == "--baud") {
            if (!take("a baud rate")) return false;
            // BAUD or BAUD,FORMAT, read as a port name's settings (19200,8E1).
            const std::size_t comma = value.find(',');
            // Without a comma find() gave npos, and substr() then returns the whole value. The
            // rate is always taken from here; pace is used only for the format.
            std::optional<long> n = parse_unsigned(value.substr(0, comma), 100000000);
            mvregion::LineSettings pace;
            std::string ignored;
            // The settings parser is given the whole value, rate included. Its own message is
            // dropped in favour of the one below.
            if (!n || *n < 1 || (comma != std::string::npos && !mvregion::parse_line_settings(value, pace, ignored)))
                return bad("a baud rate (1 or more), or BAUD,FORMAT (19200,8E1)");
            options.link.baud = *n;
            // Reset to 0 when no format is given, so in "--baud 19200,8E1 --baud 9600" the 8E1
            // does not linger. With 19200,8E1 a character has 11 bits and takes 11/19200 s, about
            // 573 us.
            pace_bits = comma != std::string::npos ? pace.character_bits() : 0;
        } else if (arg == "--seed") {
            if (!take("a number")) return false;
            std::optional<long long> n = parse_integer(value);
            // parse_integer() reads signed numbers, so a negative result and a written plus sign
            // are both turned down here.
            if (!n || *n < 0 || value[0] == '+') return bad("a number (0 or more)");
            options.link.seed = static_cast<std::uint64_t>(*n);
        } else if (arg.size() > 1 && arg[0] == '-') {
            // A lone "-" is too short for this branch and is taken as the line.
            error = "unknown option " + arg;
            return false;
        } else {
            // A separate flag is needed because line_text starts as "pty" and so cannot show
            // whether a line was given.
            if (have_line) {
                error = "more than one line given ('" + options.line_text + "' and '" + arg + "')";
                return false;
            }
            have_line = true;
            options.line_text = arg;
        }
    }
    // Done after the loop because the line may stand before or after --baud. The default "pty"
    // goes through the same parser.
    if (!parse_line_spec(options.line_text, options.line, error)) return false;
    // A character's bits are the serial device's settings' unless --baud
    // gives a format (8N1 on a pseudo-terminal or TCP).
    options.link.char_bits = pace_bits ? pace_bits : options.line.settings.character_bits();
    return true;
}

// The defaults in this text are written by hand: 1 for the seed, 2 ms and 50 ms for the two waits,
// "answer" for --errors. They must be changed together with the initializers in LinkOptions and
// Options.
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
