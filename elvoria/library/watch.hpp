#pragma once
// Follows the music folders: local ones through inotify (every subfolder), network
// shares and folders beyond the watch limit through periodic rescans. Changes are
// gathered for a quiet period, then the ordinary scan runs, one at a time.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "elvoria/util/json.hpp"

namespace elvoria::library {

enum class FolderKind { local, network, missing };

// How a folder is reached, by its file system type (statfs).
using KindProbe = std::function<FolderKind(const std::filesystem::path&)>;
FolderKind probe_folder(const std::filesystem::path& folder);
// True for the statfs types on which inotify sees only this machine's own changes.
bool is_network_fs_type(long type);

struct WatchTimings {
    // Wait after the last change before scanning, and the longest wait while changes
    // keep coming (a copy still in progress is read once, at its end).
    std::chrono::milliseconds quiet{2000};
    std::chrono::milliseconds longest{30000};
    // How often a scan that could not start (another one runs) is tried again.
    std::chrono::milliseconds busy_recheck{250};
    // How often a configured folder that is missing is looked for again.
    std::chrono::milliseconds missing_recheck{5000};
    // Length of one rescan minute (tests shorten it).
    std::chrono::milliseconds minute{60000};
    // Our own ceiling on watches, 0 for none: the kernel's limit applies anyway.
    std::size_t max_watches = 0;
};

struct WatchLinks {
    // The settings, read on every re-arm.
    std::function<std::vector<std::filesystem::path>()> folders;
    std::function<bool()> enabled;
    std::function<int()> rescan_minutes;
    // Starts the ordinary scan; false when one already runs.
    std::function<bool()> start_scan;
    std::function<bool()> scanning;
    // Folders never watched (the data folder, should it lie inside a music folder).
    std::vector<std::filesystem::path> ignore;
};

class FolderWatch {
  public:
    explicit FolderWatch(WatchLinks links, WatchTimings timings = {},
                         KindProbe probe = probe_folder);
    ~FolderWatch();
    FolderWatch(const FolderWatch&) = delete;
    FolderWatch& operator=(const FolderWatch&) = delete;

    // Starts the watching thread; with `scan_now` a scan is asked for at once (changes
    // made while the program was closed).
    void start(bool scan_now = false);
    void stop();
    // Reads the settings again and re-arms the watches (folders or switches changed).
    void rearm();

    // For the settings page and tests: {"watches", "polled", "network", "missing",
    // "scans", "overflows", "limit_reached", "armed"}.
    Json status() const;

  private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace elvoria::library
