// Reading the parameter file on Windows: the profile services
// (GetPrivateProfileStringA), which read INI files as every Windows program
// does.  Each section and each of its keys is listed through them, in the
// file's order, and each value is cut at an inline comment as inih cuts it on
// Linux.  What the profile services do differently is theirs: a line they
// cannot read is passed over (no file is refused as malformed), a key given
// twice yields its first value, and quotes around a whole value are removed.
#include <windows.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "mvregion/config_store.h"

namespace mvregion {
namespace {

// One call of GetPrivateProfileStringA with a buffer that grows until the
// text fits.  A list (section or key null) ends in two NULs and is truncated
// at size - 2; a value at size - 1.
std::vector<char> profile_text(const char* section, const char* key, const std::string& path)
{
    const DWORD truncated_at = section && key ? 1 : 2;
    for (DWORD size = 1024;; size *= 2) {
        std::vector<char> text(size, '\0');
        DWORD length = GetPrivateProfileStringA(section, key, "", text.data(), size, path.c_str());
        if (length + truncated_at < size || size >= (1u << 24)) {
            text.resize(length + 1);
            text.push_back('\0');
            return text;
        }
    }
}

// The NUL-separated names of a list.
std::vector<std::string> names_of(const std::vector<char>& list)
{
    std::vector<std::string> names;
    for (const char* name = list.data(); *name; name += names.back().size() + 1) names.emplace_back(name);
    return names;
}

// The value up to a ';' that follows white space, without trailing white
// space: inih's rule for inline comments.
std::string without_comment(std::string value)
{
    for (size_t i = 1; i < value.size(); ++i)
        if (value[i] == ';' && (value[i - 1] == ' ' || value[i - 1] == '\t')) {
            value.erase(i);
            break;
        }
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
    return value;
}

}  // namespace

ConfigStore::Result read_ini_file(const std::string& path, const ConfigEntry& entry)
{
    ConfigStore::Result result;
    // The profile services read a file that is missing as an empty one, and
    // take a name without a directory to be in the Windows directory: check
    // that the file reads, and hand them its full path.
    std::FILE* file = std::fopen(path.c_str(), "r");
    if (!file) {
        result.outcome = ConfigStore::Outcome::unreadable;
        result.error = errno;
        return result;
    }
    std::fclose(file);
    char full[MAX_PATH * 4];
    DWORD length = GetFullPathNameA(path.c_str(), sizeof full, full, nullptr);
    const std::string file_path = length > 0 && length < sizeof full ? std::string(full, length) : path;

    for (const std::string& section : names_of(profile_text(nullptr, nullptr, file_path))) {
        entry(section.c_str(), nullptr, nullptr);  // a section without keys is one too
        for (const std::string& key : names_of(profile_text(section.c_str(), nullptr, file_path))) {
            std::vector<char> value = profile_text(section.c_str(), key.c_str(), file_path);
            entry(section.c_str(), key.c_str(), without_comment(value.data()).c_str());
        }
    }
    return result;
}

}  // namespace mvregion
