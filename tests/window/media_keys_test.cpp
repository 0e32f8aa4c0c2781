// The media-keys service on a private session bus, driven by `gdbus` as a desktop's
// sound menu would: properties, change signals, and the requests it turns into commands.
#include "elvoria/window/media_keys.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <future>
#include <mutex>
#include <thread>

#include "elvoria/util/process.hpp"
#include "tests/support/processes.hpp"
#include "tests/support/temp_dir.hpp"

using namespace elvoria;
using elvoria::testing::TempDir;
using elvoria::testing::wait_for;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Starts a private dbus-daemon whose socket lies in a temporary directory and runs a MediaKeys
// object on a thread with its own GLib main loop. The tests push state in with update() and query
// the object through gdbus child processes, whose printed text is searched for the expected
// values. Requests sent back come out of the service's callback as name and number pairs in a list
// under a mutex, which taken() empties. SetUp returns once a property read has been answered, so a
// test body can begin calling at once.
const std::string DEST = "org.mpris.MediaPlayer2.elvoria.test";
const std::string PATH = "/org/mpris/MediaPlayer2";

class MediaKeysBus : public ::testing::Test {
  protected:
    // Declared first, so it is destroyed after the bus whose socket lies in it.
    TempDir dir;
    util::Child bus;
    std::string address;
    // Stays null when SetUp skips or fails before the thread starts; TearDown relies on that.
    GMainLoop* loop = nullptr;
    std::thread loop_thread;
    // Built and reset on the loop thread, so its whole life falls inside that thread's context.
    std::unique_ptr<window::MediaKeys> keys;
    std::mutex mutex;
    std::vector<std::pair<std::string, double>> commands;

