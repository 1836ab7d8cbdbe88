#pragma once
// A fresh private directory below the system temporary directory for one test (or one suite),
// removed with everything in it when the object goes. Not copyable: one owner removes it.
#include <filesystem>
#include <string>

namespace vendrix::test {

class TempDir {
public:
    // Made as <temp>/vendrix-<tag>-XXXXXX; path() is empty when it could not be made.
    explicit TempDir(const std::string& tag = "test");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return text_; }
    const std::filesystem::path& Path() const { return path_; }
    std::string Str() const { return text_; }
    // The path of `name` inside the directory.
    std::string File(const std::string& name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
    std::string text_;
};

}  // namespace vendrix::test
