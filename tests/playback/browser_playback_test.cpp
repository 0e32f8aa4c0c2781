// Chromium's own audio element playing what the media server serves for retro tracks:
// a converted module, a SID tune while sidplayfp still writes it, a MIDI file.
#include <gtest/gtest.h>

#include <future>
#include <sstream>

#include "tests/playback/retro_fixtures.hpp"
#include "tests/playback/served_renderer.hpp"

namespace elvoria::retro {
namespace {

namespace fs = std::filesystem;

const fs::path PLAYER = fs::path(ELVORIA_SOURCE_DIR) / "tests" / "e2e" / "play_urls.mjs";

TEST(BrowserPlayback, ChromiumPlaysModuleSidAndMidi) {
    if (!fs::exists(fs::path(ELVORIA_SOURCE_DIR) / "tests" / "e2e" / "node_modules" /
                    "playwright-core"))
        GTEST_SKIP() << "playwright-core not installed (npm ci in tests/e2e)";
    elvoria::testing::ServedRenderer r;
    elvoria::testing::write_mod(r.f.dir / "a.mod");
    elvoria::testing::write_psid(r.f.dir / "tone.sid");
    elvoria::testing::write_midi(r.f.dir / "tune.mid", 8);
    r.start();
    r.s->add(1, {{"path", (r.f.dir / "a.mod").string()}, {"kind", "module"}, {"mtime", 1.0}});
    r.s->add(2, {{"path", (r.f.dir / "tone.sid").string()},
                 {"kind", "sid"},
                 {"mtime", 1.0},
                 {"duration", 30}});
    r.s->add(3, {{"path", (r.f.dir / "tune.mid").string()}, {"kind", "midi"}, {"mtime", 1.0}});
    const std::vector<std::string> urls = {r.s->m("track/1"), r.s->m("track/2"), r.s->m("track/3")};
    std::vector<std::string> argv = {"node", PLAYER.string()};
    argv.insert(argv.end(), urls.begin(), urls.end());
    util::RunOptions o;
    o.timeout = std::chrono::seconds(120);
    auto run = util::run(argv, o);
    ASSERT_EQ(run.exit_code, 0) << run.err;
    std::istringstream lines(run.out);
    std::vector<Json> results;
    for (std::string line; std::getline(lines, line);)
        if (!line.empty()) results.push_back(Json::parse(line));
    ASSERT_EQ(results.size(), 3u) << run.out;
    const double durations[] = {7.7, 30.0, 4.4};
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(results[i].dump());
        EXPECT_TRUE(results[i]["error"].is_null());
        EXPECT_GT(results[i]["played"].get<double>(), 0.3) << "playback moved on";
        ASSERT_TRUE(results[i]["duration"].is_number());
        EXPECT_NEAR(results[i]["duration"].get<double>(), durations[i], 0.6);
    }
    // The SID was still being converted when it started: its length came from the size
    // announced at once, and is the library's to within one MP3 frame.
    EXPECT_NEAR(results[1]["duration"].get<double>(), 30.0, 1152.0 / 44100);
}

// A player that starts a SID tune while it converts and seeks once it is converted
// reads one file throughout, and plays on from where it was sent.
TEST(BrowserPlayback, ChromiumSeeksInASidTuneAfterItsConversionEnds) {
    if (!fs::exists(fs::path(ELVORIA_SOURCE_DIR) / "tests" / "e2e" / "node_modules" /
                    "playwright-core"))
        GTEST_SKIP() << "playwright-core not installed (npm ci in tests/e2e)";
    elvoria::testing::ServedRenderer r;
    if (!r.f.tools.has_sidplay()) GTEST_SKIP() << "sidplayfp missing";
    elvoria::testing::write_psid(r.f.dir / "tone.sid");
    r.start();
    // Long enough for the browser to be playing well before sidplayfp is done.
    const Json track = {{"path", (r.f.dir / "tone.sid").string()},
                        {"kind", "sid"},
                        {"mtime", 1.0},
                        {"duration", 120}};
    r.s->add(2, track);
    const fs::path flag = r.f.dir / "converted";
    const fs::path seeker =
        fs::path(ELVORIA_SOURCE_DIR) / "tests" / "e2e" / "seek_after_conversion.mjs";
    auto browser = std::async(std::launch::async, [&] {
        util::RunOptions o;
        o.timeout = std::chrono::seconds(180);
        return util::run({"node", seeker.string(), r.s->m("track/2"), flag.string(), "90"}, o);
    });
    // Whatever the browser did, the flag must come, or the script waits it out.
    struct Flag {
        fs::path path;
        ~Flag() { elvoria::testing::write_text(path, ""); }
    } raise{flag};
    r.f.renderer->render(r.s->tracks[2]);
    elvoria::testing::write_text(flag, "");
    auto run = browser.get();
    ASSERT_EQ(run.exit_code, 0) << run.err;
    const Json result = Json::parse(run.out.substr(run.out.find('{')));
    SCOPED_TRACE(result.dump());
    EXPECT_EQ(result["started"], "playing");
    EXPECT_TRUE(result["playing_during_conversion"].get<bool>());
    EXPECT_TRUE(result["error"].is_null());
    EXPECT_FALSE(result["paused"].get<bool>());
    EXPECT_GT(result["time"].get<double>(), 90.5) << "playback went on after the seek";
    EXPECT_NEAR(result["duration"].get<double>(), 120.0, 1152.0 / 44100);
}

}  // namespace
}  // namespace elvoria::retro
