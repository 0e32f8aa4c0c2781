/*
 * Declares a cover provider whose state is shared by calling threads, one download worker and the
 * backfill passes. Callers and worker meet in queue_ and pending_, both under mutex_, while
 * finished images travel through the cache folder. Destruction stops and joins all of these
 * threads.
 */
#pragma once
// Which picture shows an album or a track: memory, the album's own files (kept as a
// small thumbnail so the NAS is read once per file version), earlier downloads, and a
// single background worker that downloads what is missing.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "elvoria/covers/demo_source.hpp"
#include "elvoria/covers/online_source.hpp"
#include "elvoria/server/music_folders.hpp"
#include "elvoria/server/services.hpp"
#include "elvoria/util/json.hpp"

namespace elvoria::library {
class Library;
}

namespace elvoria::covers {

// Counted in albums, not bytes.
inline constexpr size_t MEMORY_SIZE = 300;
// In seconds: 30 days of 86400.
inline constexpr double RETRY_MISSING = 2592000;
// In seconds, like RATE_LIMIT_PAUSE; the atomics below hold the same pauses in milliseconds.
inline constexpr int OFFLINE_PAUSE = 300;
inline constexpr int RATE_LIMIT_PAUSE = 30;

using server::Image;

// Not copyable, since its threads hold a pointer to it. The library is held by reference and must
// outlive the service.
class CoverService : public server::CoverProvider {
  public:
    CoverService(library::Library& library, std::optional<std::filesystem::path> cache_dir,
                 std::function<bool()> online_enabled,
                 std::shared_ptr<OnlineSource> online = nullptr,
                 std::function<bool()> demo_enabled = {},
                 std::shared_ptr<DemoSource> demo = nullptr,
                 server::FolderReader music_folders = {});
    ~CoverService() override;
    CoverService(const CoverService&) = delete;
    CoverService& operator=(const CoverService&) = delete;

    std::optional<Image> get(std::int64_t album_id, std::chrono::milliseconds wait) override;
    std::optional<Image> get_track(std::int64_t track_id, std::chrono::milliseconds wait) override;
    bool demo_enabled() override;

    void backfill();
    void rescan();
    Json progress() const;

    // Shorter pauses for tests; the defaults are OFFLINE_PAUSE and RATE_LIMIT_PAUSE.
    void set_pauses(std::chrono::milliseconds offline, std::chrono::milliseconds rate);

  private:
    using Key = std::pair<bool, std::int64_t>;  // (track key, id)
    // Read and written under mutex_. Waiters and pending_ share it, so it lives on after the key
    // is finished.
    struct Event {
        bool done = false;
    };
    // What the worker does next: finish the key, or run it again after the offline or the rate
    // pause.
    enum class Retry { none, offline, rate };

    std::optional<Image> local_lookup(std::int64_t album_id);
    std::optional<Image> downloaded(const Json& album, const std::optional<Json>& cover_track);
    bool fetch_rule(std::int64_t album_id);
    bool demo_rule(const std::optional<Json>& track);
    bool status_allows(const std::string& key);
    bool offline_now() const;

    std::shared_ptr<Event> queue(const Key& key, bool urgent);
    void wait_for(const std::shared_ptr<Event>& event, std::chrono::milliseconds wait);
    void remember(std::int64_t album_id, const Image& image);
    void forget(std::int64_t album_id);

    void work();
    Retry fetch_album(std::int64_t album_id);
    Retry fetch_demo(const Json& track);
    void backfill_step(std::int64_t album_id);
    void backfill_pass();
    bool sleep_unless_stopped(std::chrono::milliseconds pause);

    std::filesystem::path album_file(const std::string& album_key) const;
    std::filesystem::path demo_file(const std::string& path) const;

    library::Library& library_;
    std::optional<std::filesystem::path> cache_;
    std::function<bool()> online_enabled_;
    std::shared_ptr<OnlineSource> online_;
    std::function<bool()> demo_enabled_;
    std::shared_ptr<DemoSource> demo_;
    server::FolderReader music_folders_;  // empty: pictures are read wherever they are

    // Guards the members down to progress_, and stopping_ as well. It is not recursive, so helpers
    // that lock it are called without it.
    mutable std::mutex mutex_;
    std::condition_variable work_ready_;
    std::condition_variable work_done_;
    // Most recently used first; memory_ points into this list, so both change together.
    std::list<std::pair<std::int64_t, Image>> lru_;
    std::unordered_map<std::int64_t, decltype(lru_)::iterator> memory_;
    std::deque<Key> queue_;
    // Keys from the moment they are queued until the worker finishes them, including the time
    // spent in a pause.
    std::map<Key, std::shared_ptr<Event>> pending_;
    // Albums queued by a pass and not yet counted as done.
    std::set<std::int64_t> backfill_set_;
    Json progress_;

    // Read without the lock: a stale value only delays or repeats a lookup.
    std::atomic<double> offline_until_{0};
    // Separate from mutex_; the two are not held together.
    std::mutex no_picture_mutex_;
    std::set<std::int64_t> no_picture_;

    std::atomic<std::int64_t> offline_pause_ms_{OFFLINE_PAUSE * 1000LL};
    std::atomic<std::int64_t> rate_pause_ms_{RATE_LIMIT_PAUSE * 1000LL};

    bool stopping_ = false;
    std::mutex passes_mutex_;
    // Each backfill thread with the flag that tells when it can be joined without a wait.
    std::vector<std::pair<std::thread, std::shared_ptr<std::atomic<bool>>>> passes_;
    std::thread worker_;
};

}  // namespace elvoria::covers
