// bench-links: elvoria_api
// Peak memory of heavy interface calls from one paired phone: 100 concurrent
// tracks("all") over 5,000 tracks, and four concurrent reads of the longest playlist the
// phone can build (it asks for 100,000 items). Each case runs in a child process and
// prints its peak resident size; run it as `bench_api_memory tracks|playlist [calls]`.
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/side_by_side.hpp"
#include "elvoria/api/api.hpp"
#include "elvoria/core/config.hpp"
#include "elvoria/library/library.hpp"
#include "elvoria/library/sqlite.hpp"
#include "elvoria/server/media_server.hpp"

namespace {
namespace fs = std::filesystem;
using elvoria::Json;
using elvoria::library::Library;
namespace sql = elvoria::library::sql;

// Measures how much resident memory a burst of interface calls needs. main picks a case and forks;
// the child builds a World, a temporary library of generated rows with a media server, config and
// Api on top, and sends calls through phone_call from several threads by way of concurrently. The
// child prints its own peak after set-up and again after the burst, and the parent prints the peak
// the kernel recorded for the child. A peak never falls, so the set-up figure has to be taken
// before the burst starts.
constexpr int TRACKS = 5000;
constexpr int PER_ALBUM = 10;
// Not constexpr because main may replace it from the second argument; that has to happen before
// fork, as the child works on its own copy.
int CONCURRENT_TRACKS = 100;
constexpr int WANTED_PLAYLIST = 100000;
constexpr int PLAYLIST_READS = 4;

double peak_mib() {
    return bench::peak_rss_mib();
}

// Members are destroyed in reverse order, so the Api goes before the config, media server and
// library it was handed; keep it last when adding one.
struct World {
    fs::path dir;
    std::unique_ptr<Library> lib;
    std::unique_ptr<elvoria::server::MediaServer> media;
    std::unique_ptr<elvoria::Config> config;
    std::unique_ptr<elvoria::api::Api> api;

