// bench-links: elvoria_api
// The decorated track list over 50,000 tracks in 5,000 albums, alone and round by
// round beside `sqlite3 -json` of the same rows.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <random>

#include "bench/side_by_side.hpp"
#include "elvoria/api/api.hpp"
#include "elvoria/core/config.hpp"
#include "elvoria/library/library.hpp"
#include "elvoria/library/sqlite.hpp"
#include "elvoria/server/media_server.hpp"
#include "elvoria/util/process.hpp"

namespace {
namespace fs = std::filesystem;
using elvoria::Json;
using elvoria::library::Library;
namespace sql = elvoria::library::sql;

// Times the interface's "tracks" call for the whole library, from the request to its finished JSON
// text. Both benchmarks share the World that world() builds on first use, before their timed loops
// start: generated rows, duplicates and albums, favourites and plays, then the Api on top. The
// first times the call alone; the second alternates it with the sqlite3 tool, which reads the same
// database file in a process of its own. Answer sizes go out as counters, so that times can be
// judged against the amount of text.
constexpr int TRACKS = 50000;
constexpr int PER_ALBUM = 10;

// Moving a World moves the pointers and leaves the objects where they are, so what the Api and
// media server were handed at set-up stays valid after world() returns it.
struct World {
    fs::path dir;
    std::unique_ptr<Library> lib;
    std::unique_ptr<elvoria::server::MediaServer> media;
    std::unique_ptr<elvoria::Config> config;
    std::unique_ptr<elvoria::api::Api> api;
};

World& world() {
    static World w = [] {
        World w;
        w.dir = bench::temp_folder();
        fs::path path = w.dir / "library.db";
        { Library create(path); }
        {
            sql::Db db(path);
            sql::Transaction tx(db);
            auto st = db.prepare(
                "INSERT INTO tracks (path, subsong, mtime, title, artist, album_artist, album, "
                "album_key, "
                "track_no, disc_no, year, genre, duration, added_at, kind, codec, sample_rate, "
                "bits) "
                "VALUES (?, 0, 1, ?, ?, ?, ?, ?, ?, 1, ?, 'Rock', ?, ?, ?, ?, ?, ?)");
            std::mt19937 rng(7);
            // Both tables are indexed by album % 10, so of ten albums eight are audio, one SID and
            // one module. The FLAC entries sit at 1, 6 and 9, the same numbers that get the .flac
            // extension below.
            static const char* kinds[] = {"audio", "audio", "audio", "audio",  "audio",
                                          "audio", "audio", "sid",   "module", "audio"};
            static const char* codecs[] = {"MP3", "FLAC", "MP3",  "M4A", "OGG",
                                           "MP3", "FLAC", "PSID", "MOD", "FLAC"};
            for (int i = 0; i < TRACKS; ++i) {
                int album = i / PER_ALBUM;
                // Album 4999 gives k = 9: a FLAC album at 96000 Hz and 24 bits by artist 1249,
                // dated 1979.
                int k = album % 10;
                std::string artist = "Artist " + std::to_string(album / 4);
                std::string title = "Album " + std::to_string(album);
                // Lower-case artist and album with \x1f between. "album " has to stay a literal of
                // its own: written straight after the escape, its a would be read as one more hex
                // digit.
                std::string key = "artist " + std::to_string(album / 4) + "\x1f" + "album " +
                                  std::to_string(album);
                std::string ext = k == 1 || k == 6 || k == 9 ? ".flac" : ".mp3";
                st.bind_all({"/music/" + artist + "/" + title + "/" + std::to_string(i) + ext,
                             "Song " + std::to_string(rng() % 100000), artist, artist, title, key,
                             std::int64_t(i % PER_ALBUM + 1), std::to_string(1960 + album % 60),
                             double(120 + rng() % 200), double(1700000000 + album),
                             std::string(kinds[k]), std::string(codecs[k]),
                             std::int64_t(k == 9 ? 96000 : 44100), std::int64_t(k == 9 ? 24 : 16)});
                st.run();
                st.reset();
            }
            tx.commit();
        }
        w.lib = std::make_unique<Library>(path);
        w.lib->mark_duplicates();
        w.lib->rebuild_albums();
        // A few favourites and plays, as a used library has.
        for (std::int64_t id = 1; id <= TRACKS; id += 97) w.lib->toggle_favorite(id);
        // Ids are taken to run from 1 to TRACKS. The two steps mark 516 favourites and 3,847
        // played tracks, 40 of them both.
        for (std::int64_t id = 1; id <= TRACKS; id += 13) w.lib->record_play(id);
        auto* lib = w.lib.get();
        w.media = std::make_unique<elvoria::server::MediaServer>(
            [lib](std::int64_t id) { return lib->track(id); }, 0, nullptr, nullptr, w.dir / "web");
        w.config = std::make_unique<elvoria::Config>(w.dir / "config.json");
        w.api = std::make_unique<elvoria::api::Api>(
            *w.config, w.dir / "debug.log",
            elvoria::api::Services{lib, w.media.get(), nullptr, nullptr});
        return w;
    }();
    return w;
}

// What the bridge hands the page: the JSON text of the decorated list.
void BM_TracksDecorated(benchmark::State& state) {
    auto& w = world();
    std::size_t bytes = 0;
    for (auto _ : state) {
        std::string text = w.api->call_json("tracks", "[\"all\"]");
        bytes = text.size();
        benchmark::DoNotOptimize(text);
    }
    state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_TracksDecorated)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

// Beside `sqlite3 -json` printing the same rows in the same order: the floor of turning
// the table into JSON text, run round by round against the decorated list.
void BM_TracksBesideSqlite3(benchmark::State& state) {
    auto& w = world();
    auto scope = w.lib->resolve_scope("all");
    // The condition goes to the tool as plain text with no values bound to it, so a scope that
    // needs arguments cannot be compared.
    if (!scope.track.args.empty()) return state.SkipWithError("scope with arguments");
    // NOCASE is built into SQLite, so the stand-alone tool knows it. A null disc counts as 1, a
    // null track number as 9999, behind the usual numbers, and path and subsong settle ties.
    const std::string query =
        "SELECT * FROM tracks WHERE " + scope.track.sql +
        " ORDER BY artist COLLATE NOCASE, album COLLATE NOCASE, COALESCE(disc_no, 1), "
        "COALESCE(track_no, 9999), path, subsong";
    elvoria::util::RunOptions o;
    // 256 MiB, about 5,300 bytes for each of the 50,000 rows.
    o.max_output = 256u << 20;
    std::size_t ours_bytes = 0, peer_bytes = 0;
    std::string failure;
    for (auto _ : state) {
        auto rounds = bench::alternate(
            static_cast<int>(state.range(0)),
            [&] {
                return bench::measure([&] {
                    std::string text = w.api->call_json("tracks", "[\"all\"]");
                    ours_bytes = text.size();
                    benchmark::DoNotOptimize(text);
                });
            },
            [&] {
                return bench::measure([&] {
                    // The tool's time includes starting its process and opening the database.
                    auto r = elvoria::util::run(
                        {"sqlite3", "-json", (w.dir / "library.db").string(), query}, o);
                    // Kept until the rounds are over; the prefix makes failure non-empty even when
                    // the tool printed no error text.
                    if (!r.ok()) failure = "sqlite3: " + r.err;
                    peer_bytes = r.out.size();
                });
            });
        bench::report(state, rounds, "sqlite3");
    }
    if (!failure.empty()) return state.SkipWithError(failure.c_str());
    state.counters["elvoria_bytes"] = static_cast<double>(ours_bytes);
    state.counters["sqlite3_bytes"] = static_cast<double>(peer_bytes);
}
// One iteration, because the 15 rounds run inside it.
BENCHMARK(BM_TracksBesideSqlite3)->Arg(15)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
