// Temporary tracks: files outside the library described in memory, with negative ids
// that stay the same for as long as the file keeps its modification time.

#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <set>

#include "elvoria/library/library.hpp"
#include "elvoria/library/regular_file.hpp"
#include "elvoria/library/tags.hpp"
#include "elvoria/util/clock.hpp"
#include "elvoria/util/fs.hpp"

namespace elvoria::library {
namespace fs = std::filesystem;
using Lock = std::lock_guard<std::recursive_mutex>;

namespace {

// Seconds with a fraction. The same timestamp always converts to the same double, which lets
// file_tracks use it as part of an exact lookup key.
std::optional<double> mtime_of(const fs::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return std::nullopt;
    return static_cast<double>(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec / 1e9;
}

// Copies a chosen set of fields from the row and writes null for those it lacks, so every record
// has the same keys.
Json temp_record(std::int64_t id, const std::string& path, double mtime, double added_at,
                 const Json& row) {
    Json r = Json::object();
    r["id"] = id;
    r["path"] = path;
    r["subsong"] = row.value("subsong", 0);
    r["mtime"] = mtime;
    for (const char* k : {"title", "artist", "album_artist", "album", "album_key", "track_no",
                          "disc_no", "year", "genre", "duration"})
        r[k] = row.contains(k) ? row[k] : Json(nullptr);
    r["added_at"] = added_at;
    for (const char* k : {"kind", "codec", "sample_rate", "bits", "sub_offset"})
        r[k] = row.contains(k) ? row[k] : Json(nullptr);
    r["ephemeral"] = true;
    return r;
}

}  // namespace

Json Library::tracks_where_path(const std::string& path) {
    return query("SELECT * FROM tracks WHERE path = ? ORDER BY subsong", {path});
}

// Answers each path from the tracks table, then from temporary tracks already registered, and only
// then by reading the file. Paths that cannot be described are left out without an error.
Json Library::file_tracks(const std::vector<fs::path>& paths, double sid_default_length) {
    struct Missing {
        fs::path path;
        std::string kind;
        double mtime;
    };
    // One slot per requested path, so the output follows the order of the request although the
    // missing files are filled in later.
    std::vector<std::optional<Json>> results(paths.size());
    std::vector<std::pair<std::size_t, Missing>> missing;

    for (std::size_t i = 0; i < paths.size(); ++i) {
        const fs::path& p = paths[i];
        Json rows = tracks_where_path(p.string());
        // Known paths are answered without touching the disk.
        if (!rows.empty()) {
            results[i] = std::move(rows);
            continue;
        }
        // Before anything reads it: a FIFO named like music would hold the thread.
        if (!is_readable_regular(p)) continue;
        std::optional<std::string> kind;
        try {
            kind = formats_.kind_of ? formats_.kind_of(p) : std::nullopt;
        } catch (const std::exception&) {
            continue;
        }
        if (!kind) continue;
        auto mtime = mtime_of(p);
        if (!mtime) continue;
        {
            Lock lock(mutex_);
            // A changed modification time misses here, so the file is read again and gets new ids.
            auto it = temp_index_.find({p.string(), *mtime});
            if (it != temp_index_.end()) {
                Json out = Json::array();
                for (auto id : it->second) out.push_back(temp_.at(id));
                results[i] = std::move(out);
                continue;
            }
        }
        missing.push_back({i, Missing{p, *kind, *mtime}});
    }

    if (!missing.empty()) {
        UadeInfos uade;
        std::vector<fs::path> amiga;
        std::set<fs::path> song_dbs;
        // Gathers the work first: all amiga files go to uade_info in one call, and the set makes a
        // database shared by several files load once.
        for (auto& [i, m] : missing) {
            if (m.kind == "amiga") amiga.push_back(m.path);
            if (m.kind == "sid" && formats_.find_songlengths)
                if (auto db = formats_.find_songlengths(m.path.parent_path())) song_dbs.insert(*db);
        }
        if (!amiga.empty() && formats_.uade_info) {
            try {
                fs::path tmp = util::make_temp_folder("elvoria-uade-");
                uade = formats_.uade_info(amiga, tmp);
                std::error_code ec;
                fs::remove_all(tmp, ec);
            } catch (const std::exception&) {
            }
        }
        // Merged into one table; where two databases list the same md5, the later path in sorted
        // order wins.
        SongLengths lengths;
        if (formats_.load_songlengths)
            for (const auto& db : song_dbs)
                for (auto& [md5, list] : formats_.load_songlengths(db)) lengths[md5] = list;

        for (auto& [i, m] : missing) {
            std::vector<Json> rows;
            try {
                std::optional<UadeInfo> info;
                if (auto it = uade.find(m.path.string()); it != uade.end()) info = it->second;
                // Runs without the lock, since reading a file can be slow. A failure drops that
                // file and the loop goes on. An amiga file without uade details becomes a single
                // row.
                rows = expand_tags(formats_, m.path, m.kind, lengths, sid_default_length, info);
            } catch (const std::exception&) {
                continue;
            }
            Lock lock(mutex_);
            const std::string key = m.path.string();
            // Another thread may have registered the same file meanwhile.
            auto& ids = temp_index_[{key, m.mtime}];
            // Filled ids are reused and the rows just read are discarded. This also covers a path
            // given twice in one request: both places return the same tracks.
            if (ids.empty()) {
                double added = util::unix_now();
                for (const auto& row : rows) {
                    // Ids count downwards, one per row: after -4, a file with three pieces gets
                    // -5, -6 and -7.
                    std::int64_t id = --last_temp_id_;
                    temp_[id] = temp_record(id, key, m.mtime, added, row);
                    ids.push_back(id);
                }
            }
            Json out = Json::array();
            for (auto id : ids) out.push_back(temp_.at(id));
            results[i] = std::move(out);
        }
    }

    Json out = Json::array();
    for (auto& r : results)
        if (r)
            for (auto& t : *r) out.push_back(std::move(t));
    return out;
}

}  // namespace elvoria::library