    void SetUp() override {
        if (!util::find_on_path("dbus-daemon") || !util::find_on_path("gdbus"))
            GTEST_SKIP() << "no D-Bus tools";
        const fs::path socket = dir.path() / "bus";
        address = "unix:path=" + socket.string();
        // With --nofork the daemon remains our direct child, so bus.kill() reaches it.
        bus = util::spawn(
            {"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + address});
        // The socket appears once the daemon listens; connecting earlier would fail.
        ASSERT_TRUE(wait_for([&] { return fs::exists(socket); }, 10s)) << "no session bus";
        ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
        // A context of our own: another test of this process may have left GTK's
        // default one tied to a display that is gone.
        std::promise<void> made;
        // Capturing the local promise by reference works because SetUp waits for its future before
        // leaving.
        loop_thread = std::thread([this, &made] {
            GMainContext* context = g_main_context_new();
            // GIO hands asynchronous results to the context that is thread-default when a call is
            // made, so this push has to come before the service is built.
            g_main_context_push_thread_default(context);
            loop = g_main_loop_new(context, FALSE);
            // The first argument is the suffix of DEST; the two must agree or gdbus calls a name
            // nobody owns.
            keys =
                std::make_unique<window::MediaKeys>("elvoria.test", "org.elvoria.Elvoria",
                                                    [this](const std::string& name, double value) {
                                                        std::lock_guard lock(mutex);
                                                        commands.emplace_back(name, value);
                                                    });
            // Publishes loop and keys: the test thread reads them after the wait below, when both
            // are set.
            made.set_value();
            g_main_loop_run(loop);
            // Reached after TearDown quits the loop. The service goes while its context is still
            // pushed and the bus still runs.
            keys.reset();
            g_main_context_pop_thread_default(context);
            g_main_context_unref(context);
        });
        made.get_future().wait();
        // A constructed object is not enough: an answer to gdbus shows that the name is owned and
        // the loop is serving requests.
        ASSERT_TRUE(wait_for(
            [&] {
                return get("org.mpris.MediaPlayer2", "Identity").find("Elvoria") !=
                       std::string::npos;
            },
            10s))
            << "the name was not taken";
    }
    void TearDown() override {
        if (loop) {
            g_main_loop_quit(loop);
            // Joined before the bus is killed, so that the service can leave the bus in order. A
            // std::thread destroyed while joinable would end the test program.
            loop_thread.join();
            g_main_loop_unref(loop);
        }
        bus.kill();
    }

    util::RunResult gdbus(std::vector<std::string> args) {
        std::vector<std::string> argv{"gdbus"};
        argv.insert(argv.end(), args.begin(), args.end());
        util::RunOptions o;
        o.timeout = 20s;
        o.env = {{"DBUS_SESSION_BUS_ADDRESS", address}};
        return util::run(argv, o);
    }
    // Returns gdbus's text as printed, such as (<'Stopped'>,). A failed call leaves text without
    // the expected value, so the caller's search fails instead of throwing.
    std::string get(const std::string& iface, const std::string& name) {
        return gdbus({"call", "--session", "--dest", DEST, "--object-path", PATH, "--method",
                      "org.freedesktop.DBus.Properties.Get", iface, name})
            .out;
    }
    std::string player(const std::string& name) {
        return get("org.mpris.MediaPlayer2.Player", name);
    }
    // The method name completes the interface name, so "Next" becomes
    // org.mpris.MediaPlayer2.Player.Next; args follow as gdbus parameters.
    util::RunResult call(const std::string& method, std::vector<std::string> args = {}) {
        std::vector<std::string> argv{
            "call",          "--session", "--dest",   DEST,
            "--object-path", PATH,        "--method", "org.mpris.MediaPlayer2.Player." + method};
        argv.insert(argv.end(), args.begin(), args.end());
        return gdbus(argv);
    }
    // Copying and clearing under one lock means that a command arriving meanwhile is neither lost
    // nor returned twice.
    std::vector<std::pair<std::string, double>> taken() {
        std::lock_guard lock(mutex);
        auto out = commands;
        commands.clear();
        return out;
    }
};

// Length and position are in seconds. can_previous is left at its default, which the first test
// expects to read as false.
window::NowPlaying playing(long long id, double position) {
    window::NowPlaying now;
    now.status = "Playing";
    now.track_id = id;
    now.title = "Opening";
    now.artist = "Ada";
    now.album = "First Album";
    now.art_url = "http://127.0.0.1:8765/cover/x.jpg";
    now.length = 200;
    now.position = position;
    now.can_next = true;
    return now;
}

}  // namespace

TEST_F(MediaKeysBus, DescribesThePlayerAndWhatPlays) {
    EXPECT_NE(get("org.mpris.MediaPlayer2", "DesktopEntry").find("'org.elvoria.Elvoria'"),
              std::string::npos);
    EXPECT_NE(player("PlaybackStatus").find("'Stopped'"), std::string::npos);
    EXPECT_NE(player("CanPlay").find("false"), std::string::npos);

    // Taken before the update, so the time measured from here can exceed the service's own playing
    // time but not fall short of it.
    const auto told = std::chrono::steady_clock::now();
    keys->update(playing(42, 10));
    ASSERT_TRUE(wait_for(
        [&] { return player("PlaybackStatus").find("'Playing'") != std::string::npos; }, 5s));
    const std::string meta = player("Metadata");
    // Units and shapes change on the way out: 200 seconds become 200000000 microseconds, the
    // artist becomes a list, and id 42 ends an object path.
    for (const char* part : {"'/org/elvoria/track/42'", "'Opening'", "['Ada']", "'First Album'",
                             "<int64 200000000>", "'http://127.0.0.1:8765/cover/x.jpg'"})
        EXPECT_NE(meta.find(part), std::string::npos) << part << " in " << meta;
    EXPECT_NE(player("CanGoNext").find("true"), std::string::npos);
    EXPECT_NE(player("CanGoPrevious").find("false"), std::string::npos);

    // The position moves on by itself while playing, and stops when paused.
    std::this_thread::sleep_for(400ms);
    // Turns text such as (<int64 10400000>,) into 10.4 seconds. Without a number it gives -1,
    // which fails the checks below.
    auto position = [&] {
        std::string p = player("Position");
        auto at = p.find("int64 ");
        return at == std::string::npos ? -1.0 : std::stod(p.substr(at + 6)) / 1e6;
    };
    // No faster than the clock: each reading above spawns gdbus, which takes its time.
    const double moved = position();
    const std::chrono::duration<double> since = std::chrono::steady_clock::now() - told;
    // Starting at 10 and sleeping 400 ms should give at least 10.4; the bound leaves 0.1 s of
    // slack.
    EXPECT_GT(moved, 10.3);
    EXPECT_LT(moved, 10.0 + since.count() + 0.05);
    auto paused = playing(42, 30);
    paused.status = "Paused";
    keys->update(paused);
    std::this_thread::sleep_for(300ms);
    // A clock still running would have added about 0.3 s during the sleep, far beyond this
    // tolerance.
    EXPECT_NEAR(position(), 30.0, 0.01);

    // A temporary track (negative id) still gets a valid object path.
    keys->update(playing(-7, 0));
    EXPECT_TRUE(wait_for(
        [&] { return player("Metadata").find("'/org/elvoria/track/t7'") != std::string::npos; },
        5s));
}

TEST_F(MediaKeysBus, ChangesAreSignalled) {
    util::SpawnOptions o;
    o.capture_stdout = true;
    o.env = {{"DBUS_SESSION_BUS_ADDRESS", address}};
    util::Child monitor = util::spawn({"gdbus", "monitor", "--session", "--dest", DEST}, o);
    std::string seen;
    // What the monitor has printed so far, until `text` is among it or `limit` has passed.
    auto read_until = [&](const std::string& text, std::chrono::milliseconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (seen.find(text) == std::string::npos && std::chrono::steady_clock::now() < end) {
            // Waits at most 100 ms at a time, so the deadline is looked at again even when the
            // monitor prints nothing.
            pollfd p{monitor.stdout_fd(), POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            char buffer[4096];
            const ssize_t n = ::read(monitor.stdout_fd(), buffer, sizeof buffer);
            if (n <= 0) break;
            seen.append(buffer, static_cast<std::size_t>(n));
        }
    };
    // It has subscribed to the signals once it has learnt who owns the name.
    read_until("is owned by", 10s);
    keys->update(playing(5, 0));
    auto now = playing(5, 60);  // a jump within the same track is a seek
    keys->update(now);
    // 60 s is 60000000 microseconds. Matching the leading 6000 accepts up to 60009999, which
    // allows for almost 10 ms of playing between update and signal.
    read_until("Seeked (int64 6000", 10s);
    monitor.kill();
    // Adds what was still in the pipe, so that the checks below see the complete output.
    seen += monitor.read_all_stdout();
    EXPECT_NE(
        seen.find(
            "PropertiesChanged ('org.mpris.MediaPlayer2.Player', {'PlaybackStatus': <'Playing'>"),
        std::string::npos)
        << seen;
    EXPECT_NE(seen.find("Seeked (int64 6000"), std::string::npos) << seen;
}

TEST_F(MediaKeysBus, RequestsBecomeCommands) {
    keys->update(playing(42, 10));
    ASSERT_TRUE(wait_for(
        [&] { return player("PlaybackStatus").find("'Playing'") != std::string::npos; }, 5s));

    // Times on the bus are microseconds, commands carry seconds: -5000000 becomes -5.0. The "--"
    // keeps gdbus from reading the negative number as an option. 900000000 is 900 s, beyond the
    // 200 s track, and 41 is not the playing track.
    struct Case {
        std::string method;
        std::vector<std::string> args;
        std::vector<std::pair<std::string, double>> expected;
    } cases[] = {
        {"PlayPause", {}, {{"playpause", 0}}},
        {"Pause", {}, {{"pause", 0}}},
        {"Play", {}, {{"play", 0}}},
        {"Stop", {}, {{"stop", 0}}},
        {"Next", {}, {{"next", 0}}},
        {"Previous", {}, {{"previous", 0}}},
        {"Seek", {"--", "-5000000"}, {{"seek", -5.0}}},
        {"SetPosition", {"/org/elvoria/track/42", "90000000"}, {{"position", 90.0}}},
        // A request for a track that has moved on, or past its end, is ignored.
        {"SetPosition", {"/org/elvoria/track/41", "90000000"}, {}},
        {"SetPosition", {"/org/elvoria/track/42", "900000000"}, {}},
    };
    for (const auto& c : cases) {
        auto r = call(c.method, c.args);
        // An ignored request still gets a normal reply; the absence of a command is what tells it
        // apart.
        EXPECT_EQ(r.exit_code, 0) << c.method << ": " << r.err;
        // Read as soon as gdbus exits, so the command must have been recorded by the time the
        // client has its reply.
        EXPECT_EQ(taken(), c.expected) << c.method;
    }

    // The value travels as a variant, hence the angle brackets. 2.5 is above full volume and
    // arrives as 1.0.
    auto v = gdbus({"call", "--session", "--dest", DEST, "--object-path", PATH, "--method",
                    "org.freedesktop.DBus.Properties.Set", "org.mpris.MediaPlayer2.Player",
                    "Volume", "<2.5>"});
    EXPECT_EQ(v.exit_code, 0) << v.err;
    EXPECT_EQ(taken(), (std::vector<std::pair<std::string, double>>{{"volume", 1.0}}));

    // Raise belongs to the root interface, so call(), which prefixes the Player one, cannot be
    // used.
    auto raise = gdbus({"call", "--session", "--dest", DEST, "--object-path", PATH, "--method",
                        "org.mpris.MediaPlayer2.Raise"});
    EXPECT_EQ(raise.exit_code, 0) << raise.err;
    EXPECT_EQ(taken(), (std::vector<std::pair<std::string, double>>{{"raise", 0}}));
}
