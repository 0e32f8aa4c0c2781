// BluOS players: the XML answers read from hostile text, the device against a fake player
// on loopback, and discovery through mDNS in network namespaces the test makes.
#include <gtest/gtest.h>

#include "elvoria/outputs/bluos/bluos.hpp"
#include "tests/fakes/fake_http.hpp"
#include "tests/mdns/link.hpp"
#include "tests/outputs/fake_device.hpp"
#include "tests/support/temp_dir.hpp"

using namespace elvoria;
using namespace elvoria::outputs;
using namespace elvoria::outputs::bluos;
using elvoria::testing::eventually;
using elvoria::testing::FakeDevice;
using elvoria::testing::FakeHttp;
using elvoria::testing::FakeRequest;
using elvoria::testing::FakeResponse;
using elvoria::testing::TempDir;

// Checks the BluOS output from its parsers up to discovery. The first tests give the parsers good
// and broken XML. The fixture then starts a fake player on loopback, builds a BluOutput for its
// port, and compares the state the device reports with the requests the fake logged. The discovery
// test runs several fakes and an mDNS responder in a network namespace and asks the registry for
// the outputs it finds. The last test calls the fake directly, to check that it answers as the
// other tests rely on.
TEST(BluosAnswers, SyncStatusOfAListablePlayer) {
    struct Case {
        const char* xml;
        std::optional<std::pair<std::string, std::string>> identity;
    } cases[] = {
        {R"(<SyncStatus name="Salon" brand="Bluesound" modelName="NODE 2i"/>)",
         {{"Salon", "Bluesound NODE 2i"}}},
        {R"(<?xml version="1.0"?><SyncStatus modelName="C368"><slave id="x"/></SyncStatus>)",
         {{"", "C368"}}},
        {R"(<SyncStatus name="Cuisine" brand="NAD"><master port="11000">10.0.0.5</master></SyncStatus>)",
         std::nullopt},
        {R"(<status><state>play</state></status>)", std::nullopt},
        {"{\"name\": \"json\"}", std::nullopt},
        {"<SyncStatus name=\"x\"", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        auto id = parse_sync_status(c.xml);
        ASSERT_EQ(id.has_value(), c.identity.has_value()) << c.xml;
        if (id) {
            EXPECT_EQ(id->name, c.identity->first);
            EXPECT_EQ(id->model, c.identity->second);
        }
    }
}

TEST(BluosAnswers, StatusFields) {
    // State is trimmed and put in lower case, so "Stream" becomes "stream" and " stop " becomes
    // "stop". Times that are missing, not numbers or infinite read as 0. A volume of -1, an empty
    // one, a fraction such as 12.5 or a number too large for int gives no volume at all, which
    // differs from a volume of 0.
    struct Case {
        const char* xml;
        std::string state;
        double secs, totlen;
        std::optional<int> volume;
    } cases[] = {
        {"<status><state>Stream</state><secs>12</secs><totlen>200.5</totlen><volume>30</volume>"
         "</status>",
         "stream", 12, 200.5, 30},
        {"<status><state>pause</state><volume>-1</volume></status>", "pause", 0, 0, std::nullopt},
        {"<status><state> stop </state><secs>x</secs><volume>12.5</volume></status>", "stop", 0, 0,
         std::nullopt},
        {"<status><volume></volume><secs>inf</secs></status>", "", 0, 0, std::nullopt},
        {"<status><volume>99999999999999</volume></status>", "", 0, 0, std::nullopt},
    };
    for (const auto& c : cases) {
        Status s = parse_status(c.xml);
        EXPECT_EQ(s.state, c.state) << c.xml;
        EXPECT_DOUBLE_EQ(s.secs, c.secs) << c.xml;
        EXPECT_DOUBLE_EQ(s.totlen, c.totlen) << c.xml;
        EXPECT_EQ(s.volume, c.volume) << c.xml;
    }
    // A bad field falls back to its default, but text that is not XML throws. parse_sync_status
    // differs: it returns nothing for the broken texts above.
    EXPECT_THROW(parse_status("not xml <"), std::runtime_error);
}

namespace {

struct Bluos : ::testing::Test {
    TempDir dir;
    std::unique_ptr<FakeDevice> fake;
    // Stands for the server the player fetches its stream from. The 5000 bytes are the count that
    // the player's log line is checked for.
    FakeHttp media{[](const FakeRequest&) { return FakeResponse(200, std::string(5000, 'b')); }};

    // Must run before device() or anything else that reads fake->port(), since port 0 leaves the
    // choice of a free port to the system. Keys in extra replace the defaults of the same name:
    // {"name", ""} overrides "Salon".
    void start(Json extra = Json::object()) {
        Json config{{"ip", "127.0.0.1"},    {"port", 0},           {"name", "Salon"},
                    {"brand", "Bluesound"}, {"modelName", "NODE"}, {"play_seconds", 4}};
        config.update(extra);
        fake = std::make_unique<FakeDevice>("bluos_player.py", config, dir.path());
    }
    // Asks the running fake who it is; the result is null for a player that should not be listed.
    std::shared_ptr<BluOutput> device() { return bluos_info("127.0.0.1", fake->port()); }
    Media media_at(double position, double duration = 0) {
        Media m;
        m.url = media.base() + "/m/tok/7.flac";
        m.position = position;
        m.duration = duration;
        return m;
    }
};

}  // namespace

TEST_F(Bluos, PlaysTheUrlAndAStreamEndsAfterTheGrace) {
    start({{"playing_state", "stream"}});
    auto d = device();
    ASSERT_TRUE(d);
    EXPECT_EQ(d->describe(), Json({{"uid", "bluos:127.0.0.1:" + std::to_string(fake->port())},
                                   {"name", "Salon"},
                                   {"kind", "bluos"},
                                   {"model", "Bluesound NODE"},
                                   {"ip", "127.0.0.1"}}));
    d->play(media_at(0.5, 321));
    EXPECT_EQ(fake->count_prefix("GET /Play?url=http%3A%2F%2F127.0.0.1%3A"), 1u);
    // A start position of half a second causes no seek request, unlike the 95.7 s used further
    // down.
    EXPECT_EQ(fake->count_prefix("GET /Play?seek"), 0u);
    // The player fetches the stream on its own after the request has been answered, so the log has
    // to be waited for.
    EXPECT_TRUE(eventually([&] { return fake->logged("fetched " + *media_at(0).url + " 5000"); }));
    ASSERT_TRUE(eventually([&] { return d->state()["state"] == "playing"; }));
    Json s = d->state();
    // The media claimed 321 s, but the player reports the 4 s of play_seconds, and the player's
    // own length wins.
    EXPECT_DOUBLE_EQ(s["duration"].get<double>(), 4.0);
    EXPECT_EQ(s["volume"], 25);
    EXPECT_FALSE(s["ended"].get<bool>());
    ASSERT_TRUE(eventually([&] { return d->state()["ended"].get<bool>(); }));
}

TEST_F(Bluos, CommandsAndTheirRequests) {
    // A volume of -1 is one that parse_status reports as absent. The volume commands below must be
    // sent all the same.
    start({{"volume", "-1"}});
    auto d = device();
    ASSERT_TRUE(d);
    // Values may come as numbers or as numeric strings. A seek is cut to whole seconds, 61.9 to
    // 61, and a volume is held within 0 to 100, so 130 is sent as 100 and "-3" as 0.
    struct Case {
        const char* cmd;
        Json value;
        const char* request;
    } cases[] = {
        {"seek", 61.9, "GET /Play?seek=61"},
        {"seek", "5", "GET /Play?seek=5"},
        {"volume", 130, "GET /Volume?level=100"},
        {"volume", "-3", "GET /Volume?level=0"},
        {"pause", Json(), "GET /Pause"},
        {"play", Json(), "GET /Play"},
        {"stop", Json(), "GET /Stop"},
    };
    for (const auto& c : cases) {
        d->command(c.cmd, c.value);
        EXPECT_TRUE(fake->logged(c.request)) << c.request;
    }
    // An unknown command and a seek that is not a number are both refused with an exception.
    EXPECT_THROW(d->command("eject", Json()), std::runtime_error);
    EXPECT_THROW(d->command("seek", "abc"), std::runtime_error);
}

TEST_F(Bluos, AStartPositionSeeksOnceTheStreamIsGiven) {
    start();
    // Static and thus shared by every BluOutput in the process, which is why the last line of the
    // test sets it back to 1500 ms.
    BluOutput::seek_delay = std::chrono::milliseconds(100);
    // A slow server keeps the player connecting, so the player knows no length yet.
    FakeHttp slow([](const FakeRequest&) {
        FakeResponse r(200, std::string(4000, 's'));
        r.chunk = 1000;
        r.trickle = std::chrono::milliseconds(700);
        return r;
    });
    auto d = device();
    ASSERT_TRUE(d);
    Media m = media_at(95.7, 300);
    m.url = slow.base() + "/m/tok/7.flac";
    d->play(m);
    std::vector<std::string> gets;
    // The log is read right after play returns, with no waiting, so play must send the seek itself
    // before it returns rather than leave it for later.
    for (const auto& line : fake->log())
        if (line.rfind("GET /Play", 0) == 0) gets.push_back(line);
    ASSERT_EQ(gets.size(), 2u);
    EXPECT_EQ(gets[0].rfind("GET /Play?url=", 0), 0u);
    // Sent after the address of the stream and cut to whole seconds: 95.7 becomes 95.
    EXPECT_EQ(gets[1], "GET /Play?seek=95");
    Json s = d->state();
    EXPECT_EQ(s["state"], "loading");
    // While the player is still connecting and knows no length, the duration given with the media
    // is reported instead.
    EXPECT_DOUBLE_EQ(s["duration"].get<double>(), 300.0);
    BluOutput::seek_delay = std::chrono::milliseconds(1500);
}

TEST_F(Bluos, ThePlayerHoldsTheStatusOpenInsteadOfBeingPolled) {
    start({{"play_seconds", 4}});
    auto d = device();
    ASSERT_TRUE(d);
    d->play(media_at(0));
    ASSERT_TRUE(eventually([&] { return d->state()["state"] == "playing"; }));
    // Counts only the status requests without a query. The prefix "GET /Status" also matches the
    // held ones, "GET /Status?timeout=...", so these are taken off again.
    auto plain = [&] {
        return fake->count_prefix("GET /Status") - fake->count_prefix("GET /Status?");
    };
    auto asked = plain();
    double before = d->state()["position"].get<double>();
    // No plain request is made during this pause, so the advance of the position has to come from
    // the device's own clock. The limits of 0.5 and 1.5 s around the 700 ms leave room for a slow
    // machine.
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    double after = d->state()["position"].get<double>();
    // The seconds go on between answers, counted from the last one.
    EXPECT_GT(after - before, 0.5);
    EXPECT_LT(after - before, 1.5);
    for (int i = 0; i < 10; ++i) d->state();
    // Ten readings of the state in a row must cost no plain request: they are answered from what
    // the held request brought.
    EXPECT_EQ(plain(), asked);
    EXPECT_GE(fake->count_prefix("GET /Status?timeout=10&etag="), 1u);
    // A command's effect is asked for at once, never read from before it.
    d->command("pause", Json());
    // There is no waiting here on purpose: the first state read after a command must already show
    // its effect.
    EXPECT_EQ(d->state()["state"], "paused");
    d->command("play", Json());
    EXPECT_EQ(d->state()["state"], "playing");
    // The held request of before the commands is dropped and asked again.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // The commands caused plain requests of their own, so the count is taken afresh before
    // checking that the end of the stream causes none.
    asked = plain();
    // The player's own change (the end of the stream) comes without asking again.
    EXPECT_TRUE(eventually([&] { return d->state()["ended"].get<bool>(); }));
    EXPECT_EQ(plain(), asked);
}

TEST_F(Bluos, APlayerGoneSilentIsNoticedThoughItsStatusWasHeldOpen) {
    // Within the held request's own time-out, then the plain request's.
    start({{"play_seconds", 60}, {"silent_after", 1.0}});
    auto d = device();
    ASSERT_TRUE(d);
    d->play(media_at(0));
    ASSERT_TRUE(eventually([&] { return d->state()["state"] == "playing"; }));
    // Counted from the moment playing was seen, while the fake falls silent by its own clock.
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(eventually(
        [&] {
            // Success here is the exception: state() goes on answering from the last status until
            // the loss is noticed, and then throws.
            try {
                d->state();
                return false;
            } catch (const std::runtime_error&) {
                return true;
            }
        },
        std::chrono::seconds(30)));
    // The sum follows the way a loss is found: the held request's seconds and its margin of 5,
    // then 5 for the plain request that follows, and 4 for a slow machine. The 30 s above only
    // keep the wait from going on without end.
    EXPECT_LT(std::chrono::steady_clock::now() - t0,
              std::chrono::seconds(BluOutput::long_poll_seconds + 5 + 5 + 4));
}

TEST_F(Bluos, AUserStopIsNeverTheEnd) {
    start({{"play_seconds", 60}});
    auto d = device();
    ASSERT_TRUE(d);
    d->play(media_at(0));
    ASSERT_TRUE(eventually([&] { return d->state()["state"] == "playing"; }));
    // Lets the stream run for a while but leaves most of its 60 s, so the stop can only be the
    // work of the command. A stop the user asked for must not be reported as the end, or whatever
    // waits for "ended" would act on it.
    std::this_thread::sleep_for(std::chrono::milliseconds(3100));
    d->command("stop", Json());
    Json s = d->state();
    EXPECT_EQ(s["state"], "stopped");
    EXPECT_FALSE(s["ended"].get<bool>());
}

// A player that follows a master, one whose SyncStatus is garbage and one whose answer is too
// large all give null rather than an exception, and so does a port where no player answers. An
// empty name is no reason to leave a player out: its address is shown instead.
TEST_F(Bluos, UnlistedOrBrokenPlayers) {
    struct Case {
        Json config;
    } cases[] = {
        {Json{{"master", "10.0.0.5"}}},
        {Json{{"garbage", {"SyncStatus"}}}},
        {Json{{"oversize", {"SyncStatus"}}}},
    };
    for (const auto& c : cases) {
        start(c.config);
        EXPECT_FALSE(device()) << c.config.dump();
    }
    EXPECT_FALSE(bluos_info("127.0.0.1", 9));
    start({{"name", ""}});
    auto nameless = device();
    ASSERT_TRUE(nameless);
    EXPECT_EQ(nameless->name(), "127.0.0.1");
}

TEST_F(Bluos, BadStatusAnswersFailTheStateAlone) {
    for (const char* quirk : {"garbage", "oversize", "silent"}) {
        SCOPED_TRACE(quirk);
        start();
        auto d = device();
        ASSERT_TRUE(d);
        // Ends the good player before the one with the quirk starts. The quirk touches only
        // Status, so everything else about the new player works.
        fake.reset();
        start({{quirk, {"Status"}}});
        // Built directly, without bluos_info, so that the first status request is the one made by
        // state().
        BluOutput again("127.0.0.1", fake->port(), "x", "");
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_THROW(again.state(), std::runtime_error);
        // Holds for the silent player too, so a player that never answers must run into a time-out
        // within 8 s.
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(8));
        // A volume command does not need a readable status, so it still goes through.
        EXPECT_NO_THROW(again.command("volume", 10));
    }
}

