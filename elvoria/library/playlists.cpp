// Playlists: ordered pieces with gap-free positions, and their M3U form.

#include <chrono>
#include <cmath>
#include <set>

#include <fmt/format.h>

#include "elvoria/core/i18n.hpp"
#include "elvoria/library/library.hpp"
#include "elvoria/library/regular_file.hpp"
#include "elvoria/util/clock.hpp"
#include "elvoria/util/fs.hpp"
#include "elvoria/util/text.hpp"

namespace elvoria::library {
namespace fs = std::filesystem;
using Lock = std::lock_guard<std::recursive_mutex>;

namespace {

// Stores playlists as rows of path and subsong numbered from 0, and turns them into M3U text and
// back. Items refer to the index by path and subsong, not by track id, so reads have to resolve
// them again and may find pieces the index no longer has. Writers hold the library lock, and those
// that change items do so in one transaction so that positions stay gap-free. Export goes through
// playlist(), while import matches lines against the tracks table and inserts the items itself.
// The marker below carries the subsong between the two.
constexpr const char* SUBSONG_MARKER = "#ELVORIA-SUBSONG:";

// The text after the first colon when the line starts with `tag` in any letter case.
std::optional<std::string> tagged(const std::string& line, std::string_view tag) {
    // Both tags used here end with a colon, so the cut falls just after the tag.
    if (!util::starts_with_nocase(line, tag)) return std::nullopt;
    return util::trim(line.substr(line.find(':') + 1));
}

// Gives the #EXTINF length, with -1 for a duration that is absent, not finite or rounds to zero.
// So 182.5 becomes 182, 183.5 becomes 184, and 0.4 becomes -1.
std::int64_t whole_seconds(const Json& duration) {
    if (!duration.is_number()) return -1;
    double d = duration.get<double>();
    if (!std::isfinite(d)) return -1;
    // Ties go to the even neighbour, as the default rounding mode does.
    auto s = static_cast<std::int64_t>(std::nearbyint(d));
    return s == 0 ? -1 : s;
}

[[noreturn]] void too_long() {
    throw std::runtime_error(tr("Une playlist ne peut pas dépasser {max} morceaux",
                                {{"max", std::to_string(MAX_PLAYLIST_ITEMS)}}));
}

std::string text_of(const Json& v) {
    return v.is_string() ? v.get<std::string>() : "";
}

}  // namespace

// Summarises each playlist under one hold of the lock, so the names and their items belong to the
// same state.
Json Library::playlists() {
    Lock lock(mutex_);
    Json lists =
        query("SELECT id, name, updated_at FROM playlists ORDER BY name COLLATE FOLDED, name, id");
    Json out = Json::array();
    for (auto& p : lists) {
        // The left join keeps items with no matching track: they count in track_count but add no
        // duration and offer no album key.
        Json items = query(
            "SELECT i.position, t.duration, t.album_key FROM playlist_items i LEFT JOIN tracks t "
            "ON t.path = i.path AND t.subsong = i.subsong WHERE i.playlist_id = ? ORDER BY "
            "i.position",
            {p["id"].get<std::int64_t>()});
        double duration = 0;
        std::optional<std::string> first_key;
        for (const auto& it : items) {
            if (it["duration"].is_number()) duration += it["duration"].get<double>();
            // Position order matters here: the album shown is that of the first item that has a
            // key. It stays null when no item has one or the key leads to no album.
            if (!first_key && it["album_key"].is_string())
                first_key = it["album_key"].get<std::string>();
        }
        Json summary = Json{{"id", p["id"]},
                            {"name", p["name"]},
                            {"updated_at", p["updated_at"]},
                            {"track_count", items.size()},
                            {"duration", duration},
                            {"album_id", nullptr}};
        if (first_key)
            if (auto album = album_id_for_key(*first_key)) summary["album_id"] = *album;
        out.push_back(std::move(summary));
    }
    return out;
}

// Returns nothing for an unknown id. Pieces that do not resolve are left out of "tracks" and
// counted in "missing".
std::optional<Json> Library::playlist(std::int64_t id) {
    Json rows = query("SELECT id, name, created_at, updated_at FROM playlists WHERE id = ?", {id});
    if (rows.empty()) return std::nullopt;
    Json items = query(
        "SELECT position, path, subsong FROM playlist_items WHERE playlist_id = ? "
        "ORDER BY position",
        {id});
    std::vector<Piece> pieces;
    for (const auto& it : items)
        pieces.emplace_back(it["path"].get<std::string>(), it["subsong"].get<std::int64_t>());
    auto resolved = resolve_pieces(pieces);
    Json tracks = Json::array();
    std::int64_t missing = 0;
    // Results are matched to items by index, so resolve_pieces must keep one slot per piece, in
    // order.
    for (std::size_t i = 0; i < resolved.size(); ++i) {
        if (!resolved[i]) {
            ++missing;
            continue;
        }
        Json t = std::move(*resolved[i]);
        // This is the stored position, not the rank in the result: with items 0, 1 and 2 and the
        // second missing, the tracks carry 0 and 2. set_playlist_order expects these same numbers.
        t["position"] = items[i]["position"];
        tracks.push_back(std::move(t));
    }
    Json out = rows[0];
    out["tracks"] = std::move(tracks);
    out["missing"] = missing;
    return out;
}

std::int64_t Library::create_playlist(const std::string& name,
                                      const std::vector<std::int64_t>& track_ids) {
    std::string clean = util::trim(name);
    if (clean.empty()) clean = "Nouvelle playlist";
    // Refused before the playlist exists, so that nothing is left behind.
    if (static_cast<std::int64_t>(track_ids.size()) > MAX_PLAYLIST_ITEMS) too_long();
    std::int64_t id = 0;
    {
        // The lock covers both the insert and the rowid read, since another insert on this
        // connection in between would change the id returned.
        Lock lock(mutex_);
        double t = util::unix_now();
        auto st =
            db_->prepare("INSERT INTO playlists (name, created_at, updated_at) VALUES (?, ?, ?)");
        st.bind(1, clean).bind(2, t).bind(3, t).run();
        id = db_->last_insert_rowid();
    }
    if (!track_ids.empty()) add_to_playlist(id, track_ids);
    return id;
}

// A blank name is replaced, and an unknown id updates no row and raises no error.
void Library::rename_playlist(std::int64_t id, const std::string& name) {
    std::string clean = util::trim(name);
    if (clean.empty()) clean = "Sans titre";
    Lock lock(mutex_);
    auto st = db_->prepare("UPDATE playlists SET name = ?, updated_at = ? WHERE id = ?");
    st.bind(1, clean).bind(2, util::unix_now()).bind(3, id).run();
}

void Library::delete_playlist(std::int64_t id) {
    Lock lock(mutex_);
    sql::Transaction tx(*db_);
    // Items go first because their foreign key refers to the playlist row.
    db_->prepare("DELETE FROM playlist_items WHERE playlist_id = ?").bind(1, id).run();
    db_->prepare("DELETE FROM playlists WHERE id = ?").bind(1, id).run();
    tx.commit();
}

// Appends the tracks after the last item and returns how many rows were inserted, counted from
// what tracks_by_ids gave back rather than from the ids.
std::int64_t Library::add_to_playlist(std::int64_t id, const std::vector<std::int64_t>& track_ids) {
    if (static_cast<std::int64_t>(track_ids.size()) > MAX_PLAYLIST_ITEMS) too_long();
    Json tracks = tracks_by_ids(track_ids);
    Lock lock(mutex_);
    sql::Transaction tx(*db_);
    // An empty playlist has no maximum, so COALESCE starts it at 0; one holding 0 to 4 continues
    // at 5.
    auto next = db_->prepare(
        "SELECT COALESCE(MAX(position) + 1, 0) FROM playlist_items WHERE playlist_id = ?");
    next.bind(1, id);
    next.step();
    std::int64_t position = next.get_int(0);
    // Positions have no gaps: the next one is the count.
    if (position + static_cast<std::int64_t>(tracks.size()) > MAX_PLAYLIST_ITEMS) too_long();
    auto insert = db_->prepare(
        "INSERT INTO playlist_items (playlist_id, position, path, subsong) VALUES (?, ?, ?, ?)");
    std::int64_t added = 0;
    for (const auto& t : tracks) {
        insert.bind(1, id)
            .bind(2, position++)
            .bind(3, t["path"].get<std::string>())
            .bind(4, subsong_of(t));
        insert.run();
        // The statement is prepared once and must be reset before it can be bound again for the
        // next row.
        insert.reset();
        ++added;
    }
    // Also proves the playlist exists: the foreign key refuses items of an unknown one.
    auto touch = db_->prepare("UPDATE playlists SET updated_at = ? WHERE id = ?");
    touch.bind(1, util::unix_now()).bind(2, id).run();
    tx.commit();
    return added;
}

// Takes the current positions in their new order. With A, B, C stored at 0, 1, 2, the list 2, 0
// leaves C, A: a position left out is removed, an unknown one ignored, and a repeated one
// duplicates its piece. An unknown playlist is left alone.
void Library::set_playlist_order(std::int64_t id, const std::vector<std::int64_t>& positions) {
    Lock lock(mutex_);
    if (query("SELECT id FROM playlists WHERE id = ?", {id}).empty()) return;
    // The old items are copied to memory first, because the rows are deleted before the new order
    // is written.
    std::map<std::int64_t, Piece> current;
    for (const auto& it :
         query("SELECT position, path, subsong FROM playlist_items WHERE playlist_id = ?", {id}))
        current[it["position"].get<std::int64_t>()] = {it["path"].get<std::string>(),
                                                       it["subsong"].get<std::int64_t>()};
    std::vector<Piece> order;
    for (auto p : positions)
        if (auto it = current.find(p); it != current.end()) order.push_back(it->second);
    sql::Transaction tx(*db_);
    // Clearing all rows first keeps a renumbered item from meeting an old one at the same
    // position.
    db_->prepare("DELETE FROM playlist_items WHERE playlist_id = ?").bind(1, id).run();
    auto insert = db_->prepare(
        "INSERT INTO playlist_items (playlist_id, position, path, subsong) VALUES (?, ?, ?, ?)");
    for (std::size_t i = 0; i < order.size(); ++i) {
        insert.bind(1, id)
            .bind(2, static_cast<std::int64_t>(i))
            .bind(3, order[i].first)
            .bind(4, order[i].second);
        insert.run();
        insert.reset();
    }
    db_->prepare("UPDATE playlists SET updated_at = ? WHERE id = ?")
        .bind(1, util::unix_now())
        .bind(2, id)
        .run();
    tx.commit();
}

// Missing pieces are not exported, as playlist() leaves them out.
std::string Library::export_m3u(std::int64_t id) {
    auto list = playlist(id);
    if (!list) throw std::runtime_error("Playlist introuvable");
    std::string out = "#EXTM3U\r\n#PLAYLIST:" + text_of((*list)["name"]) + "\r\n";
    for (const auto& t : (*list)["tracks"]) {
        out += fmt::format("#EXTINF:{},{} - {}\r\n", whole_seconds(t["duration"]),
                           text_of(t["artist"]), text_of(t["title"]));
        // The marker comes before the path because the importer applies it to the next path it
        // reads. Subsong 0 needs none, being what import assumes without a marker.
        if (subsong_of(t) > 0) out += fmt::format("{}{}\r\n", SUBSONG_MARKER, subsong_of(t));
        out += text_of(t["path"]) + "\r\n";
    }
    return out;
}

// All parsing and matching comes before the first write, so an unreadable file, a bad subsong
// number or too many pieces leaves no playlist behind.
Library::M3uImport Library::import_m3u(const fs::path& file) {
    auto bytes = read_regular(file);
    if (!bytes) throw std::runtime_error("Lecture impossible : " + util::display_path(file));
    std::string text = *bytes;
    if (text.rfind("\xEF\xBB\xBF", 0) == 0) text.erase(0, 3);
    // Text that is not valid UTF-8 is taken as Latin-1, converted from the bytes as read.
    if (!util::is_valid_utf8(text)) text = util::latin1_to_utf8(*bytes);

    // The file's stem serves as the name unless a non-empty #PLAYLIST: line replaces it; the last
    // such line wins.
    std::string name = util::to_valid_utf8(file.stem().string());
    // Subsong announced for the next path. Other comment lines, such as #EXTINF, leave it
    // standing, and a path line uses it up.
    std::int64_t pending = 0;
    std::vector<std::pair<std::string, std::int64_t>> listed;
    for (auto raw : util::split(text, '\n')) {
        std::string line = util::trim(raw);
        if (line.empty()) continue;
        if (auto v = tagged(line, "#PLAYLIST:")) {
            if (!v->empty()) name = *v;
        } else if (auto v = tagged(line, SUBSONG_MARKER)) {
            if (v->empty()) {
                pending = 0;
            } else {
                std::size_t used = 0;
                long long n = 0;
                try {
                    n = std::stoll(*v, &used);
                } catch (const std::exception&) {
                    used = 0;
                }
                // The whole value must be a number: "12abc" stops after 2 of 5 characters and is
                // refused. Text without digits or out of range throws in stoll, which sets used to
                // 0 and ends here too.
                if (used != v->size())
                    throw std::runtime_error("Numéro de morceau illisible : " + *v);
                pending = n;
            }
        } else if (line.front() == '#') {
            continue;
        } else {
            fs::path p(line);
            // Relative entries start from the playlist's own folder. Those beginning with two
            // backslashes, as network paths do, are kept as written.
            if (!p.is_absolute() && line.rfind("\\\\", 0) != 0) p = file.parent_path() / p;
            listed.emplace_back(p.lexically_normal().string(), pending);
            pending = 0;
        }
    }

    // Keyed by normalised path so that "a/../b.mod" finds "b.mod", while the pieces keep the path
    // as stored, which playlists() joins on. The query's order keeps a file's subsongs in
    // sequence.
    std::map<std::string, std::vector<Piece>> index;
    for (const auto& r : query("SELECT path, subsong FROM tracks ORDER BY path, subsong")) {
        std::string stored = r["path"].get<std::string>();
        index[fs::path(stored).lexically_normal().string()].emplace_back(
            stored, r["subsong"].get<std::int64_t>());
    }
    std::vector<Piece> chosen;
    std::int64_t not_found = 0;
    for (const auto& [path, piece] : listed) {
        auto it = index.find(path);
        std::size_t before = chosen.size();
        if (it != index.end()) {
            // An exact subsong match comes first. For a file indexed as 1, 2 and 3, a marker of 2
            // picks that piece, no marker takes all three, and 7 finds nothing.
            for (const auto& row : it->second)
                if (row.second == piece) chosen.push_back(row);
            // No piece number means the whole file.
            if (chosen.size() == before && piece == 0)
                chosen.insert(chosen.end(), it->second.begin(), it->second.end());
        }
        // Counts playlist lines that gave no piece, so a repeated line counts again.
        if (chosen.size() == before) ++not_found;
    }

    if (static_cast<std::int64_t>(chosen.size()) > MAX_PLAYLIST_ITEMS) too_long();
    // Created empty, since the chosen pieces are path and subsong pairs while create_playlist
    // takes track ids.
    std::int64_t id = create_playlist(name);
    Lock lock(mutex_);
    sql::Transaction tx(*db_);
    auto insert = db_->prepare(
        "INSERT INTO playlist_items (playlist_id, position, path, subsong) VALUES (?, ?, ?, ?)");
    for (std::size_t i = 0; i < chosen.size(); ++i) {
        insert.bind(1, id)
            .bind(2, static_cast<std::int64_t>(i))
            .bind(3, chosen[i].first)
            .bind(4, chosen[i].second);
        insert.run();
        insert.reset();
    }
    tx.commit();
    return M3uImport{id, static_cast<std::int64_t>(chosen.size()), not_found};
}

}  // namespace elvoria::library
