// A second real UPnP renderer beside gmediarender: Debian's rygel with its GStreamer
// renderer, in network namespaces the test makes, found by SSDP, fed by the media server
// and checked through its own SOAP answers. Rygel takes a new port at each start, so a
// restart is a speaker coming back elsewhere.
#include <gtest/gtest.h>

#include "elvoria/api/api.hpp"
#include "elvoria/core/config.hpp"
#include "elvoria/core/i18n.hpp"
#include "elvoria/outputs/dlna/discover.hpp"
#include "elvoria/outputs/output.hpp"
#include "elvoria/outputs/registry.hpp"
#include "elvoria/server/media_server.hpp"
#include "tests/outputs/library_fixture.hpp"
#include "tests/outputs/rygel_net.hpp"
#include "tests/support/temp_dir.hpp"

using namespace elvoria;
using elvoria::testing::RygelNet;
using elvoria::testing::TempDir;

namespace {

// Drives the application's Api against a running rygel and checks the outcome twice: in what the
// Api reports and in what the renderer itself answers over SOAP. The fixture writes tones, puts
// them in a library, enters the network namespace, then starts the media server and the Api there.
// A test calls discover() first, because the uid it stores is an argument of the later output
// calls. Commands then go through call(), while transport() and renderer_position() ask the
// renderer directly, and eventually() polls until the two sides have caught up.
struct Rygel : ::testing::Test {
    // Declared first, so it is destroyed last, after the members that use files in it.
    TempDir dir;
    std::unique_ptr<RygelNet> net;
    std::unique_ptr<Config> config;
    std::unique_ptr<library::Library> lib;
    std::unique_ptr<server::MediaServer> media;
    std::unique_ptr<api::Api> api;
    std::string uid;

    // Skipping here leaves the pointers null and the test body unrun, but TearDown still runs.
    void SetUp() override {
        if (!elvoria::testing::can_run_rygel())
            GTEST_SKIP() << "needs root for network namespaces, rygel and dbus-run-session";
        using elvoria::testing::write_tone;
        const int mp3 = SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III;
        // A short album of three tracks, and a long one to pause and seek in.
        for (const char* name : {"one", "two", "three"})
            write_tone(dir / (std::string(name) + ".mp3"), mp3, 44100, 2);
        // At 40 seconds it leaves room to pause, seek to 25 and still be playing afterwards.
        write_tone(dir / "long.mp3", mp3, 44100, 40);
        lib =
            elvoria::testing::make_library(dir / "library.db", {{1, dir / "one.mp3", "One", 2},
                                                                {2, dir / "two.mp3", "Two", 2},
                                                                {3, dir / "three.mp3", "Three", 2},
                                                                {4, dir / "long.mp3", "Long", 40}});
        // Everything below binds in the program's namespace.
        net = std::make_unique<RygelNet>(dir.path());
        config = std::make_unique<Config>(dir / "config.json");
        // The media server's callback keeps this raw pointer, so the library has to outlive the
        // server. TearDown drops the server, and the library goes later with the fixture.
        auto* l = lib.get();
        media = std::make_unique<server::MediaServer>([l](std::int64_t id) { return l->track(id); },
                                                      0, nullptr, nullptr, dir / "web");
        media->start();
        api = std::make_unique<api::Api>(*config, dir / "debug.log",
                                         api::Services{lib.get(), media.get(), nullptr, nullptr});
        // Only the DLNA family is attached, so discovery does not look for other kinds of speaker.
        std::vector<outputs::Family> families;
        families.push_back(outputs::dlna::dlna_family());
        api->attach_outputs(std::make_shared<outputs::Outputs>(std::move(families)));
    }
    // Takes things down in reverse order of use. The Api holds pointers to the media server, so it
    // goes first, and the namespaces go last, once nothing here is serving in them. The null check
    // covers a skipped SetUp.
    void TearDown() override {
        if (media) media->stop();
        api.reset();
        media.reset();
        net.reset();
    }
    Json call(const std::string& m, Json args = Json::array()) { return api->call(m, args); }

