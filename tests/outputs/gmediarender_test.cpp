// The whole road to a real UPnP renderer: Debian's gmediarender, in network namespaces
// the test makes, is discovered by SSDP, fetches the tracks from the media server and is
// checked through its own SOAP answers.
#include <gtest/gtest.h>

#include <fstream>

#include "elvoria/api/api.hpp"
#include "elvoria/core/config.hpp"
#include "elvoria/outputs/dlna/discover.hpp"
#include "elvoria/outputs/output.hpp"
#include "elvoria/outputs/registry.hpp"
#include "elvoria/retro/formats.hpp"
#include "elvoria/retro/renderer.hpp"
#include "elvoria/retro/tools.hpp"
#include "elvoria/server/media_server.hpp"
#include "tests/outputs/library_fixture.hpp"
#include "tests/outputs/renderer_net.hpp"
#include "tests/support/temp_dir.hpp"

using namespace elvoria;
using elvoria::testing::RendererNet;
using elvoria::testing::TempDir;

namespace {

// The registry's id for the renderer: the family prefix "dlna:", then "uuid:" and the UUID that
// RendererNet gives it. Each test passes it as the first argument of its output calls.
const std::string UID = std::string("dlna:uuid:") + RendererNet::UUID;

// One whole program per test, built in SetUp. The server's lookup closure holds a raw pointer to
// the library, and the Api holds raw pointers to the library and the server, so the library has to
// outlive both and the server has to outlive the Api. If the test is skipped, every pointer stays
// null.
struct Gmediarender : ::testing::Test {
    TempDir dir;
    std::unique_ptr<RendererNet> net;
    std::unique_ptr<Config> config;
    std::unique_ptr<library::Library> lib;
    std::unique_ptr<retro::Tools> tools;
    std::unique_ptr<retro::Formats> formats;
    std::shared_ptr<retro::Renderer> renderer;
    std::unique_ptr<server::MediaServer> media;
    std::unique_ptr<api::Api> api;

