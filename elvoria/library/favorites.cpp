// Favourites and play counts, and the resolution of stored pieces into tracks.

#include <algorithm>
#include <chrono>
#include <set>

#include "elvoria/util/clock.hpp"
#include "elvoria/library/library.hpp"

namespace elvoria::library {
namespace fs = std::filesystem;
using Lock = std::lock_guard<std::recursive_mutex>;

namespace {

// Favourites and plays are keyed by this pair instead of the track id, so an entry still finds its
// piece when the row comes back under another id.
Library::Piece piece_of(const Json& t) {
    return {t["path"].get<std::string>(), subsong_of(t)};
}

// Keeps "no time known" apart from time 0: a JSON null, as a NULL column gives, becomes an empty
// optional.
std::optional<double> opt_number(const Json& v) {
    if (v.is_number()) return v.get<double>();
    return std::nullopt;
}

}  // namespace

// The result lines up with `pieces` index by index, repeats included, and automatic_list relies on
// that. A piece is looked up in the tracks table first, then read from its file if that still
// exists; what neither yields is nullopt.
std::vector<std::optional<Json>> Library::resolve_pieces(const std::vector<Piece>& pieces) {
    std::set<std::string> paths;
    for (const auto& p : pieces) paths.insert(p.first);
    std::map<Piece, Json> found;
    // SQLite limits the bound parameters of one statement, so 1200 paths go out as three queries
    // of 500, 500 and 200.
    constexpr std::size_t CHUNK = 500;
    std::vector<std::string> list(paths.begin(), paths.end());
    for (std::size_t i = 0; i < list.size(); i += CHUNK) {
        std::string marks;
        std::vector<sql::Value> args;
        for (std::size_t k = i; k < std::min(list.size(), i + CHUNK); ++k) {
            marks += marks.empty() ? "?" : ", ?";
            args.emplace_back(list[k]);
        }
        // The query matches on path alone and so brings in the other pieces of a file too; the
        // exact (path, subsong) match happens in the final lookup.
        for (auto& row : query("SELECT * FROM tracks WHERE path IN (" + marks + ")", args)) {
            auto key = piece_of(row);
            // The key is built in its own statement because the order in which call arguments are
            // evaluated is not fixed, and the row is moved away here.
            found.emplace(std::move(key), std::move(row));
        }
    }
    std::set<std::string> outside;
    for (const auto& p : pieces) {
        std::error_code ec;
        // The error_code overload makes an unreachable drive count as a missing file instead of
        // throwing.
        if (!found.count(p) && fs::exists(fs::path(p.first), ec)) outside.insert(p.first);
    }
    if (!outside.empty()) {
        std::vector<fs::path> files(outside.begin(), outside.end());
        for (auto& t : file_tracks(files)) {
            auto key = piece_of(t);
            // emplace leaves an existing entry alone, so a row from the library wins over the same
            // piece read from disk.
            found.emplace(std::move(key), std::move(t));
        }
    }
    std::vector<std::optional<Json>> out;
    out.reserve(pieces.size());
    for (const auto& p : pieces) {
        auto it = found.find(p);
        // Copied, not moved, since the same piece may be asked for again further on.
        out.push_back(it == found.end() ? std::nullopt : std::optional<Json>(it->second));
    }
    return out;
}

// Returns the new state, and false for an unknown id. The delete doubles as the test: if it
// removed a row the piece was a favourite and now is not, otherwise it is inserted. Temporary
// tracks with negative ids work too, because track() finds them and the entry holds just path and
// subsong.
bool Library::toggle_favorite(std::int64_t track_id) {
    auto t = track(track_id);
    if (!t) return false;
    auto [path, subsong] = piece_of(*t);
    Lock lock(mutex_);
    sql::Transaction tx(*db_);
    auto del = db_->prepare("DELETE FROM favorites WHERE path = ? AND subsong = ?");
    del.bind(1, path).bind(2, subsong).run();
    // Must be read before the insert below, which would replace the count of changed rows.
    bool now_favorite = db_->changes() == 0;
    if (now_favorite) {
        auto ins = db_->prepare("INSERT INTO favorites (path, subsong, added_at) VALUES (?, ?, ?)");
        ins.bind(1, path).bind(2, subsong).bind(3, util::unix_now()).run();
    }
    tx.commit();
    return now_favorite;
}

std::set<Library::Piece> Library::favorite_keys() {
    std::set<Piece> keys;
    Lock lock(mutex_);
    auto st = db_->prepare("SELECT path, subsong FROM favorites");
    while (st.step()) keys.emplace(st.get_text(0), st.get_int(1));
    return keys;
}

// Newest first, with rowid deciding between equal times. Entries whose file cannot be found stay
// in the table and are reported as a number in `missing`.
Json Library::favorites() {
    std::vector<Piece> pieces;
    for (const auto& r :
         query("SELECT path, subsong FROM favorites ORDER BY added_at DESC, rowid DESC"))
        pieces.emplace_back(r["path"].get<std::string>(), r["subsong"].get<std::int64_t>());
    Json tracks = Json::array();
    std::int64_t missing = 0;
    for (auto& t : resolve_pieces(pieces)) {
        if (t)
            tracks.push_back(std::move(*t));
        else
            ++missing;
    }
    return Json{{"tracks", std::move(tracks)}, {"missing", missing}};
}

// Returns the piece's count including this play, or 0 for an unknown id.
std::int64_t Library::record_play(std::int64_t track_id) {
    auto t = track(track_id);
    if (!t) return 0;
    auto [path, subsong] = piece_of(*t);
    Lock lock(mutex_);
    sql::Transaction tx(*db_);
    // One statement covers both cases: the first play inserts 1, a later one adds 1 to the stored
    // count. The conflict clause needs a unique key over (path, subsong).
    auto up = db_->prepare(
        "INSERT INTO plays (path, subsong, count, last_played) VALUES (?, ?, 1, ?) "
        "ON CONFLICT (path, subsong) DO UPDATE SET count = count + 1, last_played = "
        "excluded.last_played");
    up.bind(1, path).bind(2, subsong).bind(3, util::unix_now()).run();
    // Read inside the same transaction, so the number is the one this play produced.
    auto read = db_->prepare("SELECT count FROM plays WHERE path = ? AND subsong = ?");
    read.bind(1, path).bind(2, subsong);
    std::int64_t count = read.step() ? read.get_int(0) : 0;
    tx.commit();
    return count;
}

std::map<Library::Piece, std::int64_t> Library::play_counts() {
    std::map<Piece, std::int64_t> counts;
    Lock lock(mutex_);
    auto st = db_->prepare("SELECT path, subsong, count FROM plays");
    while (st.step()) counts[{st.get_text(0), st.get_int(1)}] = st.get_int(2);
    return counts;
}

std::int64_t Library::play_count(const std::string& path, std::int64_t subsong) {
    return play_stats(path, subsong).first;
}

// A piece without a row gives {0, nullopt}; a row whose last_played is NULL gives its count with
// nullopt.
std::pair<std::int64_t, std::optional<double>> Library::play_stats(const std::string& path,
                                                                   std::int64_t subsong) {
    Json rows = query("SELECT count, last_played FROM plays WHERE path = ? AND subsong = ?",
                      {path, subsong});
    if (rows.empty()) return {0, std::nullopt};
    return {rows[0]["count"].get<std::int64_t>(), opt_number(rows[0]["last_played"])};
}

Json Library::all_plays() {
    return query(
        "SELECT path, subsong, count, last_played FROM plays WHERE count > 0 ORDER BY path, "
        "subsong");
}

// Takes the larger count and the later time rather than a sum, so merging the same rows twice
// changes nothing the second time. Ours 5 plays at time 100 and theirs 3 at 200 become 5 at 200.
// Returns the number of rows inserted or updated.
std::int64_t Library::merge_plays(const std::vector<PlayRow>& rows) {
    Lock lock(mutex_);
    sql::Transaction tx(*db_);
    auto read = db_->prepare("SELECT count, last_played FROM plays WHERE path = ? AND subsong = ?");
    auto insert =
        db_->prepare("INSERT INTO plays (path, subsong, count, last_played) VALUES (?, ?, ?, ?)");
    auto update =
        db_->prepare("UPDATE plays SET count = ?, last_played = ? WHERE path = ? AND subsong = ?");
    auto value = [](const std::optional<double>& t) {
        return t ? sql::Value(*t) : sql::Value(nullptr);
    };
    std::int64_t changed = 0;
    for (const auto& r : rows) {
        read.bind(1, r.path).bind(2, r.subsong);
        if (!read.step()) {
            // SQLite refuses new bindings on a statement that has been stepped and not reset, so
            // both paths reset `read` before the next round.
            read.reset();
            insert.bind(1, r.path)
                .bind(2, r.subsong)
                .bind(3, r.count)
                .bind(4, value(r.last_played));
            insert.run();
            insert.reset();
            ++changed;
            continue;
        }
        std::int64_t count = read.get_int(0);
        std::optional<double> last;
        if (!read.is_null(1)) last = read.get_double(1);
        read.reset();
        // A missing time counts as 0 and loses to a positive one; two missing times are equal.
        const double theirs = r.last_played.value_or(0), ours = last.value_or(0);
        if (r.count <= count && theirs <= ours) continue;
        // On a tie our own value stays, including a missing one.
        std::optional<double> later = theirs > ours ? r.last_played : last;
        update.bind(1, std::max(count, r.count))
            .bind(2, value(later))
            .bind(3, r.path)
            .bind(4, r.subsong);
        update.run();
        update.reset();
        ++changed;
    }
    tx.commit();
    return changed;
}

Json Library::automatic_list(bool by_count, int limit) {
    if (limit < 1) limit = 1;
    // Plays without a time sort as time 0 among equal counts, but are left out of the history,
    // where they would have no place.
    const std::string sql = by_count
                                ? "SELECT path, subsong, last_played FROM plays WHERE count > 0 "
                                  "ORDER BY count DESC, COALESCE(last_played, 0) DESC LIMIT ?"
                                : "SELECT path, subsong, last_played FROM plays WHERE count > 0 "
                                  "AND last_played IS NOT NULL "
                                  "ORDER BY last_played DESC LIMIT ?";
    // Twice the limit is fetched because rows may drop out below: a limit of 50 reads up to 100
    // rows. If more than half drop out, the list is shorter than asked. The cast comes before the
    // multiplication so that a large limit cannot overflow int.
    Json rows = query(sql, {static_cast<std::int64_t>(limit) * 2});
    std::vector<Piece> pieces;
    for (const auto& r : rows)
        pieces.emplace_back(r["path"].get<std::string>(), r["subsong"].get<std::int64_t>());
    auto resolved = resolve_pieces(pieces);
    Json tracks = Json::array();
    std::set<Piece> seen;
    for (std::size_t i = 0; i < resolved.size() && static_cast<int>(tracks.size()) < limit; ++i) {
        auto& t = resolved[i];
        if (!t) continue;
        // Looked up with find because a track read from disk may carry no `dup` field.
        auto dup = t->find("dup");
        if (hide_dups && dup != t->end() && dup->is_number_integer() &&
            dup->get<std::int64_t>() != 0)
            continue;
        if (!seen.insert(pieces[i]).second) continue;
        (*t)["last_played"] = rows[i]["last_played"];
        tracks.push_back(std::move(*t));
    }
    return Json{{"tracks", std::move(tracks)}};
}

Json Library::most_played(int limit) {
    return automatic_list(true, limit);
}
Json Library::history(int limit) {
    return automatic_list(false, limit);
}

}  // namespace elvoria::library
