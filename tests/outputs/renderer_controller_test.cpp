// The stand-in renderer of tests/fakes described as real renderers describe themselves,
// driven by a control point nobody here wrote (npm's upnp-mediarenderer-client) and then
// by our own DLNA output, in network namespaces the test makes.
#include <gtest/gtest.h>

#include "elvoria/outputs/dlna/description.hpp"
#include "elvoria/outputs/dlna/dlna_output.hpp"
#include "elvoria/outputs/dlna/http.hpp"
#include "elvoria/outputs/dlna/upnp.hpp"
#include "elvoria/util/process.hpp"
#include "tests/outputs/fake_device.hpp"
#include "tests/outputs/fake_renderer.hpp"
#include "tests/support/netns.hpp"

using namespace elvoria;
using namespace elvoria::outputs;
using elvoria::testing::FakeRenderer;

namespace {

// The test thread and the Node client sit at the first address, the renderer at the second, each
// in its own namespace.
constexpr const char* CONTROLLER_IP = "10.79.7.1";
constexpr const char* RENDERER_IP = "10.79.7.2";

std::filesystem::path source() {
    return ELVORIA_SOURCE_DIR;
}

// SetUp leaves the test thread inside the first namespace, and each test then calls start() for
// the kind of device it wants. The renderer runs in the second namespace, so net has to exist
// before it and outlast it.
struct RendererController : ::testing::Test {
    std::unique_ptr<elvoria::testing::NamespacePair> net;
    std::unique_ptr<FakeRenderer> renderer;

    // A skip here returns early and the test body is not run. Both pointers are then still null,
    // which TearDown accepts.
    void SetUp() override {
        if (!elvoria::testing::can_make_namespaces())
            GTEST_SKIP() << "needs root for network namespaces";
        if (!util::find_on_path("node") ||
            !std::filesystem::exists(source() / "tests/e2e/node_modules/upnp-mediarenderer-client"))
            GTEST_SKIP() << "node or upnp-mediarenderer-client (npm ci in tests/e2e) missing";
        // Children come from one thread made at the first spawn: made before the move.
        util::spawn({"/bin/true"}).wait();
        net = std::make_unique<elvoria::testing::NamespacePair>(
            'u', CONTROLLER_IP, std::vector<std::string>{RENDERER_IP});
        // From here on, requests made by the test thread itself, such as those of DlnaOutput,
        // leave from the controller's side.
        net->enter_first();
    }
    // A plain renderer, or a Yamaha MusicCast one.
    void start(bool musiccast) {
        // The old renderer must go first: assigning over it would build the new one while the old
        // still held the same address.
        renderer.reset();
        // Only manufacturer, model and the musiccast flag differ between the two kinds. The length
        // 0:03:25 is 3 * 60 + 25 = 205 seconds, the figure both tests look for.
        renderer = std::make_unique<FakeRenderer>(
            Json{{"bind", RENDERER_IP},
                 {"device",
                  {{"name", "Salle à manger"},
                   {"udn", "uuid:2f402f80-da50-11e1-9b23-00226c123456"},
                   {"manufacturer", musiccast ? "Yamaha Corporation" : "Acme"},
                   {"model", musiccast ? "WX-021" : "Box 2"},
                   {"musiccast", musiccast}}},
                 {"state", {{"duration", "0:03:25"}}}},
            net->in_second({}));
    }
    void TearDown() override {
        renderer.reset();
        net.reset();
    }
    // Selects records by the presence of a member, whatever its value, where the renderer's own
    // calls() selects by action name.
    std::vector<Json> calls(const std::string& key) {
        std::vector<Json> out;
        // Kept in a variable because the loop walks a reference into it; a temporary would be gone
        // before the first turn.
        const Json all = renderer->state();
        for (const auto& c : all["calls"])
            if (c.contains(key)) out.push_back(c);
        return out;
    }
    std::string argument(const Json& call, const std::string& name) {
        std::string body = call["body"];
        auto open = body.find("<" + name + ">");
        auto close = body.find("</" + name + ">");
        if (open == std::string::npos || close == std::string::npos) return "<none>";
        open += name.size() + 2;
        return body.substr(open, close - open);
    }
};

}  // namespace

