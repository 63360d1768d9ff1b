// The command line of every program of the tree, in one style: CLI11 reads
// it; the program's own text is its help (-h, --help); an option given more
// than once keeps its last value; a flag takes no value (--reorder=1 is
// refused); a usage error is "PROGRAM: WHY" and "Try 'PROGRAM --help'." on
// standard error with status 2.
#pragma once

#include <CLI/CLI.hpp>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "visible_text.h"
#include "zarpelt_version.h"

namespace zarpelt::tools {

constexpr int usage_status = 2;

// An App of the common style (before its options are added).
inline void common_style(CLI::App& app)
{
    app.set_help_flag();  // the help is the program's own text
    app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
}

inline CLI::Option* add_flag(CLI::App& app, const std::string& names, bool& to)
{
    return app.add_flag(names, to)->disable_flag_override();
}

// -h, --help and --version as plain flags.
inline void add_help_and_version(CLI::App& app, bool& help, bool& version)
{
    add_flag(app, "-h,--help", help);
    add_flag(app, "--version", version);
}

// An option that may be given more than once, one value each time.
inline CLI::Option* add_repeated(CLI::App& app, const std::string& names, std::vector<std::string>& to)
{
    return app.add_option(names, to)
        ->type_size(1)
        ->allow_extra_args(false)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
}

// False with CLI11's reason, control characters shown escaped.
inline bool parse(CLI::App& app, std::vector<std::string> args, std::string& error)
{
    std::vector<std::string> reversed(args.rbegin(), args.rend());  // CLI11 takes them last first
    try {
        app.parse(reversed);
    } catch (const CLI::ParseError& e) {
        error = visible(e.what());
        return false;
    }
    return true;
}

inline bool parse(CLI::App& app, int argc, const char* const* argv, std::string& error)
{
    return parse(app, std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc), error);
}

inline int usage_error(const char* program, const std::string& why)
{
    std::fprintf(stderr, "%s: %s\nTry '%s --help'.\n", program, why.c_str(), program);
    return usage_status;
}

// Reads the command line of program into app (of the common style): a usage
// error, --help (help_text on standard output) and --version end the
// program with the status returned; nothing when it goes on.
inline std::optional<int> read_command_line(CLI::App& app, const char* program, const char* help_text, int argc,
                                            const char* const* argv)
{
    bool help = false, version = false;
    add_help_and_version(app, help, version);
    if (std::string error; !parse(app, argc, argv, error)) return usage_error(program, error);
    if (help) std::fputs(help_text, stdout);
    else if (version) std::printf("%s %s\n", program, ZARPELT_VERSION);
    else return std::nullopt;
    return 0;
}

}  // namespace zarpelt::tools
