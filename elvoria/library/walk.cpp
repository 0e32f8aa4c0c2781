#include "elvoria/library/walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>

#include "elvoria/util/text.hpp"

namespace elvoria::library {
namespace fs = std::filesystem;

struct Walker::Entry {
    std::string key;
    std::string name;
    bool dir;
    double mtime;
};

struct Walker::Listing {
    std::vector<Entry> entries;
    int error = 0;
};

struct Walker::Job {
    fs::path folder;
    Listing listing;
    bool claimed = false;
    bool ready = false;
};

namespace {

// Names sort by their folded form; for an ASCII name that is its lower-casing, done
// while comparing, and only other names keep a folded copy.
std::string sort_key(const std::string& name) {
    for (unsigned char c : name)
        if (c >= 0x80) return util::casefold(name);
    return {};
}

unsigned char lower(unsigned char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c - 'A' + 'a') : c;
}

// -1, 0 or 1 as the folded names compare (keys as sort_key made them).
int compare_folded(const std::string& a_name, const std::string& a_key, const std::string& b_name,
                   const std::string& b_key) {
    const bool a_lazy = a_key.empty(), b_lazy = b_key.empty();
    const std::string& a = a_lazy ? a_name : a_key;
    const std::string& b = b_lazy ? b_name : b_key;
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
        if (a_lazy) x = lower(x);
        if (b_lazy) y = lower(y);
        if (x != y) return x < y ? -1 : 1;
    }
    return a.size() == b.size() ? 0 : a.size() < b.size() ? -1 : 1;
}

// One folder's entries, sorted; empty with an error number when it cannot be listed.
Walker::Listing list_dir(const fs::path& folder) {
    Walker::Listing listing;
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
        const char* n = e->d_name;
        if (n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0))) continue;
        // The listing's own type spares a request for links, devices and folders
        // (whose time is not needed); files need theirs.
        bool is_dir = e->d_type == DT_DIR;
        double mtime = 0;
        if (e->d_type == DT_LNK || e->d_type == DT_FIFO || e->d_type == DT_SOCK ||
            e->d_type == DT_CHR || e->d_type == DT_BLK)
            continue;
        if (!is_dir) {
            struct stat st {};
            if (::fstatat(fd, n, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
            is_dir = S_ISDIR(st.st_mode);
            if (!is_dir && !S_ISREG(st.st_mode)) continue;
            mtime = static_cast<double>(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec / 1e9;
        }
        std::string name = n;
        entries.push_back({sort_key(name), std::move(name), is_dir, mtime});
    }
    ::closedir(dir);
    std::sort(entries.begin(), entries.end(), [](const Walker::Entry& a, const Walker::Entry& b) {
        int c = compare_folded(a.name, a.key, b.name, b.key);
        return c != 0 ? c < 0 : a.name < b.name;
    });
    return listing;
}

// Times the calling thread gave up the processor to wait (for a disk, a share's answer),
// or -1 where the system does not count them per thread.
long waits() {
#if defined(RUSAGE_THREAD)
    rusage ru{};
    if (::getrusage(RUSAGE_THREAD, &ru) == 0) return ru.ru_nvcsw;
#endif
    return -1;
}

// Listings read ahead of the walk, and the threads that read them.
constexpr std::size_t READ_AHEAD = 8;

std::size_t pool_size() {
    return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, READ_AHEAD);
}

}  // namespace

Walker::Walker(WalkCallbacks callbacks, std::chrono::nanoseconds slow_listing)
    : cb_(std::move(callbacks)), slow_listing_(slow_listing) {}

Walker::~Walker() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    work_cv_.notify_all();
    for (auto& t : threads_) t.join();
}

void Walker::work() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        work_cv_.wait(lock, [this] { return stop_ || !queue_.empty(); });
        if (stop_) return;
        std::shared_ptr<Job> job = std::move(queue_.front());
        queue_.pop_front();
        if (job->claimed) continue;
        job->claimed = true;
        lock.unlock();
        Listing listing = list_dir(job->folder);
        lock.lock();
        job->listing = std::move(listing);
        job->ready = true;
        done_cv_.notify_all();
    }
}

std::shared_ptr<Walker::Job> Walker::submit(fs::path folder) {
    auto job = std::make_shared<Job>();
    job->folder = std::move(folder);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (threads_.empty()) {
            std::size_t n = pool_size();
            for (std::size_t i = 0; i < n; ++i) threads_.emplace_back([this] { work(); });
            started_ += n;
        }
        queue_.push_back(job);
    }
    work_cv_.notify_one();
    return job;
}

Walker::Listing Walker::take(Job& job) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!job.claimed) {
        // No thread has reached it yet: listing it here beats waiting for one.
        job.claimed = true;
        lock.unlock();
        return list_dir(job.folder);
    }
    done_cv_.wait(lock, [&] { return job.ready; });
    return std::move(job.listing);
}

Walker::Listing Walker::list(const fs::path& folder) {
    const long waits_before = waits();
    auto start = std::chrono::steady_clock::now();
    Listing listing = list_dir(folder);
    // A slow listing is a round trip to a share: from then on the next ones are read
    // ahead. Local listings are faster read in line than handed to another thread. Only
    // a listing that waited counts: on a busy machine a cached one may be slow only for
    // being put aside by the scheduler, which threads would not help.
    if (std::chrono::steady_clock::now() - start >= slow_listing_) {
        const long waits_after = waits();
        if (slow_listing_.count() == 0 || waits_before < 0 || waits_after > waits_before)
            read_ahead_ = true;
    }
    return listing;
}

void Walker::visit(const fs::path& folder, const Listing& listing) {
    if (listing.error != 0 && cb_.failed) cb_.failed(folder, listing.error);
    const auto& entries = listing.entries;
    std::vector<const Entry*> subdirs;
    std::string p = folder.native();
    if (p.empty() || p.back() != '/') p += '/';
    const std::size_t base = p.size();
    for (const auto& e : entries) {
        if (e.dir) {
            subdirs.push_back(&e);
            continue;
        }
        p.resize(base);
        p += e.name;
        if (e.name.size() == 15 && util::lower_ascii(e.name) == "songlengths.md5") {
            if (cb_.songlengths) cb_.songlengths(p);
            continue;
        }
        cb_.file(p, e.mtime);
    }
    if (subdirs.empty()) return;
    std::size_t k = 0;
    for (; k < subdirs.size() && !read_ahead_; ++k)
        visit(folder / subdirs[k]->name, list(folder / subdirs[k]->name));
    if (k == subdirs.size()) return;
    subdirs.erase(subdirs.begin(), subdirs.begin() + static_cast<std::ptrdiff_t>(k));
    std::deque<std::shared_ptr<Job>> ahead;
    std::size_t next = 0;
    auto launch = [&] {
        while (ahead.size() < READ_AHEAD && next < subdirs.size())
            ahead.push_back(submit(folder / subdirs[next++]->name));
    };
    launch();
    for (const Entry* sub : subdirs) {
        std::shared_ptr<Job> job = std::move(ahead.front());
        ahead.pop_front();
        Listing sub_listing = take(*job);
        launch();
        visit(folder / sub->name, sub_listing);
    }
}

void Walker::walk(const fs::path& folder) {
    visit(folder, list(folder));
}

void walk(const fs::path& folder, const WalkCallbacks& callbacks) {
    Walker(callbacks).walk(folder);
}

}  // namespace elvoria::library
