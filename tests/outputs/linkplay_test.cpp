// LinkPlay devices against a fake speaking "httpapi.asp" over HTTPS with a certificate
// made by the test, and over HTTP; and the claim made on a renderer during DLNA
// discovery, in network namespaces the test makes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "elvoria/outputs/dlna/discover.hpp"
#include "elvoria/outputs/linkplay/linkplay.hpp"
#include "tests/fakes/fake_http.hpp"
#include "tests/mdns/link.hpp"
#include "tests/outputs/fake_device.hpp"
#include "tests/support/deep_json.hpp"
#include "tests/support/temp_dir.hpp"

using namespace elvoria;
using namespace elvoria::outputs;
using namespace elvoria::outputs::linkplay;
using elvoria::testing::eventually;
using elvoria::testing::FakeDevice;
using elvoria::testing::FakeHttp;
using elvoria::testing::FakeRequest;
using elvoria::testing::FakeResponse;
using elvoria::testing::TempDir;

// Escaping works byte by byte on UTF-8, so "é" becomes the two escapes %C3%A9. Colons and slashes
// must stay bare because a play command carries a whole URL after its own colons; the characters
// that would split or end a query, such as "&", "=" and "?", are escaped.
TEST(LinkPlayText, CommandsKeepTheirPunctuation) {
    EXPECT_EQ(linkplay_encode("setPlayerCmd:play:http://10.0.0.2:8765/m/t/1.mp3"),
              "setPlayerCmd:play:http://10.0.0.2:8765/m/t/1.mp3");
    EXPECT_EQ(linkplay_encode("a b&c=d?é~"), "a%20b%26c%3Dd%3F%C3%A9~");
}

// Positions and lengths arrive in milliseconds and come out in seconds: "61500" gives 61.5.
// Numbers are accepted bare or as strings, the status is lowercased, and a field that can't be
// read falls back to 0 or to no volume without failing the whole answer.
TEST(LinkPlayText, PlayerStatusFields) {
    struct Case {
        const char* json;
        std::string status;
        double position, duration;
        // Empty means the level is unknown, which differs from 0: "-1", "" and "12.5" all end up
        // here.
        std::optional<int> volume;
    } cases[] = {
        {R"({"status":"PLAY","curpos":"61500","totlen":"200000","vol":"35"})", "play", 61.5, 200,
         35},
        {R"({"status":"pause","curpos":1000,"totlen":0,"vol":7})", "pause", 1, 0, 7},
        {R"({"status":"stop","vol":"-1"})", "stop", 0, 0, std::nullopt},
        {R"({"vol":"","curpos":"x"})", "", 0, 0, std::nullopt},
        {R"({"vol":"12.5","totlen":null,"status":3})", "3", 0, 0, std::nullopt},
    };
    for (const auto& c : cases) {
        PlayerStatus s = parse_player_status(c.json);
        EXPECT_EQ(s.status, c.status) << c.json;
        EXPECT_DOUBLE_EQ(s.position, c.position) << c.json;
        EXPECT_DOUBLE_EQ(s.duration, c.duration) << c.json;
        EXPECT_EQ(s.volume, c.volume) << c.json;
    }
    // Only a JSON object counts as a status. Plain text, an array, an empty body and truncated
    // JSON all throw, unlike a bad field inside an object.
    for (const char* bad : {"OK", "[1]", "", "{\"status\":"})
        EXPECT_THROW(parse_player_status(bad), std::runtime_error) << bad;
}

TEST(LinkPlayText, HostsOutsideTheLocalNetworkAreRefusedUnasked) {
    for (const char* host : {"8.8.8.8", "100.64.0.1", "speaker.local", ""}) {
        try {
            linkplay_get(host, "getStatusEx");
            ADD_FAILURE() << host;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "adresse hors du réseau local") << host;
        }
        // The probe turns the same refusal into an empty result, so its caller needs no try block.
        EXPECT_FALSE(linkplay_probe(host)) << host;
    }
}

namespace {

// Counts connections to a loopback port and closes each: a scheme nobody should try.
struct Doorbell {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    unsigned short port = 0;
    std::atomic<int> rings{0};
    std::atomic<bool> stop{false};
    std::thread thread;
    // The port in the address is left at zero, so the kernel picks a free one and getsockname
    // reads it back. The thread starts last, once the socket is listening and the port is known.
    Doorbell() {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd, 16);
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
        thread = std::thread([this] {
            while (!stop) {
                int c = ::accept(fd, nullptr, nullptr);
                if (c < 0) break;
                // Checked again after accept, so that a connection arriving during teardown isn't
                // counted.
                if (!stop) ++rings;
                ::close(c);
            }
        });
    }
    ~Doorbell() {
        // The flag goes up first, then the shutdown wakes the thread out of its blocking accept;
        // without that wake-up the join could wait forever.
        stop = true;
        ::shutdown(fd, SHUT_RDWR);
        ::close(fd);
        thread.join();
    }
};

