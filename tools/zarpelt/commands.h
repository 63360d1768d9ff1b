// The commands of zarpelt, each from a parsed command line to an exit
// status (options.cpp's help text lists the statuses).
#pragma once

#include "options.h"

namespace zarpelt::cli {

enum ExitStatus {
    exit_ok = 0,
    exit_failed = 1,
    exit_usage = 2,
    exit_setup = 3,
    exit_station = 4,
    exit_interrupted = 130,
};

int run_command(const CommandLine& line);

}  // namespace zarpelt::cli
