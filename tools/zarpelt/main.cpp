// zarpelt: reads and writes a line of stations through the zar_pelt driver
// loaded on the host runtime.  docs/zarpelt.md is the manual.
#include <csignal>
#include <cstdio>

#include "commands.h"
#include "session.h"
#include "zarpelt_version.h"

namespace {

void on_interrupt(int) { zarpelt::client::interrupted.store(true); }

}  // namespace

int main(int argc, char** argv)
{
    using namespace zarpelt::cli;
    Parsed parsed = parse_command_line(argc, argv);
    if (parsed.kind == Parsed::Kind::help) {
        std::fputs(parsed.text.c_str(), stdout);
        return exit_ok;
    }
    if (parsed.kind == Parsed::Kind::version) {
        std::printf("zarpelt %s\n", ZARPELT_VERSION);
        return exit_ok;
    }
    if (parsed.kind == Parsed::Kind::error) {
        std::fprintf(stderr, "zarpelt: %s\nTry 'zarpelt --help'.\n", parsed.text.c_str());
        return exit_usage;
    }
    std::signal(SIGINT, on_interrupt);
    std::signal(SIGTERM, on_interrupt);
    return run_command(parsed.line);
}
