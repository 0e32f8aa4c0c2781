// Chromium's own audio element playing what the media server serves for retro tracks:
// a converted module, a SID tune while sidplayfp still writes it, a MIDI file.
#include <gtest/gtest.h>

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
    // The SID was still being written when it started: its length came from the header.
    EXPECT_DOUBLE_EQ(results[1]["duration"].get<double>(), 30.0);
}

}  // namespace
}  // namespace elvoria::retro
