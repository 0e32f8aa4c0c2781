// The scan's whole-table steps: junk rows, duplicate rows, the album rebuild.

#include <algorithm>
#include <cmath>
#include <tuple>

#include "elvoria/library/folding.hpp"
#include "elvoria/library/library.hpp"
#include "elvoria/util/text.hpp"

namespace elvoria::library {
namespace fs = std::filesystem;
using Lock = std::lock_guard<std::recursive_mutex>;

// Marks the non-audio rows of each folder where audio files are the strict majority. With 300
// audio rows and 4 others, the 4 are marked; with 5 of each, or no audio at all, none are. All
// marks are cleared first in the same transaction, so marks from folders no longer listed
// disappear and a failure keeps the old ones.
void Library::mark_junk(const std::vector<fs::path>& folders) {
    Lock lock(mutex_);
    sql::Transaction tx(*db_);
    db_->exec("UPDATE tracks SET junk = 0 WHERE junk != 0");
    for (const auto& f : folders) {
        std::string prefix = f.string();
        // A blank entry is skipped, since back() on an empty string is undefined.
        if (util::trim(prefix).empty()) continue;
        // The final slash keeps "/music" from also covering "/music2".
        if (prefix.back() != '/') prefix += '/';
        // Every path that starts with the prefix sorts between it and the prefix with
        // its final '/' raised to '0', in binary order.
        std::string upper = prefix;
        upper.back() = '0';
        auto count = db_->prepare(
            "SELECT COALESCE(SUM(kind = 'audio'), 0), COALESCE(SUM(kind != 'audio'), 0) FROM "
            "tracks WHERE path >= ? AND path < ?");
        count.bind(1, prefix).bind(2, upper);
        count.step();
        std::int64_t audio = count.get_int(0), other = count.get_int(1);
        if (audio > other && other > 0) {
            auto st = db_->prepare(
                "UPDATE tracks SET junk = 1 WHERE path >= ? AND path < ? AND kind != 'audio'");
            st.bind(1, prefix).bind(2, upper).run();
        }
    }
    tx.commit();
}

namespace {

// Keeps only ASCII letters and digits after case folding, so punctuation and spacing do not tell
// copies apart: "Don't Stop (Live)" becomes "dontstoplive".
std::string normalised_title(const std::string& title) {
    std::string folded = util::casefold(title), out;
    for (char c : folded)
        if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z')) out += c;
    return out;
}

struct DupRow {
    std::int64_t id;
    std::string title;
    double duration;
    bool lossless;
    std::int64_t bits;
    std::int64_t rate;
};

// With both durations known they decide, and equal titles only widen the tolerance: 241.0 and
// 244.5 seconds match under the same title but not under different ones. When either is unknown
// (0), the titles must be equal.
bool same_recording(const DupRow& a, const DupRow& b) {
    bool same_title = a.title == b.title;
    if (a.duration != 0 && b.duration != 0)
        return std::fabs(a.duration - b.duration) <= (same_title ? 4.0 : 2.0);
    return same_title;
}

}  // namespace

namespace {

// Groups of one album: duplicates never cross album keys, so the rows are read album
// by album and only one album's rows are held at a time.
void mark_album(
    std::vector<std::pair<std::tuple<std::int64_t, std::int64_t, std::string>, DupRow>>& rows,
    std::vector<std::pair<std::int64_t, std::int64_t>>& marks) {
    // Brings equal keys together, which the search for each group's end relies on.
    std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
        return std::tie(a.first, a.second.id) < std::tie(b.first, b.second.id);
    });
    // Best copy first: lossless, then more bits, then the higher rate. The lowest id breaks ties,
    // so repeated runs choose the same row.
    auto by_quality = [](const auto& a, const auto& b) {
        const DupRow& x = a.second;
        const DupRow& y = b.second;
        return std::make_tuple(!x.lossless, -x.bits, -x.rate, x.id) <
               std::make_tuple(!y.lossless, -y.bits, -y.rate, y.id);
    };
    // Pointers into rows, taken after the group is sorted; rows must not be sorted or resized
    // while they are in use.
    std::vector<const DupRow*> kept;
    for (auto group = rows.begin(); group != rows.end();) {
        auto end =
            std::find_if(group, rows.end(), [&](const auto& r) { return r.first != group->first; });
        if (end - group >= 2) {
            std::sort(group, end, by_quality);
            kept.clear();
            for (auto it = group; it != end; ++it) {
                const DupRow& row = it->second;
                // Rows are compared with kept ones only, so a mark points to a row that is itself
                // unmarked. With equal titles and quality, lengths of 200, 203 and 206 keep 200,
                // mark 203 and keep 206, which is 6 seconds from 200.
                auto match = std::find_if(kept.begin(), kept.end(),
                                          [&](const DupRow* k) { return same_recording(row, *k); });
                if (match == kept.end())
                    kept.push_back(&row);
                else
                    marks.emplace_back(row.id, (*match)->id);
            }
        }
        group = end;
    }
    rows.clear();
}

}  // namespace

