// The scan's whole-table steps: junk rows, duplicate rows, the album rebuild.

#include <algorithm>
#include <cmath>
#include <map>
#include <tuple>

#include "elvoria/library/library.hpp"
#include "elvoria/util/text.hpp"

namespace elvoria::library {
namespace fs = std::filesystem;
using Lock = std::lock_guard<std::recursive_mutex>;

void Library::mark_junk(const std::vector<fs::path>& folders) {
    Lock lock(mutex_);
    sql::Transaction tx(*db_);
    db_->exec("UPDATE tracks SET junk = 0 WHERE junk != 0");
    for (const auto& f : folders) {
        std::string prefix = f.string();
        if (util::trim(prefix).empty()) continue;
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

bool same_recording(const DupRow& a, const DupRow& b) {
    bool same_title = a.title == b.title;
    if (a.duration != 0 && b.duration != 0)
        return std::fabs(a.duration - b.duration) <= (same_title ? 4.0 : 2.0);
    return same_title;
}

}  // namespace

void Library::mark_duplicates() {
    using Key = std::tuple<std::string, std::int64_t, std::int64_t, std::string>;
    std::map<Key, std::vector<DupRow>> groups;
    for (auto& r : query("SELECT id, album_key, disc_no, track_no, title, duration, codec, bits, "
                         "sample_rate FROM tracks WHERE kind = 'audio' AND subsong = 0")) {
        DupRow d;
        d.id = r["id"].get<std::int64_t>();
        d.title = normalised_title(r["title"].is_string() ? r["title"].get<std::string>() : "");
        d.duration = r["duration"].is_number() ? r["duration"].get<double>() : 0;
        std::string codec = r["codec"].is_string() ? r["codec"].get<std::string>() : "";
        for (char& c : codec)
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        d.lossless = std::find(LOSSLESS.begin(), LOSSLESS.end(), codec) != LOSSLESS.end();
        d.bits = r["bits"].is_number() ? r["bits"].get<std::int64_t>() : 0;
        d.rate = r["sample_rate"].is_number() ? r["sample_rate"].get<std::int64_t>() : 0;
        std::int64_t track = r["track_no"].is_number() ? r["track_no"].get<std::int64_t>() : 0;
        std::int64_t disc = r["disc_no"].is_number() ? r["disc_no"].get<std::int64_t>() : 0;
        const std::string key = r["album_key"].get<std::string>();
        if (track != 0)
            groups[{key, disc == 0 ? 1 : disc, track, ""}].push_back(std::move(d));
        else
            groups[{key, 0, 0, d.title}].push_back(std::move(d));
    }
    std::vector<std::pair<std::int64_t, std::int64_t>> marks;
    for (auto& [key, rows] : groups) {
        if (rows.size() < 2) continue;
        std::sort(rows.begin(), rows.end(), [](const DupRow& a, const DupRow& b) {
            return std::make_tuple(!a.lossless, -a.bits, -a.rate, a.id) <
                   std::make_tuple(!b.lossless, -b.bits, -b.rate, b.id);
        });
        std::vector<const DupRow*> kept;
        for (const auto& row : rows) {
            auto match = std::find_if(kept.begin(), kept.end(),
                                      [&](const DupRow* k) { return same_recording(row, *k); });
            if (match == kept.end())
                kept.push_back(&row);
            else
                marks.emplace_back(row.id, (*match)->id);
        }
    }
    Lock lock(mutex_);
    sql::Transaction tx(*db_);
    db_->exec("UPDATE tracks SET dup = 0 WHERE dup != 0");
    auto st = db_->prepare("UPDATE tracks SET dup = ? WHERE id = ?");
    for (const auto& [id, better] : marks) {
        st.bind(1, better).bind(2, id).run();
        st.reset();
    }
    tx.commit();
}

void Library::rebuild_albums() {
    Lock lock(mutex_);
    sql::Transaction tx(*db_);
    db_->exec(
        "DELETE FROM albums WHERE key NOT IN (SELECT album_key FROM tracks);"
        "INSERT INTO albums (key, title, artist, year, track_count, duration, cover_track_id, "
        "added_at, retro) SELECT album_key, MIN(album), MIN(album_artist), MAX(year), COUNT(*), "
        "COALESCE(SUM(duration), 0), MIN(id), MIN(added_at), MAX(kind != 'audio') FROM tracks "
        "WHERE 1 GROUP BY album_key ON CONFLICT (key) DO UPDATE SET title = excluded.title, "
        "artist = excluded.artist, year = excluded.year, track_count = excluded.track_count, "
        "duration = excluded.duration, cover_track_id = excluded.cover_track_id, retro = "
        "excluded.retro;");
    tx.commit();
}

}  // namespace elvoria::library
