// Reading the parameter file on Linux: the whole text, bounded (only a
// regular file, at most text_file::max_file_bytes, every line within inih's
// line buffer), then inih over it in the file's order.
#include <ini.h>

#include <algorithm>
#include <sstream>

#include "mvregion/config_store.h"
#include "text_file/text_file.h"

namespace mvregion {
namespace {

int on_entry(void* user, const char* section, const char* name, const char* value)
{
    (*static_cast<const ConfigEntry*>(user))(section, name, value);
    return 1;
}

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }

// inih reports keys only; a section without keys must not pass unseen.  The
// section lines as inih reads them: after leading blanks a '[' and the name
// up to ']' (or an inline comment), as long as inih's name buffer holds; a
// line with leading blanks after a key is that key's value going on.
void each_section(const std::string& text, const ConfigEntry& entry)
{
    constexpr size_t inih_section_room = 50 - 1;
    std::istringstream in(text);
    std::string line;
    bool first = true, after_key = false;
    while (std::getline(in, line)) {
        if (first && line.compare(0, 3, "\xEF\xBB\xBF") == 0) line.erase(0, 3);
        first = false;
        size_t start = 0;
        while (start < line.size() && blank(line[start])) ++start;
        if (start == line.size() || line[start] == ';' || line[start] == '#') continue;
        if (start > 0 && after_key) continue;
        if (line[start] != '[') {
            after_key = true;
            continue;
        }
        size_t end = start + 1;
        while (end < line.size() && line[end] != ']' && !(line[end] == ';' && blank(line[end - 1]))) ++end;
        if (end == line.size() || line[end] != ']') continue;  // inih refuses the file
        entry(line.substr(start + 1, std::min(end - start - 1, inih_section_room)).c_str(), nullptr, nullptr);
        after_key = false;
    }
}

}  // namespace

ConfigStore::Result read_ini_text(const std::string& text, const ConfigEntry& entry)
{
    ConfigStore::Result result;
    text_file::LineProblem bad = text_file::check_lines(text);
    if (bad.line > 0) {
        result.outcome = ConfigStore::Outcome::malformed;
        result.line = bad.line;
        result.problem = bad.problem;
        return result;
    }
    each_section(text, entry);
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

ConfigStore::Result read_ini_file(const std::string& path, const ConfigEntry& entry)
{
    std::string text;
    text_file::ReadResult read = text_file::read(path, text);
    if (!read.ok) {
        ConfigStore::Result result;
        result.outcome = ConfigStore::Outcome::unreadable;
        result.error = read.error;
        result.problem = read.problem;
        return result;
    }
    return read_ini_text(text, entry);
}

ConfigStore::Result ConfigStore::parse(const std::string& text)
{
    return fill([&](const ConfigEntry& entry) { return read_ini_text(text, entry); });
}

}  // namespace mvregion
