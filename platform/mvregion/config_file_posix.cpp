// Reading the parameter file on Linux: the whole text, bounded (only a
// regular file, at most text_file::max_file_bytes, every line within inih's
// line buffer), then inih over it in the file's order.
#include <ini.h>

#include "mvregion/config_store.h"
#include "text_file/text_file.h"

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
    std::string text;
    text_file::ReadResult read = text_file::read(path, text);
    if (!read.ok) {
        result.outcome = ConfigStore::Outcome::unreadable;
        result.error = read.error;
        result.problem = read.problem;
        return result;
    }
    text_file::LineProblem bad = text_file::check_lines(text);
    if (bad.line > 0) {
        result.outcome = ConfigStore::Outcome::malformed;
        result.line = bad.line;
        result.problem = bad.problem;
        return result;
    }
    int status = ini_parse_string(text.c_str(), &on_entry, const_cast<ConfigEntry*>(&entry));
    if (status < 0) {
        result.outcome = ConfigStore::Outcome::unreadable;
        result.problem = "inih could not take it";
    } else if (status > 0) {
        result.outcome = ConfigStore::Outcome::malformed;
        result.line = status;
    }
    return result;
}

}  // namespace mvregion
