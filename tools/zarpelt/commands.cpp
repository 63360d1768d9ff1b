/*
 * Runs one command (read, write, poll, addr or scan) from the parsed command line to its exit
 * status. run_command builds a Run, configure fills it, and one do_ function takes over. Read,
 * write and poll turn addresses into Targets, load the driver and open the channel with start, and
 * only then let plan cut each Target into Jobs, since that needs the driver's answer. merged and
 * row_of bring the ends of those Jobs back to one row for output. A usage or setup failure throws
 * Stop, which run_command turns into a message and a status.
 */
#include "commands.h"

#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <thread>

#include "driver_places.h"
#include "half_duplex.h"
#include "pieces.h"
#include "report.h"
#include "session.h"
#include "numbers.h"
#include "status_text.h"
#include "system.h"

#ifndef ZARPELT_DRIVER_NAME
#define ZARPELT_DRIVER_NAME "libzar_pelt.so"
#endif

namespace zarpelt::cli {

using namespace client;
namespace {

// A failure that ends the run before anything is sent.
struct Stop {
    // An exit_ code; run_command returns it as the result of the command.
    int status;
    std::string message;
};

// Throws instead of exiting, so that run_command can still write the message, under --json also as
// a document. Code after a call may rely on the condition that was tested: number_setting
// dereferences v right after its check because a missing value never gets past stop.
[[noreturn]] void stop(int status, std::string message) { throw Stop{status, std::move(message)}; }

// One setting from the command line, else from [zarpelt], else none.
struct Source {
    std::string value;
    std::string where;  // "--station" or "[zarpelt] station in FILE"
};

std::optional<Source> setting(const std::string& given, const char* option, const ToolConfig& config,
                              const char* key, const std::string& file)
{
    // An option given as empty text counts as not given, and the parameter file is asked next.
    // where travels with the value, so a later complaint can name the option or the file entry
    // that has to be changed.
    if (!given.empty()) return Source{given, option};
    if (auto v = config.setting(key))
        return Source{*v, std::string("[zarpelt] ") + key + " in " + (file.empty() ? "the parameter file" : file)};
    return std::nullopt;
}

long long number_setting(const std::optional<Source>& s, long long fallback, long long min, long long max)
{
    // Only a value that somebody gave is checked against min and max. The fallback is returned as
    // it is, so a caller has to pass one that suits the field it goes into.
    if (!s) return fallback;
    std::optional<long long> v = parse_number(s->value, min, max);
    if (!v)
        stop(exit_usage, s->where + " '" + s->value + "' is not a number from " + std::to_string(min) + " to " +
                             std::to_string(max));
    return *v;
}

// The state of one command. configure fills it once and the command functions work from it;
// do_poll alone moves skipped_rounds and rounds_done, which the summary reads afterwards.
struct Run {
    CommandLine line;
    Session session;
    std::chrono::milliseconds every{500};
    long long rounds = 0;   // poll: 0 = until Ctrl-C
    long long count = 1;    // elements per address
    bool count_given = false;
    int width_bytes = 25;  // bytes per text element: a whole field of 24 characters and its NUL
    std::optional<ValueType> type;
    IntFormat format = IntFormat::decimal;
    uint64_t skipped_rounds = 0;  // poll: late rounds not run
    uint64_t rounds_done = 0;     // poll: rounds shown
    std::vector<std::string> driver_places;  // where the default driver was looked for

