#pragma once
// The music index: library.db on one SQLite connection shared by every thread under
// one re-entrant lock, the read queries of the interface, temporary tracks for files
// outside the library, and the folder scan.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "elvoria/library/formats.hpp"
#include "elvoria/library/sqlite.hpp"
#include "elvoria/util/json.hpp"

namespace elvoria::library {

// The piece number of a track record; 0 for a file with a single piece.
std::int64_t subsong_of(const Json& track);

// The most items one playlist holds: every read of a playlist builds all of them.
inline constexpr std::int64_t MAX_PLAYLIST_ITEMS = 10000;

inline constexpr const char* LEGACY_SQL = "kind IN ('module', 'sid', 'amiga')";
inline constexpr const char* CONSOLE_SQL = "kind IN ('game', 'stream', 'midi')";
extern const std::map<std::string, std::string> KIND_GROUPS;
extern const std::vector<std::string> LOSSLESS;

// A SQL condition with the values of its "?" placeholders, in order.
struct Condition {
    std::string sql;
    std::vector<sql::Value> args;
};

struct ScopeConditions {
    Condition album;
    Condition track;
};

// Genre or year choices from the interface, cleaned: at most 300 entries of text or
// integers, trimmed, lower-cased, 100 characters, no NUL, no repeats; years keep only
// the empty value and four-digit values.
std::vector<std::string> clean_filter_values(const Json& values, bool years);

class Library {
  public:
    explicit Library(const std::filesystem::path& db_path, FormatHooks formats = {});
    ~Library();
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;

    // Reads (fresh copies). A scope is a text or a {scope, genres, years} object.
    std::optional<Json> track(std::int64_t id);
    Json tracks_by_ids(const std::vector<std::int64_t>& ids);
    Json subsongs_of(std::int64_t id);
    Json albums(const std::string& order = "title", std::optional<int> limit = std::nullopt,
                const Json& scope = "all");
    std::optional<Json> album(std::int64_t id);
    std::optional<Json> album_row(std::int64_t id);
    std::vector<std::int64_t> album_ids();
    std::optional<std::int64_t> album_id_for_key(const std::string& key);
    std::optional<Json> cover_track(std::int64_t album_id);
    Json artists(const Json& scope = "all");
    // The same rows (name, album_count, album_id) handed one by one to `visit` while the
    // lock is held.
    void each_artist(const Json& scope, const std::function<void(const sql::Statement&)>& visit);
    Json artist(const std::string& name, const Json& scope = "all");
    // In the list's order from `offset` on, at most `limit` of them when given.
    Json all_tracks(const Json& scope = "all", std::int64_t offset = 0,
                    std::optional<std::int64_t> limit = std::nullopt);
    // The same rows handed one by one to `visit` while the lock is held, for callers
    // that write them out without building records.
    void each_track(const Json& scope, std::int64_t offset, std::optional<std::int64_t> limit,
                    const std::function<void(const sql::Statement&)>& visit);
    // The ids of all_tracks's list and of albums's, in their order: a long list is read
    // as its ids first (a few bytes each), then its rows part by part with each_*_of.
    std::vector<std::int64_t> track_ids(const Json& scope, std::int64_t offset,
                                        std::optional<std::int64_t> limit);
    // `titles`, when given, counts how many of these albums bear each title.
    std::vector<std::int64_t> album_ids_in_order(const std::string& order, std::optional<int> limit,
                                                 const Json& scope,
                                                 std::map<std::string, int>* titles = nullptr);
    // The rows of these ids, in the same order, handed one by one to `visit` while the
    // lock is held (rows gone since are left out).
    void each_track_of(const std::vector<std::int64_t>& ids,
                       const std::function<void(const sql::Statement&)>& visit);
    void each_album_of(const std::vector<std::int64_t>& ids,
                       const std::function<void(const sql::Statement&)>& visit);
    // Every album key with its album id, in one read.
    std::map<std::string, std::int64_t, std::less<>> album_ids_by_key();
    Json search(const std::string& text, int limit = 50, const Json& scope = "all");
    Json facets(const Json& scope = "all");
    Json codecs(const std::string& group = "retro");
    Json stats();
    // Changes whenever a scan changed what the index holds (rows, file times, lengths),
    // so that a page can tell a rescan that found nothing from one that did.
    std::string content_stamp();
    Json best_version(const Json& record);
    std::int64_t dup_count();
    std::int64_t junk_count();
    std::optional<Json> online_cover_status(const std::string& key);

    // Writes.
    void set_duration(std::int64_t id, double seconds);
    void set_online_cover_status(const std::string& key, bool found);
    void clear_online_cover_misses();

