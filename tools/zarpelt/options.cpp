/*
 * Turns argv into a Parsed that tells the caller to run a command, print a text or report an
 * error, and holds the help texts for that. One table of commands drives both the help and the
 * CLI11 subcommands, and a second set of tables binds the shared options to fields of CommandLine.
 * CLI11 does the splitting into options and words, while help, version and the "--" separator are
 * handled by hand around it. Option values are stored as the text typed, so their meaning and
 * range are not checked at this stage.
 */
#include "options.h"

#include <CLI/CLI.hpp>

#include "channel/channel_data.h"
#include "unit_prefixes.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <memory>

#include "visible_text.h"

namespace zarpelt::cli {
namespace {

// Both help texts append areas_help() straight after this one, so it has to end in a newline and
// without a blank line.
const char* const address_help =
    "ADDRESS is the driver's own address text:\n"
    "  T00012:0:3     tag 12, item 0, bit 3           (bit form: TAG:ITEM:BIT)\n"
    "  LEVEL:0        tag named LEVEL in [QUANDEL], item 0   (word form: TAG:ITEM)\n"
    "  5:LP0020:1:0   station 5, area LP address 20, item 1, bit 0   (STATION:AREA:ITEM:BIT)\n"
    "  5:LP0020:SP    the same area in word form, item by its name   (STATION:AREA:ITEM)\n"
    "Tag requests go through the unit of --station. ADDRESS*N reads N elements from ADDRESS on\n"
    "(read, poll), whatever --count or --elements say.\n";

// The numbers are typed by hand and stand for the values of ExitStatus in commands.h; a status
// changed or added there has to be changed here too.
const char* const exit_help =
    "Exit status:\n"
    "  0  every request succeeded (poll: in every round)\n"
    "  1  a request failed (no answer, refused, not convertible); its row says why\n"
    "  2  the command line is wrong: an option, an address, a value, a count\n"
    "  3  nothing could start: the parameter file, the driver or the port\n"
    "  4  nothing answered a station's unit start (SP ON); nothing was sent to it\n"
    "  130  interrupted by Ctrl-C (read, write; poll before its first complete round)\n";

// Every area prefix the driver takes, from its own table.
std::string areas_help() { return "Areas: " + device_prefix_list() + " (? is unit types 12..15 and 28..31).\n"; }

// The name is what the user types and also the key by which help_text() and parse_command_line()
// recognise a command. help_text() puts "Usage: " before usage and a full stop after summary, so
// neither is written in the table. The text in more ends with its own newline, to which
// help_text() adds one more for the blank line before the options.
struct Command {
    const char* name;
    const char* usage;
    const char* summary;
    const char* more;
};

// The order here is the order in the general help and also the index shared by subs and
// sub_help_flag in parse_command_line(). A new entry becomes a subcommand by itself, but options
// of its own are added there by comparing the name, and the two error messages that list the
// commands are typed by hand.
const Command commands[] = {
    {"read", "zarpelt read [OPTIONS] ADDRESS... [--csv]", "read values and show them as a table (or JSON)",
     "Each address is read with --type (default: bits for the bit forms, else by the item's type:\n"
     "real for N, long for I, str for S) and --count elements (ADDRESS*N: N for that address).\n"
     "A count larger than one request carries is read as several requests, in order, in one row.\n"
     "The last line sums the run up: requests, ok, failed by kind, loss, retries, response times.\n"
     "  --csv                   CSV on stdout: round,time,address,typed,type,element,value,ok,...\n"
     "Example: zarpelt --port /dev/ttyUSB0:19200,8E1 --config plant.ini read LEVEL:0 3:LP0020:0 --count 2\n"},
    {"write", "zarpelt write [OPTIONS] ADDRESS VALUE... [--cut] [--whole-word]", "write values to one address",
     "The values are the elements written from the address on: bits 0 or 1, numbers, or one text\n"
     "(quote a text that holds spaces). The row shows what went on the line, marked when it\n"
     "differs from what was typed (a real goes out with at most 9 characters: 12.7 as 12.699999).\n"
     "A text holds at most 9 characters on the line: a longer one is refused unless --cut.\n"
     "Bits: the protocol has no masked write, so a bit write reads the word (as a long), changes\n"
     "the bits given and writes the word back (read-modify-write: a change by the station in\n"
     "between is lost); bits reach bit 29 at most. --whole-word sends the word as given instead:\n"
     "bits B.. as given and EVERY OTHER BIT OF THE WORD AS 0.\n"
     "  --cut                   send a text longer than 9 characters cut to 9\n"
     "  --whole-word            bits: send the word with its other bits 0 (no read first)\n"
     "  --merge                 bits: read, change, write (the default; kept for scripts)\n"
     "Example: zarpelt --port tcp:192.0.2.10:4001 write 3:LP0020:0 150 151 --type int\n"},
    {"poll", "zarpelt poll [OPTIONS] ADDRESS... [--every 500ms] [--count ROUNDS] [--elements N] [--csv[=wide]] [--fail-fast]",
     "read again and again: a live view with each station's line health, the port and the channel",
     "Runs until Ctrl-C, or for --count rounds; --elements gives the elements per address\n"
     "(ADDRESS*N: N for that address). Rounds start on the period and end at the next: a read still\n"
     "on the line then shows as waiting, its latest value marked stale, and its result comes in the\n"
     "round in which it ends, so a silent station holds back no other address. A slot whose whole\n"
     "period passed before its round could start is skipped and counted. A station that did not\n"
     "answer its unit start is asked again; one the driver holds offline gets the status request\n"
     "(command 17) every 3 rounds. The view shows each station's line health and the port; the\n"
     "last line sums the run up as ping does (rounds, requests, loss, response min/avg/max/p95),\n"
     "also after Ctrl-C. The exit status covers every round. With --json, one JSON object per\n"
     "round and line, and a last one with the summary.\n"
     "  --every DURATION        time from one round to the next (500ms, 2s; default 500ms)\n"
     "  --elements N            elements per address (default 1)\n"
     "  --csv                   CSV on stdout, one row per value per round: round,time,address,...\n"
     "  --csv=wide              CSV on stdout, one row per round, one column per value\n"
     "  --fail-fast             stop after the first round in which a read failed\n"
     "Example: zarpelt --port /dev/ttyUSB0 poll LEVEL:0 TEMP:0 3:LP0020:0*4 --every 1s\n"},
    {"scan", "zarpelt scan [OPTIONS] STATIONS [--read AREA|TAG]", "find the stations that answer on a line",
     "STATIONS are numbers and ranges: 0-63, 1,3,7-9, or several words. Each station gets its unit\n"
     "start and a read of --read (default LP0000:0, the first word of LP; an area such as DI0003 or\n"
     "LP0000:SP, or a tag address such as LEVEL:0, read through each station's unit), all pipelined.\n"
     "Each station is shown as: answers (with the value), absent (no response), refuses the area (the\n"
     "station's ER), or garbled. The response time-out is 200 ms and the retries 0 unless given.\n"
     "Exit status 0 when a station answers, 1 when none does.\n"
     "  --read AREA|TAG         what each station is asked for (default LP0000:0)\n"
     "Example: zarpelt --port /dev/ttyUSB0:19200,8E1 scan 0-63\n"},
    {"addr", "zarpelt addr [OPTIONS] ADDRESS", "decode an address: its parts, DataBase's answer, the driver's text",
     "Sends nothing to a station. Without --port the channel is opened on a local socket, since\n"
     "the driver answers DataBase only for an open channel.\n"
     "Example: zarpelt --config plant.ini addr 5:LP0020:SP\n"},
};

// Built at run time during static initialisation, because the range and default of --in-flight are
// taken from SLOT_COUNT. The help functions therefore must not be called from a static initialiser
// in another source file, which could run before this string exists.
const std::string options_help =
    std::string("Options (before or after the command):\n"
    "  -p, --port PORT         DEVICE[:BAUD,FORMAT[,rs485]] (/dev/ttyUSB0:19200,8E1) or tcp:HOST:PORT\n"
    "  -c, --config FILE       parameter file: [QUANDEL] names, [zarpelt] defaults, [MVRegion]\n"
    "  -s, --station N         the unit that tag requests go through (default 1)\n"
    "  -t, --type T            bit, int, long, real or str (any case)\n"
    "  -n, --count N           elements per address (bits for --type bit; default 1); poll: rounds\n"
    "  --width N               bytes per text element for --type str: N-1 characters (default 25)\n"
    "  -j, --json              JSON on stdout in place of the table\n"
    "  --format F              integers in the table as decimal (default), hex or signed\n") +
    "  --in-flight N           requests on the line at once, 1.." + std::to_string(SLOT_COUNT) +
    " (default " + std::to_string(SLOT_COUNT) + ", 1 on a ,rs485 port;\n"
    "                          1: stop and wait)\n"
    "  --monitor               the line on stderr: requests, resends, answers, failing statuses\n"
    "  --trace MASK            the driver's DebugMask (0xFE: everything), trace lines on stderr\n"
    "  --response-timeout MS   the driver's response time-out (default 1000)\n"
    "  --retries N             resends after the first send (default 2)\n"
    "  --driver FILE           the driver library (default: the one beside the tool or installed with it)\n"
    "  --verbose               every line of the runtime's log on stderr\n"
    "  -h, --help              this text; 'zarpelt help COMMAND' or 'zarpelt COMMAND --help'\n"
    "  --version               the version of zarpelt\n";

std::string tool_help()
{
    std::string text =
        "Usage: zarpelt [OPTIONS] COMMAND [OPTIONS] ARGUMENTS\n"
        "Reads and writes a line of stations through the zar_pelt driver.\n\nCommands:\n";
    for (const Command& c : commands) {
        // Names are padded to 8 columns: read gets 4 spaces and write 3. A name longer than 8
        // characters would make the unsigned subtraction wrap round and the string constructor
        // throw.
        std::string name = c.name;
        text += "  " + name + std::string(8 - name.size(), ' ') + c.summary + "\n";
    }
    text += "  help    help COMMAND shows the help of a command\n\n";
    return text + options_help + "\n" + address_help + areas_help() + "\n" + exit_help;
}

// The options every command takes, each bound to its field.
struct Common {
    // The name is in CLI11's form, short and long spelling separated by a comma. The pointer to
    // member lets one table serve the main program and each command. As the field is a string,
    // "--count abc" passes the parse and has to be judged by whoever reads the field.
    const char* name;
    std::string CommandLine::*text;
};
const Common common_options[] = {
    {"-p,--port", &CommandLine::port},       {"-c,--config", &CommandLine::config},
    {"-s,--station", &CommandLine::station}, {"-t,--type", &CommandLine::type},
    {"-n,--count", &CommandLine::count},     {"--width", &CommandLine::width},
    {"--trace", &CommandLine::trace},        {"--response-timeout", &CommandLine::response_timeout},
    {"--retries", &CommandLine::retries},    {"--driver", &CommandLine::driver},
    {"--in-flight", &CommandLine::in_flight}, {"--format", &CommandLine::format},
};
const std::pair<const char*, bool CommandLine::*> common_flags[] = {
    {"-j,--json", &CommandLine::json}, {"--monitor", &CommandLine::monitor}, {"--verbose", &CommandLine::verbose}};

// Called for the main program and again for each command in the table, with the same CommandLine.
// So "zarpelt -s 5 read LEVEL:0" and "zarpelt read LEVEL:0 -s 5" both leave "5" in line.station.
void add_common(CLI::App& app, CommandLine& line)
{
    for (const Common& o : common_options) app.add_option(o.name, line.*o.text);
    for (const auto& [name, flag] : common_flags) app.add_flag(name, line.*flag);
}

}  // namespace

// Any name that is not in the table, the empty one included, gives the general help.
// parse_command_line() relies on this fallback to detect an unknown topic.
std::string help_text(const std::string& command)
{
    for (const Command& c : commands)
        if (command == c.name)
            return std::string("Usage: ") + c.usage + "\n" + c.summary + ".\n\n" + c.more + "\n" + options_help +
                   "\n" + address_help + areas_help() + "\n" + exit_help;
    return tool_help();
}

// Options are registered first, then argv is parsed, and then the outcome is chosen in a fixed
// order: parse error, version, help of one command, general help or a missing command, run. The
// registrations stand outside the try block, so a mistake in them, such as one option name added
// twice to the same command, is not turned into a usage error.
Parsed parse_command_line(int argc, const char* const* argv)
{
    Parsed parsed;
    // CLI11 keeps the addresses of these fields and writes to them during parse(), so parsed must
    // stay in place until that is done.
    CommandLine& line = parsed.line;
    CLI::App app("zarpelt", "zarpelt");
    // CLI11's built-in help flag leaves parse() by an exception derived from ParseError, which the
    // catch below would report as a usage error. Removing it also frees -h and --help for the
    // plain flag added next.
    app.set_help_flag();  // help is the tool's own text
    bool help = false;
    bool version = false;
    app.add_flag("-h,--help", help);
    app.add_flag("--version", version);
    add_common(app, line);
    // A minimum of 0 lets a line without a command through, so that the code below can give its
    // own message or the help. With a maximum of 1, the second word of "help read" is taken as the
    // topic and does not open read as another command.
    app.require_subcommand(0, 1);

    std::vector<std::string> topic;
    CLI::App* help_command = app.add_subcommand("help");
    help_command->add_option("command", topic);
    std::vector<CLI::App*> subs;
    constexpr size_t command_count = sizeof commands / sizeof commands[0];
    bool sub_help_flag[command_count] = {};
    for (const Command& c : commands) {
        CLI::App* sub = app.add_subcommand(c.name);
        sub->set_help_flag();
        // subs.size() is the index this command gets at the push_back below, so flag and
        // subcommand stay paired. CLI11 holds a reference to the element, which is why the flags
        // sit in an array that does not grow.
        sub->add_flag("-h,--help", sub_help_flag[subs.size()]);
        sub->add_flag("--version", version);
        add_common(*sub, line);
        // Not marked as required: "read --help" has to parse without an address. A run can
        // therefore come back with no words at all.
        sub->add_option("words", line.words);
        // The braces give the value for the bare flag: --csv stores "long" and --csv=wide stores
        // "wide". Being a flag, it does not take the next word, so in "--csv LEVEL:0" the address
        // remains a word.
        if (std::string(c.name) == "read" || std::string(c.name) == "poll") sub->add_flag("--csv{long}", line.csv);
        if (std::string(c.name) == "poll") {
            sub->add_option("--every", line.every);
            sub->add_option("--elements", line.elements);
            sub->add_flag("--fail-fast", line.fail_fast);
        }
        if (std::string(c.name) == "scan") sub->add_option("--read", line.read);
        if (std::string(c.name) == "write") {
            sub->add_flag("--cut", line.cut);
            sub->add_flag("--merge", line.merge);
            sub->add_flag("--whole-word", line.whole_word);
        }
        subs.push_back(sub);
    }
    // "--" ends the options: every word after it is an address or a value
    // (zarpelt write T00012:0 -t long -- -1).
    int options_end = argc;
    for (int k = 1; k < argc; ++k)
        if (std::string_view(argv[k]) == "--") {
            options_end = k;
            break;
        }
    try {
        // options_end serves as argc, so CLI11 sees neither the "--" nor what follows it.
        app.parse(options_end, argv);
    } catch (const CLI::ParseError& e) {
        parsed.kind = Parsed::Kind::error;
        parsed.text = visible(e.what());  // a word typed with control characters shows them escaped
        return parsed;
    }
    // In "zarpelt write T00012:0 -t long -- -1", options_end is 5: CLI11 stores T00012:0 and this
    // loop adds "-1", which it would have read as an option. This comes after the parse because
    // CLI11 replaces the contents of the vector when it stores its words. Without a "--",
    // options_end equals argc and nothing is added.
    for (int k = options_end + 1; k < argc; ++k) line.words.push_back(argv[k]);
    if (version) {
        parsed.kind = Parsed::Kind::version;
        return parsed;
    }
    // At most one entry can be parsed, given the limit of one subcommand. The help command is not
    // in subs, so line.command stays empty for it.
    for (size_t k = 0; k < subs.size(); ++k) {
        if (!subs[k]->parsed()) continue;
        line.command = subs[k]->get_name();
        if (sub_help_flag[k]) {
            parsed.kind = Parsed::Kind::help;
            parsed.text = help_text(line.command);
            return parsed;
        }
    }
    // "zarpelt --help read" ends up here and shows the general help, since its flag belongs to the
    // main program; "zarpelt read --help" has already returned above.
    if (help_command->parsed() || help || line.command.empty()) {
        std::string wanted = topic.empty() ? "" : topic.front();
        // Equal texts mean that help_text() fell back, so the topic is not a command. This return
        // and the next leave parsed.kind as Parsed initialises it and set only the text.
        if (!wanted.empty() && help_text(wanted) == tool_help()) {
            parsed.text = "no command '" + wanted + "' (commands: read, write, poll, scan, addr)";
            return parsed;
        }
        if (line.command.empty() && !help && !help_command->parsed()) {
            parsed.text = "no command given (commands: read, write, poll, scan, addr; zarpelt --help)";
            return parsed;
        }
        parsed.kind = Parsed::Kind::help;
        parsed.text = help_text(wanted);
        return parsed;
    }
    // Reached only with line.command set to a name from the table.
    parsed.kind = Parsed::Kind::run;
    return parsed;
}

}  // namespace zarpelt::cli
