// The real program in a real window on a virtual X display.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "elvoria/util/process.hpp"
#include "elvoria/window/shell.hpp"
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

TEST(Window, PageCallsTheBridgeAndShowsItsResult) {
    if (!util::find_on_path("Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
    VirtualDisplay display(90);
    ASSERT_FALSE(display.name.empty()) << "no free X display";

    TempDir base;
    // The debug log on lets the page report what it shows.
    write_text(base / "Elvoria" / "config.json", R"({"elite": true, "debug_log": true})");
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
        program.kill();
        FAIL() << "page never reported; log:\n" << read_text(log) << "\nstderr:\n"
               << program.read_all_stderr(20000);
    }
    std::string text = read_text(log);
    std::string heading = text.substr(text.find(shown) + shown.size());
    heading = heading.substr(0, heading.find('\n'));
    EXPECT_FALSE(heading.empty());
    EXPECT_TRUE(fs::is_directory(base / "Elvoria" / "webview"));

    fs::path shot = base / "window.png";
    util::RunOptions ro;
    ro.timeout = 30s;
    ro.env = {{"DISPLAY", display.name}};
    auto r = util::run({"import", "-window", "root", shot.string()}, ro);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_GT(fs::exists(shot) ? fs::file_size(shot) : 0, 1000u);
    if (const char* keep = std::getenv("ELVORIA_KEEP_SCREENSHOT")) fs::copy_file(shot, keep, fs::copy_options::overwrite_existing);

    ASSERT_TRUE(program.running());
    ::kill(program.pid(), SIGTERM);
    EXPECT_TRUE(wait_for([&] { return !program.running(); }, 10s));
}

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
