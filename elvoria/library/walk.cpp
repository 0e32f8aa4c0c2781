#include "elvoria/library/walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <future>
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

// Full folding only where it differs from ASCII lower-casing.
std::string sort_key(const std::string& name) {
    for (unsigned char c : name)
        if (c >= 0x80) return util::casefold(name);
    return util::lower_ascii(name);
}

struct Listing {
    std::vector<Entry> entries;
    int error = 0;
};

// One folder's entries, sorted; empty with an error number when it cannot be listed.
Listing list_dir(const fs::path& folder) {
    Listing listing;
    auto& entries = listing.entries;
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        listing.error = errno;
        return listing;
    }
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        listing.error = errno;
        ::close(fd);
        return listing;
    }
    for (;;) {
        errno = 0;
        dirent* e = ::readdir(dir);
        if (!e) {
            // A listing cut short is not a complete one.
            if (errno != 0) listing.error = errno;
            break;
        }
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        struct stat st {};
        if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        bool is_dir = S_ISDIR(st.st_mode);
        if (!is_dir && !S_ISREG(st.st_mode)) continue;
        double mtime = static_cast<double>(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec / 1e9;
        entries.push_back({sort_key(name), std::move(name), is_dir, mtime});
    }
    ::closedir(dir);
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        return a.key != b.key ? a.key < b.key : a.name < b.name;
    });
    return listing;
}

// Listings of the next few subfolders are read ahead on their own threads (a share
// answers each listing with a round trip); files are still reported in walk order, on
// the caller's thread.
constexpr std::size_t READ_AHEAD = 8;

void walk_listing(const fs::path& folder, const Listing& listing, const WalkCallbacks& cb) {
    if (listing.error != 0 && cb.failed) cb.failed(folder, listing.error);
    const auto& entries = listing.entries;
    std::vector<const Entry*> subdirs;
    for (const auto& e : entries) {
        if (e.dir) {
            subdirs.push_back(&e);
            continue;
        }
        fs::path p = folder / e.name;
        if (util::lower_ascii(e.name) == "songlengths.md5") {
            if (cb.songlengths) cb.songlengths(p);
            continue;
        }
        cb.file(p, e.mtime);
    }
    std::deque<std::future<Listing>> ahead;
    std::size_t next = 0;
    auto launch = [&] {
        while (ahead.size() < READ_AHEAD && next < subdirs.size())
            ahead.push_back(std::async(std::launch::async, list_dir, folder / subdirs[next++]->name));
    };
    launch();
    for (const Entry* sub : subdirs) {
        Listing sub_listing = ahead.front().get();
        ahead.pop_front();
        launch();
        walk_listing(folder / sub->name, sub_listing, cb);
    }
}

}  // namespace

void walk(const fs::path& folder, const WalkCallbacks& callbacks) {
    walk_listing(folder, list_dir(folder), callbacks);
}

}  // namespace elvoria::library
