// zarpelt-station: the station simulator, the driver's peer for tests and
// demonstrations.  See docs/station.md.
#include <signal.h>
#include <sys/prctl.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "engine.h"
#include "line.h"
#include "link.h"
#include "command_line.h"
#include "options.h"
#include "plant.h"
#include "serve.h"
#include "zarpelt_version.h"

namespace {

// main() hands this flag to serve(). The handlers only store to their flags, because a signal
// handler may portably do little else.
volatile std::sig_atomic_t stop_requested = 0;

volatile std::sig_atomic_t wake_requested = 0;
void on_stop_signal(int) { stop_requested = 1; }
void on_wake_signal(int) { wake_requested = 1; }

// All of it goes to stderr, so it does not mix with the listening line on stdout. The seed is
// included because the same seed repeats the random fault choices.
void print_statistics(const station::LinkStats& s, const station::Line& line, unsigned long clients,
                      std::uint64_t seed)
{
    std::fprintf(stderr,
                 "zarpelt-station: requests %lu: answered %lu, refused %lu, not understood %lu, "
                 "unknown station %lu\n",
                 s.requests, s.answered, s.refused, s.not_understood, s.unknown_station);
    std::fprintf(stderr,
                 "zarpelt-station: answers sent %lu; faults: dropped %lu, silenced %lu, garbled %lu, "
                 "noise %lu, split %lu, reordered pairs %lu\n",
                 s.sent, s.dropped, s.silenced, s.garbled, s.noise, s.split, s.reordered);
    std::string served = line.is_tcp() ? ", clients " + std::to_string(clients) : "";
    std::fprintf(stderr, "zarpelt-station: bytes in %llu, bytes out %llu%s, seed %llu\n", s.bytes_in,
                 s.bytes_out, served.c_str(), static_cast<unsigned long long>(seed));
}

}  // namespace

int main(int argc, char** argv)
{
    using namespace station;
    Options options;
    std::string error;
    if (!parse_options(std::vector<std::string>(argv + 1, argv + argc), options, error))
        return zarpelt::tools::usage_error("zarpelt-station", error);
    // Tested after the whole command line has parsed, so --help beside a bad option ends in the
    // usage error.
    if (options.help) {
        std::fputs(help_text().c_str(), stdout);
        return 0;
    }
    if (options.version) {
        std::printf("zarpelt-station %s\n", ZARPELT_VERSION);
        return 0;
    }

    // Settled before the line is opened, so a bad plant file ends the program before any port or
    // pseudo-terminal appears.
    Plant plant;
    if (options.plant_path.empty()) {
        plant = default_plant();
    } else if (!load_plant(options.plant_path, plant, error)) {
        std::fprintf(stderr, "zarpelt-station: %s\n", error.c_str());
        return 1;
    }
    for (const std::string& warning : plant.warnings) std::fprintf(stderr, "zarpelt-station: warning: %s\n", warning.c_str());

    // Stopping signals are taken only inside the loop's wait.
    sigset_t stopping, original;
    sigemptyset(&stopping);
    sigaddset(&stopping, SIGINT);
    sigaddset(&stopping, SIGTERM);
    sigaddset(&stopping, SIGUSR1);
    // Blocked before the handlers are installed: a signal that arrives during other work stays
    // pending until a wait with wait_mask lets it in, instead of slipping past between a test of
    // its flag and the wait.
    sigprocmask(SIG_BLOCK, &stopping, &original);
    // The empty initializer leaves sa_flags at zero, so there is no SA_RESTART.
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    action.sa_handler = on_wake_signal;  // SIGUSR1 ends --silent
    sigaction(SIGUSR1, &action, nullptr);
    // Writing to a client that has closed its end then fails with EPIPE instead of killing the
    // process.
    signal(SIGPIPE, SIG_IGN);
    // Built from the inherited mask, with the three signals removed explicitly in case the parent
    // process had them blocked.
    sigset_t wait_mask = original;
    sigdelset(&wait_mask, SIGINT);
    sigdelset(&wait_mask, SIGTERM);
    sigdelset(&wait_mask, SIGUSR1);

    // Wake-ups at the characters' times, not up to 50 us later.
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);

    std::unique_ptr<Line> line = Line::open(options.line, error);
    if (!line) {
        std::fprintf(stderr, "zarpelt-station: %s\n", error.c_str());
        return 1;
    }

    // The plant is moved from here on. Link keeps a reference to the engine, so the engine must be
    // declared first and outlive it.
    Engine engine(std::move(plant), options.errors);
    Link link(engine, options.link);
    const Time start = Clock::now();
    auto stamp = [start](Time at) {
        return std::chrono::duration<double>(at - start).count();
    };
    if (options.verbose) {
        link.set_log([&](Time at, const std::string& text) {
            std::fprintf(stderr, "[%11.6f] %s\n", stamp(at), text.c_str());
        });
    }
    auto note = [&](const std::string& text) {
        if (options.verbose) std::fprintf(stderr, "[%11.6f] %s\n", stamp(Clock::now()), text.c_str());
    };

    // Printed only once the line is open. The flush matters when stdout is a pipe: the text would
    // otherwise sit in the buffer while the reader waits for it.
    std::printf("zarpelt-station: listening on %s\n", line->name().c_str());
    std::fflush(stdout);

    ServeResult result = serve(*line, link, stop_requested, wake_requested, wait_mask, note);
    if (result.status != 0) std::fprintf(stderr, "zarpelt-station: %s\n", result.error.c_str());
    // Printed after a failed run too, before its status is returned.
    print_statistics(link.stats(), *line, result.clients, options.link.seed);
    return result.status;
}
