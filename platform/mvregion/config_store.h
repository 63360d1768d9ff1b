// The parameter store: an INI file, read by inih on Linux and by the
// profile services (GetPrivateProfileStringA) on Windows; and the process's
// parameter file in it (process_config.cpp).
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

// The system's reader of an INI text calls this for every section (key and
// value null) and for every key, in the file's order.
using ConfigEntry = std::function<void(const char* section, const char* key, const char* value)>;

// One parsed file.  load() never throws and never half-fills the store: a
// file that cannot be read or holds a malformed line leaves it empty.  Every
// INI file of the tree is read through it: the runtime's parameter file, the
// gateway's (through the runtime) and the station's plant file.
class ConfigStore {
public:
    enum class Outcome { loaded, unreadable, malformed };

    // A key given more than once in a section: the last value counts.
    struct Duplicate {
        std::string section;
        std::string key;
        std::string kept;
    };

    struct Result {
        Outcome outcome = Outcome::loaded;
        int line = 0;          // first malformed line, for Outcome::malformed
        int error = 0;         // the system's error number, for Outcome::unreadable
        std::string problem;   // or what is wrong with the file or its line, in words
        std::vector<Duplicate> duplicates;
    };

    Result load(const std::string& path);
    // The same over a text in memory (Linux only: inih reads it).
    Result parse(const std::string& text);

    // The value of a key, or nullptr when the key is absent.
    const char* find(const std::string& section, const std::string& key) const;

    bool empty() const { return values_.empty() && sections_.empty(); }

    // The keys of a section that the file sets, in lower case and in
    // alphabetical order.
    std::vector<std::string> keys(const std::string& section) const;

    // The same keys as the file spells them (the spelling of the value that
    // counts), each with its value.
    struct Entry {
        std::string key;
        const char* value;
    };
    std::vector<Entry> entries(const std::string& section) const;

    // Every section of the file, also one without keys, as first written and
    // in the file's order (sections are one whatever their case).
    const std::vector<std::string>& sections() const { return sections_; }

private:
    Result fill(const std::function<Result(const ConfigEntry&)>& read);

    struct Value {
        std::string key;  // as written
        const char* value;
    };
    std::map<std::string, Value> values_;  // by "section\nkey", both lower case
    std::vector<std::string> sections_;
};

// The system's readers of an INI file (config_file_posix.cpp,
// config_file_win32.cpp) and, on Linux, of an INI text: call entry for every
// section and key and return the outcome; the store keeps the entries only
// when it is loaded.
ConfigStore::Result read_ini_file(const std::string& path, const ConfigEntry& entry);
ConfigStore::Result read_ini_text(const std::string& text, const ConfigEntry& entry);

// The process's parameter store, named by set_config_file() or by the
// environment variable MVREGION_CONFIG, read at its first use.
void set_config_file(const std::string& path);

// The value of a key, or nullptr (logged at debug level) when it is absent.
const char* config_value(const char* section, const char* key);

// The keys that the process's parameter file sets in a section.
std::vector<std::string> config_keys(const char* section);

// The sections of the process's parameter file, in the file's order.
std::vector<std::string> config_sections();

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