    // Playlists, favourites and plays: pieces named by (path, subsong), so they
    // survive rescans and may point outside the music folders.
    using Piece = std::pair<std::string, std::int64_t>;
    struct PlayRow {
        std::string path;
        std::int64_t subsong = 0;
        std::int64_t count = 0;
        std::optional<double> last_played;
    };
    struct M3uImport {
        std::int64_t id = 0;
        std::int64_t found = 0;
        std::int64_t not_found = 0;
    };
    Json playlists();
    std::optional<Json> playlist(std::int64_t id);
    std::int64_t create_playlist(const std::string& name,
                                 const std::vector<std::int64_t>& track_ids = {});
    void rename_playlist(std::int64_t id, const std::string& name);
    void delete_playlist(std::int64_t id);
    std::int64_t add_to_playlist(std::int64_t id, const std::vector<std::int64_t>& track_ids);
    void set_playlist_order(std::int64_t id, const std::vector<std::int64_t>& positions);
    std::string export_m3u(std::int64_t id);
    M3uImport import_m3u(const std::filesystem::path& file);
    bool toggle_favorite(std::int64_t track_id);
    std::set<Piece> favorite_keys();
    Json favorites();
    std::int64_t record_play(std::int64_t track_id);
    std::map<Piece, std::int64_t> play_counts();
    std::int64_t play_count(const std::string& path, std::int64_t subsong = 0);
    std::pair<std::int64_t, std::optional<double>> play_stats(const std::string& path,
                                                              std::int64_t subsong = 0);
    Json all_plays();
    std::int64_t merge_plays(const std::vector<PlayRow>& rows);
    Json most_played(int limit = 50);
    Json history(int limit = 100);
    // How many rows a file has and their total duration (0 when unknown).
    std::pair<std::int64_t, double> path_stats(const std::string& path);

    // For the backup's consistent copy: copy only while holding the lock.
    std::pair<sql::Db&, std::recursive_mutex&> backup_db() { return {*db_, mutex_}; }

    // Temporary tracks: the library rows of each path, else its temporary tracks.
    Json file_tracks(const std::vector<std::filesystem::path>& paths,
                     double sid_default_length = 180);

    // Folder scan.
    bool start_scan(const std::vector<std::filesystem::path>& folders,
                    double sid_default_length = 180);
    bool start_scan(const std::filesystem::path& folder, double sid_default_length = 180) {
        return start_scan(std::vector<std::filesystem::path>{folder}, sid_default_length);
    }
    Json scan_status() const;
    // Blocks until no scan runs, or the time-out passes; true when idle.
    bool wait_scan(std::chrono::milliseconds timeout = std::chrono::hours(1));
    // Called in order on the scan thread after a scan that ended without error.
    // Register before the first scan starts.
    std::vector<std::function<void()>> on_scan_done;

    std::atomic<bool> hide_junk{true};
    std::atomic<bool> hide_dups{true};

    // Resolves a scope with the current hiding switches (exposed for the queries
    // of other areas that filter the same way).
    ScopeConditions resolve_scope(const Json& scope, bool with_filters = true) const;

    // The scan's write steps, also run on their own by maintenance and tests.
    void mark_junk(const std::vector<std::filesystem::path>& folders);
    void mark_duplicates();
    void rebuild_albums();

  private:
    friend class Scanner;
    void open_and_migrate();
    Json query(const std::string& sql, const std::vector<sql::Value>& args = {});
    Json tracks_where_path(const std::string& path);
    Json album_with_tracks(const Json& row, std::int64_t id);
    // The track of each piece: a library row, a temporary track of a file outside the
    // library that still exists, or nothing.
    std::vector<std::optional<Json>> resolve_pieces(const std::vector<Piece>& pieces);
    Json automatic_list(bool by_count, int limit);
    // Whether the path ends in one of the console extensions (a game or stream file
    // that older versions stored as a module).
    bool console_path(std::string_view path) const;

    FormatHooks formats_;
    // The console extensions, lower case, each with its dot.
    std::set<std::string, std::less<>> console_suffixes_;
    std::unique_ptr<sql::Db> db_;
    mutable std::recursive_mutex mutex_;

    // Temporary tracks.
    std::map<std::int64_t, Json> temp_;
    std::map<std::pair<std::string, double>, std::vector<std::int64_t>> temp_index_;
    std::int64_t last_temp_id_ = 0;

    // Scan.
    void run_scan(std::vector<std::filesystem::path> folders, double sid_default_length);
    void set_status(const std::string& key, Json value);
    mutable std::mutex status_mutex_;
    std::condition_variable status_cv_;
    Json status_;
    std::thread scan_thread_;
    bool scan_running_ = false;
};

}  // namespace elvoria::library