TEST(BluosNet, DiscoveryListsEachPlayerOnceAndLeavesSecondariesOut) {
    if (!elvoria::testing::can_make_namespaces())
        GTEST_SKIP() << "needs root for network namespaces";
    TempDir dir;
    // Children are forked by one long-lived thread made at the first spawn: made inside the
    // namespace, it would put every later child of this process there.
    util::spawn({"/bin/true"}).wait();
    // Makes the namespaces and moves this thread into the browser's side, so the discovery below
    // searches there. The fakes are put on the other side by the prefix in_ns.
    elvoria::testing::Link link;
    link.add_responder_address("10.79.0.3/32");
    link.add_responder_address("10.79.0.4/32");
    std::vector<std::string> in_ns{"ip", "netns", "exec", link.responder_namespace()};
    FakeDevice salon("bluos_player.py", {{"ip", "10.79.0.2"}, {"port", 0}, {"name", "Salon"}},
                     dir.path(), in_ns);
    // Has a master, so it is a secondary: announced like the others, but to be left out once its
    // SyncStatus has been read.
    FakeDevice kitchen(
        "bluos_player.py",
        {{"ip", "10.79.0.3"}, {"port", 0}, {"name", "Cuisine"}, {"master", "10.79.0.2"}},
        dir.path(), in_ns);
    // Listens on BLUOS_PORT because it is announced with port 0, for which discovery has to fall
    // back to that port.
    FakeDevice portless("bluos_player.py",
                        {{"ip", "10.79.0.4"}, {"port", BLUOS_PORT}, {"name", "Bureau"}}, dir.path(),
                        in_ns);
    auto service = [](const std::string& instance, int port, const std::string& address) {
        return Json{{"instance", instance},         {"type", BLUOS_SERVICE},
                    {"host", instance + ".local."}, {"port", port},
                    {"addresses", {address}},       {"txt", {"version=4"}}};
    };
    // Five announcements, two results. Salon appears under two instance names with the same
    // address and port and counts once, Cuisine is a secondary, Bureau gives no port, and Grenier
    // has only an IPv6 address and is not listed.
    Json services =
        Json::array({service("Salon", salon.port(), "10.79.0.2"),
                     service("Salon bis", salon.port(), "10.79.0.2"),
                     service("Cuisine", kitchen.port(), "10.79.0.3"),
                     service("Bureau", 0, "10.79.0.4"), service("Grenier", 11000, "fd00::5")});
    // The temporary stream closes the file at the end of this statement, before the responder is
    // started with it.
    std::ofstream(dir / "mdns.json") << Json{{"ip", "10.79.0.2"}, {"services", services}}.dump();
    auto& responder =
        link.spawn({"python3", std::string(ELVORIA_SOURCE_DIR) + "/tests/fakes/mdns_responder.py",
                    (dir / "mdns.json").string()});
    // Discovery listens for a short time only, so the responder has to be ready before it begins.
    ASSERT_TRUE(elvoria::testing::Link::wait_line(responder, "ready", std::chrono::seconds(20)));

    std::vector<Family> families;
    families.push_back(bluos_family());
    Outputs registry(std::move(families));
    Json found = registry.discover(1.5);
    ASSERT_EQ(found.size(), 2u) << found.dump();
    // Bureau was announced after Salon but comes first, so the results do not keep the order of
    // the announcements.
    EXPECT_EQ(found[0]["uid"], "bluos:10.79.0.4:11000");
    EXPECT_EQ(found[0]["name"], "Bureau");
    EXPECT_EQ(found[1]["uid"], "bluos:10.79.0.2:" + std::to_string(salon.port()));
    // Neither the secondary nor the IPv6 announcement may leave an error behind: being left out is
    // not a failure.
    EXPECT_TRUE(registry.errors().empty());
}

