// Playing retro tunes on a room with the real renderer: a SID tune that can be heard while
// it converts reaches the speaker before its conversion ends, later retro tracks convert
// in the background, and the queue's address serves the cached MP3 once it exists.
#include <gtest/gtest.h>

#include "elvoria/server/media_server.hpp"
#include "elvoria/sonos/sonos.hpp"
#include "tests/playback/renderer_fixture.hpp"
#include "tests/playback/retro_fixtures.hpp"
#include "tests/sonos/household.hpp"
#include "tests/support/processes.hpp"

using namespace elvoria;
using namespace std::chrono_literals;
using elvoria::testing::fake;
using elvoria::testing::Household;
using elvoria::testing::RendererFixture;
using elvoria::testing::wait_for;
namespace fs = std::filesystem;

namespace {

// Five seconds of mono PCM written over about three seconds.
constexpr long TUNE_BYTES = 5 * 44100 * 2;

struct Retro : ::testing::Test {
    RendererFixture f;
    std::map<std::int64_t, Json> library;
    std::unique_ptr<Household> house;
    std::unique_ptr<server::MediaServer> media;
    std::unique_ptr<sonos::SonosManager> manager;

    void SetUp() override {
        if (!elvoria::testing::can_make_namespaces())
            GTEST_SKIP() << "needs root for network namespaces";
        f.conv.sid = [](const Json&, const std::string&, std::uint64_t, const fs::path& out) {
            return std::vector<std::string>{fake("slow_pcm_writer"),    out.string(), "wav",
                                            std::to_string(TUNE_BYTES), "44100",      "0.3"};
        };
    }
    void start(const Json& options) {
        f.set_options(options);
        auto& renderer = f.make();
        house = std::make_unique<Household>(
            std::vector<elvoria::testing::FakeRoom>{{"RINCON_A1400", "Kitchen"}});
        media = std::make_unique<server::MediaServer>(
            [this](std::int64_t id) -> std::optional<Json> {
                auto it = library.find(id);
                if (it == library.end()) return std::nullopt;
                return it->second;
            },
            0, nullptr, std::shared_ptr<server::RendererService>(f.renderer.get(), [](auto*) {}),
            f.dir / "web");
        media->start();
        sonos::ManagerLinks links;
        links.prefetch = [&renderer](const std::vector<Json>& t) { renderer.prefetch(t, true); };
        manager = std::make_unique<sonos::SonosManager>(*media, links);
        manager->discover();
    }
    void TearDown() override {
        if (media) media->stop();
        manager.reset();
        media.reset();
        house.reset();
    }
    Json tune(int id) {
        fs::path p = f.dir / ("tune" + std::to_string(id) + ".sid");
        elvoria::testing::write_psid(p);
        Json t{{"id", id},        {"path", p.string()},   {"kind", "sid"},
               {"title", "Tune"}, {"artist", "Composer"}, {"mtime", id},
               {"duration", 5}};
        library[id] = t;
        return t;
    }
    // The speaker's requests for one address that have been answered.
    std::vector<Json> answered(const std::string& uri) {
        std::vector<Json> out;
        Json all = house->get();
        for (const auto& m : all["media"])
            if (m["uri"] == uri && !m["status"].is_null()) out.push_back(m);
        return out;
    }
};

TEST_F(Retro, ATuneThatPlaysWhileItConvertsIsHandedToTheSpeakerAtOnce) {
    start(Json::object());
    std::vector<Json> queue{tune(1), tune(2)};
    manager->play("RINCON_A1400", queue, 0);
    // Neither conversion is waited for: the queue is written while both still run.
    EXPECT_FALSE(fs::exists(f.renderer->output_path(queue[0])));
    EXPECT_FALSE(fs::exists(f.renderer->output_path(queue[1])));

    Json room = house->get()["rooms"]["RINCON_A1400"];
    ASSERT_EQ(room["queue"].size(), 2u);
    const std::string first = room["queue"][0];
    EXPECT_EQ(first.substr(first.size() - 12), "/track/1.mp3");
    ASSERT_TRUE(wait_for([&] { return !answered(first).empty(); }, 10s))
        << house->get()["media"].dump();
    Json got = answered(first)[0];
    EXPECT_EQ(got["status"], 206);
    EXPECT_EQ(got["content_type"], "audio/wav");
    EXPECT_EQ(got["content_range"], "bytes 0-" + std::to_string(44 + TUNE_BYTES - 1) + "/" +
                                        std::to_string(44 + TUNE_BYTES));
    EXPECT_FALSE(fs::exists(f.renderer->output_path(queue[0])))
        << "the speaker was answered only once the conversion had ended";

    // The whole tune arrives, and the next one converts without being asked for.
    ASSERT_TRUE(wait_for(
        [&] {
            auto a = answered(first);
            return !a.empty() && a[0]["bytes"] == 44 + TUNE_BYTES;
        },
        20s))
        << house->get()["media"].dump();
    ASSERT_TRUE(wait_for([&] { return fs::exists(f.renderer->output_path(queue[1])); }, 30s));
    EXPECT_TRUE(answered(room["queue"][1]).empty());

    // Once converted, the same queue item plays the cached MP3.
    ASSERT_TRUE(wait_for([&] { return fs::exists(f.renderer->output_path(queue[0])); }, 30s));
    manager->command("RINCON_A1400", "jump", 0);
    ASSERT_TRUE(wait_for([&] { return answered(first).size() >= 2; }, 10s))
        << house->get()["media"].dump();
    Json again = answered(first).back();
    EXPECT_EQ(again["status"], 206);
    EXPECT_EQ(again["content_type"], "audio/mpeg");
    EXPECT_EQ(again["bytes"].get<long long>(),
              static_cast<long long>(fs::file_size(f.renderer->output_path(queue[0]))));
}

TEST_F(Retro, TunesThatMustBeProcessedFirstAreConvertedBeforeTheQueueIsWritten) {
    // Widening (and, for Amiga, looping) is applied to the finished PCM only, so nothing
    // can be served before the end.
    start(Json{{"wide", true}});
    std::vector<Json> queue{tune(1)};
    manager->play("RINCON_A1400", queue, 0);
    EXPECT_TRUE(fs::exists(f.renderer->output_path(queue[0])));
    const std::string first = house->get()["rooms"]["RINCON_A1400"]["queue"][0];
    ASSERT_TRUE(wait_for([&] { return !answered(first).empty(); }, 10s));
    EXPECT_EQ(answered(first)[0]["content_type"], "audio/mpeg");
}

}  // namespace