    // The session starts with default settings because the real ones depend on the parameter file,
    // which the session itself reads. configure then writes them through session.settings(),
    // before start loads the driver.
    explicit Run(const CommandLine& l) : line(l), session(Settings{}) {}
};

// Reads the parameter file and combines the command line with [zarpelt].
void configure(Run& run)
{
    const CommandLine& line = run.line;
    Settings& s = run.session.settings();
    s.config_path = line.config;
    s.monitor = line.monitor;
    s.verbose = line.verbose;
    std::string error;
    // Has to come before the first call of setting: what the command line leaves open is looked up
    // in this configuration. Its names are needed later too, for parsing addresses and for the
    // default type of an item.
    if (!run.session.read_config(error)) stop(exit_setup, error);
    const ToolConfig& config = run.session.config();
    const std::string& file = line.config;

    if (auto port = setting(line.port, "--port", config, "port", file)) s.port = port->value;
    // The range in each number_setting call is what makes the cast around it lossless: 65535 fits
    // uint16_t, 32767 fits int16_t and 0xFFFFFFFF fits uint32_t. A wider range needs a wider field
    // in the settings.
    s.station = static_cast<uint16_t>(number_setting(setting(line.station, "--station", config, "station", file), 1, 0, 65535));
    // A scan waits little for a station that is not there, and asks once.
    const bool scan = line.command == "scan";
    // 200 and 0 are only fallbacks for a scan. An option or an entry in [zarpelt] replaces them,
    // so response_timeout = 1000 in the file holds for a scan as well.
    s.response_timeout = static_cast<int16_t>(number_setting(
        setting(line.response_timeout, "--response-timeout", config, "response_timeout", file), scan ? 200 : 1000, 1, 32767));
    s.retries = static_cast<int>(number_setting(setting(line.retries, "--retries", config, "retries", file), scan ? 0 : 2, 0, 255));
    s.trace_mask = static_cast<uint32_t>(number_setting(setting(line.trace, "--trace", config, "trace", file), 0, 0, 0xFFFFFFFFLL));
    if (auto every = setting(line.every, "--every", config, "every", file)) {
        auto d = parse_duration(every->value);
        if (!d) stop(exit_usage, every->where + " '" + every->value + "' is not a duration from 1ms to 1 hour (500ms, 2s)");
        run.every = *d;
    }
    if (auto driver = setting(line.driver, "--driver", config, "driver", file)) s.driver_path = driver->value;
    else if (const char* env = std::getenv("ZARPELT_DRIVER"); env && *env) s.driver_path = env;
    else {
        // Reached only when the option, the file and a non-empty ZARPELT_DRIVER all name no
        // driver. The places are kept so that start can list them if loading fails; with a named
        // driver the list stays empty and the message stays short.
        run.driver_places = default_driver_places();
        s.driver_path = default_driver(run.driver_places);
    }

    if (!line.type.empty()) {
        run.type = parse_value_type(line.type);
        if (!run.type) stop(exit_usage, "--type '" + line.type + "' is not one of bit, int, long, real, str");
    }
    if (!line.format.empty()) {
        auto f = parse_int_format(line.format);
        if (!f) stop(exit_usage, "--format '" + line.format + "' is not one of decimal, hex, signed");
        run.format = *f;
    }
    // A given --in-flight comes first, even on a port that is recognised as RS-485; the automatic
    // limit of 1 applies only when the option is absent. On other ports the session's default
    // stays in force.
    if (!line.in_flight.empty())
        s.in_flight = static_cast<int>(number_setting(Source{line.in_flight, "--in-flight"}, SLOT_COUNT, 1, SLOT_COUNT));
    else if (tools::names_rs485(s.port))
        s.in_flight = 1;  // a half-duplex bus: pipelined requests would collide
    if (!line.csv.empty() && line.json) stop(exit_usage, "--csv and --json: choose one");
    if (!line.csv.empty() && line.csv != "long" && line.csv != "wide")
        stop(exit_usage, "--csv=" + line.csv + ": the CSV layouts are long (--csv) and wide (--csv=wide, poll)");
    if (line.csv == "wide" && line.command != "poll") stop(exit_usage, "--csv=wide is poll's: one row per round");
    // --count has two meanings. For poll it is the number of rounds, and --elements gives the
    // elements per address; for the other commands --count is the elements. So poll with
    // --elements 4 --count 10 reads four elements per address in ten rounds, while read with
    // --count 4 reads four elements once.
    const bool poll = line.command == "poll";
    const std::string& elements = poll ? line.elements : line.count;
    if (!elements.empty()) {
        // The Source is present here, so the fallback of 1 is never used. The upper limit of 32767
        // lets the count be cast to the int16_t of a Job without loss.
        run.count = number_setting(Source{elements, poll ? "--elements" : "--count"}, 1, 1, 32767);
        run.count_given = true;
    }
    // The lowest count accepted is 1, because 0 in run.rounds is the mark for a poll without end.
    // Leaving --count out is the way to get that.
    if (poll && !line.count.empty()) run.rounds = number_setting(Source{line.count, "--count"}, 0, 1, 1LL << 31);
    if (!line.width.empty())
        run.width_bytes = static_cast<int>(number_setting(Source{line.width, "--width"}, 25, 2, 255));
}

AddressParts address_of(const Run& run, const std::string& text)
{
    // Needs the names that configure has read, since a tag or an item may be given by name. On
    // failure it does not return, so callers use the parts without a check.
    AddressParts parts;
    std::string error;
    if (!parse_address(text, run.session.config().names, parts, error))
        stop(exit_usage, "address '" + text + "': " + error);
    return parts;
}

ValueType type_for(const Run& run, const AddressParts& parts)
{
    // A --type on the command line applies to each address of the command. Without it the type is
    // chosen per address, so one read can mix texts and numbers.
    return run.type ? *run.type : default_type(parts, run.session.config().names);
}

int16_t width_for(const Run& run, ValueType type)
{
    // Widths are in bits while --width is in bytes: the default of 25 gives 200 and the largest,
    // 255, gives 2040, which int16_t holds easily.
    return type == ValueType::text ? static_cast<int16_t>(8 * run.width_bytes) : default_width(type);
}

// Loads the driver and opens the channel for the given number of stations; a failure of either
// ends the run with exit_setup. Callers that have passed need_port hand over an empty port, while
// do_addr hands over the one to use, since it also works when none is configured.
void start(Run& run, size_t units, const std::string& port)
{
    std::string error;
    if (!run.session.load_driver(error)) {
        if (run.driver_places.size() > 1) {
            error += "\n(the driver is looked for in";
            for (const std::string& place : run.driver_places) error += " " + place;
            error += "; --driver FILE or ZARPELT_DRIVER names another)";
        }
        stop(exit_setup, error);
    }
    if (!run.session.open(units, error, port)) stop(exit_setup, error);
}

void need_port(const Run& run)
{
    // Kept out of configure because addr works without a port. The commands call it after their
    // addresses have been parsed, so a mistyped address is reported before a missing port.
    if (run.session.settings().port.empty())
        stop(exit_usage, "no port: give --port DEVICE[:BAUD,FORMAT] or --port tcp:HOST:PORT, "
                         "or set port in [zarpelt] of the parameter file");
}

// One address of a command with the requests it takes: a count larger
// than one request carries goes out as several, in order.
struct Target {
    std::string typed;               // the address as given
    Session::Job whole;              // as asked: address, type, count, width (a write: its values)
    // Runs parallel to parts: pieces[k] says where the values of parts[k] belong in the whole.
    // merged indexes both with one k, so they must keep the same length and order.
    std::vector<Piece> pieces;
    std::vector<Session::Job> parts;  // one per piece
};

bool bits_of_number(const Run& run, const Session::Job& j)
{
    // Word-form addresses and text items are left out, because a bit type there does not mean bit
    // positions within a number. Only text is excluded by type, so an item that is not configured
    // counts as a number here.
    return j.type == ValueType::bit && !j.address.word_form() &&
           run.session.config().names.item(j.address.item).type != ItemType::text;
}

// The requests of a target, by the driver's DataBase answer for its address.
void plan(Run& run, Target& t, bool write)
{
    const Session::Job& j = t.whole;
    int16_t size = 0, most = 0;
    // Needs an open channel, so start has to run first. most is the largest element count of one
    // request: a read of 70 elements where most is 32 takes at least three requests. When the
    // driver gives no answer, the target goes out as one request and the driver judges it.
    const bool answered = run.session.database(j.address, j.width, size, most);
    std::string error;
    // A bit write goes out as one word, a text as one field: not split.
    // A bit of a number from 32 on names no bit: the driver refuses it.
    const bool whole = !answered || (write && (j.type == ValueType::bit || j.type == ValueType::text)) ||
                       (j.type == ValueType::bit && j.address.word_form()) ||
                       (bits_of_number(run, j) && j.address.bit >= 32);
    t.pieces = whole ? std::vector<Piece>{{j.address, j.count, 0}}
                     : split_count(j.address, j.count, most, bits_of_number(run, j), error);
    // An empty list means that the count could not be split. Stopping here keeps a command from
    // sending some of its requests, and guarantees later code, such as parts[0] in do_write, at
    // least one part.
    if (t.pieces.empty()) stop(exit_usage, "'" + t.typed + "': " + error + " (the driver's DataBase answer)");
    t.parts.clear();
    for (const Piece& p : t.pieces) {
        Session::Job part = j;
        part.address = p.address;
        part.count = static_cast<int16_t>(p.count);
        // A write's part gets just its own share of the encoded values. A read's part starts empty
        // and is filled when its answer is taken in.
        part.values = write ? piece_data(j.type, j.width, j.values, p) : std::vector<uint8_t>{};
        t.parts.push_back(std::move(part));
    }
}

// The parts' ends as one: the first failure is the target's, the values
// those of every part in order.
Session::Job merged(const Target& t, bool write)
{
    Session::Job r = t.whole;
    // A read collects its values anew from the parts. A write keeps those of the whole, because
    // its row shows what was asked for.
    if (!write) r.values.clear();
    bool failed = false;
    for (size_t k = 0; k < t.parts.size(); ++k) {
        const Session::Job& p = t.parts[k];
        r.at = std::max(r.at, p.at);
        // Success needs both halves: no failure text and an outcome that is ok. do_write depends
        // on this when it gives up before sending, as it may set the failure text alone. The same
        // test stands in row_of, status_of and do_scan and has to stay alike.
        if (!failed && !(p.failure.empty() && p.outcome.ok())) {
            failed = true;
            r.outcome = p.outcome;
            r.failure = p.failure;
            r.words = p.words;
            r.kind = p.kind;
            if (t.parts.size() > 1 && !r.failure.empty()) r.failure += " (request " + std::to_string(k + 1) + " of " + std::to_string(t.parts.size()) + ")";
        }
        // Stops at the first failed part, and the values gathered before it are dropped after the
        // loop. A read in three requests whose second fails thus shows no values, rather than a
        // short list that could pass for the whole.
        if (!write && !failed) put_piece(r.type, r.width, r.values, t.pieces[k], p.values);
    }
    if (!failed && !t.parts.empty()) r.outcome = t.parts.back().outcome;
    if (failed && !write) r.values.clear();
    // With one request its text speaks for the target. With several no single text does, and
    // sent_values joins them instead.
    if (t.parts.size() == 1) r.sent = t.parts[0].sent;
    return r;
}

// What a write's requests put on the line: the value texts of every request,
// one after the other (none when one was not built).
std::optional<std::string> sent_values(const Target& t)
{
    std::string all;
    for (const Session::Job& p : t.parts) {
        std::optional<std::string> values = p.sent ? written_values(p.sent->text) : std::nullopt;
        // One part without a readable text voids the whole result, because a joined text with a
        // gap would look like everything that was sent.
        if (!values) return std::nullopt;
        all += (all.empty() ? "" : " ") + *values;
    }
    return all;
}

std::vector<uint16_t> stations_of(const Run& run, const std::vector<Target>& targets)
{
    std::vector<uint16_t> stations;
    for (const Target& t : targets) {
        uint16_t s = run.session.station_of(t.whole.address);
        // Keeps the order of first use and drops repeats: addresses at stations 2, 2 and 3 give
        // {2, 3}. The size is the number of units the channel is opened for, so a repeat would ask
        // for too many.
        if (std::find(stations.begin(), stations.end(), s) == stations.end()) stations.push_back(s);
    }
    return stations;
}

// The row of a request's end.
Row row_of(Run& run, const Session::Job& j, const std::string& typed, bool write,
           const std::vector<std::string>& typed_values = {}, const std::string& bit_note = "", size_t requests = 1,
           const std::optional<std::string>& sent = std::nullopt)
{
    {
        Row r;
        r.address = run.session.address_text(j.address);
        r.typed = typed;
        r.requests = static_cast<int>(requests);
        r.type = j.type;
        r.count = j.count;
        r.ok = j.failure.empty() && j.outcome.ok();
        r.driver_status = j.outcome.driver_status;
        r.host_status = j.outcome.host_status;
        r.time = rfc3339(j.at);
        // Empty for success. A failure that carries no kind is reported as "other", so that a
        // failed row never has an empty kind.
        r.kind = r.ok ? "" : j.kind == FailureKind::none ? "other" : failure_kind_name(j.kind);
        const std::string numbers = " (driver status " + std::to_string(j.outcome.driver_status) + ", host status " +
                                    std::to_string(j.outcome.host_status) + ")";
        // The order decides which words win. A failure text comes first, as there the status
        // numbers may say nothing; after success come the job's own words with the numbers added,
        // and last the words derived from the two numbers alone.
        r.status = !j.failure.empty() ? j.failure
                   : r.ok            ? "ok"
                   : !j.words.empty() ? j.words + numbers
                                      : outcome_words(j.outcome.driver_status, j.outcome.host_status);
        if (write) {
            // A written text is decoded over exactly the bytes that were encoded for it. The read
            // width, 200 bits by default, can be larger than the buffer of a short text.
            int16_t bits = static_cast<int16_t>(8 * j.values.size());
            r.values = decode_values(j.type, j.values, j.count, j.type == ValueType::text ? bits : j.width);
            r.typed_values = typed_values;
            // The text joined from several requests is preferred; the job's own is the stand-by
            // when none was passed in. If neither exists, the row makes no statement about what
            // was sent.
            if (sent) r.sent = sent;
            else if (j.sent) r.sent = written_values(j.sent->text);
            if (r.sent) {
                const std::string& sent = *r.sent;
                if (j.type == ValueType::bit) {
                    // A word of bits, or a state text: never the bits as typed.
                    r.differs = false;
                    if (r.ok) r.status = "ok (sent " + sent + ": " + bit_note + ")";
                } else {
                    // An accepted write may still have carried another text than the one typed,
                    // for instance a text shortened under --cut. The row then stays ok, but its
                    // status names both the sent and the typed values.
                    r.differs = values_differ(j.type, typed_values, sent);
                    if (r.ok && r.differs) {
                        std::string typed_text;
                        for (const std::string& t : typed_values) typed_text += (typed_text.empty() ? "" : " ") + t;
                        r.status = "ok (sent " + sent + " for " + typed_text + ")";
                    }
                }
            }
        } else if (r.ok) {
            r.values = decode_values(j.type, j.values, j.count, j.width);
        }
        if (r.ok && requests > 1) r.status += " (" + std::to_string(requests) + " requests)";
        return r;
    }
}

std::vector<Row> rows_of(Run& run, const std::vector<Target>& targets, bool write,
                         const std::vector<std::string>& typed_values = {}, const std::string& bit_note = "")
{
    // Gives one row per target, however many requests it took. typed_values and bit_note are
    // passed to each row alike, which fits because a write has a single target.
    std::vector<Row> rows;
    for (const Target& t : targets)
        rows.push_back(row_of(run, merged(t, write), t.typed, write, typed_values, bit_note, t.parts.size(),
                              write ? sent_values(t) : std::nullopt));
    return rows;
}

int status_of(const Run& run, const std::vector<Target>& targets)
{
    // A station whose unit start was not answered outranks a failed request, whatever the order of
    // the targets. Once exit_station is set, the else branch no longer runs, and an earlier
    // exit_failed is overwritten when such a station follows.
    int status = exit_ok;
    for (const Target& t : targets) {
        const Unit* u = run.session.unit_for(run.session.station_of(t.whole.address));
        if (u && !u->answered) status = exit_station;
        else if (status == exit_ok)
            for (const Session::Job& j : t.parts)
                if (!(j.failure.empty() && j.outcome.ok())) status = exit_failed;
    }
    return status;
}

// The run's health over every station, and its summary line.
nlohmann::ordered_json summary_json(const Run& run)
{
    // Adds up the health of the stations once, so the numbers in the document and the sentence
    // under "text" come from the same totals.
    Health total = total_of(LineWatch::instance().health());
    nlohmann::ordered_json doc = health_json(total);
    const bool poll = run.line.command == "poll";
    doc["text"] = summary_line(total, run.skipped_rounds, poll ? run.rounds_done : 0);
    if (poll) {
        doc["rounds"] = run.rounds_done;
        doc["skipped_rounds"] = run.skipped_rounds;
    }
    return doc;
}

// The summary on a line of its own: after Ctrl-C the terminal's "^C" stands
// where the line would start.
void print_summary(const Run& run, std::ostream& to)
{
    const bool poll = run.line.command == "poll";
    to << (interrupted.load() ? "\n" : "")
       << summary_line(total_of(LineWatch::instance().health()), run.skipped_rounds, poll ? run.rounds_done : 0)
       << std::endl;
}

void print_rows(Run& run, const std::string& command, const std::vector<Row>& rows, bool summary)
{
    // Each format keeps standard output readable by its consumer: JSON carries the summary inside
    // its one document, CSV sends it to standard error so that only rows reach the file, and the
    // table is followed by it directly.
    if (run.line.json) {
        nlohmann::ordered_json doc = {{"command", command}, {"port", run.session.settings().port}, {"results", rows_json(rows)}};
        if (summary) doc["summary"] = summary_json(run);
        std::cout << json_text(doc, 2) << std::endl;
    } else if (!run.line.csv.empty()) {
        std::vector<Row> one_round = rows;  // poll's layout: a read is its round 1
        for (Row& r : one_round) r.round = 1;
        std::cout << csv_header() << csv_lines(one_round, run.format) << std::flush;
        if (summary) print_summary(run, std::cerr);
    } else {
        std::cout << table(rows, run.format);
        if (summary) print_summary(run, std::cout);
        std::cout << std::flush;
    }
}

// An address with its own count: ADDRESS*N (poll, read).  An address text
// that is itself an address (a tag name may hold '*') keeps its '*'.
std::string own_count(Run& run, const std::string& text, long long& count)
{
    // Only the last '*' can open a count, and it needs text on both sides: LP0000*4 gives the
    // address LP0000 and the count 4. Other texts go back whole for address_of to judge. count is
    // written only when N is read, so the value of --count or --elements stays in force otherwise.
    const size_t star = text.rfind('*');
    if (star == std::string::npos || star == 0 || star + 1 == text.size()) return text;
    AddressParts parts;
    std::string error;
    if (parse_address(text, run.session.config().names, parts, error)) return text;
    std::optional<long long> n = parse_number(text.substr(star + 1), 1, 32767, 10);
    if (!n) stop(exit_usage, "address '" + text + "': the count after '*' is not a number from 1 to 32767");
    count = *n;
    return text.substr(0, star);
}

std::vector<Target> read_targets(Run& run, const std::vector<std::string>& words)
{
    if (words.empty()) stop(exit_usage, "no address given (zarpelt help " + run.line.command + ")");
    std::vector<Target> targets;
    for (const std::string& w : words) {
        Target t;
        // Starts from the count of the command line for each address, so that an ADDRESS*N changes
        // its own target and not those after it.
        long long count = run.count;
        t.typed = own_count(run, w, count);
        Session::Job& j = t.whole;
        j.address = address_of(run, t.typed);
        j.type = type_for(run, j.address);
        j.count = static_cast<int16_t>(count);
        j.width = width_for(run, j.type);
        targets.push_back(std::move(t));
    }
    return targets;
}

// The reads of the command line, on an open channel, planned; their
// stations' units started unless `start_units` is false (poll starts them
// in its rounds).
std::vector<Target> prepare_reads(Run& run, bool start_units = true)
{
    // The order matters. Addresses are parsed first, so a typing error is reported without loading
    // the driver. The channel must be open before plan asks for the element limits, and the units
    // are started last, so that a count that cannot be split ends the run before anything is sent.
    std::vector<Target> targets = read_targets(run, run.line.words);
    need_port(run);
    start(run, stations_of(run, targets).size(), "");
    for (Target& t : targets) plan(run, t, false);
    if (start_units) run.session.init_units(stations_of(run, targets));
    else run.session.add_units(stations_of(run, targets));
    return targets;
}

// Every part of every target, run together, in order.
void run_targets(Run& run, std::vector<Target>& targets, bool write)
{
    std::vector<Session::Job> jobs;
    // The jobs are copies in one flat list, so the parts of different targets can share the line
    // instead of running target by target.
    for (const Target& t : targets) jobs.insert(jobs.end(), t.parts.begin(), t.parts.end());
    run.session.run(jobs, write);
    size_t k = 0;
    // Results return by position: k walks the same nested order in which the copies were made.
    // Changing one of the two loops without the other would hand an answer to the wrong address.
    for (Target& t : targets)
        for (Session::Job& part : t.parts) part = std::move(jobs[k++]);
}

int do_read(Run& run)
{
    std::vector<Target> targets = prepare_reads(run);
    run_targets(run, targets, false);
    print_rows(run, "read", rows_of(run, targets, false), true);
    // Ctrl-C outranks failures in the exit status. The rows are printed before this, so what ended
    // before the interrupt is still shown.
    return interrupted.load() ? exit_interrupted : status_of(run, targets);
}

// What a write may carry, checked before anything is sent: a text of at
// most 9 characters (unless --cut), bits up to bit position 29 of the word.
void check_write(const Run& run, const Session::Job& j, const std::vector<std::string>& texts, const std::string& typed)
{
    if (j.type == ValueType::text && !run.line.cut) {
        std::string text = texts[0];
        // Leading spaces do not count towards the nine characters, and a text of spaces alone is
        // emptied. "   123456789" has twelve characters but passes, since nine remain.
        text.erase(0, text.find_first_not_of(' ') == std::string::npos ? text.size() : text.find_first_not_of(' '));
        if (text.size() > 9)
            stop(exit_usage, "the text '" + texts[0] + "' has " + std::to_string(text.size()) +
                                 " characters; the line carries 9 of a text, so it would go out as '" +
                                 text.substr(0, 9) + "' (--cut sends it so)");
    }
    if ((run.line.merge || run.line.whole_word) && !bits_of_number(run, j))
        stop(exit_usage, std::string(run.line.merge ? "--merge" : "--whole-word") +
                             " takes bits of a number-valued item at a bit-form address ('" + typed + "' is not one)");
    if (run.line.merge && run.line.whole_word) stop(exit_usage, "--merge and --whole-word: choose one");
    if (bits_of_number(run, j)) {
        // The last position counts, not the number of values: two values from bit 28 end at 29 and
        // pass, three end at 30 and stop the run.
        int last = j.address.bit + j.count - 1;
        if (last > 29)
            stop(exit_usage, "bits " + std::to_string(j.address.bit) + ".." + std::to_string(last) + " of '" + typed +
                                 "': a bit write carries bit positions 0 to 29 of the word only");
    }
}

int do_write(Run& run)
{
    const std::vector<std::string>& words = run.line.words;
    if (words.size() < 2) stop(exit_usage, "write takes an address and at least one value (zarpelt help write)");
    Session::Job j;
    j.address = address_of(run, words[0]);
    j.type = type_for(run, j.address);
    j.width = width_for(run, j.type);
    std::string error;
    std::vector<std::string> texts(words.begin() + 1, words.end());
    // encode_values also sets j.count, from the values typed. For a write --count is therefore
    // only a cross-check, and the comparison after this ends the run when the two disagree.
    if (!encode_values(j.type, texts, j.values, j.count, error))
        stop(exit_usage, "write to '" + words[0] + "' as " + type_name(j.type) + ": " + error);
    if (run.count_given && run.count != j.count)
        stop(exit_usage, "--count " + std::to_string(run.count) + " but " + std::to_string(j.count) +
                             " values given; a write's count is the number of its values");
    check_write(run, j, texts, words[0]);
    need_port(run);
    std::vector<Target> targets{Target{words[0], j, {}, {}}};
    start(run, 1, "");
    plan(run, targets[0], true);
    run.session.init_units(stations_of(run, targets));
    // Used only for a merge. plan leaves a bit write in one piece, so parts[0] is then the whole
    // request and can be rewritten in place; a write of numbers may have more parts and does not
    // touch this reference.
    Session::Job& part = targets[0].parts[0];
    const bool text_item = run.session.config().names.item(j.address.item).type == ItemType::text;
    std::string bit_note = text_item ? "the state text" : "the whole word, its other bits as 0";
    // Bits of a word are read, changed and written back unless --whole-word
    // asks for the word as given.
    const bool merge = bits_of_number(run, j) && !run.line.whole_word;
    if (merge) {
        // Read the word, change the bits, write it back from bit 0.
        Session::Job word;
        // The address keeps its item and station but starts at bit 0, so the read covers the word
        // from its beginning and not from the typed bit.
        word.address = j.address;
        word.address.bit = 0;
        word.type = ValueType::long_integer;
        word.width = default_width(word.type);
        std::vector<Session::Job> reads{word};
        run.session.run(reads, false);
        const Session::Job& got = reads[0];
        if (!(got.failure.empty() && got.outcome.ok())) {
            // The reason is put into the part that was never sent, so that rows_of and status_of
            // treat it like any failed request. Writing without the word as read would change bits
            // that nobody named.
            part.failure = "not written: the read of the word failed: " + row_of(run, got, words[0], false).status;
            part.outcome = got.outcome;
            print_rows(run, "write", rows_of(run, targets, true, texts), false);
            return interrupted.load() ? exit_interrupted : status_of(run, targets);
        }
        uint32_t value = 0;
        // Copies no more than the four bytes of value and no more than the answer holds. value
        // starts as 0, so bytes missing from a shorter answer count as 0.
        std::memcpy(&value, got.values.data(), std::min<size_t>(sizeof value, got.values.size()));
        std::string why;
        if (!merge_bits(value, j.address.bit, j.values, j.count, why)) {
            part.failure = "not written: " + why;
            print_rows(run, "write", rows_of(run, targets, true, texts), false);
            return exit_failed;
        }
        // What goes out is the word's 30 positions from bit 0, not the typed bits. Writing one
        // value at bit 3 sends 30 elements, 29 of them as they were read. This must happen before
        // run_targets, which copies the parts.
        part.address.bit = 0;
        part.count = 30;
        part.values = word_data(value);
        bit_note = "the whole word, its other bits as read";
    }
    run_targets(run, targets, true);
    if (merge) {
        // The row shows the bits as typed, at the address as typed.
        part.address = j.address;
        part.count = j.count;
        part.values = j.values;
    }
    print_rows(run, "write", rows_of(run, targets, true, texts, bit_note), false);
    return interrupted.load() ? exit_interrupted : status_of(run, targets);
}

std::string ms_text(double ms)
{
    // One decimal below 10 and none above: 3.24 becomes "3.2ms" and 48.6 becomes "49ms".
    char text[32];
    std::snprintf(text, sizeof text, ms < 10 ? "%.1fms" : "%.0fms", ms);
    return text;
}

// Each station's unit and its line health.
std::string station_lines(Run& run)
{
    const auto health = LineWatch::instance().health();
    // The headings are the first line of the table, so the width calculation covers them like any
    // other cell.
    std::vector<std::array<std::string, 9>> lines{
        {"STATION", "UNIT", "ONLINE", "REQUESTS", "OK", "FAILED", "RETRIES", "RESPONSE", "LAST ERROR"}};
    for (const Unit& u : run.session.units()) {
        auto found = health.find(u.station);
        // A station with no recorded traffic has no entry and is shown with an empty Health,
        // rather than being left out of the table.
        Health h = found == health.end() ? Health{} : found->second;
        std::string failed = std::to_string(h.failed_total());
        std::string kinds;
        for (const auto& [kind, count] : h.failed)
            if (count) kinds += (kinds.empty() ? "" : ", ") + std::to_string(count) + " " + failure_kind_name(kind);
        if (!kinds.empty()) failed += " (" + kinds + ")";
        std::string response = h.response_ms.empty() ? "-" : ms_text(h.median_ms()) + " / " + ms_text(h.p95_ms());
        std::string last = h.last_error_at ? rfc3339(*h.last_error_at) + " " + h.last_error : "-";
        // For a station whose unit start was not answered, the reason for that replaces the last
        // line error, because it is what keeps its addresses from being read.
        if (!u.answered) last = u.failure;
        // A station behind a lost port is not reached, whatever the driver's flag says.
        const bool port_lost = LineWatch::instance().port().lost;
        // Negative values mark what is not known yet and print as "-". own_answer thus has three
        // states: below 0 none yet, 0 no, above 0 yes. A lost port is tested before it and
        // overrides all three.
        lines.push_back({std::to_string(u.station), u.lu < 0 ? "-" : std::to_string(u.lu),
                         port_lost ? "no (port lost)" : u.own_answer < 0 ? "-" : u.own_answer ? "yes" : "no",
                         std::to_string(h.requests), std::to_string(h.good),
                         failed, std::to_string(h.retries), response, last});
    }
    std::array<size_t, 9> width{};
    for (const auto& l : lines)
        for (size_t c = 0; c < 9; ++c) width[c] = std::max(width[c], l[c].size());
    width[0] = std::max<size_t>(width[0], 7);
    width[1] = std::max<size_t>(width[1], 4);
    std::string out;
    for (const auto& l : lines) {
        std::string text;
        // Pads each cell to its column's width plus two spaces, except the last, whose error text
        // would only gain trailing blanks.
        for (size_t c = 0; c < 9; ++c) text += l[c] + (c < 8 ? std::string(width[c] - l[c].size() + 2, ' ') : "");
        out += text + "\n";
    }
    out += "(RESPONSE: median / 95th percentile, from the latest send to the answer)\n";
    return out;
}

std::string port_line(const Run& run)
{
    PortState p = LineWatch::instance().port();
    std::string text = "port " + run.session.settings().port + ": ";
    // The loss is tested first, so a back_at left from an earlier loss could not hide a present
    // one. lost_at is read without a check, so a state marked lost has to carry it.
    if (p.lost) text += "LOST since " + rfc3339(*p.lost_at) + ": " + p.why + "; reopening";
    else if (p.back_at) text += "open, back since " + rfc3339(*p.back_at) + " (lost " + std::to_string(p.losses) + " times)";
    else text += "open";
    return text + "\n";
}

nlohmann::ordered_json stations_json(Run& run)
{
    const auto health = LineWatch::instance().health();
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const Unit& u : run.session.units()) {
        auto found = health.find(u.station);
        // The driver's own view is reported beside "online" and can differ from it: "online" asks
        // for an answer to the station's own requests and a port that is not lost.
        const bool online = run.session.online(u);
        list.push_back({{"station", u.station}, {"unit", u.lu},
                        // its own requests answered, not behind a lost port
                        {"online", u.own_answer == 1 && !LineWatch::instance().port().lost},
                        {"driver_online", online},
                        {"answered_unit_start", u.answered},
                        {"health", health_json(found == health.end() ? Health{} : found->second)}});
    }
    return list;
}

nlohmann::ordered_json port_json(const Run& run)
{
    PortState p = LineWatch::instance().port();
    // A time that is not set becomes JSON null, so a reader can tell it from a real one without
    // parsing an empty text.
    auto when = [](const std::optional<WallClock::time_point>& t) {
        return t ? nlohmann::ordered_json(rfc3339(*t)) : nlohmann::ordered_json(nullptr);
    };
    return {{"name", run.session.settings().port}, {"lost", p.lost},      {"why", p.why},
            {"lost_at", when(p.lost_at)},          {"back_at", when(p.back_at)}, {"losses", p.losses}};
}

// Sleeps until the deadline or Ctrl-C.
void pause_until(std::chrono::steady_clock::time_point deadline)
{
    while (!interrupted.load() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
            deadline - std::chrono::steady_clock::now(), std::chrono::milliseconds(50)));
}