    // Finds rygel's renderer among what the search lists, as the picker would.
    void discover() {
        Json r = call("outputs_discover");
        // Cleared so that a uid from an earlier search cannot satisfy the assertion below when the
        // renderer is not found.
        uid.clear();
        for (const auto& d : r["devices"])
            if (d["name"] == RygelNet::NAME) {
                EXPECT_EQ(d["kind"], "dlna");
                EXPECT_EQ(d["ip"], RygelNet::RENDERER_IP);
                uid = d["uid"].get<std::string>();
            }
        ASSERT_FALSE(uid.empty()) << r.dump();
    }
    // Bypasses the Api, so a state the program merely assumes cannot pass. A missing element reads
    // as an empty string and matches no state.
    std::string transport() {
        return net->ask("AVTransport", "GetTransportInfo", "CurrentTransportState");
    }
    double renderer_position() {
        return outputs::_seconds(net->ask("AVTransport", "GetPositionInfo", "RelTime"));
    }
    // Probes about every 100 ms and returns as soon as the probe holds. One last probe after the
    // deadline catches a change that came during the final sleep.
    bool eventually(const std::function<bool()>& probe, double seconds = 15) {
        auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (std::chrono::steady_clock::now() < end) {
            if (probe()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return probe();
    }
    // Another control point acting on the renderer from the program's side.
    void other_controller(const std::vector<std::string>& action) {
        // The script is started through ip netns exec because children do not share the namespace
        // this thread moved into. The action follows the renderer's location, as in "stop", or
        // "load" and a URL.
        const std::filesystem::path source = ELVORIA_SOURCE_DIR;
        std::vector<std::string> argv{
            "ip",           "netns",
            "exec",         net->program_namespace(),
            "node",         (source / "tests/outputs/other_controller.mjs").string(),
            net->location()};
        argv.insert(argv.end(), action.begin(), action.end());
        util::RunOptions o;
        o.timeout = std::chrono::seconds(30);
        auto r = util::run(argv, o);
        ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    }
    // Must match character for character the URL the program hands to the renderer, since tests
    // compare it with CurrentURI.
    std::string track_url(std::int64_t id) {
        return "http://" + std::string(RygelNet::PROGRAM_IP) + ":" + std::to_string(media->port()) +
               "/m/" + media->token() + "/track/" + std::to_string(id) + ".mp3";
    }
};

TEST_F(Rygel, ChainsAnAlbumThenPausesSeeksSetsTheVolumeAndStops) {
    discover();
    // As the page does: each end plays the next track, once.
    for (std::int64_t id : {1, 2, 3}) {
        SCOPED_TRACE(id);
        ASSERT_EQ(call("output_play", {uid, id, 0}), Json::object());
        EXPECT_EQ(net->ask("AVTransport", "GetMediaInfo", "CurrentURI"), track_url(id));
        // Seeing PLAYING first proves that the end awaited next belongs to this track and not to
        // the one before.
        ASSERT_TRUE(eventually([&] { return transport() == "PLAYING"; }));
        ASSERT_TRUE(eventually([&] { return call("output_state", {uid})["ended"] == true; }, 20))
            << call("output_state", {uid}).dump();
        EXPECT_EQ(transport(), "STOPPED");
    }

    ASSERT_EQ(call("output_play", {uid, 4, 0}), Json::object());
    ASSERT_TRUE(eventually([&] { return renderer_position() >= 1; }));
    EXPECT_NEAR(call("output_state", {uid})["duration"].get<double>(), 40, 1.5);

    ASSERT_EQ(call("output_command", {uid, "pause"}), Json::object());
    EXPECT_TRUE(eventually([&] { return transport() == "PAUSED_PLAYBACK"; }));
    EXPECT_EQ(call("output_state", {uid})["state"], "paused");
    ASSERT_EQ(call("output_command", {uid, "play"}), Json::object());
    EXPECT_TRUE(eventually([&] { return transport() == "PLAYING"; }));

    ASSERT_EQ(call("output_command", {uid, "seek", 25}), Json::object());
    // There is no upper bound since playback moves on. From the first seconds of the track, 15
    // seconds of waiting would not reach 24 without the seek.
    EXPECT_TRUE(eventually([&] { return renderer_position() >= 24; })) << renderer_position();
    EXPECT_GE(call("output_state", {uid})["position"].get<double>(), 24);

    // Rygel keeps the volume as a fraction: 50 comes back whole where 35 reads 34.
    ASSERT_EQ(call("output_command", {uid, "volume", 50}), Json::object());
    EXPECT_EQ(net->ask("RenderingControl", "GetVolume", "CurrentVolume"), "50");
    EXPECT_EQ(call("output_state", {uid})["volume"], 50);

    ASSERT_EQ(call("output_command", {uid, "stop"}), Json::object());
    EXPECT_TRUE(eventually([&] { return transport() == "STOPPED"; }));
    // The renderer reads STOPPED here just as after a natural end, so the transport state alone
    // cannot decide ended.
    EXPECT_FALSE(call("output_state", {uid})["ended"]) << "the user's stop is no end";
}

TEST_F(Rygel, AnotherControllersStopIsNoEndAndItsOwnTrackIsNotOurs) {
    const std::filesystem::path source = ELVORIA_SOURCE_DIR;
    if (!util::find_on_path("node") ||
        !std::filesystem::exists(source / "tests/e2e/node_modules/upnp-mediarenderer-client"))
        GTEST_SKIP() << "node or upnp-mediarenderer-client (npm ci in tests/e2e) missing";
    discover();
    ASSERT_EQ(call("output_play", {uid, 4, 0}), Json::object());
    // Two seconds into a 40 second track, so the stop that follows is far from the natural end.
    ASSERT_TRUE(eventually([&] { return renderer_position() >= 2; }));
    other_controller({"stop"});
    ASSERT_TRUE(eventually([&] { return transport() == "STOPPED"; }));
    // Eight polls 250 ms apart watch for about two seconds, since a false end could show up only
    // in a later poll.
    for (int i = 0; i < 8; ++i) {
        Json s = call("output_state", {uid});
        EXPECT_FALSE(s["ended"]) << s.dump();
        EXPECT_FALSE(s.value("taken", false)) << s.dump();
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }

    ASSERT_EQ(call("output_play", {uid, 4, 0}), Json::object());
    ASSERT_TRUE(eventually([&] { return renderer_position() >= 2; }));
    // Track 1 comes from the same media server, yet it counts as foreign because the program last
    // played track 4.
    other_controller({"load", track_url(1)});
    // Both conditions must hold in one probe: the new URI alone does not show that the other track
    // is playing.
    ASSERT_TRUE(eventually([&] {
        return net->ask("AVTransport", "GetPositionInfo", "TrackURI") == track_url(1) &&
               transport() == "PLAYING";
    }));
    // One snapshot serves the checks below, so they describe the same moment.
    Json s = call("output_state", {uid});
    EXPECT_EQ(s.value("taken", false), true) << s.dump();
    EXPECT_FALSE(s["ended"]) << s.dump();
    EXPECT_EQ(s["position"], 0.0);
    // The duration stays that of track 4, about 40, and not the 2 seconds of the track now
    // playing.
    EXPECT_NEAR(s["duration"].get<double>(), 40, 0.5) << "their length is not ours";
    // Their short track ends: still theirs, no end of ours.
    ASSERT_TRUE(eventually([&] { return transport() == "STOPPED"; }));
    EXPECT_FALSE(call("output_state", {uid})["ended"]);
}

TEST_F(Rygel, BackOnANewPortItIsNamedUntilFoundAgainThenPlaysThere) {
    // The language is global to the process, so it is put back even when a fatal assertion leaves
    // the test early.
    struct LangGuard {
        const char* saved = i18n::LANG.load();
        ~LangGuard() { i18n::LANG.store(saved); }
    } guard;
    i18n::LANG.store("fr");
    discover();
    ASSERT_EQ(call("output_play", {uid, 4, 0}), Json::object());
    ASSERT_TRUE(eventually([&] { return transport() == "PLAYING"; }));
    // A copy, because start() replaces the description that info() refers to.
    const std::string before = net->info().avt.control;

    net->start();
    // With an unchanged address the next call would reach the renderer and the unreachable case
    // would go untested.
    ASSERT_NE(net->info().avt.control, before) << "rygel kept its port";
    // The Api still holds the old address, and the error names the speaker in the language set
    // above.
    EXPECT_EQ(call("output_play", {uid, 4, 0}),
              Json({{"error", std::string("Enceinte ") + RygelNet::NAME + " injoignable"}}));

    // Kept aside because discover() overwrites uid. The identity has to survive the move to
    // another port, or a saved choice of speaker would be lost.
    const std::string same = uid;
    discover();
    EXPECT_EQ(uid, same);
    ASSERT_EQ(call("output_play", {uid, 4, 0}), Json::object());
    // ask() uses the description read after the restart, so this answer comes from the new port.
    EXPECT_EQ(net->ask("AVTransport", "GetMediaInfo", "CurrentURI"), track_url(4));
    EXPECT_TRUE(eventually([&] { return renderer_position() >= 1; }));
    EXPECT_EQ(call("output_state", {uid})["state"], "playing");
}

}  // namespace
