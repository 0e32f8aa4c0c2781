#include "elvoria/util/music_folders.hpp"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "elvoria/util/fs.hpp"

namespace elvoria::util {
namespace fs = std::filesystem;

std::vector<fs::path> resolve_folders(const std::vector<fs::path>& folders) {
    std::vector<fs::path> real;
    for (const auto& folder : folders) {
        if (folder.empty()) continue;
        std::error_code ec;
        fs::path r = fs::canonical(folder, ec);
        if (!ec) real.push_back(std::move(r));
    }
    return real;
}

bool lies_within(const fs::path& real, const std::vector<fs::path>& real_folders) {
    const std::string& p = real.native();
    for (const auto& folder : real_folders) {
        const std::string& r = folder.native();
        if (p == r) return true;
        // A sibling whose name merely starts with the folder's name is not inside it.
        const std::size_t n = r.size() > 1 && r.back() == '/' ? r.size() - 1 : r.size();
        if (p.size() > n && p.compare(0, n, r, 0, n) == 0 && (p[n] == '/' || r == "/")) return true;
    }
    return false;
}

namespace {

// A name with no link anywhere along it cannot have been swapped for one; such a file
// serves wherever it lies (rows of a folder since taken out, until the rescan).
bool no_link_along(const fs::path& given, const fs::path& real) {
    return given.is_absolute() && given.lexically_normal() == real;
}

}  // namespace

bool leads_within(const fs::path& path, const std::vector<fs::path>& real_folders) {
    std::error_code ec;
    fs::path real = fs::canonical(path, ec);
    return !ec && (lies_within(real, real_folders) || no_link_along(path, real));
}

int open_within(const fs::path& path, const std::vector<fs::path>& real_folders) {
    std::error_code ec;
    const fs::path real = fs::canonical(path, ec);
    if (ec) {
        errno = ec.value();
        return -1;
    }
    const bool linkless = no_link_along(path, real);
    if (!linkless && !lies_within(real, real_folders)) {
        errno = ENOENT;
        return -1;
    }
    // The name resolved above may be swapped for a link before the open: that link is
    // refused here, and the descriptor then says where the file really is.
    int fd = ::open(real.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW);
    if (fd < 0) {
        if (errno == ELOOP) errno = ENOENT;
        return -1;
    }
    char opened[PATH_MAX + 1];
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    ssize_t n = ::readlink(self.c_str(), opened, PATH_MAX);
    // Without /proc the resolution above is all there is to go by.
    const std::string opened_path(opened, n > 0 ? static_cast<std::size_t>(n) : 0);
    if (n > 0 && !(linkless && opened_path == real.native()) &&
        !lies_within(fs::path(opened_path), real_folders)) {
        ::close(fd);
        errno = ENOENT;
        return -1;
    }
    return fd;
}

int open_regular_within(const fs::path& path, const std::vector<fs::path>& real_folders) {
    int fd = open_within(path, real_folders);
    return fd < 0 ? -1 : keep_regular_blocking(fd);
}

}  // namespace elvoria::util
