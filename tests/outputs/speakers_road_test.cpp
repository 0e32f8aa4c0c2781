// The whole road for HEOS, BluOS and LinkPlay devices on loopback: the playback API hands
// each fake device a URL of the real media server, and the device downloads the track
// from it as a speaker would; HEOS seeks by fetching the decoded audio from a second.
#include <gtest/gtest.h>

#include "elvoria/api/api.hpp"
#include "elvoria/core/config.hpp"
#include "elvoria/outputs/bluos/bluos.hpp"
#include "elvoria/outputs/heos/heos.hpp"
#include "elvoria/outputs/linkplay/linkplay.hpp"
#include "elvoria/outputs/registry.hpp"
#include "elvoria/retro/formats.hpp"
#include "elvoria/retro/renderer.hpp"
#include "elvoria/retro/tools.hpp"
#include "elvoria/server/media_server.hpp"
#include "tests/outputs/fake_device.hpp"
#include "tests/outputs/library_fixture.hpp"
#include "tests/support/temp_dir.hpp"

using namespace elvoria;
using elvoria::testing::eventually;
using elvoria::testing::FakeDevice;
using elvoria::testing::TempDir;

namespace {

// Everything is real except the three devices: library, renderer, media server and API run in this
// process, and each fake is given a URL to download from. Members are destroyed in reverse order,
// so the directory outlives whatever uses files in it, and the library outlives the server that
// looks tracks up in it.
struct Road : ::testing::Test {
    TempDir dir;
    std::unique_ptr<Config> config;
    std::unique_ptr<library::Library> lib;
    std::unique_ptr<retro::Tools> tools;
    std::unique_ptr<retro::Formats> formats;
    std::shared_ptr<retro::Renderer> renderer;
    std::unique_ptr<server::MediaServer> media;
    std::unique_ptr<api::Api> api;
    std::unique_ptr<FakeDevice> heos, bluos, linkplay;
    std::shared_ptr<outputs::heos::HeosDiscovery> heos_discovery;

    void SetUp() override {
        const int mp3 = SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III;
        elvoria::testing::write_tone(dir / "long.mp3", mp3, 44100, 40);
        // The track gets id 2, which the test passes to `output_play` and expects in the URL, and
        // lasts 40 s so that a seek to 30 leaves a measurable rest.
        lib =
            elvoria::testing::make_library(dir / "library.db", {{2, dir / "long.mp3", "Long", 40}});
        config = std::make_unique<Config>(dir / "config.json");
        tools = std::make_unique<retro::Tools>(retro::Tools::locate(dir / "tools"));
        formats = std::make_unique<retro::Formats>(*tools, nullptr);
        renderer =
            std::make_shared<retro::Renderer>(dir / "render", nullptr, nullptr, nullptr, nullptr,
                                              retro::default_converters(*tools, *formats, nullptr));
        // The lookup captures a plain pointer because a `unique_ptr` can't be copied into it. The
        // library must therefore stay alive until the media server has stopped.
        auto* l = lib.get();
        media = std::make_unique<server::MediaServer>([l](std::int64_t id) { return l->track(id); },
                                                      0, nullptr, renderer, dir / "web");
        media->start();
        api = std::make_unique<api::Api>(*config, dir / "debug.log",
                                         api::Services{lib.get(), media.get(), nullptr, nullptr});

        // The player's pid becomes its identity: 3 gives the uid "heos:3". Port 0 lets the system
        // choose, and the port in use is read back from the fake.
        heos = std::make_unique<FakeDevice>(
            "heos_device.py",
            Json{{"ip", "127.0.0.1"},
                 {"port", 0},
                 {"play_seconds", 30},
                 {"players",
                  {{{"pid", 3}, {"name", "Salon"}, {"model", "HEOS 3"}, {"ip", "127.0.0.1"}}}},
                 {"groups", Json::array()}},
            dir.path());
        bluos = std::make_unique<FakeDevice>(
            "bluos_player.py",
            Json{{"ip", "127.0.0.1"}, {"port", 0}, {"name", "Node"}, {"play_seconds", 30}},
            dir.path());
        // The LinkPlay fake serves HTTPS and needs a certificate, so a self-signed one is made
        // here. `-nodes` leaves the key without a passphrase, which nobody could type in, and the
        // long timeout allows for slow RSA key generation.
        util::RunOptions o;
        o.timeout = std::chrono::seconds(60);
        ASSERT_TRUE(util::run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes",
                               "-keyout", (dir / "key.pem").string(), "-out",
                               (dir / "cert.pem").string(), "-days", "2", "-subj", "/CN=wiim"},
                              o)
                        .ok());
        linkplay =
            std::make_unique<FakeDevice>("linkplay_device.py",
                                         Json{{"ip", "127.0.0.1"},
                                              {"https_port", 0},
                                              {"http_port", 0},
                                              {"cert", (dir / "cert.pem").string()},
                                              {"key", (dir / "key.pem").string()},
                                              {"play_seconds", 30},
                                              {"status", {{"uuid", "W1"}, {"DeviceName", "WiiM"}}}},
                                         dir.path());

