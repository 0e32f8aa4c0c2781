// bench-links: elvoria_library elvoria_retro
// Followed folders: (1) from the end of a 12-track album's copy into a watched folder to
// the album being listed, with the program's own quiet period and scan; (2) the CPU
// time of an idle watched library of 50,000 files beside the same process that does
// not watch, in alternating rounds whose order swaps each round.
//   bench_library_watch [ROUNDS=5] [IDLE_SECONDS=20]
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "elvoria/library/library.hpp"
#include "elvoria/library/watch.hpp"
#include "elvoria/retro/formats.hpp"

namespace {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace elvoria;

// Takes a copy because it sorts. An empty list gives 0, and an even count gives the mean of the
// middle two: 4, 1, 3, 2 yields 2.5.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty()      ? 0
           : v.size() % 2 ? v[v.size() / 2]
                          : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// User plus system time of the whole process, so work done on the watcher's own threads is
// included.
double cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

void run(const std::string& command) {
    if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

struct Bench {
    fs::path work;
    retro::Formats formats{retro::Tools::locate(fs::path("/nonexistent")), nullptr};

    // `lib` is captured by reference and must outlive the watch that gets these links; both
    // callers declare it first. `music` is copied, so the caller's path need not last.
    library::WatchLinks links(library::Library& lib, const fs::path& music) {
        library::WatchLinks l;
        l.folders = [music] { return std::vector<fs::path>{music}; };
        l.enabled = [] { return true; };
        l.rescan_minutes = [] { return 10; };
        l.start_scan = [&lib, music] { return lib.start_scan(std::vector<fs::path>{music}); };
        l.scanning = [&lib] { return lib.scan_status().value("scanning", false); };
        return l;
    }

    // Seconds from the last file of the album closed to the album in `albums`.
    double album_latency(int round) {
        // A folder and database per round, so an album from an earlier round cannot count as the
        // new one.
        fs::path music = work / ("latency" + std::to_string(round));
        fs::create_directories(music / "Already" / "There");
        fs::copy_file(work / "old.mp3", music / "Already" / "There" / "01.mp3");
        // The database lies beside the music folder, not in it, so its own writes do not touch the
        // watched tree.
        library::Library lib(music.string() + ".db", library::retro_hooks(formats, nullptr));
        lib.start_scan(music);
        // The first scan must be over before watching starts; otherwise it could pick up the
        // copied album itself and the latency would not be the watch's.
        lib.wait_scan();
        library::FolderWatch watch(links(lib, music));
        watch.start();
        // Copying waits until the watch reports itself armed, so the time to set it up stays out
        // of the result.
        while (!watch.status().value("armed", false))
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // The baseline holds the album from old.mp3, and the loop below waits for the count to
        // rise above it.
        std::size_t before = lib.albums().size();
        // A copy as a file manager makes it: the folder, then each file written in turn.
        fs::path target = music / "Band" / ("Album " + std::to_string(round));
        fs::create_directories(target);
        for (auto& e : fs::directory_iterator(work / "album"))
            fs::copy_file(e.path(), target / e.path().filename());
        // copy_file has closed its target when it returns, so the clock starts with the last file
        // complete.
        auto done = Clock::now();
        // Polling adds up to about 10 ms, plus the time of the query itself, to the measured
        // latency.
        while (lib.albums().size() <= before)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        double seconds = std::chrono::duration<double>(Clock::now() - done).count();
        // The watch stops first so that it starts no further scan; then a scan still under way is
        // waited for before `lib` is destroyed.
        watch.stop();
        lib.wait_scan();
        return seconds;
    }

    // One idle period in a child process: {wall, cpu} seconds after arming.
    std::pair<double, double> idle(bool watching, int seconds) {
        int pipefd[2];
        if (pipe(pipefd) != 0) throw std::runtime_error("pipe");
        pid_t pid = fork();
        if (pid == 0) {
            close(pipefd[0]);
            fs::path music = work / "big";
            library::Library lib(work / "big.db", library::retro_hooks(formats, nullptr));
            std::unique_ptr<library::FolderWatch> watch;
            if (watching) {
                watch = std::make_unique<library::FolderWatch>(links(lib, music));
                watch->start();
                while (!watch->status().value("armed", false))
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            // Both readings are taken after arming, so opening the library and setting up the
            // watch are not charged to the idle period.
            auto t0 = Clock::now();
            double c0 = cpu_seconds();
            std::this_thread::sleep_for(std::chrono::seconds(seconds));
            // Braced initialisers run left to right: wall time is read first, then CPU time.
            double out[2] = {std::chrono::duration<double>(Clock::now() - t0).count(),
                             cpu_seconds() - c0};
            [[maybe_unused]] auto n = write(pipefd[1], out, sizeof out);
            // Leaves without running destructors or exit handlers, so the child neither flushes
            // stdio buffers inherited from the parent nor tears down the parent's objects.
            _exit(0);
        }
        // With the parent's copy of the write end closed, a child that ends without writing makes
        // read() return at once, and the result stays {0, 0}.
        close(pipefd[1]);
        double in[2] = {0, 0};
        [[maybe_unused]] auto n = read(pipefd[0], in, sizeof in);
        close(pipefd[0]);
        // Reaps the child, so one idle period has ended completely before the next begins.
        waitpid(pid, nullptr, 0);
        return {in[0], in[1]};
    }
};

}  // namespace

int main(int argc, char** argv) {
    int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
    int idle_seconds = argc > 2 ? std::atoi(argv[2]) : 20;
    Bench b;
    std::string pattern = (fs::temp_directory_path() / "elvoria-watch-bench-XXXXXX").string();
    if (!mkdtemp(pattern.data())) return 1;
    b.work = pattern;

    // A 12-track album of 4-second tagged MP3 files.
    fs::create_directories(b.work / "album");
    for (int i = 1; i <= 12; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "%02d.mp3", i);
        run("ffmpeg -nostdin -loglevel error -y -f lavfi -i sine=frequency=440:duration=4 -ac 2 "
            "-c:a "
            "libmp3lame -b:a 128k -metadata title='Track " +
            std::to_string(i) + "' -metadata artist=Band -metadata album=Copied -metadata track=" +
            std::to_string(i) + " '" + (b.work / "album" / name).string() + "'");
    }
    // Tagged with another artist and album than the twelve tracks, so that copying those adds an
    // album to the list.
    run("ffmpeg -nostdin -loglevel error -y -f lavfi -i sine=frequency=330:duration=4 -ac 2 -c:a "
        "libmp3lame "
        "-b:a 128k -metadata title=Old -metadata artist=Other -metadata album=Older '" +
        (b.work / "old.mp3").string() + "'");
    std::vector<double> latencies;
    for (int r = 0; r < rounds; ++r) latencies.push_back(b.album_latency(r));
    std::printf("album copied -> listed: median %.2f s (min %.2f, max %.2f, %d rounds)\n",
                median(latencies), *std::min_element(latencies.begin(), latencies.end()),
                *std::max_element(latencies.begin(), latencies.end()), rounds);
    // Puts the first result out before the long second part, even where stdout is a pipe and fully
    // buffered.
    std::fflush(stdout);

    // 50,000 files in 250 artists x 10 albums x 20 tracks, indexed once.
    for (int a = 0; a < 250; ++a)
        for (int l = 0; l < 10; ++l) {
            fs::path dir =
                b.work / "big" / ("Artist " + std::to_string(a)) / ("Album " + std::to_string(l));
            // 250 x 10 album folders, 250 artist folders and the root make the 2,751 folders named
            // in the report.
            fs::create_directories(dir);
            // One byte is enough, as this part measures the number of files and folders and plays
            // nothing.
            for (int t = 0; t < 20; ++t) std::ofstream(dir / (std::to_string(t) + ".mp3")) << "x";
        }
    {
        // The block closes the library again before the children open the same database, which by
        // then is fully indexed.
        library::Library lib(b.work / "big.db", library::retro_hooks(b.formats, nullptr));
        lib.start_scan(b.work / "big");
        lib.wait_scan();
    }
    std::vector<double> wall_ratio, cpu_watch, cpu_plain;
    for (int r = 0; r < rounds; ++r) {
        // Even rounds watch first and odd rounds second, so a slow drift of the machine's load
        // does not favour one side. With the default five rounds, watching goes first three times.
        bool watch_first = r % 2 == 0;
        auto first = b.idle(watch_first, idle_seconds);
        auto second = b.idle(!watch_first, idle_seconds);
        auto w = watch_first ? first : second;
        auto p = watch_first ? second : first;
        // Close to 1 when both children were idle for equally long, which is what makes their CPU
        // times comparable.
        wall_ratio.push_back(w.first / p.first);
        cpu_watch.push_back(w.second);
        cpu_plain.push_back(p.second);
    }
    std::printf(
        "idle %d s, 50,000 files in 2,751 folders: CPU watching median %.0f us, not watching "
        "%.0f us; wall ratio %.3f (%d rounds)\n",
        idle_seconds, median(cpu_watch) * 1e6, median(cpu_plain) * 1e6, median(wall_ratio), rounds);
    std::vector<double> cpu_ratio;
    // Rounds whose plain CPU time is 0 are left out to avoid dividing by it. The median is taken
    // over per-round ratios: 2/1, 9/3 and 4/4 give 2, while the ratio of the medians would be 4/3.
    for (int r = 0; r < rounds; ++r)
        if (cpu_plain[r] > 0) cpu_ratio.push_back(cpu_watch[r] / cpu_plain[r]);
    if (!cpu_ratio.empty())
        std::printf("CPU ratio watching / not watching: median %.2f\n", median(cpu_ratio));
    std::error_code ec;
    fs::remove_all(b.work, ec);
    return 0;
}
