#pragma once
// The interface files under /ui/: confinement to the web folder, content types, and
// the cache-busting stamp of the top-level page.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace elvoria::server {

struct WebFile {
    std::filesystem::path path;
    bool top_index = false;
};

// The regular file named by the segments, strictly inside the (resolved) web folder.
std::optional<WebFile> resolve_web_file(const std::filesystem::path& web_dir,
                                        const std::vector<std::string>& segments);
// The newest modification time, in whole seconds, of the files directly in the folder.
std::int64_t web_stamp(const std::filesystem::path& web_dir);
// Appends "?v=<stamp>" to src and href values that name a bare .js or .css file.
std::string stamp_index(const std::string& html, std::int64_t stamp);
std::string web_content_type(const std::filesystem::path& file);

}  // namespace elvoria::server