        // Discovery itself is tested in namespaces; here each family finds its fake.
        std::vector<outputs::Family> families;
        outputs::Family dlna;
        dlna.key = "dlna";
        outputs::linkplay::Ports ports{linkplay->port(0), linkplay->port(1)};
        // LinkPlay devices come in through the DLNA family, where a claim turns a renderer into a
        // LinkPlay output. The uid comes from the device's own status, hence "linkplay:W1" and not
        // something made from "uuid:w".
        dlna.discover = [ports](double) {
            outputs::dlna::RendererInfo info;
            info.udn = "uuid:w";
            info.host = "127.0.0.1";
            return outputs::Devices{outputs::linkplay::linkplay_claim(ports)(info)};
        };
        families.push_back(dlna);
        heos_discovery = std::make_shared<outputs::heos::HeosDiscovery>(
            [](double) { return std::vector<std::string>{"127.0.0.1"}; }, heos->port());
        families.push_back(outputs::heos::heos_family(heos_discovery));
        outputs::Family blu;
        blu.key = "bluos";
        // The port is copied into the lambda, so the family doesn't depend on the fixture's
        // pointer to the fake.
        blu.discover = [port = bluos->port()](double) {
            return outputs::Devices{outputs::bluos::bluos_info("127.0.0.1", port)};
        };
        families.push_back(blu);
        api->attach_outputs(std::make_shared<outputs::Outputs>(std::move(families)));
    }
    // GoogleTest also runs this when SetUp stopped halfway, hence the null checks. The API goes
    // first because it holds plain pointers to the media server and the library.
    void TearDown() override {
        if (api) api->shutdown();
        if (media) media->stop();
        api.reset();
        media.reset();
    }
    Json call(const std::string& m, Json args = Json::array()) { return api->call(m, args); }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(media->port()); }
    // The fake writes its log on its own time, so a line is waited for rather than checked once.
    static bool fake_logged(const FakeDevice& fake, const std::string& line) {
        return eventually([&] { return fake.logged(line); });
    }
    // The size a device downloaded from a URL under `prefix`, or -1.
    static long fetched(const FakeDevice& fake, const std::string& prefix) {
        for (const auto& line : fake.log()) {
            // A line reads "fetched", the URL, then the size, so the number is whatever follows
            // the last space. Only the first matching download counts.
            if (line.rfind("fetched " + prefix, 0) != 0) continue;
            return std::stol(line.substr(line.rfind(' ') + 1));
        }
        return -1;
    }
};

}  // namespace

TEST_F(Road, EachFamilyFetchesTheTrackFromTheMediaServer) {
    Json found = call("outputs_discover");
    ASSERT_EQ(found["devices"].size(), 3u) << found.dump();
    // Comparing with the size of the file on disk shows that the device received the whole track
    // and not just its beginning.
    const auto size = static_cast<long>(std::filesystem::file_size(dir / "long.mp3"));
    struct Case {
        const char* uid;
        FakeDevice* fake;
    };
    // Needs a variable of its own: `cases` keeps only the `c_str()` pointer, which must stay valid
    // through the loop.
    const std::string blu_uid = "bluos:127.0.0.1:" + std::to_string(bluos->port());
    const Case cases[] = {
        {"heos:3", heos.get()}, {blu_uid.c_str(), bluos.get()}, {"linkplay:W1", linkplay.get()}};
    const std::string track = base() + "/m/" + media->token() + "/track/2.mp3";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.uid);
        // The arguments are the device, the track id and the start position. An empty object is
        // the answer for success.
        ASSERT_EQ(call("output_play", {c.uid, 2, 0}), Json::object());
        EXPECT_TRUE(eventually([&] { return fetched(*c.fake, track) == size; }))
            << fetched(*c.fake, track);
        EXPECT_TRUE(eventually([&] { return call("output_state", {c.uid})["state"] == "playing"; }))
            << call("output_state", {c.uid}).dump();
    }

    // HEOS seeks by playing the decoded audio from that second: a WAV of the rest.
    ASSERT_EQ(call("output_command", {"heos:3", "seek", 30}), Json::object());
    // The expected URL is asked of the server itself, so it has to come out the same for the same
    // track and second as the one handed to the device.
    const std::string pcm = media->pcm_url(*lib->track(2), 30);
    EXPECT_TRUE(fake_logged(*heos, "heos://browse/play_stream?pid=3&url=" + pcm));
    // Ten seconds of 16-bit stereo at 44.1 kHz, give or take the header.
    EXPECT_TRUE(eventually([&] {
        // The rest is 40 - 30 = 10 s, at 44100 frames of 4 bytes: 1,764,000 bytes, accepted within
        // 10 percent. The whole track would be about 7 million and fail, and the -1 of a download
        // not yet logged keeps the wait going.
        long n = fetched(*heos, pcm);
        return n > 10 * 44100 * 4 * 9 / 10 && n < 10 * 44100 * 4 * 11 / 10;
    })) << fetched(*heos, pcm);
    Json s = call("output_state", {"heos:3"});
    // The device is playing a stream that starts at second 30, yet position and duration must
    // still refer to the whole track: at least 30 s, out of about 40 rather than 10.
    EXPECT_GE(s["position"].get<double>(), 30.0);
    EXPECT_NEAR(s["duration"].get<double>(), 40, 1.5);
}
