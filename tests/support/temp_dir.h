// A fresh directory in the system's temporary directory, removed with what
// it holds when the object goes.  Linux and Windows.
#pragma once

#include <filesystem>
#include <random>
#include <string>
#include <system_error>

namespace zarpelt {

class TempDir {
public:
    TempDir()
    {
        std::random_device random;
        do {
            path_ = std::filesystem::temp_directory_path() / ("zp_test_" + std::to_string(random()));
        } while (!std::filesystem::create_directory(path_));
    }
    ~TempDir()
    {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    std::string path() const { return path_.string(); }
    // The path of a file in it: dir.file("plant.ini"), or dir / "plant.ini".
    std::string file(const std::string& name) const { return (path_ / name).string(); }
    std::string operator/(const std::string& name) const { return file(name); }

private:
    std::filesystem::path path_;
};

}  // namespace zarpelt
