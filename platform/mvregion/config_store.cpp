#include "mvregion/config_store.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>

#include "mvregion/log.h"

namespace mvregion {

const char* const runtime_section = "MVRegion";

namespace {

std::string lower(const std::string& text)
{
    std::string result(text);
    for (char& c : result) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return result;
}

std::string entry_key(const std::string& section, const std::string& key)
{
    return lower(section) + '\n' + lower(key);
}

// Texts handed out by any store: never freed, so pointers into it stay valid.
const char* intern(const std::string& text)
{
    static std::mutex mutex;
    static std::set<std::string>* pool = new std::set<std::string>;
    std::lock_guard<std::mutex> lock(mutex);
    return pool->insert(text).first->c_str();
}

}  // namespace

ConfigStore::Result ConfigStore::load(const std::string& path)
{
    // Read into a store of its own; the values change only when the whole
    // file read (a broken file at a reload leaves those in use as they were).
    std::map<std::string, const char*> pending;
    int duplicates = 0;
    Result result = read_ini_file(path, [&](const char* section, const char* name, const char* value) {
        const char* kept = intern(value);
        if (!pending.insert_or_assign(entry_key(section, name), kept).second) {
            ++duplicates;
            log(Level::warning, "parameter file: key '%s' of section [%s] is given more than once; "
                "the value '%s' is used", name, section, kept);
        }
    });
    if (result.outcome == Outcome::loaded) values_.swap(pending);
    result.duplicates = duplicates;
    return result;
}

const char* ConfigStore::find(const std::string& section, const std::string& key) const
{
    auto it = values_.find(entry_key(section, key));
    return it == values_.end() ? nullptr : it->second;
}

std::vector<std::string> ConfigStore::keys(const std::string& section) const
{
    const std::string prefix = entry_key(section, "");
    std::vector<std::string> found;
    for (auto it = values_.lower_bound(prefix); it != values_.end() && it->first.compare(0, prefix.size(), prefix) == 0;
         ++it)
        found.push_back(it->first.substr(prefix.size()));
    return found;
}

namespace {

class ProcessConfig {
public:
    void name_file(const std::string& path)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        path_ = path;
        named_ = true;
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

    ConfigFailure failure()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!loaded_) load();
        return failure_;
    }

private:
    void load()
    {
        loaded_ = true;
        failure_ = ConfigFailure{};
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
        bool held = !store_.empty();
        const char* fallback = held ? "the values read before stay in use" : "every key takes its default";
        ConfigStore::Result result = store_.load(path_);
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
        log(Level::error, "%s; %s%s", failure_.reason.c_str(),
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

ConfigFailure config_failure() { return process_config().failure(); }

const char* config_string(const char* section, const char* key, const char* default_text)
{
    const char* value = config_value(section, key);
    if (value) return value;
    return default_text ? default_text : "";
}

long config_integer(const char* key, long fallback, long minimum, long maximum)
{
    const char* text = config_value(runtime_section, key);
    if (!text) return fallback;
    char* end = nullptr;
    errno = 0;
    long value = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || errno != 0 || value < minimum || value > maximum) {
        log(Level::error, "parameter [%s] %s = '%s' is not a number from %ld to %ld; %ld is used",
            runtime_section, key, text, minimum, maximum, fallback);
        return fallback;
    }
    return value;
}

}  // namespace mvregion
