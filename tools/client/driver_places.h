// Where a program of the project looks for the driver that comes with it:
// beside the program (the build tree, a Windows folder), then the library
// folder of the installed layout (bin/zarpelt beside
// lib/i386-linux-gnu/zarpelt/libzar_pelt.so).  The program's target is set
// up with zarpelt_driver_beside (CMake), which defines ZARPELT_DRIVER_NAME
// and, on Linux, ZARPELT_LIBRARY_DIR_FROM_PROGRAM.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "system.h"

namespace zarpelt::client {

inline std::vector<std::string> default_driver_places()
{
    namespace fs = std::filesystem;
    const std::string folder = program_directory();
    if (folder.empty()) return {ZARPELT_DRIVER_NAME};
    std::vector<std::string> places{(fs::path(folder) / ZARPELT_DRIVER_NAME).string()};
#ifdef ZARPELT_LIBRARY_DIR_FROM_PROGRAM
    places.push_back((fs::path(folder) / ZARPELT_LIBRARY_DIR_FROM_PROGRAM / ZARPELT_DRIVER_NAME).lexically_normal().string());
#endif
    return places;
}

// The first of those places that holds a file, else the first.
inline std::string default_driver(const std::vector<std::string>& places)
{
    for (const std::string& place : places) {
        std::error_code ignored;
        if (std::filesystem::exists(place, ignored)) return place;
    }
    return places.front();
}

}  // namespace zarpelt::client
