// bench-links: elvoria_library
// The interface's read queries on a generated index of 50,000 tracks in 5,000 albums
// (audio mostly, with SID, module and console rows), hiding switches on.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <random>

#include "bench/side_by_side.hpp"
#include "elvoria/library/library.hpp"
#include "elvoria/library/sqlite.hpp"

namespace {
namespace fs = std::filesystem;
using elvoria::Json;
using elvoria::library::Library;
namespace sql = elvoria::library::sql;

// Times the library's read methods directly, without the Api layer. library() builds one index on
// first use: it fills a fresh database by plain SQL, closes it, then reopens it as a Library that
// works out duplicates and albums. Every benchmark fetches that same Library before its timed
// loop, so the set-up is not counted. BM_AllTracksSqlOnly steps a statement on the Library's own
// connection, and its distance from BM_AllTracks shows what making the records costs.
constexpr int TRACKS = 50000;
constexpr int PER_ALBUM = 10;

Library& library() {
    static std::unique_ptr<Library> lib = [] {
        fs::path path = bench::temp_folder() / "library.db";
        { Library create(path); }
        {
            sql::Db db(path);
            sql::Transaction tx(db);
            auto st = db.prepare(
                "INSERT INTO tracks (path, subsong, mtime, title, artist, album_artist, album, "
                "album_key, track_no, disc_no, year, genre, duration, added_at, kind, codec, "
                "sample_rate, bits) VALUES (?, 0, 1, ?, ?, ?, ?, ?, ?, 1, ?, ?, ?, ?, ?, ?, 44100, "
                "16)");
            std::mt19937 rng(7);
            static const char* kinds[] = {"audio", "audio", "audio", "audio",  "audio",
                                          "audio", "audio", "sid",   "module", "game"};
            static const char* codecs[] = {"MP3", "FLAC", "MP3",  "M4A", "OGG",
                                           "MP3", "FLAC", "PSID", "MOD", "SPC"};
            // Genre follows album % 6 and kind album % 10, so the pairing repeats every 30 albums:
            // album 27 is SID and Electro. One album in six has an empty genre.
            static const char* genres[] = {"Rock", "Jazz", "Pop", "Electro", "", "Soul"};
            for (int i = 0; i < TRACKS; ++i) {
                int album = i / PER_ALBUM;
                int k = album % 10;
                std::string artist = "Artist " + std::to_string(album / 4);
                std::string title = "Album " + std::to_string(album);
                std::string key = "artist " + std::to_string(album / 4) + "\x1f" + "album " +
                                  std::to_string(album);
                st.bind_all({"/music/" + artist + "/" + title + "/" + std::to_string(i) + ".x",
                             "Song " + std::to_string(rng() % 100000), artist, artist, title, key,
                             std::int64_t(i % PER_ALBUM + 1), std::to_string(1960 + album % 60),
                             std::string(genres[album % 6]), double(120 + rng() % 200),
                             double(1700000000 + album), std::string(kinds[k]),
                             std::string(codecs[k])});
                st.run();
                st.reset();
            }
            tx.commit();
        }
        // Opened after the block above has committed and closed its own connection, so the rows
        // are all there to read.
        auto l = std::make_unique<Library>(path);
        l->mark_duplicates();
        l->rebuild_albums();
        return l;
    }();
    return *lib;
}

void BM_Albums(benchmark::State& state, const char* scope) {
    Library& lib = library();
    for (auto _ : state) benchmark::DoNotOptimize(lib.albums("title", std::nullopt, scope));
}
BENCHMARK_CAPTURE(BM_Albums, all, "all");
BENCHMARK_CAPTURE(BM_Albums, music, "music");
BENCHMARK_CAPTURE(BM_Albums, retro, "retro");
BENCHMARK_CAPTURE(BM_Albums, consoles, "consoles");
// One album in ten carries PSID, 500 of the 5,000, which makes this a narrow scope.
BENCHMARK_CAPTURE(BM_Albums, codec, "codec:PSID");

void BM_AlbumsFiltered(benchmark::State& state) {
    Library& lib = library();
    Json scope = {{"scope", "music"}, {"genres", {"rock", "jazz"}}, {"years", {"1987", ""}}};
    for (auto _ : state) benchmark::DoNotOptimize(lib.albums("title", std::nullopt, scope));
}
BENCHMARK(BM_AlbumsFiltered);

void BM_Album(benchmark::State& state) {
    Library& lib = library();
    auto ids = lib.album_ids();
    std::size_t i = 0;
    // 7919 is prime, so unless the count is a multiple of it the walk meets every album once
    // before repeating, in scattered order: with 5,000 ids it goes 0, 2919, 838, 3757. ids must
    // not be empty, as the modulo would divide by zero.
    for (auto _ : state) benchmark::DoNotOptimize(lib.album(ids[(i++ * 7919) % ids.size()]));
}
BENCHMARK(BM_Album);

void BM_AllTracks(benchmark::State& state) {
    Library& lib = library();
    for (auto _ : state) benchmark::DoNotOptimize(lib.all_tracks("all"));
}
BENCHMARK(BM_AllTracks);

// The same query stepped without building records: how much of all_tracks is SQLite.
void BM_AllTracksSqlOnly(benchmark::State& state) {
    Library& lib = library();
    auto sc = lib.resolve_scope("all");
    // FOLDED is not one of SQLite's own collations, so the statement runs on the Library's
    // connection, and the mutex that comes with it is held for each whole pass.
    auto [db, mutex] = lib.backup_db();
    for (auto _ : state) {
        std::lock_guard<std::recursive_mutex> lock(mutex);
        // Prepared anew in each pass, so parsing and planning count in the time.
        auto st = db.prepare("SELECT * FROM tracks WHERE " + sc.track.sql +
                             " ORDER BY artist COLLATE FOLDED, album COLLATE FOLDED, "
                             "COALESCE(disc_no, 1), COALESCE(track_no, 9999), path, subsong");
        st.bind_all(sc.track.args);
        std::size_t n = 0;
        while (st.step()) n += st.get_text(1).size();
        benchmark::DoNotOptimize(n);
    }
}
BENCHMARK(BM_AllTracksSqlOnly);

void BM_Search(benchmark::State& state) {
    Library& lib = library();
    // Titles are "Song" and a number below 100,000, of which 1,111 begin with 12, so roughly 550
    // rows have a title that starts this way.
    for (auto _ : state) benchmark::DoNotOptimize(lib.search("song 12", 50, "all"));
}
BENCHMARK(BM_Search);

void BM_Facets(benchmark::State& state) {
    Library& lib = library();
    for (auto _ : state) benchmark::DoNotOptimize(lib.facets("all"));
}
BENCHMARK(BM_Facets);

}  // namespace

BENCHMARK_MAIN();
