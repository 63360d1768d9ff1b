// The process's parameter file: named by the host or by MVREGION_CONFIG,
// read into a ConfigStore at its first use, and what a reading that failed
// said.
#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "mvregion/config_store.h"
#include "mvregion/log.h"

namespace mvregion {

// Answers lookups of text and integer parameters from one process-wide store. Naming a file only
// marks the held values as out of date; the next query, of whatever kind, reads the file under the
// lock and then answers, so a file must be named before the queries that should see it. A reading
// that fails leaves its reason for the failure query, and lookups carry on with kept values or
// defaults.
const char* const runtime_section = "MVRegion";

namespace {

class ProcessConfig {
public:
    void name_file(const std::string& path)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        path_ = path;
        named_ = true;
        // Cleared even when the path is unchanged, so naming the same file again forces a fresh
        // reading.
        loaded_ = false;
    }

    const char* find(const char* section, const char* key)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!loaded_) load();
        return store_.find(section ? section : "", key ? key : "");
    }

    std::vector<std::string> keys(const char* section)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!loaded_) load();
        return store_.keys(section ? section : "");
    }

    std::vector<std::string> sections()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!loaded_) load();
        return store_.sections();
    }

    ConfigFailure failure()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Loads first, so a bad file is reported even if no parameter has been asked for yet.
        if (!loaded_) load();
        return failure_;
    }

private:
    // Runs with mutex_ held by the caller. The mutex is not recursive, so nothing called from
    // here, logging included, may ask for a parameter.
    void load()
    {
        // Set before the outcome is known: a failed reading is not repeated at every lookup, only
        // after name_file.
        loaded_ = true;
        failure_ = ConfigFailure{};
        // A name given by the host wins even when it is empty; the environment is then not
        // consulted.
        if (!named_) {
            const char* env = std::getenv("MVREGION_CONFIG");
            path_ = env ? env : "";
        }
        if (path_.empty()) {
            store_ = ConfigStore();
            log(Level::info, "no parameter file named (MVRegionSetConfigFile or MVREGION_CONFIG); "
                "every key takes its default");
            return;
        }
        // The same file read again keeps what it gave while it cannot be
        // used; another file that cannot be used leaves every key its default.
        if (path_ != read_from_) store_ = ConfigStore();
        // Asks the store, not the paths: if A was read and B then failed, read_from_ still names A
        // but the store was emptied, so a failing A now reports defaults.
        bool held = !store_.empty();
        const char* fallback = held ? "the values read before stay in use" : "every key takes its default";
        ConfigStore::Result result = store_.load(path_);
        for (const ConfigStore::Duplicate& d : result.duplicates)
            log(Level::warning, "parameter file: key '%s' of section [%s] is given more than once; the value '%s' is used",
                d.key.c_str(), d.section.c_str(), d.kept.c_str());
        if (result.outcome == ConfigStore::Outcome::loaded) {
            read_from_ = path_;
            log(Level::info, "parameter file '%s' read", path_.c_str());
            return;
        }
        failure_.outcome = result.outcome;
        if (result.outcome == ConfigStore::Outcome::unreadable)
            failure_.reason = "parameter file '" + path_ + "' cannot be read (" +
                              (result.problem.empty() ? system_error_text(result.error) : result.problem) + ")";
        else
            failure_.reason = "parameter file '" + path_ + "', line " + std::to_string(result.line) + ": " +
                              (result.problem.empty() ? "not a [section], a key = value line or a comment"
                                                      : result.problem);
        log(MVREGION_TOPIC_CONFIG_FILE, Level::error, "%s; %s%s", failure_.reason.c_str(),
            result.outcome == ConfigStore::Outcome::malformed ? "the file is ignored and " : "", fallback);
    }

    std::mutex mutex_;
    std::string path_;
    std::string read_from_;  // the file the store holds
    bool named_ = false;
    bool loaded_ = false;
    ConfigStore store_;
    ConfigFailure failure_;  // of the latest reading
};

ProcessConfig& process_config()
{
    // Never deleted, so threads still running during process exit can go on reading parameters.
    static ProcessConfig* config = new ProcessConfig;
    return *config;
}

}  // namespace

void set_config_file(const std::string& path) { process_config().name_file(path); }

const char* config_value(const char* section, const char* key)
{
    const char* value = process_config().find(section, key);
    if (!value)
        log(Level::debug, "parameter [%s] %s is not set", section ? section : "", key ? key : "");
    return value;
}

std::vector<std::string> config_keys(const char* section) { return process_config().keys(section); }

std::vector<std::string> config_sections() { return process_config().sections(); }

ConfigFailure config_failure() { return process_config().failure(); }

const char* config_string(const char* section, const char* key, const char* default_text)
{
    const char* value = config_value(section, key);
    if (value) return value;
    // A null default becomes an empty string, so callers never receive null.
    return default_text ? default_text : "";
}

long config_integer(const char* key, long fallback, long minimum, long maximum)
{
    const char* text = config_value(runtime_section, key);
    if (!text) return fallback;
    char* end = nullptr;
    // strtol sets errno on overflow but never clears it, so an older error would reject a good
    // number.
    errno = 0;
    long value = std::strtol(text, &end, 10);
    // The whole text must be a decimal number: with limits 1 to 100, "50" passes, while "", "50ms"
    // and "200" give the fallback, which is not itself checked against the limits.
    if (end == text || *end != '\0' || errno != 0 || value < minimum || value > maximum) {
        log(Level::error, "parameter [%s] %s = '%s' is not a number from %ld to %ld; %ld is used",
            runtime_section, key, text, minimum, maximum, fallback);
        return fallback;
    }
    return value;
}

}  // namespace mvregion
