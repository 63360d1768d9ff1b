// The command line of zarpelt:
//
//   zarpelt [OPTIONS] COMMAND [OPTIONS] ARGUMENTS
//
// with the commands read, write, poll, addr and help.  The options common
// to all commands may stand before or after the command.  Values are kept
// as given; the run checks them (with the [zarpelt] defaults in place).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zarpelt::cli {

struct CommandLine {
    std::string command;             // "read", "write", "poll", "addr"
    std::vector<std::string> words;  // addresses, and a write's values

    // Empty: not given.
    std::string port, config, station, type, count, width, trace, response_timeout, retries, every, elements, driver;
    std::string in_flight, format;
    std::string read;                // scan: the area or tag read at each station
    bool json = false;
    std::string csv;         // "long": one CSV row per value (per round); "wide": poll, one row per round
    bool monitor = false;
    bool verbose = false;
    bool cut = false;        // write: send a text longer than a field holds, cut
    bool merge = false;      // write: bits read, changed and written back (the default)
    bool whole_word = false; // write: bits sent as the whole word, its other bits 0
    bool fail_fast = false;  // poll: stop at the first round with a failure
};

// What parse_command_line decided.
struct Parsed {
    enum class Kind { run, help, version, error } kind = Kind::error;
    CommandLine line;
    std::string text;  // help text to print, or the error message
};

Parsed parse_command_line(int argc, const char* const* argv);

// The help text of one command, or of the tool when command is empty or
// unknown.
std::string help_text(const std::string& command);

}  // namespace zarpelt::cli
