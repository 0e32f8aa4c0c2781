#pragma once
// The folder walk of a scan: depth first, entries sorted by case-folded name, files
// before subfolders, links never followed, times taken from the listing.

#include <filesystem>
#include <functional>

namespace elvoria::library {

struct WalkCallbacks {
    std::function<void(const std::filesystem::path&, double mtime)> file;
    // A song-length database met on the way; it is not reported as a file.
    std::function<void(const std::filesystem::path&)> songlengths;
    // A folder that could not be listed, with the system's error number.
    std::function<void(const std::filesystem::path&, int error)> failed;
};

void walk(const std::filesystem::path& folder, const WalkCallbacks& callbacks);

}  // namespace elvoria::library