// Offline stations get the status request every few rounds.
constexpr long long probe_every = 3;

// An address of a poll across its rounds: its requests may end in a later
// round than the one that sent them, and never hold a round back.
struct Polled {
    Target target;
    size_t next = 0;            // the next part to send in the current send
    size_t flying = 0;          // parts on the line
    bool sending = false;       // a send of its parts has begun and not ended
    long long sent_round = 0;   // the round of the latest send
    long long ended_round = 0;  // the round in which the latest send ended
    Row row;                    // the latest send's row
    Row last_good;              // the latest row with values
    long long good_round = 0;   // the round of last_good (0: none yet)
};

// The unit starts and status requests of a poll: one on the line at a time
// for each station.
struct UnitFlights {
    // True while the request is on the line. Entries come into being on first use, as false or 0;
    // rounds are counted from 1, so a new station is never taken for one already started in this
    // round.
    std::map<uint16_t, bool> start, status;
    std::map<uint16_t, long long> start_round;  // the round of each station's latest unit start
};

// Sends what may go now: unit starts for the stations not started, and the
// parts of each address that has not been sent this round, as the room on
// the line allows; an address whose unit start is on the line waits for it.
void send_due(Run& run, std::vector<Polled>& polled, UnitFlights& units, long long round, bool probe)
{
    Session& session = run.session;
    // Unit starts and status requests are offered the room on the line before the reads, because
    // the addresses of a station that is not started depend on them.
    for (Unit& u : session.units()) {
        if (!session.room()) break;
        Unit* unit = &u;
        if (!u.answered && !units.start[u.station] && units.start_round[u.station] != round) {
            // One unit start a round: one that failed at once is not sent again at once.
            units.start[u.station] = true;
            units.start_round[u.station] = round;
            session.launch(session.submit_unit_start(u), [&session, &units, unit](Request& r, bool completed) {
                units.start[unit->station] = false;
                session.finish_unit_start(*unit, &r, completed);
            });
        } else if (probe && u.answered && !session.online(u) && !units.status[u.station]) {
            // For a station that has answered its unit start but that the driver counts as
            // offline. The flag holds back a second status request while the first is still out,
            // even if another probing round comes by.
            units.status[u.station] = true;
            session.launch(session.submit_status(u), [&session, &units, unit](Request& r, bool completed) {
                units.status[unit->station] = false;
                session.finish_status(*unit, r, completed);
            });
        }
    }
    for (Polled& p : polled) {
        if (!p.sending) {
            if (p.sent_round == round) continue;  // one send a round
            const Unit* u = session.unit_for(session.station_of(p.target.whole.address));
            // Waits only while the unit start is on the line. Once it has failed, the address goes
            // on: submit gives no request, nothing flies, and take_ended reports the failure in
            // this round. An absent station therefore shows a failed row, not an endless wait.
            if (u && !u->answered && units.start[u->station]) continue;
            p.sending = true;
            p.next = 0;
            p.sent_round = round;
        }
        // Stops when the line has no more room. next keeps the place and sending stays set, so a
        // later call goes on with the remaining parts, in a later round too, without counting as a
        // new send.
        while (p.next < p.target.parts.size() && session.room()) {
            Session::Job& part = p.target.parts[p.next++];
            std::unique_ptr<Request> request = session.submit(part, false);
            if (!request) continue;  // not sent: its station's unit start failed
            // Counted before the launch, so that the callback finds the part included however soon
            // it runs. take_ended takes 0 as the sign that nothing of the send is still out.
            ++p.flying;
            // The callback keeps the addresses of this entry and of its part and may run rounds
            // later. Neither polled nor the parts may be resized once sending has begun; do_poll
            // fills both before the first round.
            Polled* self = &p;
            session.launch(std::move(request), [&session, self, &part](Request& r, bool completed) {
                session.finish(part, r, completed, false);
                --self->flying;
            });
        }
    }
}