TEST_F(RendererController, AControllerLoadsPlaysPausesSeeksSetsTheVolumeAndHearsEvents) {
    for (bool musiccast : {false, true}) {
        SCOPED_TRACE(musiccast ? "MusicCast" : "DLNA");
        start(musiccast);
        // The test starts no server at this URL; it only follows the text through to CurrentURI.
        const std::string media = std::string("http://") + CONTROLLER_IP + ":9/m/tok/track/4.mp3";
        util::RunOptions o;
        o.timeout = std::chrono::seconds(60);
        auto r = util::run({"ip", "netns", "exec", net->first(), "node",
                            (source() / "tests/outputs/renderer_controller.mjs").string(),
                            renderer->url("/description.xml"), media},
                           o);
        ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
        // All of standard output is parsed, so the script may print nothing there but its JSON.
        Json seen = Json::parse(r.out);
        // Position and volume are matched again below against the Seek and SetVolume requests the
        // renderer received, so both ends of the exchange must agree.
        EXPECT_EQ(seen["position"], 42);
        EXPECT_EQ(seen["volume"], 37);
        EXPECT_EQ(seen["duration"], 205);
        auto sinks = seen["sinks"].get<std::vector<std::string>>();
        EXPECT_NE(std::find(sinks.begin(), sinks.end(), "audio/mpeg"), sinks.end());
        EXPECT_NE(std::find(sinks.begin(), sinks.end(), "audio/flac"), sinks.end());
        // Every change came as an event, in order, after the whole state.
        std::vector<std::string> states = seen["states"];
        ASSERT_FALSE(states.empty());
        EXPECT_EQ(states.front(), "NO_MEDIA_PRESENT");
        // True when b comes somewhere after the first a, with other states allowed between them,
        // since a renderer may pass through some of its own. The sequence PLAYING,
        // PAUSED_PLAYBACK, PLAYING satisfies both checks below: paused, then resumed.
        auto after = [&](const std::string& a, const std::string& b) {
            auto i = std::find(states.begin(), states.end(), a);
            return i != states.end() && std::find(i, states.end(), b) != states.end();
        };
        EXPECT_TRUE(after("PLAYING", "PAUSED_PLAYBACK")) << seen["states"].dump();
        EXPECT_TRUE(after("PAUSED_PLAYBACK", "PLAYING")) << seen["states"].dump();
        EXPECT_EQ(states.back(), "STOPPED") << seen["states"].dump();

        ASSERT_EQ(calls("subscribe").size(), 1u);
        EXPECT_EQ(calls("subscribe")[0]["subscribe"], "/AVTransport/event");
        for (const auto& c : renderer->calls("SetAVTransportURI")) {
            EXPECT_EQ(argument(c, "CurrentURI"), media);
            EXPECT_EQ(argument(c, "InstanceID"), "0");
        }
        auto seeks = renderer->calls("Seek");
        ASSERT_EQ(seeks.size(), 1u);
        EXPECT_EQ(argument(seeks[0], "Unit"), "REL_TIME");
        // This client writes two digits for the hours; our own output writes one, as the next test
        // shows.
        EXPECT_EQ(argument(seeks[0], "Target"), "00:00:42");
        auto volumes = renderer->calls("SetVolume");
        ASSERT_EQ(volumes.size(), 1u);
        EXPECT_EQ(argument(volumes[0], "Channel"), "Master");
        EXPECT_EQ(argument(volumes[0], "DesiredVolume"), "37");
    }
}

TEST_F(RendererController, OurOutputsDriveTheSameDescriptions) {
    for (bool musiccast : {false, true}) {
        SCOPED_TRACE(musiccast ? "MusicCast" : "DLNA");
        start(musiccast);
        const std::string location = renderer->url("/description.xml");
        // The description's address goes in with its body, and the control URLs must come out
        // absolute, on the renderer's own host.
        auto info =
            dlna::parse_description(dlna::http_fetch(location, 5, dlna::MAX_XML).body, location);
        ASSERT_TRUE(info);
        EXPECT_EQ(info->name, "Salle à manger");
        EXPECT_EQ(info->avt.control, renderer->url("/AVTransport/control"));
        // The rendering service is optional in a description, so it is checked before it is
        // dereferenced.
        ASSERT_TRUE(info->rc);
        EXPECT_EQ(info->rc->control, renderer->url("/RenderingControl/control"));
        if (musiccast) {
            EXPECT_EQ(info->yxc, renderer->url("/YamahaExtendedControl/v1/"));
        } else {
            EXPECT_TRUE(info->yxc.empty());
        }
        // Held through the base type so that the same calls below go to either class.
        std::unique_ptr<dlna::DlnaOutput> made =
            musiccast ? std::make_unique<dlna::MusicCastOutput>(*info)
                      : std::make_unique<dlna::DlnaOutput>(*info);
        auto& out = *made;
        Media m;
        m.title = "Première";
        m.duration = 205;
        m.url = std::string("http://") + CONTROLLER_IP + ":9/m/tok/track/4.mp3";
        m.mime = "audio/mpeg";
        out.play(m);
        Json s = out.state();
        EXPECT_EQ(s["state"], "playing");
        EXPECT_DOUBLE_EQ(s["duration"].get<double>(), 205);
        out.command("volume", 22);
        EXPECT_EQ(out.state()["volume"], 22);
        out.command("pause", Json());
        EXPECT_EQ(out.state()["state"], "paused");
        // 61 seconds is one minute and one second, hence 0:01:01. Finding a single Seek also shows
        // that play sent none for a Media given no position.
        out.command("seek", 61);
        auto seeks = renderer->calls("Seek");
        ASSERT_EQ(seeks.size(), 1u);
        EXPECT_EQ(argument(seeks[0], "Unit"), "REL_TIME");
        EXPECT_EQ(argument(seeks[0], "Target"), "0:01:01");
        // A MusicCast device is woken through its Extended Control before it plays.
        EXPECT_EQ(renderer->state().value("power", "standby"), musiccast ? "on" : "standby");
    }
}