// Talks to the fake through bluos_get alone, without a BluOutput. Later requests rely on the
// earlier ones: the mute set through Volume has to show up in Status, and the added slave in
// SyncStatus until it is removed.
TEST_F(Bluos, ThePlayerAnswersAControllersCallsAsRealOnesDo) {
    start({{"model", "N130"}, {"mac", "90:56:82:AA:10:31"}});
    auto get = [&](const std::string& path, const Params& params = {}, double timeout = 5.0) {
        return bluos_get("127.0.0.1", fake->port(), path, params, timeout);
    };
    std::string sync = get("SyncStatus");
    for (const char* attribute :
         {"icon=", "db=", "modelName=", "model=", "brand=", "etag=", "id=\"127.0.0.1:",
          "mac=\"90:56:82:AA:10:31\"", "volume=", "name="})
        EXPECT_NE(sync.find(attribute), std::string::npos) << attribute;
    std::string volume = get("Volume", {{"mute", "1"}});
    EXPECT_NE(volume.find("mute=\"1\""), std::string::npos) << volume;
    EXPECT_NE(get("Status").find("<mute>1</mute>"), std::string::npos);
    EXPECT_NE(get("Skip").find("<id>"), std::string::npos);
    EXPECT_NE(get("Back").find("<id>"), std::string::npos);
    std::string added = get("AddSlave", {{"slave", "127.0.0.9"}, {"port", "11000"}});
    EXPECT_NE(added.find("<addSlave>"), std::string::npos) << added;
    EXPECT_NE(get("SyncStatus").find("<slave id=\"127.0.0.9\" port=\"11000\""), std::string::npos);
    EXPECT_EQ(get("RemoveSlave", {{"slave", "127.0.0.9"}, {"port", "11000"}}).find("<slave "),
              std::string::npos);

    // A long poll with the current etag waits for the timeout, or for a change.
    std::string etag = parse_status(get("Status")).etag;
    auto t0 = std::chrono::steady_clock::now();
    // Nothing changes during this request, so it comes back after its second with the same etag.
    // The check for 900 ms allows a little for rounding.
    EXPECT_EQ(parse_status(get("Status", {{"timeout", "1"}, {"etag", etag}})).etag, etag);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(900));
    // The change has to come from a second thread, as this one is blocked in the held request by
    // then.
    std::thread change([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        get("Volume", {{"level", "40"}});
    });
    t0 = std::chrono::steady_clock::now();
    // The client's limit of 25 s is above the 20 s the player may hold the request; with the
    // default of 5 s the client could give up first.
    Status changed = parse_status(get("Status", {{"timeout", "20"}, {"etag", etag}}, 25));
    change.join();
    // Far below the 20 s, so the answer was brought on by the change made after 300 ms and not by
    // the timeout.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
    EXPECT_NE(changed.etag, etag);
    EXPECT_EQ(changed.volume, 40);
}
