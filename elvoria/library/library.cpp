/*
 * Opens and upgrades the SQLite index of tracks and albums and answers questions about it, mostly
 * as JSON rows. The constructor registers the folded collation before it upgrades the tables, so
 * later statements can sort by FOLDED. Scoped lists turn their scope into an SQL condition with
 * bound values through resolve_scope, build one statement around it and run it through query or a
 * row visitor. One recursive mutex guards the connection and the temporary tracks, so methods
 * holding it can call each other. Table rows have positive ids; negative ids name temporary tracks
 * kept in memory.
 */
#include "elvoria/library/library.hpp"
#include "elvoria/util/clock.hpp"

#include <algorithm>
#include <chrono>
#include <set>

#include "elvoria/library/folding.hpp"
#include "elvoria/library/schema.hpp"
#include "elvoria/util/text.hpp"

namespace elvoria::library {

// A missing, null or non-integer "subsong" counts as 0, the value that subsongs_of leaves out of a
// file's pieces.
std::int64_t subsong_of(const Json& track) {
    auto it = track.find("subsong");
    return it != track.end() && it->is_number_integer() ? it->get<std::int64_t>() : 0;
}
namespace fs = std::filesystem;
using Lock = std::lock_guard<std::recursive_mutex>;

// SQL conditions without bound values. codecs appends " AND ..." to them without brackets, so a
// condition with OR at its top level must bring its own.
const std::map<std::string, std::string> KIND_GROUPS = {
    {"music", "kind = 'audio'"}, {"retro", LEGACY_SQL}, {"consoles", CONSOLE_SQL}};

const std::vector<std::string> LOSSLESS = {"WV",  "AIF", "APE",  "DFF",  "DSF",
                                           "TTA", "WAV", "AIFF", "ALAC", "FLAC"};

namespace {

// A missing disc number counts as disc 1 and a missing track number sorts as 9999: a track with
// neither comes after disc 1 track 12 and before disc 2 track 1. The path then keeps the pieces of
// one file together, in subsong order.
constexpr const char* TRACK_ORDER = "COALESCE(disc_no, 1), COALESCE(track_no, 9999), path, subsong";
// SQLite's default SQLITE_MAX_LIKE_PATTERN_LENGTH.
constexpr std::size_t MAX_SEARCH_PATTERN = 50000;
// The row repairs below read the whole of `tracks`; they run when this value (their
// version, then the console extensions) differs from the one stored, not at every start.
constexpr const char* ROW_FIXES_KEY = "row_fixes";
// Must change whenever a row repair in open_and_migrate changes, or libraries that already ran the
// older repair skip the new one.
constexpr const char* ROW_FIXES_VERSION = "1";

bool has(const std::vector<std::string>& columns, const std::string& name) {
    return std::find(columns.begin(), columns.end(), name) != columns.end();
}

// Joins bound values; `a` must belong to the placeholders that come first in the statement.
std::vector<sql::Value> concat(std::vector<sql::Value> a, const std::vector<sql::Value>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

}  // namespace

// The suffixes are filled before open_and_migrate, which builds the row repairs from them, and
// folding is installed on the connection before its tables are migrated.
Library::Library(const fs::path& db_path, FormatHooks formats) : formats_(std::move(formats)) {
    status_ = Json{{"scanning", false}, {"found", 0},    {"done", 0},
                   {"error", ""},       {"warning", ""}, {"finished_at", 0}};
    // Stored with the dot and in lower case, so "ABC" becomes ".abc", the form that console_path
    // and the row repairs compare with.
    for (const auto& ext : formats_.console_extensions)
        console_suffixes_.insert("." + util::lower_ascii(ext));
    db_ = std::make_unique<sql::Db>(db_path);
    folding::install(*db_);
    open_and_migrate();
}

// Waits for a running scan to end, because destroying a std::thread that is still joinable
// terminates the program.
Library::~Library() {
    if (scan_thread_.joinable()) scan_thread_.join();
}

// Works in two transactions: a rebuild for tables without `subsong`, then column additions,
// repairs and clean-ups that run at every start and skip what is already in place. Setting mtime
// to -1 marks a row to be read again from its file.
void Library::open_and_migrate() {
    Lock lock(mutex_);
    sql::Db& db = *db_;
    db.exec("PRAGMA foreign_keys = ON");
    // The index can be rebuilt from the folders: a commit need not wait for the disk
    // more than the journal needs to stay whole (a scan writes under a write-ahead log,
    // where this costs no wait at all; see the scan).
    db.exec("PRAGMA synchronous = NORMAL");
    // Set by either upgrade path and acted on at the very end, when the `dup` column exists
    // whichever path was taken.
    bool need_dup_marking = false;

    // Tables from before multi-piece files: rebuilt around (path, subsong).
    if (db.table_exists("tracks") && !has(db.columns("tracks"), "subsong")) {
        // SQLite's schema changes are transactional, so a crash between the rename and the drop
        // leaves the old table whole.
        sql::Transaction tx(db);
        // Read before the rename; it decides which columns can be copied and which rows must be
        // read again.
        auto old = db.columns("tracks");
        db.exec("ALTER TABLE tracks RENAME TO tracks_v4");
        // A renamed table keeps its indexes and index names are unique in the database, so the old
        // one would stand in the way of the new table's index.
        db.exec("DROP INDEX IF EXISTS idx_tracks_album_key");
        db.exec(schema::TRACKS);
        db.exec(schema::OTHERS);
        // The ids are copied too, so references such as an album's cover_track_id still find their
        // rows. Columns outside this list take the new table's defaults.
        static const char* const copied[] = {
            "id",       "path",      "mtime",    "title",   "artist",      "album_artist",
            "album",    "album_key", "track_no", "disc_no", "year",        "genre",
            "duration", "added_at",  "kind",     "codec",   "sample_rate", "bits"};
        std::string list;
        // Only columns the old table has are named: without `bits`, the list ends at
        // "sample_rate".
        for (const char* c : copied) {
            if (!has(old, c)) continue;
            if (!list.empty()) list += ", ";
            list += c;
        }
        // The same list names target and source, so values match by name whatever the column order
        // of the two tables.
        db.exec("INSERT INTO tracks (" + list + ") SELECT " + list + " FROM tracks_v4");
        db.exec("DROP TABLE tracks_v4");
        // The copied rows carry no piece numbers, and these kinds can hold several pieces, so
        // their files are read again.
        db.exec("UPDATE tracks SET mtime = -1 WHERE kind IN ('sid', 'amiga')");
        // The copy fills columns the old table lacked with defaults; those rows need the
        // same re-read that adding the columns in place would have asked for.
        if (!has(old, "kind") || !has(old, "codec")) db.exec("UPDATE tracks SET mtime = -1");
        if (!has(old, "sample_rate") || !has(old, "bits"))
            db.exec(
                "UPDATE tracks SET mtime = -1 WHERE lower(path) LIKE '%.flac' OR "
                "lower(path) LIKE '%.wav' OR lower(path) LIKE '%.sid'");
        db.exec("UPDATE tracks SET mtime = -1 WHERE kind = 'amiga'");
        need_dup_marking = true;
        tx.commit();
    }

    // The schema statements run at every start, also right after the rebuild above, so they must
    // accept tables that already exist.
    sql::Transaction tx(db);
    db.exec(schema::TRACKS);
    db.exec(schema::OTHERS);

    // One snapshot serves all the checks below; that works because each column is added in one
    // place only.
    auto cols = db.columns("tracks");
    // SQLite adds a NOT NULL column to an existing table only with a non-null default. These
    // defaults are placeholders, so every row is marked to be read again.
    if (!has(cols, "kind") || !has(cols, "codec")) {
        if (!has(cols, "kind"))
            db.exec("ALTER TABLE tracks ADD COLUMN kind TEXT NOT NULL DEFAULT 'audio'");
        if (!has(cols, "codec"))
            db.exec("ALTER TABLE tracks ADD COLUMN codec TEXT NOT NULL DEFAULT ''");
        db.exec("UPDATE tracks SET mtime = -1");
    }
    // Unlike kind and codec, these two columns send only FLAC, WAV and SID files back for reading;
    // other rows keep 0 unless marked for another reason.
    if (!has(cols, "sample_rate") || !has(cols, "bits")) {
        if (!has(cols, "sample_rate"))
            db.exec("ALTER TABLE tracks ADD COLUMN sample_rate INTEGER NOT NULL DEFAULT 0");
        if (!has(cols, "bits"))
            db.exec("ALTER TABLE tracks ADD COLUMN bits INTEGER NOT NULL DEFAULT 0");
        db.exec(
            "UPDATE tracks SET mtime = -1 WHERE lower(path) LIKE '%.flac' OR "
            "lower(path) LIKE '%.wav' OR lower(path) LIKE '%.sid'");
    }
    if (!has(cols, "junk"))
        db.exec("ALTER TABLE tracks ADD COLUMN junk INTEGER NOT NULL DEFAULT 0");
    // The default 0 means that no better copy is known, which nobody has checked yet for the
    // existing rows.
    if (!has(cols, "dup")) {
        db.exec("ALTER TABLE tracks ADD COLUMN dup INTEGER NOT NULL DEFAULT 0");
        need_dup_marking = true;
    }
    if (!has(cols, "sub_offset")) {
        db.exec("ALTER TABLE tracks ADD COLUMN sub_offset INTEGER NOT NULL DEFAULT 0");
        db.exec("UPDATE tracks SET mtime = -1 WHERE kind = 'amiga'");
    }

    // For one console extension "abc" this gives "1|.abc". Adding or removing an extension
    // therefore changes the text and runs the repairs once more.
    std::string fixes = ROW_FIXES_VERSION;
    for (const auto& suffix : console_suffixes_) fixes += "|" + suffix;
    auto stored_fixes = db.prepare("SELECT value FROM meta WHERE key = ?");
    stored_fixes.bind(1, std::string(ROW_FIXES_KEY));
    // With no stored row step() is false and the value is not read; a new library thus counts as
    // different and runs the repairs.
    if (!(stored_fixes.step() && stored_fixes.get_view(0) == fixes)) {
        db.exec(
            "UPDATE tracks SET codec = 'PSID' WHERE kind = 'sid' AND codec NOT IN ('PSID', "
            "'RSID')");
        if (!console_suffixes_.empty()) {
            std::string cond;
            std::vector<sql::Value> args;
            // Each suffix adds two values in placeholder order, its length and its text: for
            // ".abc" the test is substr(lower(path), -4) = '.abc'.
            for (const auto& suffix : console_suffixes_) {
                if (!cond.empty()) cond += " OR ";
                cond += "substr(lower(path), -?) = ?";
                args.emplace_back(static_cast<std::int64_t>(suffix.size()));
                args.emplace_back(suffix);
            }
            // Rows already at -1 are left out, as they will be read again anyway.
            auto st = db.prepare(
                "UPDATE tracks SET mtime = -1 WHERE kind IN ('module', 'amiga') "
                "AND mtime != -1 AND (" +
                cond + ")");
            st.bind_all(args).run();
        }
        // Stored in the same transaction as the repairs, so a failure before the commit leaves
        // them due at the next start.
        db.prepare("INSERT OR REPLACE INTO meta (key, value) VALUES (?, ?)")
            .bind(1, std::string(ROW_FIXES_KEY))
            .bind(2, fixes)
            .run();
    }
    // The statement may still stand on its row, and SQLite refuses to drop a table while a read on
    // the connection is active.
    stored_fixes.reset();

    if (!has(db.columns("albums"), "retro"))
        db.exec("ALTER TABLE albums ADD COLUMN retro INTEGER NOT NULL DEFAULT 0");

    // The prefix is compared exactly over its four characters; LIKE would ignore case.
    db.exec("DROP TABLE IF EXISTS cloud_tracks");
    for (const char* table : {"favorites", "plays", "playlist_items", "lyrics"})
        db.exec(std::string("DELETE FROM ") + table + " WHERE substr(path, 1, 4) = 'ytm:'");
    // Comes after the rebuild, because dropping a table takes its triggers with it and this call
    // creates them on the present tables.
    folding::migrate(db);
    tx.commit();

    if (need_dup_marking) mark_duplicates();
}

// Compares the text from the last dot, ignoring ASCII case. A dot in a folder name does not count:
// in "a.abc/song" a slash follows the last dot, so the answer is false.
bool Library::console_path(std::string_view path) const {
    const std::size_t dot = path.rfind('.');
    if (dot == std::string_view::npos || path.find_first_of("/\\", dot) != std::string_view::npos)
        return false;
    return console_suffixes_.count(util::lower_ascii(std::string(path.substr(dot)))) != 0;
}

// Builds the whole result while holding the lock; `args` must follow the order of the
// placeholders. Callers that already hold the lock can use it because the mutex is recursive.
Json Library::query(const std::string& sql, const std::vector<sql::Value>& args) {
    Lock lock(mutex_);
    auto st = db_->prepare(sql);
    st.bind_all(args);
    return st.rows();
}

// A temporary track is returned as a copy, so changing the result leaves the stored one as it was.
std::optional<Json> Library::track(std::int64_t id) {
    Lock lock(mutex_);
    if (id < 0) {
        auto it = temp_.find(id);
        if (it == temp_.end()) return std::nullopt;
        return it->second;
    }
    Json rows = query("SELECT * FROM tracks WHERE id = ?", {id});
    if (rows.empty()) return std::nullopt;
    return rows[0];
}

// Keeps the order and the repeats of `ids` and drops unknown ones: {7, 3, 7} reads two rows and
// returns three. The lock is taken anew for each chunk, so the chunks are not one snapshot of the
// table.
Json Library::tracks_by_ids(const std::vector<std::int64_t>& ids) {
    std::map<std::int64_t, Json> found;
    std::vector<std::int64_t> wanted;
    {
        std::set<std::int64_t> seen;
        for (auto id : ids)
            if (id > 0 && seen.insert(id).second) wanted.push_back(id);
    }
    // Bound parameters are limited per statement.
    constexpr std::size_t CHUNK = 500;
    // 1200 different ids take three statements, of 500, 500 and 200.
    for (std::size_t i = 0; i < wanted.size(); i += CHUNK) {
        std::size_t end = std::min(wanted.size(), i + CHUNK);
        std::string marks;
        std::vector<sql::Value> args;
        for (std::size_t k = i; k < end; ++k) {
            marks += marks.empty() ? "?" : ", ?";
            args.emplace_back(wanted[k]);
        }
        for (auto& row : query("SELECT * FROM tracks WHERE id IN (" + marks + ")", args)) {
            // Read before the row is moved into the map, which leaves `row` without its content.
            const auto id = row["id"].get<std::int64_t>();
            found[id] = std::move(row);
        }
    }
    Json out = Json::array();
    Lock lock(mutex_);
    // An id of 0 was not asked for above and is not temporary, so it falls out here like an
    // unknown one.
    for (auto id : ids) {
        if (id < 0) {
            if (auto it = temp_.find(id); it != temp_.end()) out.push_back(it->second);
        } else if (auto it = found.find(id); it != found.end()) {
            out.push_back(it->second);
        }
    }
    return out;
}

// Gives the numbered pieces of the file that `id` belongs to, in order. An unknown id, or a file
// whose rows all have subsong 0, gives an empty array.
Json Library::subsongs_of(std::int64_t id) {
    Lock lock(mutex_);
    Json out = Json::array();
    if (id < 0) {
        auto it = temp_.find(id);
        if (it == temp_.end()) return out;
        const Json& t = it->second;
        // The modification time is part of the key, so pieces of a file that has since changed are
        // not mixed with these.
        auto key = std::make_pair(t["path"].get<std::string>(), t["mtime"].get<double>());
        auto ids = temp_index_.find(key);
        if (ids == temp_index_.end()) return out;
        std::vector<Json> rows;
        for (auto tid : ids->second) {
            // at() throws for a missing id, so temp_index_ must not list a track that has left
            // temp_.
            const Json& r = temp_.at(tid);
            if (r["subsong"].get<int>() > 0) rows.push_back(r);
        }
        std::sort(rows.begin(), rows.end(), [](const Json& a, const Json& b) {
            return a["subsong"].get<int>() < b["subsong"].get<int>();
        });
        for (auto& r : rows) out.push_back(std::move(r));
        return out;
    }
    // For an unknown id the inner query is NULL, which equals no path, so the result is empty.
    return query(
        "SELECT * FROM tracks WHERE subsong > 0 AND path = "
        "(SELECT path FROM tracks WHERE id = ?) ORDER BY subsong",
        {id});
}

namespace {

// `order` is only compared with known words, and any other text sorts by title. `what` and
// `condition` go into the statement as they are, so outside text belongs in bound values. The
// closing id settles ties, and callers can append a LIMIT.
std::string albums_sql(const std::string& what, const std::string& condition,
                       const std::string& order) {
    std::string by;
    if (order == "artist")
        by = "artist COLLATE FOLDED, year, title COLLATE FOLDED, artist, title";
    else if (order == "recent")
        by = "added_at DESC";
    else if (order == "random")
        by = "RANDOM()";
    else
        by = "title COLLATE FOLDED, title";
    return "SELECT " + what + " FROM albums WHERE " + condition + " ORDER BY " + by + ", id";
}

// The rows of `ids` in their order, through one statement that joins the ids given as
// a JSON array.
void each_of(sql::Db& db, const char* table, const std::vector<std::int64_t>& ids,
             const std::function<void(const sql::Statement&)>& visit) {
    // `table` becomes part of the statement and must be a fixed name. Ids without a row are
    // skipped and repeated ids are visited again.
    if (ids.empty()) return;
    std::string list = "[";
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (i > 0) list += ',';
        list += std::to_string(ids[i]);
    }
    list += ']';
    // json_each numbers the elements from 0, so for [7,3] the key order returns row 7 before row
    // 3. The single bound value also avoids the limit on parameters, so no chunks are needed.
    auto st = db.prepare(std::string("SELECT t.* FROM json_each(?) j JOIN ") + table +
                         " t ON t.id = j.value ORDER BY j.key");
    st.bind_all({list});
    while (st.step()) visit(st);
}

}  // namespace

// A missing, zero or negative limit returns all albums in the scope.
Json Library::albums(const std::string& order, std::optional<int> limit, const Json& scope) {
    auto sc = resolve_scope(scope);
    std::string sql = albums_sql("*", sc.album.sql, order);
    auto args = sc.album.args;
    if (limit && *limit > 0) {
        // The LIMIT placeholder stands last in the text, so its value must follow those of the
        // scope.
        sql += " LIMIT ?";
        args.emplace_back(static_cast<std::int64_t>(*limit));
    }
    return query(sql, args);
}

// Same order and limit as albums(), without building the rows. With `titles`, each returned album
// adds one to its title's count: two albums called "Live" add 2. The map is not cleared first.
std::vector<std::int64_t> Library::album_ids_in_order(const std::string& order,
                                                      std::optional<int> limit, const Json& scope,
                                                      std::map<std::string, int>* titles) {
    auto sc = resolve_scope(scope);
    std::string sql = albums_sql(titles ? "id, title" : "id", sc.album.sql, order);
    auto args = sc.album.args;
    if (limit && *limit > 0) {
        sql += " LIMIT ?";
        args.emplace_back(static_cast<std::int64_t>(*limit));
    }
    std::vector<std::int64_t> ids;
    Lock lock(mutex_);
    auto st = db_->prepare(sql);
    st.bind_all(args);
    while (st.step()) {
        ids.push_back(st.get_int(0));
        if (titles) ++(*titles)[st.get_text(1)];
    }
    return ids;
}

// `visit` runs with the lock held, so a slow one delays other threads. It sees the statement at
// the current row and should copy what it needs before returning.
void Library::each_album_of(const std::vector<std::int64_t>& ids,
                            const std::function<void(const sql::Statement&)>& visit) {
    Lock lock(mutex_);
    each_of(*db_, "albums", ids, visit);
}

void Library::each_track_of(const std::vector<std::int64_t>& ids,
                            const std::function<void(const sql::Statement&)>& visit) {
    Lock lock(mutex_);
    each_of(*db_, "tracks", ids, visit);
}

std::optional<Json> Library::album_row(std::int64_t id) {
    Json rows = query("SELECT * FROM albums WHERE id = ?", {id});
    if (rows.empty()) return std::nullopt;
    return rows[0];
}

std::optional<Json> Library::album(std::int64_t id) {
    auto row = album_row(id);
    if (!row) return std::nullopt;
    return album_with_tracks(*row, id);
}

// Leaves out duplicates and junk as the settings ask, then recomputes count and duration from the
// tracks that remain, replacing the stored values. An album of 12 tracks with 2 hidden reports 10.
Json Library::album_with_tracks(const Json& row, std::int64_t) {
    const std::string key = row["key"].get<std::string>();
    std::string hidden;
    if (hide_dups) hidden += " AND dup = 0";
    if (hide_junk) hidden += " AND junk = 0";
    const std::string base = "SELECT * FROM tracks WHERE album_key = ?";
    const std::string tail = std::string(" ORDER BY ") + TRACK_ORDER;
    Json tracks = query(base + hidden + tail, {key});
    // An album made up entirely of hidden tracks is shown in full rather than empty.
    if (tracks.empty() && !hidden.empty()) tracks = query(base + tail, {key});
    Json out = row;
    double total = 0;
    for (const auto& t : tracks)
        if (t["duration"].is_number()) total += t["duration"].get<double>();
    // The size must be taken before `tracks` is moved into the result below.
    out["track_count"] = tracks.size();
    out["duration"] = total;
    out["tracks"] = std::move(tracks);
    return out;
}

// Newest first; albums added at the same moment follow their ids downwards, so the order is
// repeatable.
std::vector<std::int64_t> Library::album_ids() {
    std::vector<std::int64_t> ids;
    for (const auto& r : query("SELECT id FROM albums ORDER BY added_at DESC, id DESC"))
        ids.push_back(r["id"].get<std::int64_t>());
    return ids;
}

std::optional<std::int64_t> Library::album_id_for_key(const std::string& key) {
    Json rows = query("SELECT id FROM albums WHERE key = ?", {key});
    if (rows.empty()) return std::nullopt;
    return rows[0]["id"].get<std::int64_t>();
}

// The inner join gives nothing when the album is unknown, has no cover track or points to a track
// that is gone; all three end as nullopt.
std::optional<Json> Library::cover_track(std::int64_t album_id) {
    Json rows =
        query("SELECT t.* FROM albums a JOIN tracks t ON t.id = a.cover_track_id WHERE a.id = ?",
              {album_id});
    if (rows.empty()) return std::nullopt;
    return rows[0];
}

namespace {

// SQLite takes bare columns from the row that supplies MIN(id).
std::string artists_sql(const std::string& condition) {
    // NOCASE ignores case for ASCII letters only: "ABBA" and "Abba" share one entry, while "Édith"
    // and "édith" stay two. The name shown is the spelling of the album with the lowest id.
    return "SELECT artist AS name, COUNT(*) AS album_count, MIN(id) AS album_id "
           "FROM albums WHERE " +
           condition + " GROUP BY artist COLLATE NOCASE ORDER BY name COLLATE FOLDED, name";
}

}  // namespace

Json Library::artists(const Json& scope) {
    auto sc = resolve_scope(scope);
    return query(artists_sql(sc.album.sql), sc.album.args);
}

// The same list as artists(), handed over row by row under the lock instead of being gathered as
// JSON.
void Library::each_artist(const Json& scope,
                          const std::function<void(const sql::Statement&)>& visit) {
    auto sc = resolve_scope(scope);
    Lock lock(mutex_);
    auto st = db_->prepare(artists_sql(sc.album.sql));
    st.bind_all(sc.album.args);
    while (st.step()) visit(st);
}

// The tracks include those where the name is only the track's artist, on albums filed under
// someone else. Brackets around the scope keep an OR inside it from escaping the name test.
Json Library::artist(const std::string& name, const Json& scope) {
    auto sc = resolve_scope(scope);
    Json albums = query("SELECT * FROM albums WHERE artist = ? COLLATE NOCASE AND (" +
                            sc.album.sql + ") ORDER BY year, title COLLATE FOLDED, title, id",
                        concat({name}, sc.album.args));
    Json tracks = query(
        "SELECT * FROM tracks WHERE (album_artist = ? COLLATE NOCASE OR artist = ? COLLATE "
        "NOCASE) AND (" +
            sc.track.sql + ") ORDER BY album COLLATE FOLDED, " + TRACK_ORDER,
        concat({name, name}, sc.track.args));
    return Json{{"name", name}, {"albums", std::move(albums)}, {"tracks", std::move(tracks)}};
}

namespace {

// Shared by all_tracks, each_track and track_ids, so that the same scope, offset and limit select
// the same stretch in all three. Limit and offset are bound last, in that order.
std::string all_tracks_sql(const std::string& condition, const char* what = "*") {
    return std::string("SELECT ") + what + " FROM tracks WHERE " + condition +
           " ORDER BY artist COLLATE FOLDED, album COLLATE FOLDED, " + TRACK_ORDER +
           " LIMIT ? OFFSET ?";
}

}  // namespace

Json Library::all_tracks(const Json& scope, std::int64_t offset,
                         std::optional<std::int64_t> limit) {
    auto sc = resolve_scope(scope);
    std::vector<sql::Value> args = std::move(sc.track.args);
    // SQLite has no OFFSET without LIMIT; a limit of -1 means no limit. A negative offset is
    // raised to 0 in the next step.
    args.emplace_back(limit.value_or(-1));
    args.emplace_back(std::max<std::int64_t>(0, offset));
    return query(all_tracks_sql(sc.track.sql), args);
}

void Library::each_track(const Json& scope, std::int64_t offset, std::optional<std::int64_t> limit,
                         const std::function<void(const sql::Statement&)>& visit) {
    auto sc = resolve_scope(scope);
    std::vector<sql::Value> args = std::move(sc.track.args);
    args.emplace_back(limit.value_or(-1));
    args.emplace_back(std::max<std::int64_t>(0, offset));
    Lock lock(mutex_);
    auto st = db_->prepare(all_tracks_sql(sc.track.sql));
    st.bind_all(args);
    while (st.step()) visit(st);
}

std::vector<std::int64_t> Library::track_ids(const Json& scope, std::int64_t offset,
                                             std::optional<std::int64_t> limit) {
    auto sc = resolve_scope(scope);
    std::vector<sql::Value> args = std::move(sc.track.args);
    args.emplace_back(limit.value_or(-1));
    args.emplace_back(std::max<std::int64_t>(0, offset));
    std::vector<std::int64_t> ids;
    Lock lock(mutex_);
    auto st = db_->prepare(all_tracks_sql(sc.track.sql, "id"));
    st.bind_all(args);
    while (st.step()) ids.push_back(st.get_int(0));
    return ids;
}

// The transparent comparison std::less<> lets callers look up a key by string_view without
// building a string.
std::map<std::string, std::int64_t, std::less<>> Library::album_ids_by_key() {
    std::map<std::string, std::int64_t, std::less<>> ids;
    Lock lock(mutex_);
    auto st = db_->prepare("SELECT key, id FROM albums");
    while (st.step()) ids.emplace(st.get_text(0), st.get_int(1));
    return ids;
}

// Finds tracks, albums and artists that contain the folded text, each list with its own limit.
// Empty text becomes the pattern "%".
Json Library::search(const std::string& text, int limit, const Json& scope) {
    auto sc = resolve_scope(scope);
    // Both sides folded: "edith" finds "Édith", "bjork" finds "Björk".
    const std::string wanted = util::fold(util::trim(text));
    // A run of "%" means what one does; SQLite refuses longer patterns than its limit
    // (50,000 bytes by default), and no title, artist or album is that long.
    std::string pattern = "%";
    // The closing "%" passes through the same loop, so it merges with one that ends the text:
    // "ab%%c" becomes "%ab%c%", and "ab%" becomes "%ab%".
    for (char c : wanted + "%")
        if (c != '%' || pattern.back() != '%') pattern += c;
    if (pattern.size() > MAX_SEARCH_PATTERN)
        return Json{
            {"tracks", Json::array()}, {"albums", Json::array()}, {"artists", Json::array()}};
    const auto lim = static_cast<std::int64_t>(limit);
    using folding::Names;
    Lock lock(mutex_);
    // Names written by another program (or a test) since the last scan.
    if (folding::due(*db_)) {
        // refold works inside its caller's transaction, and it must finish before the conditions
        // below are used, or changed names would be searched by their old folded form.
        sql::Transaction tx(*db_);
        folding::refold(*db_);
        tx.commit();
    }
    auto in_tracks = folding::matching(Names::tracks, wanted, pattern);
    auto in_albums = folding::matching(Names::albums, wanted, pattern);
    auto in_artists = folding::matching(Names::artists, wanted, pattern);
    // Values are bound in the order of the text: the name condition, the scope, then the limit.
    Json tracks = query("SELECT * FROM tracks WHERE " + in_tracks.sql + " AND (" + sc.track.sql +
                            ") ORDER BY title COLLATE FOLDED, title, id LIMIT ?",
                        concat(concat(in_tracks.args, sc.track.args), {lim}));
    Json albums = query("SELECT * FROM albums WHERE " + in_albums.sql + " AND (" + sc.album.sql +
                            ") ORDER BY title COLLATE FOLDED, title, id LIMIT ?",
                        concat(concat(in_albums.args, sc.album.args), {lim}));
    // The conditions apply before grouping, so album_count covers only the albums inside the
    // scope.
    Json artists = query(
        "SELECT artist AS name, COUNT(*) AS album_count, MIN(id) AS album_id "
        "FROM albums WHERE " +
            in_artists.sql + " AND (" + sc.album.sql +
            ") GROUP BY artist COLLATE NOCASE ORDER BY name COLLATE FOLDED, name LIMIT ?",
        concat(concat(in_artists.args, sc.album.args), {lim}));
    return Json{{"tracks", std::move(tracks)},
                {"albums", std::move(albums)},
                {"artists", std::move(artists)}};
}

Json Library::facets(const Json& scope) {
    auto sc = resolve_scope(scope, false);
    // Groups genres by trimmed lower-case text: "Rock" and " rock " share the value "rock", and
    // MIN picks "Rock" as the label because capitals sort first. Rows without a genre come last,
    // since value = '' is 0 for the others and 1 for them.
    Json genres = query(
        "SELECT lower(trim(COALESCE(genre, ''))) AS value, MIN(trim(COALESCE(genre, ''))) AS "
        "label, COUNT(*) AS count FROM tracks WHERE (" +
            sc.track.sql + ") AND NOT (" + LEGACY_SQL +
            ") GROUP BY value ORDER BY value = '', label COLLATE FOLDED, label",
        sc.track.args);
    Json rows = query("SELECT COALESCE(year, '') AS value, COUNT(*) AS count FROM tracks WHERE " +
                          sc.track.sql + " GROUP BY value ORDER BY value = '', value DESC",
                      sc.track.args);
    Json years = Json::array();
    std::int64_t odd = 0;
    // Only four-digit years other than "0000" keep an entry. The rest are added up under an empty
    // value at the end: three tracks without a year and two with "99" give one entry counting 5.
    for (auto& r : rows) {
        const std::string v = r["value"].get<std::string>();
        bool four = v.size() == 4 &&
                    std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; });
        if (four && v != "0000")
            years.push_back(std::move(r));
        else
            odd += r["count"].get<std::int64_t>();
    }
    if (odd > 0) years.push_back(Json{{"value", ""}, {"count", odd}});
    return Json{{"genres", std::move(genres)}, {"years", std::move(years)}};
}

