// A retro tune played on AirPlay before it was ever converted: the program's own media
// server answers with the audio as the emulator writes it, with the real renderer and a
// stand-in emulator that takes longer than a network exchange may.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "elvoria/core/i18n.hpp"
#include "elvoria/outputs/airplay/airplay.hpp"
#include "elvoria/server/media_server.hpp"
#include "tests/fakes/raop_receiver.hpp"
#include "tests/playback/renderer_fixture.hpp"
#include "tests/playback/retro_fixtures.hpp"

namespace elvoria::outputs::airplay {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::fake;
using testing::FakeRaopReceiver;

// Four seconds of mono PCM, written over about three.
constexpr long TUNE_SECONDS = 4;
constexpr long TUNE_BYTES = TUNE_SECONDS * 44100 * 2;

struct AirPlayRetro : ::testing::Test {
    testing::RendererFixture f;
    std::map<std::int64_t, Json> library;
    std::unique_ptr<server::MediaServer> media;
    std::shared_ptr<_Loop> loop = std::make_shared<_Loop>();

    void SetUp() override {
        AirPlayOutput::latency = 100ms;
        AirPlayOutput::network_timeout = 1000ms;
    }
    void start(std::vector<std::string> emulator_tail, const Json& options = Json::object()) {
        if (media) media->stop();
        media.reset();  // before the renderer it serves from
        f.set_options(options);
        f.conv.sid = [tail = std::move(emulator_tail)](const Json&, const std::string&,
                                                       std::uint64_t, const fs::path& out) {
            std::vector<std::string> argv{fake("slow_pcm_writer"),    out.string(), "wav",
                                          std::to_string(TUNE_BYTES), "44100",      "0.25"};
            argv.insert(argv.end(), tail.begin(), tail.end());
            return argv;
        };
        f.make();
        media = std::make_unique<server::MediaServer>(
            [this](std::int64_t id) -> std::optional<Json> {
                auto it = library.find(id);
                if (it == library.end()) return std::nullopt;
                return it->second;
            },
            0, nullptr, std::shared_ptr<server::RendererService>(f.renderer.get(), [](auto*) {}),
            f.dir / "web");
        media->start();
    }
    void TearDown() override {
        AirPlayOutput::source_timeout = kept_source_timeout;
        if (media) media->stop();
    }
    const std::chrono::milliseconds kept_source_timeout = AirPlayOutput::source_timeout;
    Media tune(int id) {
        fs::path p = f.dir / ("tune" + std::to_string(id) + ".sid");
        testing::write_psid(p);
        Json t{{"id", id},
               {"path", p.string()},
               {"kind", "sid"},
               {"title", "Tune"},
               {"artist", "Composer"},
               {"mtime", id},
               {"duration", TUNE_SECONDS}};
        library[id] = t;
        Media m;
        m.title = "Tune";
        m.duration = TUNE_SECONDS;
        m.url_at = [this, t](double s) { return media->pcm_url(t, s); };
        return m;
    }
    std::shared_ptr<AirPlayOutput> device(std::uint16_t port) {
        DeviceConfig config;
        config.identifier = "AABBCCDDEEFF";
        config.name = "Salon";
        config.address = "127.0.0.1";
        config.port = port;
        config.has_raop = true;
        return std::make_shared<AirPlayOutput>(config, loop);
    }
    // Every state until `last` holds for one of them (a failure as {"error": message}).
    std::vector<Json> states_until(AirPlayOutput& out, const std::function<bool(const Json&)>& last,
                                   std::chrono::milliseconds most = 20s) {
        std::vector<Json> seen;
        for (auto until = std::chrono::steady_clock::now() + most;
             std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(100ms)) {
            try {
                seen.push_back(out.state());
            } catch (const std::exception& e) {
                seen.push_back(Json{{"error", e.what()}});
            }
            if (last(seen.back())) break;
        }
        return seen;
    }
};

// The tune plays while it converts, from its start to its end.
TEST_F(AirPlayRetro, AToneStillConvertingPlaysAtOnce) {
    start({});
    FakeRaopReceiver receiver;
    auto out = device(receiver.port());
    out->play(tune(1));
    auto states = states_until(
        *out, [](const Json& s) { return s.contains("error") || s.value("ended", false); });
    ASSERT_FALSE(states.empty());
    ASSERT_TRUE(states.back().value("ended", false)) << states.back().dump();
    std::size_t loading = 0;
    for (const auto& s : states) {
        if (s.value("state", "") != "loading") break;
        ++loading;
    }
    // Ten states are a second: the conversion takes about three.
    EXPECT_LT(loading, 10u) << "the speaker waited for the conversion";
    auto streams = receiver.streams();
    ASSERT_EQ(streams.size(), 1u);
    EXPECT_NEAR(static_cast<double>(streams[0].size()) / 2 / SAMPLE_RATE, TUNE_SECONDS, 0.1);
    EXPECT_EQ(receiver.bad_packets(), 0);
}

// A conversion that fails, or outlasts the wait for the source, gives one message under
// the speaker's name, in the listener's language and words; a failed emulator is told
// even when it said so only after writing the whole tune.
TEST_F(AirPlayRetro, AFailedConversionIsReportedOnce) {
    struct Case {
        const char* name;
        std::vector<std::string> emulator_tail;
        Json options;
        std::chrono::milliseconds wait;
        const char* lang;
        std::string message;
    };
    const std::vector<std::string> failing{"0", "1", "sidplayfp: emulation error at $1000"};
    int id = 10;
    for (const Case& c : {
             Case{"fails", failing, Json::object(), 60s, "fr",
                  "AirPlay Salon : ce titre ne peut pas être lu"},
             Case{"fails", failing, Json::object(), 60s, "en",
                  "AirPlay Salon: this track cannot be played"},
             // With 3D the tune is converted in full before it is served.
             Case{"too slow",
                  {},
                  {{"wide", true}},
                  1500ms,
                  "fr",
                  "AirPlay Salon : la conversion du titre n'a pas abouti à temps"},
         }) {
        SCOPED_TRACE(std::string(c.name) + " " + c.lang);
        start(c.emulator_tail, c.options);
        AirPlayOutput::source_timeout = c.wait;
        i18n::LANG = c.lang;
        FakeRaopReceiver receiver;
        auto out = device(receiver.port());
        out->play(tune(++id));
        auto states = states_until(*out, [](const Json& s) { return s.contains("error"); });
        i18n::LANG = "fr";
        ASSERT_TRUE(states.back().contains("error")) << states.back().dump();
        EXPECT_EQ(states.back()["error"], c.message);
        for (const auto& s : states) EXPECT_FALSE(s.value("ended", false)) << s.dump();
        // Told once: the next look finds the speaker stopped, not the failure again.
        Json after = out->state();
        EXPECT_EQ(after["state"], "stopped");
        EXPECT_FALSE(after["ended"].get<bool>());
    }
}

}  // namespace
}  // namespace elvoria::outputs::airplay
