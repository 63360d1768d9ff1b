// A parameter file for the gateway's tests, read the way the runtime reads
// it (sections and keys without regard to case, keys listed in lower case),
// with an environment and secret files of its own.
#pragma once

#include <cctype>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "config.h"

namespace zarpelt::gateway::test {

struct Fixture {
    std::vector<std::string> order;
    std::map<std::string, std::map<std::string, std::string>> values;
    std::map<std::string, std::string> env;
    std::map<std::string, std::string> secrets;

    static std::string lower(std::string s)
    {
        for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return s;
    }

    explicit Fixture(const std::string& text)
    {
        std::istringstream in(text);
        std::string line, section;
        while (std::getline(in, line)) {
            if (line.empty() || line[0] == ';') continue;
            if (line[0] == '[') {
                section = line.substr(1, line.find(']') - 1);
                order.push_back(section);
                continue;
            }
            size_t eq = line.find('=');
            auto trim = [](std::string s) {
                s.erase(0, s.find_first_not_of(' '));
                s.erase(s.find_last_not_of(' ') + 1);
                return s;
            };
            values[lower(section)][lower(trim(line.substr(0, eq)))] = trim(line.substr(eq + 1));
        }
    }

    ConfigSource source()
    {
        ConfigSource s;
        s.sections = [this] { return order; };
        s.keys = [this](const std::string& section) {
            std::vector<std::string> keys;
            for (auto& [k, v] : values[lower(section)]) keys.push_back(k);
            return keys;
        };
        s.value = [this](const std::string& section, const std::string& key) {
            auto& sec = values[lower(section)];
            auto f = sec.find(lower(key));
            return f == sec.end() ? std::string() : f->second;
        };
        s.environment = [this](const std::string& name) { return env.count(name) ? env[name] : std::string(); };
        s.read_secret = [this](const std::string& path, std::string& text, std::string& error) {
            if (!secrets.count(path)) {
                error = "cannot read '" + path + "'";
                return false;
            }
            text = secrets[path];
            return true;
        };
        return s;
    }
};

}  // namespace zarpelt::gateway::test
