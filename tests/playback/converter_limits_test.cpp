// Converters that hang, crowd in or fail under a newer run: every wait ends, and no
// run harms another.
#include <gtest/gtest.h>
#include <signal.h>

#include <future>
#include <thread>

#include "elvoria/retro/renderer.hpp"
#include "tests/playback/audio_fixtures.hpp"
#include "tests/playback/renderer_fixture.hpp"

namespace elvoria::retro {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using elvoria::testing::fake;
using elvoria::testing::read_text;
using elvoria::testing::RendererFixture;
using elvoria::testing::write_text;

// Gives 0 whenever no number can be read, as when the converter has not yet written its pid.
// Callers take 0 as "not started" and must not pass it to kill.
long pid_in(const fs::path& file) {
    try {
        return std::stol(read_text(file));
    } catch (const std::exception&) {
        return 0;
    }
}

// The state letter is looked for after the last ')' because the command name before it may hold
// spaces and brackets itself. In "812 (sh) Z 1", rfind finds the bracket after "sh", and two
// characters further on stands 'Z'. A zombie counts as gone: it has ended and only waits for its
// parent to collect it. A line that comes back empty counts as still there, so the next poll
// decides.
bool gone(long pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return true;
    std::string line;
    std::getline(stat, line);
    auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

// Polls for about two seconds, 100 times 20 ms, since a killed process does not vanish at the very
// moment the request fails.
bool wait_gone(long pid) {
    for (int i = 0; i < 100; ++i) {
        if (gone(pid)) return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

// A shell that notes its pid, then runs the rest of the command in its place.
std::vector<std::string> noting_pid(const fs::path& pidfile, std::vector<std::string> rest) {
    // With sh -c the first argument after the script becomes $0 and the others become "$@", so the
    // pid file needs no quoting inside the script. The exec keeps the shell's pid, which makes the
    // noted number that of the converter itself.
    std::vector<std::string> argv = {"/bin/sh", "-c", "echo $$ > \"$0\"; exec \"$@\"",
                                     pidfile.string()};
    argv.insert(argv.end(), rest.begin(), rest.end());
    return argv;
}

// Waits for the future; a test that would hang kills the stuck converter and fails.
template <class T>
bool settles(std::future<T>& f, const fs::path& pidfile) {
    // The kill matters because a future from std::async blocks in its destructor until its task
    // ends: returning false alone would leave the failing test hanging there. The negative pid
    // signals the whole process group. The check for a pid above 0 is needed since kill with 0
    // would hit the test's own group.
    if (f.wait_for(20s) == std::future_status::ready) return true;
    if (long pid = pid_in(pidfile); pid > 0) ::kill(-static_cast<pid_t>(pid), SIGKILL);
    return false;
}

// Both kinds run through the same steps, but their hooks differ: the SID one returns a command
// line for the renderer to start, while the Amiga one spawns the process itself and returns it.
TEST(ConverterLimits, AHungEmulatorIsKilledAndWhoeverWaitsForItFails) {
    for (const std::string kind : {"sid", "amiga"}) {
        SCOPED_TRACE(kind);
        RendererFixture f;
        const fs::path pidfile = f.dir / "pid";
        // Writes a little, then hangs.
        f.conv.sid = [&](const Json&, const std::string&, std::uint64_t, const fs::path& out) {
            return noting_pid(pidfile, {fake("slow_pcm_writer"), out.string(), "wav", "88200",
                                        "1000", "0", "2000"});
        };
        f.conv.amiga = [&](const Json&, const fs::path& raw, const fs::path&, int,
                           const std::vector<std::string>&) {
            util::SpawnOptions so;
            so.capture_stderr = true;
            return util::spawn(noting_pid(pidfile, {fake("slow_pcm_writer"), raw.string(), "raw",
                                                    "1000000", "20000", "0", "40000"}),
                               so);
        };
        auto& r = f.make();
        // Half a second keeps the test short and lies far below the 20 s that settles allows, so a
        // request still waiting by then was not ended by the stall limit.
        r.set_converter_stall(500ms);
        const Json track = {
            {"path", "/t." + kind}, {"kind", kind}, {"mtime", 1.0}, {"duration", 5}};
        // The render runs on a thread of its own so that the test can put a bound on the wait.
        auto waiting = std::async(std::launch::async, [&] { return r.render(track); });
        ASSERT_TRUE(settles(waiting, pidfile)) << "the request waited for good";
        try {
            waiting.get();
            ADD_FAILURE() << "no error";
        } catch (const RenderError& e) {
            // The exact text is compared so that another RenderError, such as one for a converter
            // that failed to start, does not pass for the stall.
            EXPECT_EQ(std::string(e.what()), kind == "sid" ? "conversion du SID trop lente"
                                                           : "conversion Amiga trop lente");
        }
        // An error for the listener is not enough: the process must have ended too, or each hung
        // tune would leave one behind.
        EXPECT_TRUE(wait_gone(pid_in(pidfile))) << "the hung emulator lives on";
    }
}

// The second request arrives while the first one's converter hangs. It has to join that run and
// share its error, not wait for it to fail and then start another.
TEST(ConverterLimits, RequestsBehindAHungConverterFailWithIt) {
    RendererFixture f;
    const fs::path pidfile = f.dir / "pid";
    f.conv.module = [&](const Json&, int, const fs::path&) {
        // The command is wrapped in counting_exec with a file named module-runs, which lets the
        // test tell one shared run from two. The inner shell takes the pid file as its $0 and then
        // becomes the sleep.
        return std::vector<std::string>{fake("counting_exec"),
                                        (f.dir / "module-runs").string(),
                                        "/bin/sh",
                                        "-c",
                                        "echo $$ > \"$0\"; exec sleep 600",
                                        pidfile.string()};
    };
    auto& r = f.make();
    r.set_converter_stall(500ms);
    const Json track = {{"path", "/hung.mod"}, {"kind", "module"}, {"mtime", 1.0}};
    auto first = std::async(std::launch::async, [&] { return r.render(track); });
    // Waits up to five seconds, 250 times 20 ms, for the pid to appear. Without this the second
    // request could come before any converter runs, and the test would not show what happens
    // behind a hung one.
    for (int i = 0; i < 250 && pid_in(pidfile) == 0; ++i) std::this_thread::sleep_for(20ms);
    auto second = std::async(std::launch::async, [&] { return r.render(track); });
    ASSERT_TRUE(settles(first, pidfile));
    ASSERT_TRUE(settles(second, pidfile)) << "the second request waited for a run of its own";
    std::string messages[2];
    int i = 0;
    // Both futures are read even if one gives no error, and i moves on in either case, so each
    // message lands in its own slot.
    for (auto* fut : {&first, &second}) {
        try {
            fut->get();
            ADD_FAILURE() << "no error";
        } catch (const RenderError& e) {
            messages[i] = e.what();
        }
        ++i;
    }
    EXPECT_FALSE(messages[0].empty());
    EXPECT_EQ(messages[1], messages[0]) << "both fail with the one run";
    // Equal messages alone would also come from two runs that stalled one after the other; the
    // count rules that out.
    EXPECT_EQ(f.module_runs(), 1);
    EXPECT_TRUE(wait_gone(pid_in(pidfile)));
}

// The stand-ins of tests/fakes told to hang by their fixture, through the real commands.
TEST(ConverterLimits, OneShotToolsThatHangAreKilledAtTheStallLimit) {
    struct Case {
        const char* kind;
        const char* folder;
        const char* tool;
        const char* file;
    };
    for (const Case& c : {Case{"game", "zxtune", "zxtune123", "tune.nsf"},
                          Case{"stream", "vgmstream", "vgmstream-cli", "tune.adx"}}) {
        SCOPED_TRACE(c.kind);
        RendererFixture f;
        fs::create_directories(f.dir / "tools" / c.folder);
        fs::create_symlink(fake(c.tool), f.dir / "tools" / c.folder / c.tool);
        write_text(f.dir / c.file, "FAKE:hang\n");
        auto& r = f.make();
        r.set_converter_stall(500ms);
        const Json track = {{"path", (f.dir / c.file).string()},
                            {"kind", c.kind},
                            {"mtime", 1.0},
                            {"duration", 10}};
        auto waiting = std::async(std::launch::async, [&] { return r.render(track); });
        // No pid is noted here, so the wait is a plain one without the kill that settles makes.
        ASSERT_EQ(waiting.wait_for(20s), std::future_status::ready) << "the tool's own 900 s ran";
        EXPECT_THROW(waiting.get(), RenderError);
        // A killed tool must leave no partial output in the cache folder.
        EXPECT_TRUE(fs::is_empty(r.legacy_dir()));
    }
}

// Each run puts a file named after its pid in the running folder, counts the files there and
// appends the count to the log. With three runs under way, the third writes 3. The sleep holds the
// file in place long enough for neighbours to overlap, and the highest number logged is the peak.
TEST(ConverterLimits, ConvertersRunAtMostOnePerProcessor) {
    RendererFixture f;
    const fs::path running = f.dir / "running";
    const fs::path log = f.dir / "log";
    fs::create_directories(running);
    // Each run notes how many runs are under way with it, then writes a short WAV.
    f.conv.module = [&](const Json&, int, const fs::path& out) {
        return std::vector<std::string>{
            "/bin/sh",
            "-c",
            "touch \"$0/$$\"; ls \"$0\" | wc -l >> \"$1\"; sleep 0.3; rm \"$0/$$\"; exec \"$2\" "
            "\"$3\" wav 8820 8820 0",
            running.string(),
            log.string(),
            fake("slow_pcm_writer"),
            out.string()};
    };
    auto& r = f.make();
    // Every request has a path of its own, so none can share another's conversion and the log must
    // end up with 40 lines.
    const int requests = 40;
    std::vector<std::future<fs::path>> all;
    for (int i = 0; i < requests; ++i)
        all.push_back(std::async(std::launch::async, [&r, i, &f] {
            return r.render({{"path", (f.dir / (std::to_string(i) + ".mod")).string()},
                             {"kind", "module"},
                             {"mtime", 1.0}});
        }));
    for (auto& a : all) EXPECT_TRUE(fs::exists(a.get()));
    std::istringstream in(read_text(log));
    int most = 0, n = 0, runs = 0;
    while (in >> n) {
        most = std::max(most, n);
        ++runs;
    }
    EXPECT_EQ(runs, requests);
    RecordProperty("most_at_once", most);
    // hardware_concurrency may return 0 when the number is unknown, hence the floor of 1.
    const int processors = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    EXPECT_LE(most, processors) << "converters at once";
    // The lower bound keeps a renderer that runs everything in a single queue from passing. On one
    // processor it falls to 1, as nothing can overlap there.
    EXPECT_GE(most, std::min(2, processors)) << "they still run side by side";
}

// The Amiga hook blocks as a slow copy would, and a SID tune is requested meanwhile. If the
// renderer held a lock shared by all requests while calling the hook, the SID request could not
// finish until the release.
TEST(ConverterLimits, StagingAnAmigaFileHoldsNoOtherRequestUp) {
    RendererFixture f;
    std::promise<void> staging_started, released;
    auto release = released.get_future().share();
    f.conv.amiga = [&](const Json&, const fs::path& raw, const fs::path&, int,
                       const std::vector<std::string>&) {
        // A copy from a slow share.
        staging_started.set_value();
        // The limit lets the hook go on by itself if the test never gets as far as releasing it.
        release.wait_for(20s);
        util::SpawnOptions so;
        so.capture_stderr = true;
        return util::spawn({fake("slow_pcm_writer"), raw.string(), "raw", "35280", "35280", "0"},
                           so);
    };
    f.conv.sid = [&](const Json&, const std::string&, std::uint64_t, const fs::path& out) {
        return std::vector<std::string>{
            fake("slow_pcm_writer"), out.string(), "wav", "8820", "8820", "0"};
    };
    auto& r = f.make();
    const Json amiga = {{"path", "/m/mdat.slow"}, {"kind", "amiga"}, {"mtime", 1.0}};
    const Json sid = {{"path", "/t.sid"}, {"kind", "sid"}, {"mtime", 1.0}, {"duration", 1}};
    auto warming = std::async(std::launch::async, [&] { r.warm(amiga); });
    ASSERT_EQ(staging_started.get_future().wait_for(10s), std::future_status::ready);
    auto other = std::async(std::launch::async, [&] { return r.render(sid); });
    const bool free = other.wait_for(10s) == std::future_status::ready;
    // The release comes before the checks, so that both threads can finish even when the SID
    // request was held up. The outcome is saved in free first, because after this the request
    // would complete either way.
    released.set_value();
    EXPECT_TRUE(free) << "another tune waited for the staging";
    EXPECT_EQ(other.get().extension(), ".mp3");
    warming.get();
    // This render has to use the warmed conversion: a second call of the hook would set
    // staging_started twice, which throws.
    EXPECT_GT(elvoria::testing::decode_info(r.render(amiga)).frames, 0);
}

// Two jobs for one track follow each other closely, so that the first one's cleanup may still be
// deleting while the second writes its PCM under the same track's name.
TEST(ConverterLimits, AFailedJobsCleanupSparesTheRunThatReplacedIt) {
    RendererFixture f;
    std::atomic<int> starts{0};
    const int chunks = 10;
    f.conv.amiga = [&](const Json&, const fs::path& raw, const fs::path& staging, int,
                       const std::vector<std::string>&) {
        util::SpawnOptions so;
        so.capture_stderr = true;
        fs::create_directories(staging);
        // Only the first start fails; later ones play normally.
        if (starts++ == 0) {
            // A big staging folder keeps the failed job's cleanup busy for a while.
            for (int i = 0; i < 20000; ++i) std::ofstream(staging / std::to_string(i));
            return util::spawn({"/bin/sh", "-c", "echo 'cannot play' >&2; exit 1"}, so);
        }
        return util::spawn({fake("slow_pcm_writer"), raw.string(), "raw",
                            std::to_string(17640 * chunks), "17640", "0.05"},
                           so);
    };
    auto& r = f.make();
    const Json track = {{"id", 9}, {"path", "/m/mdat.x"}, {"kind", "amiga"}, {"mtime", 1.0}};
    std::vector<double> reported;
    std::mutex m;
    // The callback may come from a job's thread, so the list is guarded by the mutex here and
    // again when it is read below.
    r.set_on_duration([&](long long, double s) {
        std::lock_guard lock(m);
        reported.push_back(s);
    });
    auto first = r._start_amiga(track);
    // Waits for written and not for done, so that the replacement can be asked for as early as
    // possible, while the cleanup may still be going on.
    first->written.wait();
    EXPECT_EQ(first->error(), "cannot play");
    std::shared_ptr<AmigaJob> second;
    // The renderer may hand back the failed job for a while, so the request is repeated until a
    // different one comes.
    for (int i = 0; i < 200 && (!second || second == first); ++i) second = r._start_amiga(track);
    ASSERT_NE(second, first);
    second->done.wait();
    EXPECT_EQ(second->error(), "");
    std::lock_guard lock(m);
    ASSERT_EQ(reported.size(), 1u);
    // A chunk of 17640 bytes is 4410 frames of 16-bit stereo, or 0.1 s at 44100 Hz, so ten chunks
    // make 1.0 s. A raw file removed or cut by the old cleanup would give a shorter time.
    EXPECT_NEAR(reported[0], chunks * 0.1, 1e-9) << "the new run lost some of its PCM";
}

TEST(ConverterLimits, LeftoversOfAnAbruptEndAreRemovedAtStart) {
    RendererFixture f;
    const fs::path legacy = f.dir / "render" / "legacy", hd = f.dir / "render" / "hd";
    auto leave = [&](const char* tag, std::chrono::hours age) {
        std::vector<fs::path> made;
        for (const fs::path& p :
             {legacy / (std::string(tag) + ".part.wav"), legacy / (std::string(tag) + ".part.mp3"),
              legacy / (std::string(tag) + ".raw"),
              legacy / (std::string(tag) + ".staging") / "mdat.x",
              legacy / (std::string(tag) + ".staging.gone-1") / "mdat.x",
              hd / (std::string(tag) + ".part.flac")}) {
            write_text(p, "partial");
            // The age is set on the entry directly inside legacy or hd: the file itself, or the
            // staging folder that holds it. It has to come after the write, since creating a file
            // in a folder renews the folder's time.
            fs::last_write_time(
                p.parent_path() == legacy || p.parent_path() == hd ? p : p.parent_path(),
                fs::file_time_type::clock::now() - age);
            made.push_back(p);
        }
        return made;
    };
    // These are brand new, yet the first renderer must remove them, because no other instance is
    // running that could own them. The "fresh" ones below have the same age and must survive, as
    // an instance is alive by then.
    auto old = leave("old", std::chrono::hours(0));
    write_text(legacy / "kept.mp3", "finished");
    write_text(legacy / "empty.mp3", "");
    {
        auto& r = f.make();
        for (const auto& p : old) EXPECT_FALSE(fs::exists(p)) << p;
        EXPECT_FALSE(fs::exists(legacy / "old.staging"));
        EXPECT_TRUE(fs::exists(legacy / "kept.mp3"));
        EXPECT_FALSE(fs::exists(legacy / "empty.mp3")) << "an empty MP3 is no conversion";
        // While this instance runs, a second one spares what may be this one's work.
        auto fresh = leave("fresh", std::chrono::hours(0));
        auto stale = leave("stale", std::chrono::hours(2));
        // Shares the render folder with r, which is still in use. Age is now what separates the
        // leftovers: zero hours is spared, two hours is removed.
        Renderer second(f.dir / "render", nullptr, nullptr, nullptr, nullptr, f.conv);
        for (const auto& p : fresh) EXPECT_TRUE(fs::exists(p)) << p;
        for (const auto& p : stale) EXPECT_FALSE(fs::exists(p)) << p;
        (void)r;
    }
}

}  // namespace
}  // namespace elvoria::retro