    World() {
        // mkdtemp overwrites the six X characters in place, so it needs a writable buffer, and
        // pattern holds the real directory name afterwards.
        std::string pattern = (fs::temp_directory_path() / "elvoria-bench-XXXXXX").string();
        if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp");
        dir = pattern;
        fs::path path = dir / "library.db";
        { Library create(path); }
        {
            sql::Db db(path);
            sql::Transaction tx(db);
            auto st = db.prepare(
                "INSERT INTO tracks (path, subsong, mtime, title, artist, album_artist, album, "
                "album_key, track_no, disc_no, year, genre, duration, added_at, kind, codec, "
                "sample_rate, bits) VALUES (?, 0, 1, ?, ?, ?, ?, ?, ?, 1, ?, 'Rock', ?, ?, "
                "'audio', 'MP3', 44100, 16)");
            std::mt19937 rng(7);
            for (int i = 0; i < TRACKS; ++i) {
                // Ten tracks share an album and four albums an artist: i = 4999 gives album 499,
                // artist 124, track 10 and year 1960 + 499 % 60 = 1979.
                int album = i / PER_ALBUM;
                std::string artist = "Artist " + std::to_string(album / 4);
                std::string title = "Album " + std::to_string(album);
                st.bind_all({"/home/someone/Music/" + artist + "/" + title + "/" +
                                 std::to_string(i % PER_ALBUM + 1) + " Song.mp3",
                             "Song " + std::to_string(rng() % 100000), artist, artist, title,
                             elvoria::library::sql::Value(artist + "\x1f" + title),
                             std::int64_t(i % PER_ALBUM + 1), std::to_string(1960 + album % 60),
                             double(120 + rng() % 200), double(1700000000 + album)});
                st.run();
                st.reset();
            }
            tx.commit();
        }
        lib = std::make_unique<Library>(path);
        // The rows went in by plain SQL, past the Library, so duplicates and albums have to be
        // worked out before the calls read them.
        lib->mark_duplicates();
        lib->rebuild_albums();
        auto* l = lib.get();
        media = std::make_unique<elvoria::server::MediaServer>(
            [l](std::int64_t id) { return l->track(id); }, 0, nullptr, nullptr, dir / "web");
        config = std::make_unique<elvoria::Config>(dir / "config.json");
        api = std::make_unique<elvoria::api::Api>(
            *config, dir / "debug.log",
            elvoria::api::Services{lib.get(), media.get(), nullptr, nullptr});
    }
    ~World() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    // As the remote-access server runs a phone's call: the result, then its text.
    std::string phone_call(const std::string& method, const Json& args) {
        return elvoria::api::as_caller("bench-phone",
                                       [&] { return api->call(method, args).dump(); });
    }
};

// Runs the calls at once on their own threads; counts answers that are errors. Each
// answer is dropped at once, as a server drops what it has sent.
int concurrently(int n, const std::function<std::string()>& work, std::size_t& bytes) {
    // The threads use these locals by reference, which holds because they are joined before the
    // function returns.
    std::atomic<int> errors{0};
    std::atomic<std::size_t> longest{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < n; ++i)
        threads.emplace_back([&] {
            std::string answer = work();
            if (answer.rfind("{\"error\"", 0) == 0) ++errors;
            // Keeps the maximum without a lock: a failed exchange reloads seen with the value now
            // stored, and the loop ends once that is no smaller. With 500 stored, a size of 300
            // stops at once and 700 replaces it.
            std::size_t size = answer.size();
            for (std::size_t seen = longest.load(); size > seen;)
                if (longest.compare_exchange_weak(seen, size)) break;
        });
    for (auto& t : threads) t.join();
    bytes = longest.load();
    return errors.load();
}

void tracks_case() {
    World w;
    std::printf("after set-up: peak %.1f MiB\n", peak_mib());
    std::size_t bytes = 0;
    int errors = concurrently(
        CONCURRENT_TRACKS, [&] { return w.phone_call("tracks", Json::array({"all"})); }, bytes);
    std::printf(
        "%d concurrent tracks(\"all\") over %d tracks: peak %.1f MiB, %d refused, "
        "%zu bytes each\n",
        CONCURRENT_TRACKS, TRACKS, peak_mib(), errors, bytes);
}

void playlist_case() {
    World w;
    Json ids = Json::array();
    // Takes the inserted rows to have ids 1 to 5000. The ids wrap, so i = 5000 gives 1 again and
    // 100,000 items hold each track 20 times.
    for (int i = 0; i < WANTED_PLAYLIST; ++i) ids.push_back(i % TRACKS + 1);
    std::string made = w.phone_call("create_playlist", Json::array({"Big", ids}));
    // An answer without an id makes value() yield null, which leads to the stepwise build below.
    Json id = Json::parse(made).value("id", Json());
    if (!id.is_number_integer()) {
        std::printf("a %d-item playlist: %s\n", WANTED_PLAYLIST, made.c_str());
        // The longest the phone may build instead, in allowed steps.
        id = Json::parse(w.phone_call("create_playlist", Json::array({"Big"})))["id"];
        // Adds 1000 items a step until an answer comes without "added"; that is the one way out of
        // the loop.
        for (;;) {
            Json step = Json::array();
            for (int i = 0; i < 1000; ++i) step.push_back(i % TRACKS + 1);
            Json added = Json::parse(w.phone_call("add_to_playlist", Json::array({id, step})));
            if (!added.contains("added")) break;
        }
    }
    std::printf("after set-up: peak %.1f MiB\n", peak_mib());
    std::size_t bytes = 0;
    int errors = concurrently(
        PLAYLIST_READS, [&] { return w.phone_call("playlist", Json::array({id})); }, bytes);
    // Counted from an answer, since the stepwise build may end with fewer items than
    // WANTED_PLAYLIST.
    std::size_t items = Json::parse(w.phone_call("playlist", Json::array({id})))["tracks"].size();
    std::printf(
        "%d concurrent reads of a %zu-item playlist: peak %.1f MiB, %d refused, %zu "
        "bytes each\n",
        PLAYLIST_READS, items, peak_mib(), errors, bytes);
}

}  // namespace

int main(int argc, char** argv) {
    std::string which = argc > 1 ? argv[1] : "";
    if (which != "tracks" && which != "playlist") {
        std::fprintf(stderr, "usage: %s tracks|playlist\n", argv[0]);
        return 2;
    }
    if (argc > 2) CONCURRENT_TRACKS = std::max(1, std::atoi(argv[2]));
    pid_t child = fork();
    if (child == 0) {
        which == "tracks" ? tracks_case() : playlist_case();
        // _exit does not flush stdio, so lines still buffered for a pipe or file would be lost
        // without this.
        std::fflush(stdout);
        _exit(0);
    }
    int status = 0;
    rusage u{};
    // wait4 gives the child's resource usage along with its status. Linux counts ru_maxrss in KiB,
    // so 204800 prints as 200.0 MiB.
    wait4(child, &status, 0, &u);
    std::printf("child peak resident size: %.1f MiB\n", static_cast<double>(u.ru_maxrss) / 1024.0);
    // Passes on the child's exit code; a child ended by a signal, as after an uncaught exception,
    // gives 1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
