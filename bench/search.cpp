// bench-links: elvoria_library
// Search over a generated index of 200,000 tracks in 20,000 albums (ELVORIA_BENCH_TRACKS
// sets another size), round by round beside the LIKE queries that searched the same
// database before names were folded: the floor of a search that reads every row.
// Texts: a folded artist's name ("edith" for "Édith Piaf", one album in 100), a common
// word of titles (one title in ten) and two letters (no index can answer them).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <random>

#include "bench/side_by_side.hpp"
#include "elvoria/library/library.hpp"
#include "elvoria/library/sqlite.hpp"
#include "elvoria/util/text.hpp"

namespace {
namespace fs = std::filesystem;
using elvoria::Json;
using elvoria::library::Library;
namespace sql = elvoria::library::sql;

constexpr int PER_ALBUM = 10;

// atoi gives 0 for text that is not a number, so an unset, unreadable, zero or negative value
// falls back to 200,000.
int track_count() {
    const char* v = std::getenv("ELVORIA_BENCH_TRACKS");
    int n = v ? std::atoi(v) : 0;
    return n > 0 ? n : 200000;
}

// Filled on the first call and shared by the three searches below. The benchmark fetches it before
// its loop, so the filling is not measured.
Library& library() {
    static std::unique_ptr<Library> lib = [] {
        fs::path path = bench::temp_folder() / "library.db";
        { Library create(path); }
        {
            sql::Db db(path);
            // One transaction for all the rows; a commit per row would make the filling far
            // slower.
            sql::Transaction tx(db);
            auto st = db.prepare(
                "INSERT INTO tracks (path, subsong, mtime, title, artist, album_artist, album, "
                "album_key, track_no, disc_no, year, genre, duration, added_at, kind, codec, "
                "sample_rate, bits) VALUES (?, 0, 1, ?, ?, ?, ?, ?, ?, 1, ?, 'Pop', ?, ?, "
                "'audio', 'MP3', 44100, 16)");
            // The fixed seed makes the same titles and durations again on the next run, so results
            // from different runs of a build can be compared.
            std::mt19937 rng(7);
            static const char* words[] = {"nuit",   "cœur",   "été",     "amour", "rose",
                                          "soleil", "départ", "rivière", "ville", "lumière"};
            static const char* famous[] = {"Édith Piaf", "Björk", "Sigur Rós", "Motörhead", "Zoé"};
            const int tracks = track_count();
            for (int i = 0; i < tracks; ++i) {
                int album = i / PER_ALBUM;
                // Albums 0, 100, 200, 300 and 400 take the five famous names in turn, then the
                // list starts over. "Édith Piaf" gets albums 0, 500, 1,000 and so on, which is 40
                // of 20,000. The others share an artist by fours: album 7 has "Artiste 1".
                std::string artist = album % 100 == 0 ? famous[(album / 100) % 5]
                                                      : "Artiste " + std::to_string(album / 4);
                std::string title = "Album " + std::to_string(album);
                std::string name = std::string(words[rng() % 10]) + " " + words[rng() % 10] + " " +
                                   std::to_string(rng() % 100000);
                // One title in ten holds "Danse", the common word searched below.
                if (rng() % 10 == 0) name = "Danse " + name;
                // The key joins the folded artist and album with a control character, so that the
                // two parts stay distinct and names differing only in case give the same key.
                std::string key =
                    elvoria::util::casefold(artist) + "\x1f" + elvoria::util::casefold(title);
                // The values must keep the order of the question marks. Track numbers run from 1
                // to 10, years from 1960 to 2019 and durations from 120 to 319 seconds.
                st.bind_all({"/music/" + artist + "/" + title + "/" + std::to_string(i) + ".mp3",
                             name, artist, artist, title, key, std::int64_t(i % PER_ALBUM + 1),
                             std::to_string(1960 + album % 60), double(120 + rng() % 200),
                             double(1700000000 + album)});
                st.run();
                st.reset();
            }
            tx.commit();
        }
        auto l = std::make_unique<Library>(path);
        // The rows were inserted past the Library, so the albums that both searches read are built
        // here.
        l->rebuild_albums();
        // As after a scan: nothing waits to be folded.
        l->search("warm up", 50, "music");
        return l;
    }();
    return *lib;
}

// The search as it was before folding: LIKE over the stored names, row by row.
Json like_search(Library& lib, const std::string& text, const Json& scope) {
    auto sc = lib.resolve_scope(scope);
    // Matches the text anywhere in a name. SQLite's own LIKE ignores case for ASCII letters only,
    // so "edith" does not match "Édith", and like_found can be lower than found for that text.
    const sql::Value pattern = "%" + text + "%";
    auto [db, mutex] = lib.backup_db();
    // Held until all three queries are done, since they use the library's own connection.
    std::lock_guard<std::recursive_mutex> lock(mutex);
    auto run = [&](const std::string& head, const std::string& tail, std::vector<sql::Value> args,
                   const elvoria::library::Condition& c) {
        // Arguments are bound by position: first the patterns for the head, then the scope's own,
        // and last the limit for the tail. The limit of 50 is the one lib.search gets below.
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.emplace_back(std::int64_t(50));
        // The brackets keep an OR inside the scope's condition from widening the text filter
        // before it.
        auto st = db.prepare(head + " AND (" + c.sql + ") " + tail);
        st.bind_all(args);
        return st.rows();
    };
    // The lists carry the names that the caller also reads from lib.search, so the results of both
    // can be counted in the same way.
    return Json{
        {"tracks",
         run("SELECT * FROM tracks WHERE (title LIKE ? OR artist LIKE ? OR album LIKE ?)",
             "ORDER BY title COLLATE NOCASE, id LIMIT ?", {pattern, pattern, pattern}, sc.track)},
        {"albums", run("SELECT * FROM albums WHERE (title LIKE ? OR artist LIKE ?)",
                       "ORDER BY title COLLATE NOCASE, id LIMIT ?", {pattern, pattern}, sc.album)},
        {"artists", run("SELECT artist AS name, COUNT(*) AS album_count, MIN(id) AS album_id "
                        "FROM albums WHERE artist LIKE ?",
                        "GROUP BY artist COLLATE NOCASE ORDER BY artist COLLATE NOCASE LIMIT ?",
                        {pattern}, sc.album)}};
}

void BM_SearchBesideLike(benchmark::State& state, const char* text) {
    Library& lib = library();
    const Json scope = "music";
    // Overwritten in each round, so the counters show the last one. Each adds up tracks, albums
    // and artists; the LIKE side can reach 150 at most, 50 a list.
    std::size_t found = 0, floor_found = 0;
    for (auto _ : state) {
        // The rounds are run in here, 31 as set by Arg below, which is why the benchmark itself is
        // registered with a single iteration.
        auto rounds = bench::alternate(
            static_cast<int>(state.range(0)),
            [&] {
                return bench::measure([&] {
                    Json r = lib.search(text, 50, scope);
                    found = r["tracks"].size() + r["albums"].size() + r["artists"].size();
                });
            },
            [&] {
                return bench::measure([&] {
                    Json r = like_search(lib, text, scope);
                    floor_found = r["tracks"].size() + r["albums"].size() + r["artists"].size();
                });
            });
        bench::report(state, rounds, "like");
    }
    state.counters["found"] = static_cast<double>(found);
    state.counters["like_found"] = static_cast<double>(floor_found);
}
BENCHMARK_CAPTURE(BM_SearchBesideLike, folded_word, "edith")
    ->Arg(31)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SearchBesideLike, common_word, "danse")
    ->Arg(31)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SearchBesideLike, two_letters, "ed")
    ->Arg(31)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
