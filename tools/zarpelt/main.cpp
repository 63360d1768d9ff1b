// zarpelt: reads and writes a line of stations through the zar_pelt driver
// loaded on the host runtime.  docs/zarpelt.md is the manual.
#include <csignal>
#include <cstdio>

#include "command_line.h"
#include "commands.h"
#include "session.h"
#include "zarpelt_version.h"

static_assert(zarpelt::cli::exit_usage == zarpelt::tools::usage_status);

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
    if (parsed.kind == Parsed::Kind::error) return zarpelt::tools::usage_error("zarpelt", parsed.text);
    std::signal(SIGINT, on_interrupt);
    std::signal(SIGTERM, on_interrupt);
    return run_command(parsed.line);
}
