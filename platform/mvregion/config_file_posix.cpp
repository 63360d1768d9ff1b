// Reading the parameter file on Linux: inih, in the file's order.
#include <ini.h>

#include <cerrno>
#include <cstdio>

#include "mvregion/config_store.h"

namespace mvregion {
namespace {

int on_entry(void* user, const char* section, const char* name, const char* value)
{
    (*static_cast<const ConfigEntry*>(user))(section, name, value);
    return 1;
}

}  // namespace

ConfigStore::Result read_ini_file(const std::string& path, const ConfigEntry& entry)
{
    ConfigStore::Result result;
    std::FILE* file = std::fopen(path.c_str(), "re");
    if (!file) {
        result.outcome = ConfigStore::Outcome::unreadable;
        result.error = errno;
        return result;
    }
    errno = 0;
    int status = ini_parse_file(file, &on_entry, const_cast<ConfigEntry*>(&entry));
    // A directory opens but does not read: that is unreadable, not empty.
    bool failed = std::ferror(file) != 0;
    int error = errno;
    std::fclose(file);
    if (failed || status < 0) {
        result.outcome = ConfigStore::Outcome::unreadable;
        result.error = error ? error : EIO;
    } else if (status > 0) {
        result.outcome = ConfigStore::Outcome::malformed;
        result.line = status;
    }
    return result;
}

}  // namespace mvregion
