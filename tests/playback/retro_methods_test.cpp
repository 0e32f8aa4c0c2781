/*
 * Calls the cache and prepare methods by name through Api::call(), with a working renderer behind
 * them. ApiFixture joins the two with a RetroLinks object whose callbacks look tracks up in a map
 * and note each warm request. A test fills the map or the cache folders, makes the call, then
 * checks the returned JSON together with the settings and files it changed.
 */
#include "elvoria/api/retro_methods.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "elvoria/api/api.hpp"
#include "elvoria/core/config.hpp"
#include "tests/playback/renderer_fixture.hpp"
#include "tests/playback/retro_fixtures.hpp"

namespace elvoria::api {
namespace {

namespace fs = std::filesystem;

// Declaration order matters: config and api use paths under f.dir, and api uses config, so f must
// be built first and destroyed last. The callbacks keep this, so an instance must stay where it
// was built.
struct ApiFixture {
    elvoria::testing::RendererFixture f;
    Config config{f.dir / "config.json"};
    Api api{config, f.dir / "debug.log"};
    std::map<std::int64_t, Json> tracks;
    std::vector<Json> warmed;

    ApiFixture() {
        auto links = std::make_shared<RetroLinks>();
        // Has to run before the renderer pointer is taken below.
        f.make();
        // The empty deleter leaves ownership with the fixture; an ordinary shared_ptr would delete
        // the renderer a second time.
        links->renderer =
            std::shared_ptr<retro::Renderer>(f.renderer.get(), [](retro::Renderer*) {});
        links->tools = &f.tools;
        links->track = [this](std::int64_t id) -> std::optional<Json> {
            auto it = tracks.find(id);
            return it == tracks.end() ? std::nullopt : std::optional(it->second);
        };
        // Records the track before passing it on, so a test can tell the warmed track from those
        // merely queued.
        links->warm = [this](const Json& t) {
            warmed.push_back(t);
            f.renderer->warm(t, false);
        };
        api.attach_retro(links);
    }
};

TEST(CacheMethods, SizesInWholeMegabytesAndTheLimitFromTheSettings) {
    ApiFixture a;
    const auto legacy = a.f.renderer->legacy_dir();
    // 1.5 MB rounds to 2, as does the 2.5 MB below: halves go to the even number.
    elvoria::testing::write_text(legacy / "a.mp3", std::string(1048576 + 524288, 'x'));  // 1.5 MB
    elvoria::testing::write_text(a.f.renderer->hd_dir() / "b.flac",
                                 std::string(2 * 1048576 + 524288, 'x'));
    Json info = a.api.call("cache_info", Json::array());
    EXPECT_EQ(info["legacy_mb"], 2);
    EXPECT_EQ(info["hd_mb"], 2) << "2.5 rounds to the even neighbour";
    EXPECT_EQ(info["limit_mb"], 1024);
    EXPECT_EQ(info["sizes"], Json::parse("[256, 512, 1024, 2048, 5120]"));

    // Refused values leave the setting alone: 300 is not among the offered sizes, and "512" is a
    // string.
    EXPECT_EQ(a.api.call("set_legacy_cache", Json{300}), (Json{{"error", "Réglage inconnu"}}));
    EXPECT_EQ(a.api.call("set_legacy_cache", Json{"512"}), (Json{{"error", "Réglage inconnu"}}));
    EXPECT_EQ(a.config.get("legacy_cache_mb"), 1024);
    EXPECT_EQ(a.api.call("set_legacy_cache", Json{512})["limit_mb"], 512);
    EXPECT_EQ(a.config.get("legacy_cache_mb"), 512);

    elvoria::testing::write_text(legacy / "c.part.wav", "x");
    Json cleared = a.api.call("clear_legacy_cache", Json::array());
    // Counts a.mp3 alone: b.flac belongs to the other folder and c.part.wav is still being
    // written.
    EXPECT_EQ(cleared["removed"], 1);
    EXPECT_EQ(cleared["legacy_mb"], 0);
    EXPECT_TRUE(fs::exists(legacy / "c.part.wav"));
}

TEST(PrepareMethod, WarmsTheFirstTrackAndQueuesTheRest) {
    ApiFixture a;
    elvoria::testing::write_mod(a.f.dir / "a.mod");
    elvoria::testing::write_mod(a.f.dir / "b.mod", 2);
    a.tracks[1] = {
        {"id", 1}, {"path", (a.f.dir / "a.mod").string()}, {"kind", "module"}, {"mtime", 1.0}};
    a.tracks[2] = {
        {"id", 2}, {"path", (a.f.dir / "b.mod").string()}, {"kind", "module"}, {"mtime", 1.0}};
    // Id 99 is not in the map, so track 1 becomes the first known one and is warmed, while track 2
    // goes to the queue.
    EXPECT_EQ(a.api.call("prepare", Json{Json{99, 1, 2}}), Json::object());
    ASSERT_EQ(a.warmed.size(), 1u);
    EXPECT_EQ(a.warmed[0]["id"], 1) << "unknown ids are dropped";
    // Its address serves the MP3 as it is encoded, so the call does not wait for it.
    const fs::path first = a.f.renderer->output_path(a.tracks[1]);
    for (int i = 0; i < 600 && !fs::exists(first); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(fs::exists(first));
    const fs::path second = a.f.renderer->output_path(a.tracks[2]);
    for (int i = 0; i < 600 && !fs::exists(second); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(fs::exists(second));
    // A list with no known id is not an error and gives the same empty object.
    EXPECT_EQ(a.api.call("prepare", Json{Json{42}}), Json::object());
}

}  // namespace
}  // namespace elvoria::api