// An unknown group is treated as "retro". One row is returned per codec, and its `kind` comes from
// a single row of that codec.
Json Library::codecs(const std::string& group) {
    auto it = KIND_GROUPS.find(group);
    std::string cond = it == KIND_GROUPS.end() ? LEGACY_SQL : it->second;
    if (hide_junk) cond += " AND junk = 0";
    return query("SELECT codec, kind, COUNT(*) AS count FROM tracks WHERE " + cond +
                 " AND codec != '' GROUP BY codec ORDER BY count DESC, codec");
}

// The outer SELECT has no FROM, so there is one row even for an empty library and r[0] exists.
Json Library::stats() {
    Json r = query(
        "SELECT (SELECT COUNT(*) FROM tracks) AS tracks, (SELECT COUNT(*) FROM "
        "albums) AS albums, (SELECT COUNT(DISTINCT artist) FROM albums) AS artists");
    return r[0];
}

// Two stamps are meant to be compared, not read. A new track changes the count, and a newly read
// file usually changes the sum of the times. TOTAL gives 0.0 instead of NULL for an empty table.
std::string Library::content_stamp() {
    Json r = query(
        "SELECT COUNT(*) AS n, TOTAL(mtime) AS t, MAX(id) AS m, TOTAL(duration) AS d, "
        "(SELECT COUNT(*) FROM albums) AS a FROM tracks");
    return r[0].dump();
}

