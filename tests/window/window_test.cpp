// The real program in a real window on a virtual X display.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "elvoria/util/json.hpp"
#include "elvoria/util/process.hpp"
#include "elvoria/window/shell.hpp"
#include "tests/support/library_db.hpp"
#include "tests/support/processes.hpp"
#include "tests/support/temp_dir.hpp"

using namespace elvoria;
using elvoria::testing::read_text;
using elvoria::testing::TempDir;
using elvoria::testing::write_text;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

using elvoria::testing::VirtualDisplay;
using elvoria::testing::wait_for;

// Runs the built program twice on one data directory: first without a window to index a generated
// track, then with a window on the virtual display. What the page shows is read back from
// debug.log, so the check covers the path from the library through the bridge to the view.
// config.json has to be written before each start, and the scan has to be finished before the
// first run is stopped. A second, independent test checks how file dialog filter texts are split.
TEST(Window, PageCallsTheBridgeAndShowsItsResult) {
    if (!util::find_on_path("Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
    VirtualDisplay display(90);
    ASSERT_FALSE(display.name.empty()) << "no free X display";

    TempDir base;
    // A headless run indexes one album first.
    fs::path music = base / "Musique" / "Album";
    fs::create_directories(music);
    util::RunOptions ff;
    ff.timeout = 60s;
    // One tagged two-second tone makes a library of exactly one album, the count the heading is
    // compared with later.
    ASSERT_EQ(util::run({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "sine=duration=2", "-metadata",
                         "album=Fenêtre", "-metadata", "artist=Test", (music / "01.flac").string()},
                        ff)
                  .exit_code,
              0);
    Json settings = Json::parse(elvoria::testing::private_ports_config());
    settings["music_folders"] = Json::array({(base / "Musique").string()});
    write_text(base / "Elvoria" / "config.json", settings.dump());
    {
        util::SpawnOptions headless;
        headless.env = {
            {"XDG_DATA_HOME", base.path().string()}, {"DISPLAY", ""}, {"ELVORIA_LANG", "fr"}};
        util::Child indexer = util::spawn({elvoria::testing::PROGRAM, "--nogui"}, headless);
        ASSERT_TRUE(wait_for([&] {
            return read_text(base / "Elvoria" / "nogui.txt").find("Code") != std::string::npos;
        }, 30s));
        // The album list is rebuilt once the scan ends.
        ASSERT_TRUE(wait_for([&] {
            // Both conditions are needed: the track can be counted before the scan has finished.
            return elvoria::testing::indexed_tracks(base / "Elvoria" / "library.db") == 1 &&
                   elvoria::testing::scanned(base / "Elvoria" / "library.db", 1);
        }, 30s));
        ::kill(indexer.pid(), SIGTERM);
        // The first process must be gone before the second opens the same library and settings.
        indexer.wait();
    }
    // The debug log on lets the page report what it shows.
    settings["elite"] = true;
    settings["debug_log"] = true;
    write_text(base / "Elvoria" / "config.json", settings.dump());
    util::SpawnOptions o;
    o.env = {{"XDG_DATA_HOME", base.path().string()}, {"DISPLAY", display.name},
             {"WAYLAND_DISPLAY", ""}, {"WEBKIT_DISABLE_COMPOSITING_MODE", "1"}};
    o.capture_stderr = true;
    util::Child program = util::spawn({elvoria::testing::PROGRAM, "--some-arg"}, o);

    fs::path log = base / "Elvoria" / "debug.log";
    // The page reports the heading of its first view, which it built from bridge results.
    const std::string shown = "[PC] Interface prête (#/albums) : ";
    bool ready = wait_for([&] { return read_text(log).find(shown) != std::string::npos; }, 60s);
    if (!ready) {
        // Killing the program closes its end of the stderr pipe, so the rest can be read to the
        // end for the failure message.
        program.kill();
        FAIL() << "page never reported; log:\n" << read_text(log) << "\nstderr:\n"
               << program.read_all_stderr(20000);
    }
    std::string text = read_text(log);
    // Takes the rest of the log line after the marker, here "Albums · 1 album"; later log lines
    // are cut off below.
    std::string heading = text.substr(text.find(shown) + shown.size());
    heading = heading.substr(0, heading.find('\n'));
    EXPECT_EQ(heading, "Albums · 1 album");
    EXPECT_TRUE(fs::is_directory(base / "Elvoria" / "webview"));

    fs::path shot = base / "window.png";
    util::RunOptions ro;
    ro.timeout = 30s;
    ro.env = {{"DISPLAY", display.name}};
    auto r = util::run({"import", "-window", "root", shot.string()}, ro);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // A missing file counts as size 0, so it fails the check instead of making file_size throw.
    EXPECT_GT(fs::exists(shot) ? fs::file_size(shot) : 0, 1000u);
    if (const char* keep = std::getenv("ELVORIA_KEEP_SCREENSHOT")) fs::copy_file(shot, keep, fs::copy_options::overwrite_existing);

    // Makes sure that the exit awaited below answers the signal and is not an earlier crash.
    ASSERT_TRUE(program.running());
    ::kill(program.pid(), SIGTERM);
    EXPECT_TRUE(wait_for([&] { return !program.running(); }, 10s));
}

// Patterns are split at semicolons. "*.*" becomes "*", since as a glob it would miss names without
// a dot. A text without parentheses is kept whole as the description and matches every file.
TEST(Window, DialogFiltersAreParsed) {
    struct Case {
        const char* text;
        const char* description;
        std::vector<std::string> patterns;
    } cases[] = {
        {"Sauvegarde Elvoria (*.zip)", "Sauvegarde Elvoria", {"*.zip"}},
        {"Playlist M3U (*.m3u8;*.m3u)", "Playlist M3U", {"*.m3u8", "*.m3u"}},
        {"Tous les fichiers (*.*)", "Tous les fichiers", {"*"}},
        {"Sans motif", "Sans motif", {"*"}},
    };
    for (const auto& c : cases) {
        auto f = window::parse_filter(c.text);
        EXPECT_EQ(f.description, c.description);
        EXPECT_EQ(f.patterns, c.patterns);
    }
}
