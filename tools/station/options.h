// The command line of zarpelt-station.
#pragma once

#include <string>
#include <vector>

#include "engine.h"
#include "line.h"
#include "link.h"

namespace station {

struct Options {
    std::string plant_path;  // empty: the built-in plant
    LineSpec line;
    std::string line_text = "pty";
    LinkOptions link;
    ErrorPolicy errors = ErrorPolicy::answer;
    bool verbose = false;
    bool help = false;
    bool version = false;
};

// False with a message naming the bad argument.
bool parse_options(const std::vector<std::string>& args, Options& options, std::string& error);

std::string help_text();

}  // namespace station
