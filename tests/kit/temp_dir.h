// A fresh folder for one test or run, removed with everything in it when the
// object goes, even where the test took the permissions away.
#pragma once

#include <filesystem>
#include <string>

namespace kit {

class TempDir {
public:
    // Makes parent/name-XXXXXX; throws std::system_error when it cannot.
    explicit TempDir(const std::string &name = "trawler", const std::string &parent = "/tmp");
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    const std::filesystem::path &path() const { return path_; }
    std::string operator/(const std::string &name) const { return (path_ / name).string(); }
    // Lets every user in (a program run as another user writes here).
    void open_to_all() const;

private:
    std::filesystem::path path_;
};

} // namespace kit