// The sends that ended: their rows, in the round in which they ended.
void take_ended(Run& run, std::vector<Polled>& polled, long long round, bool& any_failed)
{
    for (Polled& p : polled) {
        // A send has ended when its parts have all been offered and none is on the line. Testing
        // flying alone would end it early, while parts are still waiting for room.
        if (!p.sending || p.flying || p.next < p.target.parts.size()) continue;
        p.sending = false;
        p.ended_round = round;
        p.row = row_of(run, merged(p.target, false), p.target.typed, false, {}, "", p.target.parts.size());
        p.row.round = round;
        if (p.row.ok) {
            // Kept apart from row, which the next failure overwrites. round_row falls back on it
            // to show the latest values while a send is out.
            p.last_good = p.row;
            p.good_round = round;
        } else {
            any_failed = true;
        }
    }
}

// An address's row in a round: its send's end, or, while it is on the line,
// "waiting" with the latest values marked stale.
Row round_row(Run& run, const Polled& p, long long round)
{
    // For example, an address last read in round 2, sent again in round 3 and still out in round 4
    // shows the values of round 2 with "waiting (sent in round 3); value of round 2, stale".
    if (p.ended_round == round) return p.row;
    Row r = p.good_round ? p.last_good : Row{};
    if (!p.good_round) {
        r.address = run.session.address_text(p.target.whole.address);
        r.typed = p.target.typed;
        r.type = p.target.whole.type;
        r.count = p.target.whole.count;
    }
    r.round = round;
    // The copied row was ok in its own round and has to be unmarked, or old values would pass for
    // an answer of this one. Waiting is not failing either: any_failed is set only in take_ended.
    r.ok = false;
    r.waiting = true;
    r.stale = p.good_round != 0;
    r.value_round = p.good_round;
    r.kind.clear();
    r.time = rfc3339(WallClock::now());
    const Unit* u = run.session.unit_for(run.session.station_of(p.target.whole.address));
    r.status = p.sending && !(u && !u->answered)
                   ? "waiting (sent in round " + std::to_string(p.sent_round) + ")"
                   : "waiting for the unit start of station " + std::to_string(u ? u->station : 0);
    if (r.stale) r.status += "; value of round " + std::to_string(p.good_round) + ", stale";
    return r;
}