// Each test gets its own certificate, media server and, once it calls start(), fake device. The
// directory is declared first and so destroyed last, because the fake is configured with
// certificate files that live in it.
struct LinkPlay : ::testing::Test {
    TempDir dir;
    std::unique_ptr<FakeDevice> fake;
    // Whatever the path, the body is 3000 bytes; the playback test looks for that size in the
    // device's log of what it fetched.
    FakeHttp media{[](const FakeRequest&) { return FakeResponse(200, std::string(3000, 'l')); }};
    Ports ports;

    // The key is written without a passphrase so the fake can load it unattended. If openssl
    // fails, the fatal assertion keeps the test body from running.
    void SetUp() override {
        util::RunOptions o;
        o.timeout = std::chrono::seconds(60);
        auto r = util::run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                            (dir / "key.pem").string(), "-out", (dir / "cert.pem").string(),
                            "-days", "2", "-subj", "/CN=linkplay-test"},
                           o);
        ASSERT_TRUE(r.ok()) << r.err;
    }
    // Both schemes by default; a null port leaves that scheme out.
    void start(Json extra = Json::object()) {
        Json config{{"ip", "127.0.0.1"},
                    {"https_port", 0},
                    {"http_port", 0},
                    {"cert", (dir / "cert.pem").string()},
                    {"key", (dir / "key.pem").string()},
                    {"play_seconds", 4},
                    {"status",
                     {{"uuid", "FF31F09E49BA274A8FB72CBC"},
                      {"DeviceName", "WiiM Salon"},
                      {"project", "WiiM_Pro_with_gc4a"}}}};
        // The merge replaces whole top-level keys: a test passing its own "status" loses the
        // default uuid, name and project together, which the fallback test relies on.
        config.update(extra);
        fake = std::make_unique<FakeDevice>("linkplay_device.py", config, dir.path());
        // Port 0 in the configuration asks for a free port, so the real numbers are read back
        // here, HTTPS first. This overwrites both fields: a test that wants another port must set
        // it after start().
        ports.https = fake->port(0);
        ports.http = fake->port(1);
    }
    // Stands for what DLNA discovery would hand to a claim. Its values differ from the fake's
    // status on purpose, so a test can tell which source an identity came from.
    dlna::RendererInfo renderer() {
        dlna::RendererInfo info;
        info.udn = "uuid:renderer-udn";
        info.name = "Renderer name";
        info.manufacturer = "Linkplay";
        info.model = "WiiM Mini";
        info.host = "127.0.0.1";
        return info;
    }
    // Goes through the claim, as discovery does, so the device is probed on the way. The result is
    // null when the claim declines, hence the assertion on it before use.
    std::shared_ptr<LinkPlayOutput> device() {
        auto d = linkplay_claim(ports)(renderer());
        return std::dynamic_pointer_cast<LinkPlayOutput>(d);
    }
    // The URL doesn't depend on the arguments, so track().url in an expectation matches any track
    // played.
    Media track(double position = 0, double duration = 0) {
        Media m;
        m.url = media.base() + "/m/tok/4.mp3";
        m.position = position;
        m.duration = duration;
        return m;
    }
};

}  // namespace

TEST(LinkPlayProbe, AnAnswerNestedTooDeepIsNoDevice) {
    struct Case {
        std::string answer;
        bool device;
    };
    // The first answer is well formed and must be recognised; it shows that the route below works,
    // so the refusals that follow come from the nesting alone.
    std::vector<Case> cases = {{R"({"uuid": "FF31F09E-1234", "DeviceName": "WiiM"})", true}};
    for (auto& deep : elvoria::testing::deep_documents()) cases.push_back({std::move(deep), false});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer.substr(0, 40));
        FakeHttp http{[&c](const FakeRequest&) { return FakeResponse(200, c.answer); }};
        // HTTPS connections are accepted and closed at once, so the probe has to go on to plain
        // HTTP, where the answer under test is waiting.
        Doorbell no_https;
        Ports ports;
        ports.https = no_https.port;
        ports.http = static_cast<unsigned short>(http.port());
        EXPECT_EQ(linkplay_probe("127.0.0.1", ports).has_value(), c.device);
        if (!c.device) {
            EXPECT_THROW(parse_player_status(c.answer), std::runtime_error);
        }
    }
}

