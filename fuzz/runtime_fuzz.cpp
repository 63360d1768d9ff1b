// The runtime's parameter file and port names.  The input is read as a
// parameter file (through the runtime's own reader, from a memory file) and
// its first line as a port name.  A port name that reads is written back in
// its parts and must read as the same port again.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "mvregion/config_store.h"
#include "mvregion/log.h"
#include "mvregion/port_settings.h"

namespace {

void quiet(void*, int, const char*) {}

// One memory file for every input, named through /proc like any path.
const std::string& memory_file()
{
    static const std::string path = [] {
        int fd = memfd_create("zp-fuzz-ini", MFD_CLOEXEC);
        if (fd < 0) std::abort();
        return "/proc/self/fd/" + std::to_string(fd);
    }();
    return path;
}

void check_port_name(const std::string& text)
{
    mvregion::PortName name;
    std::string error;
    if (!mvregion::parse_port_name(text, name, error)) {
        if (error.empty()) std::abort();
        return;
    }
    const std::string label = name.label();
    // A device path "tcp" or "tcp:..." cannot be written back with settings:
    // the name would read as a TCP port.
    if (name.kind == mvregion::PortName::Kind::device && label.compare(0, 3, "tcp") == 0 &&
        (label.size() == 3 || label[3] == ':'))
        return;
    mvregion::LineSettings settings = mvregion::resolve_settings(name);
    const std::string again_text =
        name.kind == mvregion::PortName::Kind::tcp ? label : label + ":" + settings.text();
    mvregion::PortName again;
    if (!mvregion::parse_port_name(again_text, again, error) || again.kind != name.kind ||
        again.label() != label || (name.kind == mvregion::PortName::Kind::device && !(*again.settings == settings))) {
        std::fprintf(stderr, "port name '%s' reads as '%s', which reads otherwise (%s)\n", text.c_str(),
                     again_text.c_str(), error.c_str());
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool started = [] {
        mvregion::set_log_sink(&quiet, nullptr);
        return true;
    }();
    (void)started;
    const std::string& path = memory_file();
    int fd = std::stoi(path.substr(path.rfind('/') + 1));
    if (ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) std::abort();

    mvregion::ConfigStore store;
    mvregion::ConfigStore::Result result = store.load(path);
    if (result.outcome == mvregion::ConfigStore::Outcome::loaded) {
        for (const char* section : {"", "QUANDEL", "MVRegion", "zarpelt"})
            for (const std::string& key : store.keys(section))
                if (!store.find(section, key)) std::abort();
    } else if (!store.empty()) {
        std::abort();  // never half-filled
    }

    std::string text(reinterpret_cast<const char*>(data), size);
    // A port name reaches the runtime as a C string, one line of the file.
    check_port_name(text.substr(0, text.find_first_of(std::string("\n\0", 2))));
    return 0;
}
