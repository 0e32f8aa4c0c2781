/*
 * Gives a test a uniquely named folder that lives as long as its TempDir object, plus helpers that
 * write and read whole files byte for byte.
 */
#pragma once
// A fresh folder per test, removed afterwards.
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>

namespace elvoria::testing {

class TempDir {
public:
    // mkdtemp replaces the XXXXXX in place, so pattern holds the real name afterwards.
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "elvoria-test-XXXXXX").string();
        if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    // Owner rights are put back first, because a test may have taken them from the folder and
    // removal would then fail. Errors go to ec, as a destructor must not throw.
    ~TempDir() {
        std::error_code ec;
        std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ec);
        std::filesystem::remove_all(path_, ec);
    }
    // A copy would delete the folder while the other object still uses it.
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

inline void write_text(const std::filesystem::path& p, const std::string& text) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// A file that cannot be opened reads as an empty string.
inline std::string read_text(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace elvoria::testing