// Lands what ends until the deadline, sending what may go as room frees;
// ends early once every address has ended in this round.
void run_round(Run& run, std::vector<Polled>& polled, UnitFlights& units, long long round,
               std::chrono::steady_clock::time_point deadline, bool probe, bool& any_failed)
{
    for (;;) {
        send_due(run, polled, units, round, probe);
        take_ended(run, polled, round, any_failed);
        bool all = true;
        // Compares the round of the end, not of the send, so an address sent in an earlier round
        // counts as done when its answer comes in now.
        for (const Polled& p : polled) all = all && p.ended_round == round;
        if (all || interrupted.load() || std::chrono::steady_clock::now() >= deadline) return;
        if (run.session.flying() == 0) {
            // Nothing on the line and something not sent: only a unit start
            // would let it go, in a later round.
            pause_until(deadline);
            return;
        }
        run.session.land(deadline);
    }
}

// Until the deadline, what ends is landed (its row shows in the next round).
void land_until(Run& run, std::chrono::steady_clock::time_point deadline)
{
    while (!interrupted.load() && std::chrono::steady_clock::now() < deadline) {
        if (run.session.flying() == 0) {
            pause_until(deadline);
            return;
        }
        run.session.land(deadline);
    }
}

int do_poll(Run& run)
{
    std::vector<Target> targets = prepare_reads(run, false);
    std::vector<Polled> polled;
    for (Target& t : targets) {
        polled.emplace_back();
        polled.back().target = std::move(t);
    }
    UnitFlights units;

    // Redrawing applies only to the table on an output that can do it; JSON and CSV go out as a
    // plain stream even on a terminal.
    const bool live = !run.line.json && run.line.csv.empty() && can_redraw(stdout);
    const auto begin = std::chrono::steady_clock::now();
    // Taken once beside the steady start. Round times are this plus the steady time passed, so the
    // distances between rows stay true when the system clock is set during a poll.
    const WallClock::time_point wall_begin = WallClock::now();
    bool complete_round = false, any_failed = false;
    long long slot = 0;  // the period slot of the round
    if (run.line.csv == "long") std::cout << csv_header() << std::flush;
    for (long long round = 1; run.rounds == 0 || round <= run.rounds; ++round) {
        if (round > 1) {
            land_until(run, begin + slot * run.every);
            if (interrupted.load()) break;
        }
        const auto round_start = std::chrono::steady_clock::now();
        const auto deadline = begin + (slot + 1) * run.every;
        // Cleared for the round so that --fail-fast sees this round's failures alone, then joined
        // again with the earlier ones, which decide the exit status at the end.
        bool failed_before = any_failed;
        any_failed = false;
        run_round(run, polled, units, round, deadline, round > 1 && round % probe_every == 0, any_failed);
        const bool round_failed = any_failed;
        any_failed = any_failed || failed_before;
        // A round cut short by Ctrl-C is left out of the output and of rounds_done, so each round
        // that is shown ran to its end or its deadline.
        if (interrupted.load()) break;
        // The next round keeps to the period: a slot whose whole period
        // passed while this round was shown is skipped and counted.
        const auto now = std::chrono::steady_clock::now();
        const long long current = slot;
        // With a period of 500 ms, a round of slot 0 that is over at 120 ms leads to slot 1, at
        // 500 ms. If it is over at 1700 ms, slots 1 and 2 have passed entirely; slot becomes 3,
        // two rounds are counted as skipped, and the next starts at once with its deadline at 2000
        // ms.
        slot = current + 1;
        while (begin + (slot + 1) * run.every <= now) ++slot;
        run.skipped_rounds += static_cast<uint64_t>(slot - current - 1);
        std::vector<Row> rows;
        for (const Polled& p : polled) rows.push_back(round_row(run, p, round));
        ChannelStats stats = run.session.statistics();
        double at = std::chrono::duration<double>(round_start - begin).count();
        complete_round = true;
        run.rounds_done = static_cast<uint64_t>(round);
        const std::string when = rfc3339(wall_begin + std::chrono::duration_cast<WallClock::duration>(round_start - begin));
        if (run.line.json) {
            nlohmann::ordered_json doc = {{"round", round},
                                          {"time", when},
                                          {"elapsed", at},
                                          {"results", rows_json(rows)},
                                          {"stations", stations_json(run)},
                                          {"port", port_json(run)},
                                          {"statistics", {{"timeouts", stats.timeouts}, {"retries", stats.retries}, {"orphans", stats.orphans},
                                                          {"noise_lines", LineWatch::instance().noise_lines()},
                                                          {"demoted", stats.demoted}}},
                                          {"skipped_rounds", run.skipped_rounds}};
            std::cout << json_text(doc) << std::endl;
        } else if (run.line.csv == "wide") {
            // The wide header is made from the rows and so has to wait for the first round, while
            // the long one is fixed and goes out before the loop.
            if (round == 1) std::cout << csv_wide_header(rows);
            std::cout << csv_wide_line(rows, round, when, run.format) << std::flush;
        } else if (!run.line.csv.empty()) {
            std::cout << csv_lines(rows, run.format) << std::flush;
        } else {
            char head[200];
            std::snprintf(head, sizeof head, "round %lld at %.1f s (%s), every %lld ms, port %s%s\n", round, at,
                          when.c_str(), static_cast<long long>(run.every.count()), run.session.settings().port.c_str(),
                          live ? "  (Ctrl-C ends)" : "");
            std::string view = std::string(head) + table(rows, run.format) + "\n" + station_lines(run) + port_line(run) +
                               "channel: timeouts " + std::to_string(stats.timeouts) + ", retries " +
                               std::to_string(stats.retries) + ", orphans " + std::to_string(stats.orphans) +
                               ", noise lines " + std::to_string(LineWatch::instance().noise_lines()) +
                               ", demoted " + std::to_string(stats.demoted) +
                               ", late rounds skipped " + std::to_string(run.skipped_rounds) + "\n";
            // The live view redraws the screen from its top, unless the
            // monitor writes to the same terminal; otherwise rounds follow each other.
            const bool redraw = live && !(run.session.settings().monitor && can_redraw(stderr));
            // The first sequence moves the cursor to the top left and the second clears from there
            // to the end of the screen. The view is built completely beforehand and written in one
            // go.
            std::cout << (redraw ? "\x1b[H\x1b[J" : "") << view << (redraw ? "" : "\n") << std::flush;
        }
        if (run.line.fail_fast && round_failed) break;
    }
    // The summary, also after Ctrl-C.
    if (run.line.json) std::cout << json_text({{"summary", summary_json(run)}}) << std::endl;
    else print_summary(run, run.line.csv.empty() ? std::cout : std::cerr);
    // Ctrl-C is the usual end of a poll without --count, so it counts as an interruption only when
    // no round was completed. Otherwise the stations and failures decide, with a station that is
    // not started ahead of a failed request.
    if (!complete_round) return exit_interrupted;
    for (const Unit& u : run.session.units())
        if (!u.answered) return exit_station;
    return any_failed ? exit_failed : exit_ok;
}