TEST_F(LinkPlay, ASelfSignedDeviceAnswersOverHttps) {
    start();
    auto d = device();
    ASSERT_TRUE(d);
    EXPECT_EQ(d->scheme(), "https");
    // Name, model and uid come from the device's own status, not from the renderer that led to it.
    EXPECT_EQ(d->describe(), Json({{"uid", "linkplay:FF31F09E49BA274A8FB72CBC"},
                                   {"name", "WiiM Salon"},
                                   {"kind", "linkplay"},
                                   {"model", "WiiM_Pro_with_gc4a"},
                                   {"ip", "127.0.0.1"}}));
    // Volume is clamped to 100 before it is sent.
    d->command("volume", 120);
    EXPECT_TRUE(fake->logged("https setPlayerCmd:vol:100"));
    EXPECT_EQ(fake->count_prefix("http "), 0u);
}

TEST_F(LinkPlay, AnHttpOnlyDeviceIsRememberedAsSuch) {
    Doorbell closed_https;
    start({{"https_port", nullptr}});
    // Set after start(), which has just overwritten the ports.
    ports.https = closed_https.port;
    auto d = device();
    ASSERT_TRUE(d);
    EXPECT_EQ(d->scheme(), "http");
    // The single ring is the probe trying HTTPS first. The count must still be 1 after a command
    // and a state request, which shows that both went straight to HTTP.
    EXPECT_EQ(closed_https.rings, 1);
    d->command("pause", Json());
    d->state();
    EXPECT_TRUE(fake->logged("http setPlayerCmd:pause"));
    EXPECT_EQ(closed_https.rings, 1);
}

TEST_F(LinkPlay, WhatIsNotALinkPlayDeviceStaysARenderer) {
    struct Case {
        // An object with no identifying field, an array and a bare string: valid JSON in each
        // case, yet not enough for a claim. A DeviceName alone, below, is enough.
        Json status;
    } cases[] = {{Json{{"firmware", "4.6"}}}, {Json::array({1, 2})}, {"OK"}};
    for (const auto& c : cases) {
        start({{"status", c.status}});
        EXPECT_FALSE(linkplay_claim(ports)(renderer())) << c.status.dump();
    }
    start({{"status", {{"DeviceName", "Vieux"}}}});
    auto d = device();
    ASSERT_TRUE(d);
    // Without its own uuid and project the renderer's stand.
    EXPECT_EQ(d->id, "linkplay:uuid:renderer-udn");
    EXPECT_EQ(d->model(), "Linkplay WiiM Mini");
}

TEST_F(LinkPlay, CommandsAndTheirRequests) {
    start();
    auto d = device();
    ASSERT_TRUE(d);
    // Seconds are cut, not rounded (95.8 gives 95), negatives become 0, and numbers may come as
    // strings. "play" without a track maps to "resume", since the device's own play command needs
    // a URL.
    struct Case {
        const char* cmd;
        Json value;
        const char* request;
    } cases[] = {
        {"seek", 95.8, "https setPlayerCmd:seek:95"},
        {"seek", "-2", "https setPlayerCmd:seek:0"},
        {"volume", "33", "https setPlayerCmd:vol:33"},
        {"pause", Json(), "https setPlayerCmd:pause"},
        {"play", Json(), "https setPlayerCmd:resume"},
        {"stop", Json(), "https setPlayerCmd:stop"},
    };
    for (const auto& c : cases) {
        d->command(c.cmd, c.value);
        EXPECT_TRUE(fake->logged(c.request)) << c.request;
    }
    EXPECT_THROW(d->command("next", Json()), std::runtime_error);
}