// A positive `dup` is the id of the better copy. The link is followed once, not along a chain, and
// the record itself is returned when hiding is off, `dup` is not positive or that copy is gone.
Json Library::best_version(const Json& record) {
    if (!hide_dups) return record;
    auto it = record.find("dup");
    if (it == record.end() || !it->is_number_integer()) return record;
    std::int64_t better = it->get<std::int64_t>();
    if (better <= 0) return record;
    if (auto t = track(better)) return *t;
    return record;
}

std::int64_t Library::dup_count() {
    return query("SELECT COUNT(*) AS n FROM tracks WHERE dup != 0")[0]["n"].get<std::int64_t>();
}

std::int64_t Library::junk_count() {
    return query("SELECT COUNT(*) AS n FROM tracks WHERE junk = 1")[0]["n"].get<std::int64_t>();
}

// Tells three cases apart: nullopt when no search is recorded, found = false after a search
// without result, and found = true after a hit.
std::optional<Json> Library::online_cover_status(const std::string& key) {
    Json rows = query("SELECT found, checked_at FROM online_covers WHERE album_key = ?", {key});
    if (rows.empty()) return std::nullopt;
    return Json{{"found", rows[0]["found"].get<std::int64_t>() != 0},
                {"checked_at", rows[0]["checked_at"]}};
}

