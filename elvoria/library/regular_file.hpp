#pragma once
// Files named by the page, a phone or a playlist may be FIFOs or devices named like
// music: opening one of those for reading can block a thread for ever, so every such
// path is opened through these.

#include <filesystem>
#include <optional>
#include <string>

namespace elvoria::library {

// A read-only descriptor of a regular file (links followed), or -1 with errno set
// (EINVAL for anything that is not a regular file). Never blocks on the open.
int open_regular(const std::filesystem::path& path);

// Whether the path names a regular file that can be opened for reading.
bool is_readable_regular(const std::filesystem::path& path);

// The whole regular file, or nothing.
std::optional<std::string> read_regular(const std::filesystem::path& path);

}  // namespace elvoria::library
