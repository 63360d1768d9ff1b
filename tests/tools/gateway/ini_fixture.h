// A parameter file for the gateway's tests, read by the runtime's own store
// (sections and keys without regard to case, keys listed in lower case),
// with an environment and secret files of its own.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "config.h"
#include "mvregion/config_store.h"

namespace zarpelt::gateway::test {

struct Fixture {
    mvregion::ConfigStore store;
    std::map<std::string, std::string> env;
    std::map<std::string, std::string> secrets;

    explicit Fixture(const std::string& text)
    {
        const mvregion::ConfigStore::Result read = store.parse(text);
        if (read.outcome != mvregion::ConfigStore::Outcome::loaded)
            ADD_FAILURE() << "the test's file does not read: line " << read.line << ": " << read.problem;
    }

    ConfigSource source()
    {
        ConfigSource s;
        s.sections = [this] { return store.sections(); };
        s.keys = [this](const std::string& section) { return store.keys(section); };
        s.value = [this](const std::string& section, const std::string& key) {
            const char* value = store.find(section, key);
            return std::string(value ? value : "");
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