// scan: station numbers as "0-63", "1,3,7-9" or several words of them.
std::vector<uint16_t> scan_stations(const std::vector<std::string>& words)
{
    constexpr size_t most = 4096;
    std::vector<uint16_t> stations;
    auto bad = [](const std::string& part) {
        stop(exit_usage, "station list '" + part + "': give station numbers 0..65535 and ranges (0-63, 1,3,7-9)");
    };
    for (const std::string& word : words) {
        std::stringstream in(word);
        std::string part;
        while (std::getline(in, part, ',')) {
            // The search starts at the second character, so a leading '-' is not taken for a
            // range: "-5" stays one number and falls outside 0 to 65535. "0-63" gives 0 and 63,
            // and a part without a dash uses its one number as both ends.
            const size_t dash = part.find('-', 1);
            auto from = parse_number(part.substr(0, dash), 0, 65535, 10);
            auto to = dash == std::string::npos ? from : parse_number(part.substr(dash + 1), 0, 65535, 10);
            if (!from || !to || *to < *from) bad(part);
            for (long long n = *from; n <= *to; ++n) {
                // Repeats are dropped, so "1-3,2" gives 1, 2 and 3. do_scan relies on it, as it
                // keeps one entry and one unit start per station.
                if (std::find(stations.begin(), stations.end(), n) == stations.end())
                    stations.push_back(static_cast<uint16_t>(n));
                // Checked inside the loop, so "0-65535" stops at the 4097th station instead of
                // building the full list first.
                if (stations.size() > most)
                    stop(exit_usage, "a scan takes at most " + std::to_string(most) + " stations");
            }
        }
    }
    if (stations.empty()) stop(exit_usage, "scan takes stations: zarpelt scan 0-63 (zarpelt help scan)");
    return stations;
}

