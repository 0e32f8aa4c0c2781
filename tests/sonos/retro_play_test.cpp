// Playing retro tunes on a room with the real renderer: the starting tune reaches the
// speaker as its finished MP3, later retro tracks convert in the background.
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

// Five seconds of mono PCM written over about six seconds.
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
                                            std::to_string(TUNE_BYTES), "44100",      "0.6"};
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

TEST_F(Retro, TheStartingTuneIsHandedOverAtOnceAndTheNextConvertsAhead) {
    // The speaker's address serves the MP3 from its first byte, so the play call does
    // not wait for the emulator; the tune after it converts in the background.
    start(Json::object());
    std::vector<Json> queue{tune(1), tune(2)};
    manager->play("RINCON_A1400", queue, 0);
    EXPECT_FALSE(fs::exists(f.renderer->output_path(queue[0])))
        << "the play call waited for the whole conversion";

    Json room = house->get()["rooms"]["RINCON_A1400"];
    ASSERT_EQ(room["queue"].size(), 2u);
    const std::string first = room["queue"][0];
    EXPECT_EQ(first.substr(first.size() - 12), "/track/1.mp3");
    ASSERT_TRUE(wait_for([&] { return !answered(first).empty(); }, 10s))
        << house->get()["media"].dump();
    EXPECT_EQ(answered(first)[0]["content_type"], "audio/mpeg");
    // What the speaker read while the tune converted is the whole finished file.
    ASSERT_TRUE(wait_for([&] { return fs::exists(f.renderer->output_path(queue[0])); }, 30s));
    ASSERT_TRUE(wait_for(
        [&] {
            auto a = answered(first);
            return !a.empty() &&
                   a[0]["bytes"].get<long long>() ==
                       static_cast<long long>(fs::file_size(f.renderer->output_path(queue[0])));
        },
        20s))
        << house->get()["media"].dump();

    ASSERT_TRUE(wait_for([&] { return fs::exists(f.renderer->output_path(queue[1])); }, 30s));
    EXPECT_TRUE(answered(room["queue"][1]).empty());
}

}  // namespace
