#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace elvoria::util {

// The whole file, or nothing when it cannot be read.
std::optional<std::string> read_file(const std::filesystem::path& path);
// Everything left to read on `fd`, which it closes; nothing on a read error.
std::optional<std::string> read_and_close(int fd);

// `fd`, opened without blocking, made blocking for reads provided it is a regular
// file; else it is closed and -1 returned with errno set (EINVAL for other kinds).
int keep_regular_blocking(int fd);

// Writes `data` to `tmp` (flushed to disk), then renames it over `path` in one step.
// Throws std::runtime_error with the system's message on failure and leaves no `tmp`.
// The file gets `mode` from its first byte on.
void write_file_atomic(const std::filesystem::path& path, std::string_view data,
                       const std::filesystem::path& tmp, unsigned mode = 0644);
inline void write_file_atomic(const std::filesystem::path& path, std::string_view data) {
    write_file_atomic(path, data, std::filesystem::path(path.string() + ".part"));
}

// A fresh, private folder in the system's temporary folder. Throws std::system_error.
std::filesystem::path make_temp_folder(const std::string& prefix);

// Removes its folder (and everything in it) when it goes out of scope.
struct TempFolder {
    std::filesystem::path path;
    TempFolder() = default;
    explicit TempFolder(std::filesystem::path p) : path(std::move(p)) {}
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    ~TempFolder();
};

// Path text for messages and JSON: always valid UTF-8.
std::string display_path(const std::filesystem::path& path);

}  // namespace elvoria::util