// Collects all marks while reading, then writes them in one transaction. The inner block ends the
// reading statement before the updates to the same table begin.
void Library::mark_duplicates() {
    std::vector<std::pair<std::int64_t, std::int64_t>> marks;
    Lock lock(mutex_);
    {
        std::vector<std::pair<std::tuple<std::int64_t, std::int64_t, std::string>, DupRow>> album;
        std::string album_key;
        auto st = db_->prepare(
            "SELECT id, album_key, disc_no, track_no, title, duration, codec, bits, sample_rate "
            "FROM tracks WHERE kind = 'audio' AND subsong = 0 ORDER BY album_key");
        while (st.step()) {
            std::string key = st.get_text(1);
            if (key != album_key) {
                // A new key means that the previous album is complete; ORDER BY makes this work.
                // The first call may get an empty list, which does nothing.
                mark_album(album, marks);
                album_key = std::move(key);
            }
            DupRow d;
            d.id = st.get_int(0);
            d.title = normalised_title(st.get_text(4));
            d.duration = st.is_null(5) ? 0 : st.get_double(5);
            std::string codec = st.get_text(6);
            for (char& c : codec)
                if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
            d.lossless = std::find(LOSSLESS.begin(), LOSSLESS.end(), codec) != LOSSLESS.end();
            d.bits = st.is_null(7) ? 0 : st.get_int(7);
            d.rate = st.is_null(8) ? 0 : st.get_int(8);
            std::int64_t disc = st.is_null(2) ? 0 : st.get_int(2);
            std::int64_t track = st.is_null(3) ? 0 : st.get_int(3);
            // Numbered tracks are grouped by disc and number, with a missing disc taken as 1, so
            // differently titled copies can still meet. Unnumbered ones are grouped by title under
            // track 0, which no numbered row uses.
            if (track != 0)
                album.push_back({{disc == 0 ? 1 : disc, track, std::string()}, std::move(d)});
            else
                album.push_back({{0, 0, d.title}, std::move(d)});
        }
        // The last album has no following key to trigger it, so it is handled here.
        mark_album(album, marks);
    }
    sql::Transaction tx(*db_);
    db_->exec("UPDATE tracks SET dup = 0 WHERE dup != 0");
    auto st = db_->prepare("UPDATE tracks SET dup = ? WHERE id = ?");
    for (const auto& [id, better] : marks) {
        // dup holds the id of the kept copy, and 0 means no duplicate.
        st.bind(1, better).bind(2, id).run();
        // SQLite refuses new bindings on a statement that has run until it is reset.
        st.reset();
    }
    tx.commit();
}

void Library::rebuild_albums() {
    Lock lock(mutex_);
    sql::Transaction tx(*db_);
    // Existing albums are updated in place, so their rows survive a rescan, and added_at is left
    // out of the update to keep its first value. The cover comes from the lowest track id, and one
    // non-audio track is enough to set retro. WHERE 1 is needed by SQLite's parser, which could
    // otherwise read ON CONFLICT as a join condition.
    db_->exec(
        "DELETE FROM albums WHERE key NOT IN (SELECT album_key FROM tracks);"
        "INSERT INTO albums (key, title, artist, year, track_count, duration, cover_track_id, "
        "added_at, retro) SELECT album_key, MIN(album), MIN(album_artist), MAX(year), COUNT(*), "
        "COALESCE(SUM(duration), 0), MIN(id), MIN(added_at), MAX(kind != 'audio') FROM tracks "
        "WHERE 1 GROUP BY album_key ON CONFLICT (key) DO UPDATE SET title = excluded.title, "
        "artist = excluded.artist, year = excluded.year, track_count = excluded.track_count, "
        "duration = excluded.duration, cover_track_id = excluded.cover_track_id, retro = "
        "excluded.retro;");
    // Runs before the commit, on the same connection, so what it writes is kept or undone together
    // with the album rows.
    folding::refold(*db_);
    tx.commit();
}

}  // namespace elvoria::library