    // GTEST_SKIP returns from SetUp and the test body is not run, but TearDown still is, so it
    // must cope with members that were never made.
    void SetUp() override {
        if (!elvoria::testing::can_run_gmediarender())
            GTEST_SKIP() << "needs root for network namespaces and gmediarender";
        using elvoria::testing::write_tone;
        // libsndfile takes a container and a codec combined in one format word.
        const int mp3 = SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III;
        write_tone(dir / "short.mp3", mp3, 44100, 2);
        write_tone(dir / "long.mp3", mp3, 44100, 40);
        // 96 kHz and 24 bits are above CD quality, which is what the compat route is tested with.
        write_tone(dir / "hires.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_24, 96000, 3);
        write_tone(dir / "theirs.mp3", mp3, 44100, 40);
        write_tone(dir / "minute.mp3", mp3, 44100, 60);
        // The ids are the ones the tests give to output_play. The durations repeat those of the
        // tones above, so a test can compare what the renderer measures with what the library
        // says.
        lib = elvoria::testing::make_library(
            dir / "library.db", {{1, dir / "short.mp3", "Short", 2},
                                 {2, dir / "long.mp3", "Long", 40},
                                 {3, dir / "hires.flac", "Hires", 3, "audio", "FLAC", 96000, 24},
                                 {4, dir / "theirs.mp3", "Theirs", 40},
                                 {5, dir / "minute.mp3", "Minute", 60}});
        // Everything below binds in the program's namespace.
        net = std::make_unique<RendererNet>(dir / "gmediarender.log");
        config = std::make_unique<Config>(dir / "config.json");
        tools = std::make_unique<retro::Tools>(retro::Tools::locate(dir / "tools"));
        formats = std::make_unique<retro::Formats>(*tools, nullptr);
        renderer =
            std::make_shared<retro::Renderer>(dir / "render", nullptr, nullptr, nullptr, nullptr,
                                              retro::default_converters(*tools, *formats, nullptr));
        // The closure gets a plain pointer, not ownership; TearDown drops the server while the
        // library is still there.
        auto* l = lib.get();
        // No fixed port is asked for; track_url reads the real one back from the server.
        media = std::make_unique<server::MediaServer>([l](std::int64_t id) { return l->track(id); },
                                                      0, nullptr, renderer, dir / "web");
        media->start();
        api = std::make_unique<api::Api>(*config, dir / "debug.log",
                                         api::Services{lib.get(), media.get(), nullptr, nullptr});
        // Only the DLNA family is registered, so no other family can add a device to the single
        // one that discover() expects.
        std::vector<outputs::Family> families;
        families.push_back(outputs::dlna::dlna_family());
        api->attach_outputs(std::make_shared<outputs::Outputs>(std::move(families)));
    }
    // The order matters: the server stops first, then the Api goes before the server it points to,
    // and the namespaces go last, after everything that was bound inside them. The library falls
    // with the fixture itself.
    void TearDown() override {
        if (media) media->stop();
        api.reset();
        media.reset();
        net.reset();
    }
    // Calls an API method by name with its arguments as a JSON array. Failures come back as an
    // object with an "error" key, so a command that worked is compared with an empty object.
    Json call(const std::string& m, Json args = Json::array()) { return api->call(m, args); }

    // Has to run before any output call, since the registry only knows devices from its latest
    // discovery. A failed ASSERT in here returns from this helper, not from the test that called
    // it.
    void discover() {
        Json r = call("outputs_discover");
        ASSERT_EQ(r["devices"].size(), 1u) << r.dump();
        // The whole object is compared, so a missing, renamed or additional field fails as well as
        // a wrong value.
        EXPECT_EQ(r["devices"][0], Json({{"uid", UID},
                                         {"name", "Elvoria test renderer"},
                                         {"kind", "dlna"},
                                         {"model", "Ivo Clarysse, Henner Zeller gmediarender"},
                                         {"ip", RendererNet::RENDERER_IP}}));
        EXPECT_EQ(r["errors"], Json::object());
    }
    // Asks the renderer directly, past the API, so that the state the API reports can be held
    // against the device's own.
    std::string transport() {
        return net->ask("AVTransport", "GetTransportInfo", "CurrentTransportState");
    }
    // Polls `probe` until it holds, for at most `seconds`.
    bool eventually(const std::function<bool()>& probe, double seconds = 15) {
        // The deadline is only looked at between probes, so a probe that blocks can run past it.
        auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (std::chrono::steady_clock::now() < end) {
            if (probe()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        // One last try after the deadline, for a condition that came true during the final sleep.
        return probe();
    }
    // Another control point acting on the renderer from the program's side.
    void other_controller(const std::vector<std::string>& action) {
        // The script runs as a separate process inside the program's namespace, from where the
        // renderer can be reached. The action is appended to its arguments: "stop" alone, or
        // "load" followed by a URL.
        const std::filesystem::path source = ELVORIA_SOURCE_DIR;
        std::vector<std::string> argv{"ip",
                                      "netns",
                                      "exec",
                                      net->program_namespace(),
                                      "node",
                                      (source / "tests/outputs/other_controller.mjs").string(),
                                      net->url("/description.xml")};
        argv.insert(argv.end(), action.begin(), action.end());
        util::RunOptions o;
        o.timeout = std::chrono::seconds(30);
        auto r = util::run(argv, o);
        // The renderer's log is added to the failure message, because the script's output alone
        // shows only one side of the exchange.
        std::ifstream log(dir / "gmediarender.log");
        ASSERT_EQ(r.exit_code, 0) << r.out << r.err << "\nrenderer: " << log.rdbuf();
    }
    // Looks for the client package where npm installs it under tests/e2e, so that a machine
    // without it skips the test and does not fail it.
    static bool can_run_other_controller() {
        const std::filesystem::path source = ELVORIA_SOURCE_DIR;
        return util::find_on_path("node") &&
               std::filesystem::exists(source / "tests/e2e/node_modules/upnp-mediarenderer-client");
    }
    // Rebuilds the address the renderer should have been given. After the server's token,
    // track_url(2) ends in /track/2.mp3 and track_url(3, ".flac", "compat") in /compat/3.flac.
    std::string track_url(std::int64_t id, const std::string& ext = ".mp3",
                          const std::string& route = "track") {
        return "http://" + std::string(RendererNet::PROGRAM_IP) + ":" +
               std::to_string(media->port()) + "/m/" + media->token() + "/" + route + "/" +
               std::to_string(id) + ext;
    }
};

TEST_F(Gmediarender, PlaysPausesResumesSeeksAndSetsTheVolume) {
    discover();
    // The arguments are the device, the track id and the start in seconds.
    ASSERT_EQ(call("output_play", {UID, 2, 0}), Json::object());
    // Not polled: the renderer must already hold the new URI when output_play returns.
    EXPECT_EQ(net->ask("AVTransport", "GetMediaInfo", "CurrentURI"), track_url(2));
    std::string meta = net->ask("AVTransport", "GetMediaInfo", "CurrentURIMetaData");
    EXPECT_NE(meta.find("Long"), std::string::npos) << meta;
    ASSERT_TRUE(eventually([&] { return call("output_state", {UID})["state"] == "playing"; }));
    // Playing means it fetched and decoded the track; the position then moves.
    ASSERT_TRUE(
        eventually([&] { return call("output_state", {UID})["position"].get<double>() >= 1; }));
    Json s = call("output_state", {UID});
    EXPECT_NEAR(s["duration"].get<double>(), 40, 1.5);
    EXPECT_FALSE(s["ended"]);

    ASSERT_EQ(call("output_command", {UID, "pause"}), Json::object());
    // Polled, since the renderer may change state a little after it has accepted the command.
    EXPECT_TRUE(eventually([&] { return transport() == "PAUSED_PLAYBACK"; }));
    EXPECT_EQ(call("output_state", {UID})["state"], "paused");
    ASSERT_EQ(call("output_command", {UID, "play"}), Json::object());
    EXPECT_TRUE(eventually([&] { return transport() == "PLAYING"; }));

    // The position is sent as text here, while the volume below is a number; both forms are
    // accepted. Playing on from the first seconds, say 2, would reach only about 17 in the 15
    // seconds allowed, so reaching 24 proves the jump.
    ASSERT_EQ(call("output_command", {UID, "seek", "25"}), Json::object());
    EXPECT_TRUE(eventually([&] {
        return call("output_state", {UID})["position"].get<double>() >= 24;
    })) << call("output_state", {UID}).dump();

    ASSERT_EQ(call("output_command", {UID, "volume", 35}), Json::object());
    // SOAP answers are text, hence "35" here and the number 35 from the API.
    EXPECT_EQ(net->ask("RenderingControl", "GetVolume", "CurrentVolume"), "35");
    EXPECT_EQ(call("output_state", {UID})["volume"], 35);

    // Releasing stops the track long before its 40 seconds are over, so "stopped" must come
    // without "ended".
    ASSERT_EQ(call("output_release", {UID}), Json::object());
    EXPECT_TRUE(eventually([&] { return transport() == "STOPPED"; }));
    EXPECT_FALSE(call("output_state", {UID})["ended"]) << "the user's stop is no end";
}

TEST_F(Gmediarender, StartsAtAPositionAndReportsTheEndOfTheTrack) {
    discover();
    ASSERT_EQ(call("output_play", {UID, 2, 30}), Json::object());
    EXPECT_TRUE(eventually(
        [&] {
            // Five seconds of play from zero could not reach 29, so the lower bound proves the
            // start position was used. The upper bound stays short of the end at 40.
            double at = call("output_state", {UID})["position"].get<double>();
            return at >= 29 && at < 39;
        },
        5))
        << call("output_state", {UID}).dump();
    // The two-second track replaces the long one and runs out by itself; this time "ended" has to
    // come.
    ASSERT_EQ(call("output_play", {UID, 1, 0}), Json::object());
    EXPECT_EQ(net->ask("AVTransport", "GetMediaInfo", "CurrentURI"), track_url(1));
    bool ended = eventually([&] { return call("output_state", {UID})["ended"] == true; }, 20);
    EXPECT_TRUE(ended) << call("output_state", {UID}).dump();
    EXPECT_EQ(call("output_state", {UID})["state"], "stopped");
}

// A paused track moved onto a renderer that was playing a longer one: it is paused where
// it was, with its own length, from the first state on, and resumes from there.
TEST_F(Gmediarender, APausedTrackMovedInKeepsItsPlaceAndLength) {
    discover();
    // Once in mid-track and once at the very start, where a position of zero is a real place to
    // keep.
    for (double from : {25.0, 0.0}) {
        SCOPED_TRACE(from);
        // The earlier track lasts 60 seconds, so a length left over from it falls outside the 39
        // to 41 accepted below.
        ASSERT_EQ(call("output_play", {UID, 5, 0}), Json::object());
        ASSERT_TRUE(eventually(
            [&] { return call("output_state", {UID})["position"].get<double>() >= 1; }));
        ASSERT_EQ(call("output_play", {UID, 2, from}), Json::object());
        ASSERT_EQ(call("output_command", {UID, "pause"}), Json::object());
        // Asked at once, without waiting for the renderer to settle: even this first answer must
        // carry the new track's length.
        Json first = call("output_state", {UID});
        EXPECT_NEAR(first["duration"].get<double>(), 40, 1) << first.dump();
        EXPECT_TRUE(eventually([&] { return transport() == "PAUSED_PLAYBACK"; })) << transport();
        Json s = call("output_state", {UID});
        EXPECT_EQ(s["state"], "paused") << s.dump();
        EXPECT_NEAR(s["position"].get<double>(), from, 1.5) << s.dump();
        EXPECT_NEAR(s["duration"].get<double>(), 40, 1) << s.dump();
        ASSERT_EQ(call("output_command", {UID, "play"}), Json::object());
        EXPECT_TRUE(eventually([&] {
            double at = call("output_state", {UID})["position"].get<double>();
            // From 25 the window is 26 up to 35, from 0 it is 1 up to 10. A track restarted at
            // zero could not get to 26 within the 15 seconds.
            return at >= from + 1 && at < from + 10;
        })) << call("output_state", {UID}).dump();
    }
}

TEST_F(Gmediarender, AHighResolutionFileArrivesAsItsCdQualityCopy) {
    discover();
    ASSERT_EQ(call("output_play", {UID, 3, 0}), Json::object());
    // The route is compat, not track: the renderer is given the converted copy and never the 96
    // kHz file.
    EXPECT_EQ(net->ask("AVTransport", "GetMediaInfo", "CurrentURI"),
              track_url(3, ".flac", "compat"));
    std::string meta = net->ask("AVTransport", "GetMediaInfo", "CurrentURIMetaData");
    EXPECT_NE(meta.find("http-get:*:audio/flac:*"), std::string::npos) << meta;
    // The copy was made before the renderer was told: it plays it to the end.
    EXPECT_TRUE(eventually([&] { return transport() == "PLAYING"; }));
    EXPECT_TRUE(eventually([&] { return call("output_state", {UID})["ended"] == true; }, 20));
}

TEST_F(Gmediarender, AnotherControllersStopIsNoEndAndItsOwnTrackIsNotOurs) {
    if (!can_run_other_controller())
        GTEST_SKIP() << "node or upnp-mediarenderer-client (npm ci in tests/e2e) missing";
    discover();
    ASSERT_EQ(call("output_play", {UID, 2, 0}), Json::object());
    // Two seconds into a track of 40, so the stop that follows is plainly midway.
    ASSERT_TRUE(
        eventually([&] { return call("output_state", {UID})["position"].get<double>() >= 2; }));

    other_controller({"stop"});
    ASSERT_TRUE(eventually([&] { return transport() == "STOPPED"; }));
    // The page polls every second; a stop midway must never read as the end.
    for (int i = 0; i < 8; ++i) {
        // Eight rounds of 250 ms cover two seconds, so two polls of the page. "taken" may be
        // absent from a state, which counts as false.
        Json s = call("output_state", {UID});
        EXPECT_FALSE(s["ended"]) << s.dump();
        EXPECT_FALSE(s.value("taken", false)) << s.dump();
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }

    ASSERT_EQ(call("output_play", {UID, 2, 0}), Json::object());
    // Well into our track, as when a listener picks up another app.
    ASSERT_TRUE(
        eventually([&] { return call("output_state", {UID})["position"].get<double>() >= 2; }));
    // Track 4 comes from the same server and lasts 40 seconds like ours, so the length cannot tell
    // them apart; the URI can.
    other_controller({"load", track_url(4)});
    // The renderer plays their track: by its own answers, it has moved into it.
    ASSERT_TRUE(eventually([&] {
        // Waiting until their track is two seconds in gives the later check its meaning: the zero
        // reported then cannot be the renderer's own position.
        return net->ask("AVTransport", "GetMediaInfo", "CurrentURI") == track_url(4) &&
               outputs::_seconds(net->ask("AVTransport", "GetPositionInfo", "RelTime")) >= 2;
    })) << net->ask("AVTransport", "GetPositionInfo", "RelTime");
    Json s = call("output_state", {UID});
    EXPECT_EQ(s.value("taken", false), true) << s.dump();
    EXPECT_FALSE(s["ended"]) << s.dump();
    EXPECT_EQ(s["position"], 0.0) << "their position is not ours";
    // The length still reported is that of our track 2.
    EXPECT_NEAR(s["duration"].get<double>(), 40, 0.5);

    // Played again, the renderer is ours once more.
    ASSERT_EQ(call("output_play", {UID, 1, 0}), Json::object());
    EXPECT_EQ(net->ask("AVTransport", "GetMediaInfo", "CurrentURI"), track_url(1));
    EXPECT_FALSE(call("output_state", {UID}).value("taken", false));
    EXPECT_TRUE(eventually([&] { return call("output_state", {UID})["ended"] == true; }, 20));
}

TEST_F(Gmediarender, ARendererThatVanishesGivesErrorsNotHangs) {
    discover();
    ASSERT_EQ(call("output_play", {UID, 2, 0}), Json::object());
    // The renderer goes away while the API still lists it and believes it is playing.
    net->stop();
    auto start = std::chrono::steady_clock::now();
    Json s = call("output_state", {UID});
    EXPECT_TRUE(s.contains("error")) << s.dump();
    EXPECT_TRUE(call("output_command", {UID, "pause"}).contains("error"));
    // The limit covers the state request and the pause together.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(25));
    // Discovery replaces the list, so the device is now unknown and the next state says so,
    // instead of reporting a failed connection.
    Json r = call("outputs_discover");
    EXPECT_EQ(r["devices"], Json::array());
    EXPECT_EQ(call("output_state", {UID}),
              Json({{"error", "Appareil introuvable, relancez la recherche."}}));
    // Shutting down must also return when the renderer it last played on is gone.
    api->shutdown();
}

}  // namespace
