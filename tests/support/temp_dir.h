// A directory of a test's own in /tmp, removed with everything in it at the
// end.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace zarpelt {

class TempDir {
public:
    // tag begins the directory's name: /tmp/TAG-XXXXXX.
    explicit TempDir(const std::string& tag = "zarpelt-test")
    {
        std::string name = "/tmp/" + tag + "-XXXXXX";
        if (mkdtemp(name.data())) path_ = name;
    }
    ~TempDir()
    {
        std::error_code ignored;
        if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    // "" when the directory could not be made.
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

}  // namespace zarpelt
