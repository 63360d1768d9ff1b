/*
 * Keeps an INI file's values in a sorted map under lower-case section and key. load() passes a
 * reader to fill(), whose callback gathers the entries and then swaps them in; find() looks up one
 * key, entries() walks one section's range, and keys() builds on entries(). Only the text pool is
 * locked, so a load must not overlap a look-up in the same store.
 */
#include "mvregion/config_store.h"

#include <cctype>
#include <mutex>
#include <set>

namespace mvregion {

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
    // Set nodes never move, so a c_str() stays put as the pool grows; equal texts share one copy.
    static std::set<std::string>* pool = new std::set<std::string>;
    std::lock_guard<std::mutex> lock(mutex);
    return pool->insert(text).first->c_str();
}

}  // namespace

ConfigStore::Result ConfigStore::load(const std::string& path)
{
    return fill([&](const ConfigEntry& entry) { return read_ini_file(path, entry); });
}

ConfigStore::Result ConfigStore::fill(const std::function<Result(const ConfigEntry&)>& read)
{
    // Read into a store of its own; the values change only when the whole
    // file read (a broken file at a reload leaves those in use as they were).
    std::map<std::string, Value> pending;
    std::vector<std::string> sections;
    std::set<std::string> seen;  // lower case
    std::vector<Duplicate> duplicates;
    Result result = read([&](const char* section, const char* name, const char* value) {
        if (seen.insert(lower(section)).second) sections.emplace_back(section);
        if (!name) return;
        const char* kept = intern(value ? value : "");
        // On a repeated key the later spelling and value replace the earlier: Baud=9600, then
        // BAUD=19200, leaves one entry, BAUD with 19200, and one Duplicate.
        if (!pending.insert_or_assign(entry_key(section, name), Value{name, kept}).second)
            duplicates.push_back({section, name, kept});
    });
    if (result.outcome == Outcome::loaded) {
        values_.swap(pending);
        sections_.swap(sections);
    }
    result.duplicates = std::move(duplicates);
    return result;
}

const char* ConfigStore::find(const std::string& section, const std::string& key) const
{
    auto it = values_.find(entry_key(section, key));
    return it == values_.end() ? nullptr : it->second.value;
}

std::vector<std::string> ConfigStore::keys(const std::string& section) const
{
    std::vector<std::string> found;
    for (const Entry& entry : entries(section)) found.push_back(lower(entry.key));
    return found;
}

std::vector<ConfigStore::Entry> ConfigStore::entries(const std::string& section) const
{
    // An empty key yields "section\n", where the section's keys start in map order; the line break
    // keeps section "com1" from matching "com10".
    const std::string prefix = entry_key(section, "");
    std::vector<Entry> found;
    for (auto it = values_.lower_bound(prefix); it != values_.end() && it->first.compare(0, prefix.size(), prefix) == 0;
         ++it)
        found.push_back({it->second.key, it->second.value});
    return found;
}

}  // namespace mvregion