TEST_F(LinkPlay, PlaysFetchesAndEndsAfterTheGrace) {
    start({{"vol", "-1"}});
    auto d = device();
    ASSERT_TRUE(d);
    // A start position of 0.9 s is under one whole second, so no seek may be sent; the count at
    // the end of this part checks it.
    d->play(track(0.9, 250));
    EXPECT_TRUE(fake->logged("https setPlayerCmd:play:" + *track().url));
    EXPECT_TRUE(eventually([&] { return fake->logged("fetched " + *track().url + " 3000"); }));
    ASSERT_TRUE(eventually([&] { return d->state()["state"] == "playing"; }));
    Json s = d->state();
    // The device's own length wins over the 250 seconds announced with the track.
    EXPECT_DOUBLE_EQ(s["duration"].get<double>(), 4.0);
    EXPECT_TRUE(s["volume"].is_null());
    EXPECT_FALSE(s["ended"].get<bool>());
    ASSERT_TRUE(eventually([&] { return d->state()["ended"].get<bool>(); }));
    EXPECT_EQ(fake->count_prefix("https setPlayerCmd:seek"), 0u);

    // The delay is static, shared by every output in the process, so it is shortened for this one
    // play and put back before anything is checked.
    LinkPlayOutput::seek_delay = std::chrono::milliseconds(50);
    d->play(track(42.5, 250));
    LinkPlayOutput::seek_delay = std::chrono::milliseconds(1500);
    EXPECT_TRUE(fake->logged("https setPlayerCmd:seek:42"));
}

TEST_F(LinkPlay, AStopWithinTheGraceOfANewTrackIsNoEnd) {
    start({{"play_seconds", 1.0}});
    auto d = device();
    ASSERT_TRUE(d);
    // Taken before play, so it can't be later than the start of the grace; the three-second lower
    // bound at the end therefore holds however slow the call was.
    auto t0 = std::chrono::steady_clock::now();
    d->play(track());
    ASSERT_TRUE(eventually([&] { return d->state()["state"] == "playing"; }));
    ASSERT_TRUE(eventually([&] { return d->state()["state"] == "stopped"; }));
    // Played, then stopped, but less than the grace after the new stream was given.
    Json s = d->state();
    // Guards the next check: on a slow machine the state might be read once the three-second grace
    // had passed, and "ended" would then rightly be true.
    ASSERT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(2800));
    EXPECT_EQ(s["state"], "stopped");
    EXPECT_FALSE(s["ended"].get<bool>());
    // The same stop counts as the end once the grace has run out, with no further change from the
    // device.
    EXPECT_TRUE(eventually([&] { return d->state()["ended"].get<bool>(); }));
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
}

TEST_F(LinkPlay, BadAnswersFailTheRequestAlone) {
    struct Case {
        const char* quirk;
        const char* command;
    } cases[] = {
        {"garbage", "getPlayerStatus"},
        {"oversize", "getPlayerStatus"},
        {"silent", "getPlayerStatus"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.quirk);
        // The quirk touches only the status command, so the probe in device() still succeeds and
        // the failure shows up in state().
        start({{c.quirk, {c.command}}});
        auto d = device();
        ASSERT_TRUE(d);
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_THROW(d->state(), std::runtime_error);
        // One scheme, remembered: one time-out, not two.
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(6500));
        // One failed status request must not put the output out of use.
        EXPECT_NO_THROW(d->command("volume", 5));
    }
}

TEST_F(LinkPlay, AnHttpErrorMovesOnToTheOtherScheme) {
    start({{"error_status_https", {"vol"}}});
    try {
        // A named scheme is the only one tried, so its HTTP 500 reaches the caller. With an empty
        // scheme, below, the error just moves the request on to HTTP.
        linkplay_get("127.0.0.1", "setPlayerCmd:vol:3", 2.0, "https", ports);
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "LinkPlay : erreur HTTP 500");
    }
    EXPECT_EQ(linkplay_get("127.0.0.1", "setPlayerCmd:vol:3", 2.0, "", ports).scheme, "http");
    auto d = device();
    ASSERT_TRUE(d);
    EXPECT_EQ(d->scheme(), "https");
    // A device keeps to the scheme that answered it.
    EXPECT_THROW(d->command("volume", 9), std::runtime_error);
    EXPECT_EQ(d->scheme(), "https");
    EXPECT_FALSE(fake->logged("http setPlayerCmd:vol:9"));
    // start() builds the new fake before the assignment drops the old one; the reset makes sure
    // the old one is gone first.
    fake.reset();
    start({{"https_port", nullptr}, {"http_port", nullptr}});
    EXPECT_THROW(linkplay_get("127.0.0.1", "getStatusEx", 1.0, "", ports), std::runtime_error);
}

