// The parameter store: an INI file, read by inih on Linux and by the
// profile services (GetPrivateProfileStringA) on Windows.
//
// Sections and keys are matched without regard to case, as the Windows
// profile services match them.  Every text handed out stays valid for the
// life of the process: texts live in a pool that is never emptied, so a
// reload leaves earlier results alone.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace mvregion {

// One parsed file.  load() never throws and never half-fills the store: a
// file that cannot be read or holds a malformed line leaves it empty.
class ConfigStore {
public:
    enum class Outcome { loaded, unreadable, malformed };

    struct Result {
        Outcome outcome = Outcome::loaded;
        int line = 0;          // first malformed line, for Outcome::malformed
        int error = 0;         // the system's error number, for Outcome::unreadable
        std::string problem;   // or what is wrong with the file or its line, in words
        int duplicates = 0;    // keys given more than once (the last one counts)
    };

    Result load(const std::string& path);

    // The value of a key, or nullptr when the key is absent.
    const char* find(const std::string& section, const std::string& key) const;

    bool empty() const { return values_.empty(); }

    // The keys of a section that the file sets, in lower case and in order.
    std::vector<std::string> keys(const std::string& section) const;

private:
    std::map<std::string, const char*> values_;  // "section\nkey", both lower case
};

// The system's reader of an INI file (config_file_posix.cpp,
// config_file_win32.cpp): calls entry for every key in the file's order and
// returns the outcome; the store keeps the entries only when it is loaded.
using ConfigEntry = std::function<void(const char* section, const char* key, const char* value)>;
ConfigStore::Result read_ini_file(const std::string& path, const ConfigEntry& entry);

// The process's parameter store, named by set_config_file() or by the
// environment variable MVREGION_CONFIG, read at its first use.
void set_config_file(const std::string& path);

// The value of a key, or nullptr (logged at debug level) when it is absent.
const char* config_value(const char* section, const char* key);

// The keys that the process's parameter file sets in a section.
std::vector<std::string> config_keys(const char* section);

// Why the latest reading of the process's parameter file failed, in the
// words of its log line ("parameter file 'plant.ini', line 3: ..."); the
// outcome is loaded (and the reason empty) when it was read or none is
// named.  Reads the file now if it has not been read since it was named.
struct ConfigFailure {
    ConfigStore::Outcome outcome = ConfigStore::Outcome::loaded;
    std::string reason;
};
ConfigFailure config_failure();

// The driver's look-up: the value, or default_text itself when the key is
// absent (a null default reads as "").
const char* config_string(const char* section, const char* key, const char* default_text);

// An integer setting of the runtime's own section [MVRegion]; fallback when
// absent or not a number (the latter logged).
long config_integer(const char* key, long fallback, long minimum, long maximum);

// The name of the runtime's own section.
extern const char* const runtime_section;

}  // namespace mvregion
