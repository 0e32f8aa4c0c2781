#pragma once
// Indexed tracks, and the files read beside them, reached through a link come only
// from inside the music folders: whoever may write there could otherwise swap one (or
// its folder) for a link to any file the program can read, and every paired phone and
// speaker would be handed it until the next rescan. Folders and sub-folders that are
// themselves links (a share mounted elsewhere) are judged by where they lead; a name
// with no link along it is the file that was indexed, wherever it lies.

#include <filesystem>
#include <functional>
#include <vector>

namespace elvoria::util {

// The configured music folders, read on every use.
using FolderReader = std::function<std::vector<std::filesystem::path>()>;

// Each folder with its links followed; folders that cannot be resolved are left out.
std::vector<std::filesystem::path> resolve_folders(
    const std::vector<std::filesystem::path>& folders);

// Whether `real` (a path already resolved) is one of `real_folders` or lies below one.
bool lies_within(const std::filesystem::path& real,
                 const std::vector<std::filesystem::path>& real_folders);

// Whether the file `path` leads to lies within the folders, or `path` holds no link
// (for files handed by name to a converter).
bool leads_within(const std::filesystem::path& path,
                  const std::vector<std::filesystem::path>& real_folders);

// A read-only, non-blocking descriptor of the file `path` leads to, provided the file
// actually opened lies within the folders or is `path` itself with no link along it;
// else -1 with errno set, ENOENT for a file refused, so that it reads as a missing one.
int open_within(const std::filesystem::path& path,
                const std::vector<std::filesystem::path>& real_folders);

// The same, for a regular file only (EINVAL otherwise), and blocking reads.
int open_regular_within(const std::filesystem::path& path,
                        const std::vector<std::filesystem::path>& real_folders);

}  // namespace elvoria::util
