#pragma once
// The folder walk of a scan: depth first, entries sorted by case-folded name, files
// before subfolders, links never followed, times taken from the listing.

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace elvoria::library {

struct WalkCallbacks {
    std::function<void(const std::filesystem::path&, double mtime)> file;
    // A song-length database met on the way; it is not reported as a file.
    std::function<void(const std::filesystem::path&)> songlengths;
    // A folder that could not be listed, with the system's error number.
    std::function<void(const std::filesystem::path&, int error)> failed;
};

// Walks folder after folder with one set of listing threads, started at the first
// subfolder and kept until the walker goes: a share answers each listing with a round
// trip, so the next few are read ahead, while a thread per listing would cost more
// than the listing itself on a local disk.
class Walker {
  public:
    explicit Walker(WalkCallbacks callbacks);
    ~Walker();
    Walker(const Walker&) = delete;
    Walker& operator=(const Walker&) = delete;

    void walk(const std::filesystem::path& folder);
    // Listing threads started so far (for tests: they are started once).
    std::size_t threads_started() const { return started_; }

    struct Entry;
    struct Listing;
    struct Job;

  private:
    std::shared_ptr<Job> submit(std::filesystem::path folder);
    Listing take(Job& job);
    void work();
    void visit(const std::filesystem::path& folder, const Listing& listing);

    WalkCallbacks cb_;
    std::mutex mutex_;
    std::condition_variable work_cv_, done_cv_;
    std::deque<std::shared_ptr<Job>> queue_;
    std::vector<std::thread> threads_;
    std::size_t started_ = 0;
    bool stop_ = false;
};

void walk(const std::filesystem::path& folder, const WalkCallbacks& callbacks);

}  // namespace elvoria::library
