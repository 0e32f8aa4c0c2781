#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace elvoria::util {

// The whole file, or nothing when it cannot be read.
std::optional<std::string> read_file(const std::filesystem::path& path);

// Writes `data` to `tmp` (flushed to disk), then renames it over `path` in one step.
// Throws std::runtime_error with the system's message on failure and leaves no `tmp`.
void write_file_atomic(const std::filesystem::path& path, std::string_view data,
                       const std::filesystem::path& tmp);
inline void write_file_atomic(const std::filesystem::path& path, std::string_view data) {
    write_file_atomic(path, data, std::filesystem::path(path.string() + ".part"));
}

// Path text for messages and JSON: always valid UTF-8.
std::string display_path(const std::filesystem::path& path);

}  // namespace elvoria::util