// What a scan reads at each station: an area (LP0000, DI0003:PV, the item PV
// when none is given) or a tag address (LEVEL:0), read through each
// station's unit.
Session::Job scan_read(Run& run, const std::string& what, uint16_t station)
{
    const Names& names = run.session.config().names;
    AddressParts parts;
    std::string error;
    Session::Job j;
    // A tag address carries no station, so the same tag is read through each station in turn by
    // way of via. Anything else is taken for an area and gets the station in front: LP0000 at
    // station 5 is tried as "5:LP0000" and, if that does not parse, as "5:LP0000:0".
    if (parse_address(what, names, parts, error) && parts.is_tag()) {
        j.address = parts;
        j.via = station;
    } else {
        std::string text = std::to_string(station) + ":" + what;
        if (!parse_address(text, names, parts, error) && !parse_address(text + ":0", names, parts, error))
            stop(exit_usage, "--read '" + what + "': " + error + " (an area such as LP0000 or LP0000:PV, or a tag address)");
        j.address = parts;
    }
    j.type = type_for(run, j.address);
    j.count = 1;
    j.width = width_for(run, j.type);
    return j;
}

struct Scanned {
    // The path is start, starting, read, reading, done, with done also reached straight from
    // starting when the unit start fails. The two -ing steps mean that a request is out; the loop
    // launches nothing for them, so no station is asked twice.
    enum class Step { start, starting, read, reading, done } step = Step::start;
    uint16_t station = 0;
    Session::Job job;
    std::string result;  // answers, absent, refuses the area, garbled, error
    std::string detail;
};

// How a unit start or a read that failed ended, in a scan's words.
std::string scan_result(FailureKind kind, bool unit_start)
{
    switch (kind) {
    case FailureKind::no_response:
    // Silence and a station that the driver counts as offline mean the same for a scan. Only a
    // refusal is worded by step, because a station that refuses has answered and is there.
    case FailureKind::offline: return "absent";
    case FailureKind::garbled: return "garbled";
    case FailureKind::refused: return unit_start ? "refuses the unit start" : "refuses the area";
    default: return "error";
    }
}

int do_scan(Run& run)
{
    std::vector<uint16_t> stations = scan_stations(run.line.words);
    const std::string what = run.line.read.empty() ? "LP0000:0" : run.line.read;
    need_port(run);
    std::vector<Scanned> scanned;
    // Built before the driver is loaded, so a bad --read ends the run early. The list must not
    // grow after this, because the callbacks keep pointers to its entries.
    for (uint16_t s : stations) scanned.push_back(Scanned{Scanned::Step::start, s, scan_read(run, what, s), "", ""});
    start(run, stations.size(), "");
    Session& session = run.session;
    session.add_units(stations);
    // Everything goes out pipelined, the unit start of each station and,
    // once it is answered, its read.
    for (;;) {
        bool open = false;
        for (Scanned& x : scanned) {
            if (x.step == Scanned::Step::done) continue;
            open = true;
            if (!session.room()) continue;
            Scanned* self = &x;
            if (x.step == Scanned::Step::start) {
                x.step = Scanned::Step::starting;
                Unit* unit = nullptr;
                for (Unit& u : session.units())
                    if (u.station == x.station) unit = &u;
                session.launch(session.submit_unit_start(*unit), [&session, self, unit](Request& r, bool completed) {
                    session.finish_unit_start(*unit, &r, completed);
                    if (unit->answered) {
                        self->step = Scanned::Step::read;
                        return;
                    }
                    self->step = Scanned::Step::done;
                    // A request that did not complete is called an error whatever its kind, since
                    // start_kind speaks for the station only after a completed one.
                    self->result = completed ? scan_result(unit->start_kind, true) : "error";
                    self->detail = unit->failure;
                });
            } else if (x.step == Scanned::Step::read) {
                x.step = Scanned::Step::reading;
                std::unique_ptr<Request> request = session.submit(x.job, false);
                if (!request) {
                    x.step = Scanned::Step::done;
                    x.result = "error";
                    x.detail = x.job.failure;
                    continue;
                }
                session.launch(std::move(request), [&session, self](Request& r, bool completed) {
                    session.finish(self->job, r, completed, false);
                    self->step = Scanned::Step::done;
                    const bool ok = completed && self->job.failure.empty() && self->job.outcome.ok();
                    self->result = ok ? "answers" : completed ? scan_result(self->job.kind, false) : "error";
                });
            }
        }
        if (!open || interrupted.load()) break;
        // Returns to the loop after 200 ms at the latest, so that Ctrl-C is noticed even while the
        // stations stay silent.
        session.land(std::chrono::steady_clock::now() + std::chrono::milliseconds(200));
    }
    // With the deadline already reached this waits for nothing more; it only takes in what has
    // ended, so those stations keep their result in the output.
    if (interrupted.load()) session.land(std::chrono::steady_clock::now());

    // The four headline results are entered with 0 so that JSON and the tally show them even when
    // none occurred. Others, such as "error" or "interrupted", appear when first counted and are
    // added to the tally at its end.
    std::map<std::string, size_t> counts{{"answers", 0}, {"absent", 0}, {"refuses the area", 0}, {"garbled", 0}};
    std::vector<Row> rows;
    for (Scanned& x : scanned) {
        // No result yet means that the scan was cut off before this station was done.
        if (x.result.empty()) x.result = "interrupted";
        ++counts[x.result];
        Row r = row_of(run, x.job, std::to_string(x.station), false);
        if (x.result != "answers") {
            r.values.clear();
            // Failures of the unit start brought their own text. For a failed read the row's
            // status is the explanation.
            if (x.detail.empty()) x.detail = r.status;
        }
        r.status = x.detail;
        rows.push_back(std::move(r));
    }
    std::string tally = std::to_string(scanned.size()) + " stations: " + std::to_string(counts["answers"]) +
                        " answer, " + std::to_string(counts["absent"]) + " absent, " +
                        std::to_string(counts["refuses the area"]) + " refuse the area, " +
                        std::to_string(counts["garbled"]) + " garbled";
    for (const auto& [key, n] : counts)
        if (n && key != "answers" && key != "absent" && key != "refuses the area" && key != "garbled")
            tally += ", " + std::to_string(n) + " " + key;

    if (run.line.json) {
        nlohmann::ordered_json list = nlohmann::ordered_json::array();
        for (size_t k = 0; k < scanned.size(); ++k) {
            nlohmann::ordered_json row = row_json(rows[k]);
            nlohmann::ordered_json item = {{"station", scanned[k].station}, {"result", scanned[k].result},
                                           {"read", rows[k].address}, {"values", row["values"]},
                                           {"detail", scanned[k].detail}, {"driver_status", row["driver_status"]},
                                           {"host_status", row["host_status"]}};
            list.push_back(std::move(item));
        }
        nlohmann::ordered_json tallies = nlohmann::ordered_json::object();
        for (const auto& [key, n] : counts) tallies[key] = n;
        std::cout << json_text({{"command", "scan"}, {"port", session.settings().port}, {"read", what},
                                {"stations", list}, {"counts", tallies}, {"text", tally},
                                {"summary", summary_json(run)}},
                               2)
                  << std::endl;
    } else {
        std::vector<std::array<std::string, 4>> lines{{"STATION", "RESULT", "VALUE", "DETAIL"}};
        for (size_t k = 0; k < scanned.size(); ++k) {
            std::string values;
            for (const Value& v : rows[k].values) values += (values.empty() ? "" : " ") + v.shown(run.format);
            lines.push_back({std::to_string(scanned[k].station), scanned[k].result, values.empty() ? "-" : values,
                             scanned[k].result == "answers" ? rows[k].address : scanned[k].detail});
        }
        std::array<size_t, 4> width{};
        for (const auto& l : lines)
            for (size_t c = 0; c < 4; ++c) width[c] = std::max(width[c], l[c].size());
        for (const auto& l : lines) {
            std::string text;
            for (size_t c = 0; c < 4; ++c) text += l[c] + (c < 3 ? std::string(width[c] - l[c].size() + 2, ' ') : "");
            while (!text.empty() && text.back() == ' ') text.pop_back();
            std::cout << text << "\n";
        }
        std::cout << tally << "\n";
        print_summary(run, std::cout);
    }
    if (interrupted.load()) return exit_interrupted;
    // Absent stations do not make a scan fail: a single answer is enough for exit_ok, and
    // exit_failed means that no station answered.
    return counts["answers"] ? exit_ok : exit_failed;
}

