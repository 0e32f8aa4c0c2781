// The real window as a desktop uses it: a file opened from the file manager plays,
// the media keys (MPRIS on a private session bus) pause it, and a second start with
// another file hands it to the running window.
#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include "elvoria/util/json.hpp"
#include "elvoria/util/process.hpp"
#include "tests/support/processes.hpp"
#include "tests/support/temp_dir.hpp"

using namespace elvoria;
using elvoria::testing::TempDir;
using elvoria::testing::VirtualDisplay;
using elvoria::testing::wait_for;
using elvoria::testing::write_text;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Makes a minute of sound, which leaves room to pause and resume before the track ends. The title
// tag is what the test later looks for in the player's metadata. A failed ASSERT returns from this
// function only, and the calling test goes on.
void tone(const fs::path& out, const std::string& title, int frequency) {
    fs::create_directories(out.parent_path());
    util::RunOptions o;
    o.timeout = 60s;
    auto r = util::run({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                        "sine=frequency=" + std::to_string(frequency) + ":duration=60", "-metadata",
                        "title=" + title, "-metadata", "artist=Ada", out.string()},
                       o);
    ASSERT_EQ(r.exit_code, 0) << r.err;
}

}  // namespace

TEST(Desktop, OpenedFilesPlayAndMediaKeysDriveThem) {
    for (const char* tool : {"Xvfb", "dbus-daemon", "gdbus", "ffmpeg"})
        if (!util::find_on_path(tool)) GTEST_SKIP() << tool << " is not installed";
    VirtualDisplay display(140);
    ASSERT_FALSE(display.name.empty()) << "no free X display";
    TempDir base;
    const fs::path socket = base / "bus";
    const std::string bus_address = "unix:path=" + socket.string();
    util::Child bus = util::spawn(
        {"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + bus_address});
    // The socket appears once the daemon listens; the program must not be started before that, or
    // it would find no bus.
    ASSERT_TRUE(wait_for([&] { return fs::exists(socket); }, 10s));

    tone(base / "Downloads" / "first.flac", "First tone", 440);
    tone(base / "Downloads" / "second.flac", "Second tone", 660);
    write_text(base / "Elvoria" / "config.json", elvoria::testing::private_ports_config());

    util::SpawnOptions o;
    // The program gets its own data folder, display and bus. WAYLAND_DISPLAY is blanked so that a
    // Wayland session on the host does not draw the window away from the virtual display.
    o.env = {{"XDG_DATA_HOME", base.path().string()},
             {"DISPLAY", display.name},
             {"WAYLAND_DISPLAY", ""},
             {"WEBKIT_DISABLE_COMPOSITING_MODE", "1"},
             {"DBUS_SESSION_BUS_ADDRESS", bus_address}};
    // The file is given as a bare name, so it has to be resolved against this folder.
    o.cwd = base / "Downloads";
    util::Child program = util::spawn({elvoria::testing::PROGRAM, "first.flac"}, o);

    // Returns what gdbus prints, such as (<'Playing'>,). A failed call prints its error elsewhere
    // and leaves this empty, so the waits below can poll from the moment the program starts,
    // before its bus name exists.
    auto property = [&](const std::string& name) {
        util::RunOptions ro;
        ro.timeout = 10s;
        ro.env = {{"DBUS_SESSION_BUS_ADDRESS", bus_address}};
        return util::run(
                   {"gdbus", "call", "--session", "--dest", "org.mpris.MediaPlayer2.elvoria",
                    "--object-path", "/org/mpris/MediaPlayer2", "--method",
                    "org.freedesktop.DBus.Properties.Get", "org.mpris.MediaPlayer2.Player", name},
                   ro)
            .out;
    };
    // An exit code of 0 says that the method was answered, not that the page has already obeyed,
    // so each press is followed by a wait for the new status.
    auto press = [&](const std::string& method) {
        util::RunOptions ro;
        ro.timeout = 10s;
        ro.env = {{"DBUS_SESSION_BUS_ADDRESS", bus_address}};
        return util::run({"gdbus", "call", "--session", "--dest", "org.mpris.MediaPlayer2.elvoria",
                          "--object-path", "/org/mpris/MediaPlayer2", "--method",
                          "org.mpris.MediaPlayer2.Player." + method},
                         ro)
            .exit_code;
    };

    // The file given on the command line plays at once, as a temporary track.
    EXPECT_TRUE(wait_for(
        [&] { return property("Metadata").find("'First tone'") != std::string::npos; }, 60s))
        << property("Metadata");
    EXPECT_TRUE(wait_for(
        [&] { return property("PlaybackStatus").find("'Playing'") != std::string::npos; }, 20s));

    // A media key pauses the page's audio, which then says so.
    EXPECT_EQ(press("PlayPause"), 0);
    EXPECT_TRUE(wait_for(
        [&] { return property("PlaybackStatus").find("'Paused'") != std::string::npos; }, 10s));
    EXPECT_EQ(press("Play"), 0);
    EXPECT_TRUE(wait_for(
        [&] { return property("PlaybackStatus").find("'Playing'") != std::string::npos; }, 10s));

    // A second start with another file leaves it to the running window and ends.
    util::RunOptions second;
    // If the second start stayed open as a window of its own, run would give up after this time
    // and throw.
    second.timeout = 30s;
    second.cwd = base / "Downloads";
    // The same bus and data folder as the first start, so that the second can find the running
    // window.
    second.env = o.env;
    auto r = util::run({elvoria::testing::PROGRAM, "second.flac"}, second);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(wait_for(
        [&] { return property("Metadata").find("'Second tone'") != std::string::npos; }, 20s))
        << property("Metadata");
    // The new title must come from the first process, not from one that took its place.
    EXPECT_TRUE(program.running());

    ::kill(program.pid(), SIGTERM);
    // SIGTERM alone has to end the program; the kill after it matters only when this wait has
    // failed.
    EXPECT_TRUE(wait_for([&] { return !program.running(); }, 10s));
    program.kill();
    // The bus goes last, because the program may use it until it ends.
    bus.kill();
}
