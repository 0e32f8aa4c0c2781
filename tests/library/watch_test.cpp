// Following the music folders with real inotify on temporary folders, the quiet period
// shortened; network shares through an injected file-system probe.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>

#include "elvoria/core/config.hpp"
#include "elvoria/core/debuglog.hpp"
#include "elvoria/library/library.hpp"
#include "elvoria/library/watch.hpp"
#include "fixtures.hpp"
#include "tests/support/temp_dir.hpp"

namespace elvoria::library {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Tests the condition every 10 ms and returns as soon as it holds. The last test after the
// deadline catches a change that came during the final sleep. The condition is called many times,
// so it must bear repeating.
template <class F>
bool eventually(F&& condition, std::chrono::milliseconds limit = 10s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (condition()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return condition();
}

// Opens in append mode, so a call on an existing file makes it grow instead of replacing its
// content.
void write_text(const fs::path& p, const std::string& text = "x") {
    std::ofstream out(p, std::ios::binary | std::ios::app);
    out << text;
}

// Starts at 1 for the top folder itself and leaves out symbolic links, to match the number of
// watches expected on a tree.
std::size_t count_dirs(const fs::path& top) {
    std::size_t n = 1;
    for (auto& e : fs::recursive_directory_iterator(top))
        if (e.is_directory() && !e.is_symlink()) ++n;
    return n;
}

// A scanner that only counts, and can be held busy or stuck inside its busy test.
class Watching : public ::testing::Test {
  protected:
    void SetUp() override {
        music = dir / "music";
        fs::create_directories(music);
        // FolderWatch receives these values in begin(), so a test that wants others has to set
        // them before that call. With a minute of 100 ms, a rescan setting of 2 means 200 ms.
        timings.quiet = 150ms;
        timings.longest = 600ms;
        timings.busy_recheck = 10ms;
        timings.missing_recheck = 30ms;
        timings.minute = 100ms;
    }
    // Release comes first: a thread still held in the busy test could not finish, and stop() would
    // have to wait for it.
    void TearDown() override {
        release();
        if (watch) watch->stop();
    }

    // Ties the watcher to the fixture's fields. The folder list is read under the mutex because a
    // test may replace it while the watching thread runs; the simple switches and counters are
    // atomics.
    WatchLinks links() {
        WatchLinks l;
        l.folders = [this] {
            std::lock_guard lock(mutex);
            return folders;
        };
        l.enabled = [this] { return enabled.load(); };
        l.rescan_minutes = [this] { return minutes.load(); };
        // Refuses without counting while busy is set. An accepted scan is over at once, as nothing
        // here sets busy, so scans counts the accepted requests.
        l.start_scan = [this] {
            if (busy) return false;
            ++scans;
            return true;
        };
        // Blocks for as long as stuck is set. The wait gives up the mutex meanwhile, so release()
        // can take it and the folder list stays readable.
        l.scanning = [this] {
            std::unique_lock lock(mutex);
            cv.wait(lock, [this] { return !stuck; });
            return busy.load();
        };
        return l;
    }
    // Returns once the watcher reports itself armed, so that the changes a test makes afterwards
    // are the ones being followed and the watch count is meaningful.
    void begin(KindProbe probe = probe_folder, bool scan_now = false) {
        watch = std::make_unique<FolderWatch>(links(), timings, std::move(probe));
        watch->start(scan_now);
        ASSERT_TRUE(eventually([&] { return watch->status().value("armed", false); }));
    }
    // The flag changes under the same mutex as the wait, so the wake-up cannot slip between the
    // thread's check and its sleep. Calling it when nothing is stuck has no effect.
    void release() {
        std::lock_guard lock(mutex);
        stuck = false;
        cv.notify_all();
    }
    std::size_t watches() { return watch->status().value("watches", std::size_t{0}); }
    // Waits until the scan count has stayed put for longer than the quiet period.
    int settled() {
        // No count equals -1, so the loop sleeps at least once. With a quiet period of 150 ms,
        // each round lasts 450 ms.
        int last = -1;
        while (last != scans.load()) {
            last = scans.load();
            std::this_thread::sleep_for(timings.quiet * 3);
        }
        return last;
    }

    TempDir dir;
    fs::path music;
    WatchTimings timings;
    std::mutex mutex;
    std::condition_variable cv;
    // Guarded by mutex, like folders; setting it holds the watching thread at its next busy test.
    bool stuck = false;
    std::vector<fs::path> folders{};
    std::atomic<bool> enabled{true};
    // Zero turns periodic rescans off, so by default the scans counted come from changes or from
    // the launch.
    std::atomic<int> minutes{0};
    // Stands for a scan under way: the busy test reports it and start_scan refuses.
    std::atomic<bool> busy{false};
    std::atomic<int> scans{0};
    // Declared last and therefore destroyed first, while the fields its links refer to still
    // exist.
    std::unique_ptr<FolderWatch> watch;
};

TEST_F(Watching, ChangesOfEveryKindBringOneScanEach) {
    fs::create_directories(music / "a" / "b");
    write_text(music / "a" / "old.mp3");
    write_text(music / "a" / "b" / "keep.mp3");
    folders = {music};
    begin();
    // The music folder itself, a and a/b.
    EXPECT_EQ(watches(), 3u);
    struct Case {
        const char* what;
        std::function<void()> change;
    };
    // The cases run in order on one tree and build on each other: the third deletes the file made
    // by the first, and the last removes the folder made by the sixth.
    const Case cases[] = {
        {"new file deep down", [&] { write_text(music / "a" / "b" / "new.mp3"); }},
        {"file rewritten", [&] { write_text(music / "a" / "old.mp3", "more"); }},
        {"file deleted", [&] { fs::remove(music / "a" / "b" / "new.mp3"); }},
        {"file renamed", [&] { fs::rename(music / "a" / "old.mp3", music / "a" / "older.mp3"); }},
        {"time changed (tags written elsewhere)",
         [&] {
             auto p = music / "a" / "b" / "keep.mp3";
             fs::last_write_time(p, fs::last_write_time(p) + 5s);
         }},
        {"file in a folder made after arming",
         [&] {
             // The file may be written before the new folders have watches of their own, yet it
             // must still be noticed.
             fs::create_directories(music / "late" / "deeper");
             write_text(music / "late" / "deeper" / "x.flac");
         }},
        {"file in that new folder later",
         [&] { write_text(music / "late" / "deeper" / "y.flac"); }},
        {"folder removed", [&] { fs::remove_all(music / "late"); }},
    };
    for (const auto& c : cases) {
        // Starting from a settled count ties the next scan to this change. Settling again
        // afterwards shows that it brought exactly one.
        int before = settled();
        c.change();
        EXPECT_TRUE(eventually([&] { return scans.load() > before; })) << c.what;
        EXPECT_EQ(settled(), before + 1) << c.what;
    }
    EXPECT_EQ(watches(), count_dirs(music));
}

TEST_F(Watching, AFolderGivenAsALinkIsWatchedButLinksBelowItAreNot) {
    fs::create_directories(music / "disc");
    fs::create_directories(dir / "elsewhere");
    fs::create_directory_symlink(music, dir / "Musique");
    fs::create_directory_symlink(dir / "elsewhere", music / "link");
    folders = {dir / "Musique"};
    begin();
    // The music folder, reached through its link, and disc. The folder behind music/link gets no
    // watch.
    EXPECT_EQ(watches(), 2u);
    write_text(music / "disc" / "a.mp3");
    EXPECT_TRUE(eventually([&] { return scans.load() == 1; }));
    settled();
    write_text(dir / "elsewhere" / "b.mp3");
    // Four quiet periods, 600 ms, give an unwanted scan ample time to show up.
    std::this_thread::sleep_for(timings.quiet * 4);
    EXPECT_EQ(scans.load(), 1);
}

TEST_F(Watching, AskedAtLaunchItScansOnceWithoutAnyChange) {
    folders = {music};
    begin(probe_folder, true);
    EXPECT_TRUE(eventually([&] { return scans.load() == 1; }));
    EXPECT_EQ(settled(), 1);
}

TEST_F(Watching, AskedAtLaunchWithNoFolderItLeavesTheFirstRunAlone) {
    // The folder list is left empty, so even the request to scan at launch must start nothing.
    begin(probe_folder, true);
    std::this_thread::sleep_for(timings.quiet * 4);
    EXPECT_EQ(scans.load(), 0);
}

TEST_F(Watching, AShareBackOnlineIsScannedEvenWhenLocalFoldersAreNotFollowed) {
    enabled = false;
    std::atomic<bool> online{false};
    fs::path local = dir / "local";
    folders = {music, local};
    // Both folders begin as missing. The rescan period is 0, so a scan can come only from a
    // folder's return: the local one appears without effect, the share brings one scan.
    begin([&](const fs::path& p) {
        if (p == local) return fs::is_directory(p) ? FolderKind::local : FolderKind::missing;
        return online ? FolderKind::network : FolderKind::missing;
    });
    fs::create_directories(local);  // appears, but is not followed
    std::this_thread::sleep_for(timings.quiet * 4);
    EXPECT_EQ(scans.load(), 0);
    online = true;
    EXPECT_TRUE(eventually([&] { return scans.load() == 1; }));
    EXPECT_EQ(settled(), 1);
}

TEST_F(Watching, ABurstOfTenThousandFilesIsReadOnceAtItsEnd) {
    folders = {music};
    // Writing ten thousand files may take longer than the usual 600 ms ceiling, which would cut
    // the burst into several scans.
    timings.longest = 60s;
    begin();
    for (int i = 0; i < 10000; ++i) write_text(music / ("f" + std::to_string(i) + ".mp3"));
    EXPECT_TRUE(eventually([&] { return scans.load() == 1; }));
    EXPECT_EQ(settled(), 1);
}

TEST_F(Watching, AFileThatKeepsGrowingIsReadEveryLongestWaitNotConstantly) {
    folders = {music};
    begin();
    // Writes come every 20 ms, well inside the 150 ms quiet period, so the ceiling decides: 2000 /
    // 600 gives about three scans, and 2 to 4 allows for timing.
    auto end = std::chrono::steady_clock::now() + 2s;
    while (std::chrono::steady_clock::now() < end) {
        write_text(music / "growing.wav", std::string(1024, 'a'));
        std::this_thread::sleep_for(20ms);
    }
    int during = scans.load();
    // 2 s of writes with a 600 ms ceiling: the quiet period alone would never end.
    EXPECT_GE(during, 2);
    EXPECT_LE(during, 4);
}

TEST_F(Watching, NeverTwoScansAndAChangeDuringOneBringsOneMore) {
    folders = {music};
    begin();
    // Both files change while no scan may start. The changes must be remembered and then share a
    // single scan once busy is cleared.
    busy = true;  // someone else's scan runs
    write_text(music / "one.mp3");
    write_text(music / "two.mp3");
    std::this_thread::sleep_for(timings.quiet * 4);
    EXPECT_EQ(scans.load(), 0);
    busy = false;
    EXPECT_TRUE(eventually([&] { return scans.load() == 1; }));
    EXPECT_EQ(settled(), 1);
}

TEST_F(Watching, NetworkSharesAreRescannedOnTheirPeriodOnly) {
    fs::create_directories(music / "sub");
    folders = {music};
    minutes = 2;  // 200 ms here
    begin([](const fs::path&) { return FolderKind::network; });
    // A share gets no inotify watch at all; it is listed under network in the status and left to
    // the period.
    EXPECT_EQ(watches(), 0u);
    EXPECT_EQ(watch->status()["network"].size(), 1u);
    // 1100 ms holds five full periods of 200 ms; the bounds of 3 and 6 leave room for a slow or
    // busy machine.
    std::this_thread::sleep_for(1100ms);
    int periodic = scans.load();
    EXPECT_GE(periodic, 3);
    EXPECT_LE(periodic, 6);

    // 0 is never, taken at once on re-arm.
    minutes = 0;
    watch->rearm();
    std::this_thread::sleep_for(100ms);
    // Read 100 ms after re-arming, so a scan already on its way is in the count. The 600 ms that
    // follow would have held three of the old periods.
    int after = scans.load();
    write_text(music / "sub" / "x.mp3");
    std::this_thread::sleep_for(600ms);
    EXPECT_EQ(scans.load(), after);
}

TEST_F(Watching, AShareLeftAsABareMountPointIsNotScanned) {
    folders = {music};
    minutes = 1;
    std::atomic<bool> mounted{true};
    debuglog::configure(dir / "debug.log", true);
    // The folder exists in both states and only its kind changes, as when an unmounted share
    // leaves its empty mount point behind.
    begin([&](const fs::path&) { return mounted ? FolderKind::network : FolderKind::local; });
    ASSERT_TRUE(eventually([&] { return scans.load() >= 1; }));
    mounted = false;
    int before = scans.load();
    std::this_thread::sleep_for(600ms);
    EXPECT_LE(scans.load(), before + 1);  // one may have started while still mounted
    // About six periods pass while the share is unmounted, yet the warning must be logged once,
    // not at every period.
    int warned = 0;
    for (auto& line : debuglog::tail(200))
        warned += line.find("Partage démonté") != std::string::npos;
    debuglog::configure(dir / "debug.log", false);
    EXPECT_EQ(warned, 1);
    mounted = true;
    // One late scan may already have brought the count to before + 1, so only a higher number
    // proves that scanning resumed.
    EXPECT_TRUE(eventually([&] { return scans.load() > before + 1; }));
}

TEST_F(Watching, BeyondTheWatchLimitFoldersArePolledWithOneWarning) {
    for (int i = 0; i < 10; ++i) fs::create_directories(music / ("d" + std::to_string(i)));
    folders = {music};
    minutes = 3;
    // Eleven folders, music and its ten subfolders, against four watches.
    timings.max_watches = 4;
    debuglog::configure(dir / "debug.log", true);
    begin();
    auto status = watch->status();
    EXPECT_TRUE(status["limit_reached"].get<bool>());
    EXPECT_EQ(status["polled"].size(), 1u);
    EXPECT_EQ(watches(), 0u);  // given back, so other programs keep theirs
    // Arming again meets the same limit, but must not log the warning a second time.
    watch->rearm();
    watch->rearm();
    // Polling takes over from the watches: at three minutes of 100 ms each, two scans need about
    // 600 ms.
    EXPECT_TRUE(eventually([&] { return scans.load() >= 2; }, 3s));
    int warned = 0;
    for (auto& line : debuglog::tail(200))
        warned += line.find("Limite de surveillance") != std::string::npos;
    debuglog::configure(dir / "debug.log", false);
    EXPECT_EQ(warned, 1);
}

TEST_F(Watching, AHundredThousandSubfoldersStayBoundedByTheLimit) {
    // In memory where the system offers it: a disk takes minutes over 100,000 folders.
    std::string pattern = "/dev/shm/elvoria-watch-XXXXXX";
    // mkdtemp writes the final name into pattern itself, so the path is built from it after the
    // call. If that fails, the temporary folder is used.
    fs::path top = ::mkdtemp(pattern.data()) ? fs::path(pattern) : dir / "many";
    fs::create_directories(top);
    // A shared_ptr made with a deleter runs it even for a null pointer, so the tree is removed
    // when the test ends, including when an ASSERT leaves early. The error_code form keeps
    // remove_all from reporting file-system errors by throwing.
    std::shared_ptr<void> cleanup(nullptr, [top](void*) {
        std::error_code ec;
        fs::remove_all(top, ec);
    });
    // Two levels so that no folder lists 100,000 entries.
    for (int i = 0; i < 100; ++i) {
        fs::path level = top / std::to_string(i);
        ASSERT_EQ(::mkdir(level.c_str(), 0755), 0);
        for (int j = 0; j < 1000; ++j)
            ASSERT_EQ(::mkdir((level / std::to_string(j)).c_str(), 0755), 0);
    }
    folders = {top};
    minutes = 1;
    // The tree has 1 + 100 + 100,000 folders, about twenty times this limit. Arming must give up
    // cleanly and poll instead.
    timings.max_watches = 5000;
    begin();
    EXPECT_TRUE(watch->status()["limit_reached"].get<bool>());
    EXPECT_EQ(watches(), 0u);
    EXPECT_TRUE(eventually([&] { return scans.load() >= 1; }));
}

TEST_F(Watching, AFolderDeletedAndMadeAgainIsWatchedAgain) {
    folders = {music};
    begin();
    write_text(music / "a.mp3");
    ASSERT_TRUE(eventually([&] { return scans.load() == 1; }));
    // Losing the folder must both list it as missing and bring the second scan, which takes the
    // deleted file into account.
    fs::remove_all(music);
    EXPECT_TRUE(eventually([&] { return watch->status()["missing"].size() == 1; }));
    EXPECT_TRUE(eventually([&] { return scans.load() == 2; }));
    fs::create_directories(music / "again");
    // Two watches, music and again: the recheck finds the folder and arms its subfolders as well.
    EXPECT_TRUE(eventually([&] { return watch->status()["missing"].empty() && watches() == 2; }));
    EXPECT_TRUE(eventually([&] { return scans.load() == 3; }));
    settled();
    write_text(music / "again" / "b.mp3");
    EXPECT_TRUE(eventually([&] { return scans.load() == 4; }));
}

TEST_F(Watching, ARenameStormLeavesExactlyTheFoldersThatExist) {
    fs::create_directories(music / "left");
    fs::create_directories(music / "right");
    for (int i = 0; i < 20; ++i)
        fs::create_directories(music / "left" / ("d" + std::to_string(i)) / "cd");
    fs::create_directories(dir / "outside");
    folders = {music};
    begin();
    // Even rounds move the folders from left to right and odd rounds move them back. Round 49 is
    // the last and is odd, so all twenty end up in left.
    for (int round = 0; round < 50; ++round)
        for (int i = 0; i < 20; ++i) {
            auto name = "d" + std::to_string(i);
            bool even = round % 2 == 0;
            fs::rename(music / (even ? "left" : "right") / name,
                       music / (even ? "right" : "left") / name);
        }
    // Moved out of the library, and one moved in from outside.
    fs::rename(music / "left" / "d0", dir / "outside" / "d0");
    fs::create_directories(dir / "incoming" / "cd");
    fs::rename(dir / "incoming", music / "right" / "incoming");
    int before = settled();
    // The renames may last longer than the 600 ms ceiling, so the storm can bring more than one
    // scan.
    EXPECT_GE(before, 1);
    // 43 folders: music, left and right, nineteen pairs still in left, and the pair that came from
    // outside.
    EXPECT_EQ(watches(), count_dirs(music));
    // Watches follow the moved folders under their new names.
    write_text(music / "left" / "d5" / "cd" / "x.mp3");
    EXPECT_TRUE(eventually([&] { return scans.load() == before + 1; }));
    before = settled();
    write_text(music / "right" / "incoming" / "cd" / "y.mp3");
    EXPECT_TRUE(eventually([&] { return scans.load() == before + 1; }));
    before = settled();
    // The watches of a folder moved out of the library must be gone, or this write would start a
    // scan.
    write_text(dir / "outside" / "d0" / "cd" / "z.mp3");
    std::this_thread::sleep_for(timings.quiet * 4);
    EXPECT_EQ(scans.load(), before);
}

TEST_F(Watching, AnOverflowingQueueRearmsEverything) {
    folders = {music};
    timings.longest = 60s;
    begin();
    {
        std::lock_guard lock(mutex);
        stuck = true;  // the watching thread will wait inside its busy test
    }
    write_text(music / "first.mp3");
    // Once the quiet period after the first file is over, the watching thread enters its busy test
    // and stays there, no longer reading events.
    std::this_thread::sleep_for(timings.quiet * 3);
    // More events than the kernel queues (16384 by default), then a folder whose
    // creation is lost with them.
    for (int i = 0; i < 9000; ++i) {
        auto p = music / ("n" + std::to_string(i));
        write_text(p);
        fs::remove(p);
    }
    fs::create_directories(music / "made-while-stuck");
    release();
    EXPECT_TRUE(eventually([&] { return watch->status().value("overflows", 0) >= 1; }));
    // The music folder and the one made while stuck. The event for the latter was lost, so it has
    // to be found by reading the folders again.
    EXPECT_TRUE(eventually([&] { return watches() == 2; }));
    int before = settled();
    write_text(music / "made-while-stuck" / "x.mp3");
    EXPECT_TRUE(eventually([&] { return scans.load() == before + 1; }));
}

TEST_F(Watching, FolderListAndSwitchChangesTakeEffectOnRearm) {
    fs::path other = dir / "other";
    fs::create_directories(other);
    fs::create_directories(music / "sub");  // two watches here, one there
    folders = {music};
    begin();
    ASSERT_EQ(watches(), 2u);
    {
        // The watching thread may be reading the list at this moment through the folders link.
        std::lock_guard lock(mutex);
        folders = {other};
    }
    watch->rearm();
    // The count drops from two to one when the old folder's watches are gone and the new folder
    // has its own.
    ASSERT_TRUE(eventually([&] { return watches() == 1; }));
    write_text(music / "no-longer.mp3");
    std::this_thread::sleep_for(timings.quiet * 4);
    EXPECT_EQ(scans.load(), 0);
    write_text(other / "now.mp3");
    EXPECT_TRUE(eventually([&] { return scans.load() == 1; }));
    settled();

    // Turning the switch off and re-arming removes the remaining watch, so the later write leaves
    // the count at 1.
    enabled = false;
    watch->rearm();
    ASSERT_TRUE(eventually([&] { return watches() == 0; }));
    write_text(other / "unwatched.mp3");
    std::this_thread::sleep_for(timings.quiet * 4);
    EXPECT_EQ(scans.load(), 1);
}

TEST_F(Watching, TheDataFolderInsideAMusicFolderIsLeftAlone) {
    fs::create_directories(music / "Elvoria");
    folders = {music};
    auto l = links();
    // The ignore list is not part of links(), so this test completes the links and builds the
    // watcher itself instead of calling begin().
    l.ignore = {music / "Elvoria"};
    watch = std::make_unique<FolderWatch>(l, timings);
    watch->start();
    ASSERT_TRUE(eventually([&] { return watch->status().value("armed", false); }));
    EXPECT_EQ(watches(), 1u);
    write_text(music / "Elvoria" / "library.db");
    std::this_thread::sleep_for(timings.quiet * 4);
    EXPECT_EQ(scans.load(), 0);
}

TEST(WatchKinds, NetworkFileSystemTypes) {
    struct Case {
        long type;
        bool network;
    };
    const Case cases[] = {
        {0x6969, true},
        {0x517B, true},
        {static_cast<long>(0xFF534D42), true},
        {static_cast<long>(0xFE534D42), true},
        {0x65735546, true},
        {0x01021997, true},
        {0xEF53, false},
        {0x01021994, false},
        {0x58465342, false},
        {static_cast<long>(0x9123683E), false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_network_fs_type(c.type), c.network) << std::hex << c.type;
    TempDir here;
    // The temporary folder may be local or on a share depending on the machine, so the test asks
    // no more than that it is found.
    EXPECT_NE(probe_folder(here.path()), FolderKind::missing);
    EXPECT_EQ(probe_folder(here / "absent"), FolderKind::missing);
}

TEST(WatchSettings, RescanMinutesAreClamped) {
    struct Case {
        Json given;
        int kept;
    };
    // Numbers are rounded and kept between 0 and 1440: 2.6 gives 3, -5 gives 0 and 5000 gives
    // 1440. The text "15" is read as a number, while other texts, null, booleans and arrays fall
    // back to 10. 1e300 has to be limited before it becomes an int, as it would not fit.
    const Case cases[] = {
        {10, 10},  {0, 0},        {-5, 0},    {2.6, 3}, {5000, 1440},        {"15", 15},
        {"x", 10}, {nullptr, 10}, {true, 10}, {"", 10}, {Json::array(), 10}, {1e300, 1440}};
    for (const auto& c : cases)
        EXPECT_EQ(rescan_minutes_setting(c.given), c.kept) << c.given.dump();
    EXPECT_EQ(DEFAULTS()["watch_folders"], true);
    EXPECT_EQ(DEFAULTS()["rescan_minutes"], 10);
}

// The whole road with the real scan: a file copied in shows up without a click.
TEST(WatchedLibrary, ACopiedAlbumIsListedWithoutAScanRequest) {
    TempDir dir;
    fs::path music = dir / "music";
    fs::create_directories(music);
    testing::FakeRetro fake;
    Library lib(dir / "library.db", fake.hooks());
    WatchLinks links;
    links.folders = [&] { return std::vector<fs::path>{music}; };
    links.enabled = [] { return true; };
    // No periodic rescan, so it takes a noticed change to make the album appear.
    links.rescan_minutes = [] { return 0; };
    // Passes on the library's own answer, so a refused request is known to the watcher.
    links.start_scan = [&] { return lib.start_scan(std::vector<fs::path>{music}); };
    links.scanning = [&] { return lib.scan_status().value("scanning", false); };
    WatchTimings timings;
    timings.quiet = 100ms;
    FolderWatch watch(links, timings);
    watch.start();
    ASSERT_TRUE(eventually([&] { return watch.status().value("armed", false); }));

    // Written elsewhere, then moved in, the way a file manager finishes a copy.
    fs::create_directories(dir / "staging");
    for (int i = 1; i <= 3; ++i) {
        auto p = dir / "staging" / ("0" + std::to_string(i) + ".mp3");
        testing::write_mp3(p);
        testing::tag_file(p, {{"TITLE", "Song " + std::to_string(i)},
                              {"ALBUM", "Fresh"},
                              {"ARTIST", "Band"},
                              {"TRACKNUMBER", std::to_string(i)}});
    }
    // A single rename brings in the folder with its three files complete and tagged, so the scan
    // does not meet half-written ones.
    fs::rename(dir / "staging", music / "Fresh");
    EXPECT_TRUE(
        eventually([&] { return lib.albums().size() == 1 && lib.all_tracks().size() == 3; }, 20s));
    fs::remove(music / "Fresh" / "02.mp3");
    EXPECT_TRUE(eventually([&] { return lib.all_tracks().size() == 2; }, 20s));
    // The watcher stops first so that it cannot start another scan while the last one is awaited.
    watch.stop();
    lib.wait_scan(20s);
}

}  // namespace
}  // namespace elvoria::library