TEST(LinkPlayNet, ARendererAnsweringTheProbeIsListedAsLinkPlay) {
    if (!elvoria::testing::can_make_namespaces())
        GTEST_SKIP() << "needs root for network namespaces";
    TempDir dir;
    util::RunOptions o;
    o.timeout = std::chrono::seconds(60);
    ASSERT_TRUE(util::run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                           (dir / "key.pem").string(), "-out", (dir / "cert.pem").string(), "-days",
                           "2", "-subj", "/CN=wiim"},
                          o)
                    .ok());
    // Children are forked by one long-lived thread made at the first spawn: made inside the
    // namespace, it would put every later child of this process there.
    util::spawn({"/bin/true"}).wait();
    // From here on the test works inside the network it made, which lets the fake take the
    // standard ports 443 and 80 that a claim without explicit ports will try.
    elvoria::testing::Link link;
    FakeDevice fake("linkplay_device.py",
                    {{"ip", elvoria::testing::RESPONDER_IP},
                     {"https_port", 443},
                     {"http_port", 80},
                     {"cert", (dir / "cert.pem").string()},
                     {"key", (dir / "key.pem").string()},
                     {"ssdp", {{"name", "Renderer"}, {"udn", "uuid:wiim-1"}}},
                     {"status", {{"uuid", "AB12"}, {"DeviceName", "WiiM Bureau"}}}},
                    dir.path(), {"ip", "netns", "exec", link.responder_namespace()});
    dlna::DlnaOptions options;
    options.claims.push_back(linkplay_claim());
    std::vector<Family> families;
    families.push_back(dlna::dlna_family(options));
    Outputs registry(std::move(families));
    Json found = registry.discover(1.5);
    // Exactly one entry: the claimed device takes the renderer's place and isn't listed beside it.
    ASSERT_EQ(found.size(), 1u) << found.dump();
    EXPECT_EQ(found[0], Json({{"uid", "linkplay:AB12"},
                              {"name", "WiiM Bureau"},
                              {"kind", "linkplay"},
                              {"model", "Linkplay WiiM"},
                              {"ip", elvoria::testing::RESPONDER_IP}}));
    // Without the claim the same device is a plain renderer.
    Json plain = dlna::dlna_family().discover(1.5).at(0)->describe();
    EXPECT_EQ(plain["kind"], "dlna");
}

TEST_F(LinkPlay, TheDeviceAnswersAControllersCallsAsRealOnesDo) {
    start({{"status",
            {{"uuid", "FF98F09C9B42DE8F71F28A2C"},
             {"DeviceName", "Salon WiiM"},
             {"project", "WiiM_Pro_with_gc4a"}}},
           {"slaves", {{{"name", "Atelier"}, {"ip", "127.0.0.42"}, {"uuid", "FF31"}}}}});
    // Asks the fake directly over HTTPS, past the output class, so these checks pin down the
    // fake's own behaviour that other tests lean on.
    auto get = [&](const std::string& command) {
        return linkplay_get("127.0.0.1", command, 4.0, "https", ports).body;
    };
    Json ex = Json::parse(get("getStatusEx"));
    EXPECT_EQ(ex["project"], "WiiM_Pro_with_gc4a");
    EXPECT_EQ(ex["priv_prj"], "WiiM_Pro_with_gc4a");
    EXPECT_TRUE(ex["firmware"].is_string());
    Json slaves = Json::parse(get("multiroom:getSlaveList"));
    EXPECT_EQ(slaves["slaves"], 1);
    EXPECT_EQ(slaves["slave_list"][0]["ip"], "127.0.0.42");

    auto d = device();
    ASSERT_TRUE(d);
    d->play(track());
    ASSERT_TRUE(eventually([&] { return d->state()["state"] == "playing"; }));
    for (const char* command : {"getPlayerStatus", "getPlayerStatusEx"}) {
        Json s = Json::parse(get(command));
        // "4.mp3" and "Unknown" in hex of their UTF-8, every number a string.
        EXPECT_EQ(s["Title"], "342E6D7033") << command;
        EXPECT_EQ(s["Artist"], "556E6B6E6F776E") << command;
        EXPECT_TRUE(s["curpos"].is_string() && s["totlen"].is_string()) << command;
    }
    // Here the title is plain text, while the status answers give it in hex.
    EXPECT_EQ(Json::parse(get("getMetaInfo"))["metaData"]["title"], "4.mp3");
    EXPECT_EQ(get("setPlayerCmd:mute:1"), "OK");
    EXPECT_EQ(Json::parse(get("getPlayerStatus"))["mute"], "1");
    EXPECT_EQ(get("setPlayerCmd:next"), "OK");
    // An unknown command is refused in the body of a successful answer; an HTTP error would have
    // made the request throw.
    EXPECT_EQ(get("setPlayerCmd:rewind"), "unknown command");
    // Muted, the device still plays and tells its level.
    Json s = d->state();
    EXPECT_EQ(s["state"], "playing");
    EXPECT_EQ(s["volume"], 30);
}
