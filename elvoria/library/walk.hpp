#pragma once
// The folder walk of a scan: depth first, entries sorted by case-folded name, files
// before subfolders, links never followed, times taken from the listing.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace elvoria::library {

struct WalkCallbacks {
    // The file's full path as text (a path object per file costs the walk a parse).
    std::function<void(const std::string& path, double mtime)> file;
    // A song-length database met on the way; it is not reported as a file.
    std::function<void(const std::filesystem::path&)> songlengths;
    // A folder that could not be listed, with the system's error number.
    std::function<void(const std::filesystem::path&, int error)> failed;
};

// Walks folder after folder. A share answers each listing with a round trip, so once a
// listing proves slow the next few are read ahead, on one set of listing threads kept
// until the walker goes; on a local disk a listing costs less than a hand-over to
// another thread, and the walk lists in line.
class Walker {
  public:
    // `slow_listing`: how long a listing that had to wait may take before the walk reads
    // ahead; 0 reads ahead from the first listing on.
    explicit Walker(WalkCallbacks callbacks,
                    std::chrono::nanoseconds slow_listing = std::chrono::milliseconds(2));
    ~Walker();
    Walker(const Walker&) = delete;
    Walker& operator=(const Walker&) = delete;

    void walk(const std::filesystem::path& folder);
    // Listing threads started so far (they are started once, and only for slow listings).
    std::size_t threads_started() const { return started_; }

    struct Entry;
    struct Listing;
    struct Job;

  private:
    std::shared_ptr<Job> submit(std::filesystem::path folder);
    Listing take(Job& job);
    Listing list(const std::filesystem::path& folder);
    void work();
    void visit(const std::filesystem::path& folder, const Listing& listing);

    WalkCallbacks cb_;
    std::mutex mutex_;
    std::condition_variable work_cv_, done_cv_;
    std::deque<std::shared_ptr<Job>> queue_;
    std::vector<std::thread> threads_;
    std::size_t started_ = 0;
    bool stop_ = false;
    std::chrono::nanoseconds slow_listing_;
    bool read_ahead_ = false;
};

void walk(const std::filesystem::path& folder, const WalkCallbacks& callbacks);

}  // namespace elvoria::library
