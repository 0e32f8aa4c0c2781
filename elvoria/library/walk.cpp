#include "elvoria/library/walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "elvoria/util/text.hpp"

namespace elvoria::library {
namespace fs = std::filesystem;

namespace {

struct Entry {
    std::string key;
    std::string name;
    bool dir;
    double mtime;
};

void walk_dir(const fs::path& folder, const WalkCallbacks& cb) {
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        ::close(fd);
        return;
    }
    std::vector<Entry> entries;
    while (dirent* e = ::readdir(dir)) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        struct stat st {};
        if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        bool is_dir = S_ISDIR(st.st_mode);
        if (!is_dir && !S_ISREG(st.st_mode)) continue;
        double mtime = static_cast<double>(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec / 1e9;
        entries.push_back({util::casefold(name), std::move(name), is_dir, mtime});
    }
    ::closedir(dir);
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        return a.key != b.key ? a.key < b.key : a.name < b.name;
    });
    for (const auto& e : entries) {
        if (e.dir) continue;
        fs::path p = folder / e.name;
        if (util::lower_ascii(e.name) == "songlengths.md5") {
            if (cb.songlengths) cb.songlengths(p);
            continue;
        }
        cb.file(p, e.mtime);
    }
    for (const auto& e : entries)
        if (e.dir) walk_dir(folder / e.name, cb);
}

}  // namespace

void walk(const fs::path& folder, const WalkCallbacks& callbacks) { walk_dir(folder, callbacks); }

}  // namespace elvoria::library
