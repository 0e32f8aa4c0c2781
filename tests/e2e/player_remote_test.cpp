// The player bar while a speaker plays, in Chromium against the page's own modules.
#include <gtest/gtest.h>

#include "elvoria/util/json.hpp"
#include "elvoria/util/process.hpp"

using namespace elvoria;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A speaker that is still loading its track is about to play: moving playback elsewhere
// then must carry on playing, and the bar offers to pause it. Its volume slider stays
// where it was when the speaker cannot say its volume.
TEST(PlayerRemote, TheBarFollowsWhatASpeakerReports) {
    if (!util::find_on_path("node") || !fs::exists("/usr/bin/chromium") ||
        !fs::exists(fs::path(ELVORIA_E2E_DIR) / "node_modules/playwright-core"))
        GTEST_SKIP() << "node, chromium or playwright-core (npm ci in tests/e2e) missing";
    util::RunOptions ro;
    ro.timeout = 120s;
    ro.cwd = ELVORIA_E2E_DIR;
    auto r = util::run({"node", "player_remote.mjs", ELVORIA_SOURCE_DIR "/elvoria/web"}, ro);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    ASSERT_NE(r.out.find('{'), std::string::npos) << r.out << r.err;
    Json report = Json::parse(r.out.substr(r.out.find('{')));
    EXPECT_EQ(report["errors"], Json::array()) << report.dump(2);
    struct Case {
        const char* state;
        bool playing;
    } cases[] = {{"playing", true}, {"loading", true}, {"paused", false}, {"stopped", false}};
    for (const auto& c : cases) {
        const Json& seen = report["states"][c.state];
        EXPECT_EQ(seen.value("playing", !c.playing), c.playing) << c.state;
        EXPECT_EQ(seen.value("label", ""), c.playing ? "Pause" : "Lecture") << c.state;
    }
    // A speaker that reports no volume keeps the last one known instead of showing 0.
    EXPECT_EQ(report["volumes"], Json::parse("[40, 40, 30]")) << report.dump(2);
}