const char* form_words(const AddressParts& p)
{
    return p.is_tag() ? (p.word_form() ? "tag, word form" : "tag, bit form")
                      : (p.word_form() ? "device area, word form" : "device area, bit form");
}

const char* item_type_words(ItemType t)
{
    switch (t) {
    case ItemType::integer: return "I, integer";
    case ItemType::number: return "N, number";
    case ItemType::text: return "S, text";
    default: return "not configured";
    }
}

int do_addr(Run& run)
{
    if (run.line.words.size() != 1) stop(exit_usage, "addr takes one address (zarpelt help addr)");
    const std::string& typed = run.line.words[0];
    AddressParts p = address_of(run, typed);
    const Names& names = run.session.config().names;
    ValueType type = type_for(run, p);
    int16_t width = width_for(run, type);

    // DataBase needs an open channel; without a port one on a local socket
    // does (nothing is sent on it).
    Loopback loopback;
    std::string port = run.session.settings().port;
    // The driver and a channel are needed even to explain an address, because the element limits
    // come from DataBase. The loopback lives until the function returns and so outlasts the
    // question put to the channel.
    if (port.empty()) port = loopback.port_name();
    if (port.empty()) stop(exit_setup, "no --port given and no local socket could be made for the channel");
    start(run, 1, port);
    int16_t size = 0, most = 0;
    // A missing answer is no failure of the command: the text output says "no answer", JSON sets
    // ok to false, and the status stays exit_ok.
    bool answered = run.session.database(p, width, size, most);
    std::string text = run.session.address_text(p);
    Address a = to_address(p);
    char words[64];
    std::snprintf(words, sizeof words, "UnitType 0x%08X, Addr 0x%08X", static_cast<unsigned>(a.unit_type()),
                  static_cast<unsigned>(a.addr()));
    const ItemName& item = names.item(p.item);
    std::string item_name = item.name ? *item.name : "";

    if (run.line.json) {
        nlohmann::ordered_json doc = {{"typed", typed},
                              {"unit_type", p.type},
                              {"form", form_words(p)},
                              {p.is_tag() ? "tag" : "station", p.number},
                              {"item", p.item},
                              {"item_name", item.name ? nlohmann::ordered_json(*item.name) : nlohmann::ordered_json(nullptr)},
                              {"item_type", item_type_words(item.type)},
                              {"UnitType", a.unit_type()},
                              {"Addr", a.addr()},
                              {"database", {{"type", type_name(type)}, {"BW", width}, {"elemSize", size}, {"maxElems", most}, {"ok", answered}}},
                              {"driver_text", text}};
        if (!p.is_tag()) {
            doc["prefix"] = area_prefix(p.type);
            doc["address"] = p.address;
        }
        if (!p.word_form()) doc["bit"] = p.bit;
        if (p.is_tag() && names.tag(p.number)) doc["tag_name"] = *names.tag(p.number);
        std::cout << json_text(doc, 2) << std::endl;
        return exit_ok;
    }
    std::ostringstream out;
    out << "address     " << typed << "\n";
    out << "unit type   " << p.type << ": " << form_words(p);
    // The low four bits of the unit type are the number of the area prefix; the rest tells tag
    // from area and word form from bit form.
    if (!p.is_tag()) out << " " << area_prefix(p.type) << " (prefix " << (p.type & 15) << ")";
    out << "\n";
    if (p.is_tag()) {
        out << "tag         " << p.number;
        if (names.tag(p.number)) out << " (" << *names.tag(p.number) << ")";
        out << "\n";
    } else {
        out << "station     " << p.number << "\n";
        out << "area        " << area_prefix(p.type) << ", address " << p.address << "\n";
    }
    out << "item        " << p.item << " (" << (item_name.empty() ? "no name" : item_name) << ", "
        << item_type_words(item.type) << ")\n";
    if (!p.word_form()) out << "bit         " << static_cast<int>(p.bit) << "\n";
    out << "DCB         " << words << "\n";
    out << "DataBase    ";
    if (answered)
        out << "element size " << size << " bits, at most " << most << " elements per request (as "
            << type_name(type) << ")\n";
    else
        out << "no answer\n";
    out << "driver text " << text << "\n";
    if (!item.name) out << "note        item " << p.item << " has no name: its requests fail with status 41 (DT" << p.item << " = NAME:TYPE)\n";
    std::cout << out.str() << std::flush;
    return exit_ok;
}

}  // namespace

int run_command(const CommandLine& line)
{
    Run run(line);
    try {
        // Comes before configure, so that the log is in place when the parameter file is read and
        // the driver is loaded later.
        RuntimeLog::install(line.verbose);
        configure(run);
        if (line.command == "read") return do_read(run);
        if (line.command == "write") return do_write(run);
        if (line.command == "poll") return do_poll(run);
        if (line.command == "addr") return do_addr(run);
        if (line.command == "scan") return do_scan(run);
        stop(exit_usage, "unknown command '" + line.command + "'");
    } catch (const Stop& s) {
        // The error goes out twice under --json: as a document on standard output for the program
        // that reads it, and as plain text on standard error. The hint at the help page is added
        // only for usage errors, where another command line can help.
        if (line.json)
            std::cout << json_text({{"command", line.command},
                                    {"error", s.message},
                                    {"exit_status", s.status},
                                    {"time", rfc3339(WallClock::now())}},
                                   2)
                      << std::endl;
        std::fprintf(stderr, "zarpelt: %s\n", s.message.c_str());
        if (s.status == exit_usage) std::fprintf(stderr, "Try 'zarpelt help %s'.\n", line.command.c_str());
        return s.status;
    }
}

}  // namespace zarpelt::cli