// Changes a temporary track in memory only. For a table row, the track and its album's total
// change in one transaction, so they cannot disagree.
void Library::set_duration(std::int64_t id, double seconds) {
    Lock lock(mutex_);
    if (id < 0) {
        if (auto it = temp_.find(id); it != temp_.end()) it->second["duration"] = seconds;
        return;
    }
    sql::Transaction tx(*db_);
    auto st = db_->prepare("UPDATE tracks SET duration = ? WHERE id = ?");
    st.bind(1, seconds).bind(2, id).run();
    // An unknown id changed nothing, so there is no album to update and nothing to commit. The
    // count must be read before another statement replaces it.
    if (db_->changes() == 0) return;
    // Sums the album again instead of adding a difference: with tracks of 100 and 0 seconds,
    // setting the second to 50 stores 150. Hidden tracks count here, unlike in album_with_tracks.
    auto up = db_->prepare(
        "UPDATE albums SET duration = (SELECT COALESCE(SUM(duration), 0) FROM tracks WHERE "
        "album_key = albums.key) WHERE key = (SELECT album_key FROM tracks WHERE id = ?)");
    up.bind(1, id).run();
    tx.commit();
}

// Stores the time of the search along with its outcome, for callers that judge how old an answer
// is.
void Library::set_online_cover_status(const std::string& key, bool found) {
    Lock lock(mutex_);
    auto st = db_->prepare(
        "INSERT OR REPLACE INTO online_covers (album_key, found, checked_at) VALUES (?, ?, ?)");
    st.bind(1, key).bind(2, std::int64_t(found ? 1 : 0)).bind(3, util::unix_now()).run();
}

// Forgets only the failed searches, so those albums report nullopt again while the hits stay
// recorded.
void Library::clear_online_cover_misses() {
    Lock lock(mutex_);
    db_->exec("DELETE FROM online_covers WHERE found = 0");
}

}  // namespace elvoria::library
