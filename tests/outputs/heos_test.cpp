// HEOS players against a fake device speaking the CLI on loopback: command lines, replies
// and interim replies, events, groups and member volumes, a connection that drops,
// garbles or floods, and each failure said in one sentence naming the player.
#include <gtest/gtest.h>

#include "elvoria/core/i18n.hpp"
#include "elvoria/outputs/heos/heos.hpp"
#include "tests/fakes/fake_http.hpp"
#include "tests/outputs/fake_device.hpp"
#include "tests/support/deep_json.hpp"
#include "tests/support/temp_dir.hpp"

using namespace elvoria;
using namespace elvoria::outputs;
using namespace elvoria::outputs::heos;
using elvoria::testing::eventually;
using elvoria::testing::FakeDevice;
using elvoria::testing::FakeHttp;
using elvoria::testing::FakeRequest;
using elvoria::testing::FakeResponse;
using elvoria::testing::TempDir;

// Empty parts and parts without "=" vanish, but "level=" keeps its key with an empty value. A
// broken escape such as "%zz%4" is passed through as it stands, not rejected.
TEST(HeosMessage, PairsAreDecodedAndPartsWithoutEqualsIgnored) {
    struct Case {
        // Optional, because a reply may carry no message at all; that gives an empty map.
        std::optional<std::string> text;
        std::map<std::string, std::string> expected;
    } cases[] = {
        {"pid=12&state=play", {{"pid", "12"}, {"state", "play"}}},
        {"name=Living%20Room&x", {{"name", "Living Room"}}},
        {"text=a%3Db&&level=", {{"text", "a=b"}, {"level", ""}}},
        {"bad=%zz%4", {{"bad", "%zz%4"}}},
        {std::nullopt, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(heos_message(c.text), c.expected) << c.text.value_or("-");
}

// Colons, slashes and commas stay readable, while "?", "=", "&" and spaces inside a value are
// escaped. Without that, the "&d" in the URL would look like the start of another argument.
TEST(HeosLine, UrlsAndIdListsKeepTheirPunctuation) {
    // With no arguments there is no question mark either. Each command ends in CR LF.
    EXPECT_EQ(heos_line("system/heart_beat", {}), "heos://system/heart_beat\r\n");
    EXPECT_EQ(heos_line("browse/play_stream",
                        {{"pid", "5"}, {"url", "http://10.0.0.2:8765/m/t/1.mp3?a=b c&d"}}),
              "heos://browse/play_stream?pid=5&url=http://10.0.0.2:8765/m/t/1.mp3%3Fa%3Db%20c%26d"
              "\r\n");
    EXPECT_EQ(heos_line("group/set_group", {{"pid", "5,7,9"}}),
              "heos://group/set_group?pid=5,7,9\r\n");
    // Letters outside ASCII are escaped byte by byte from their UTF-8 form, so "à" becomes %C3%A0.
    EXPECT_EQ(heos_line("x/y", {{"name", "Salle à manger~"}}),
              "heos://x/y?name=Salle%20%C3%A0%20manger~\r\n");
}

TEST(HeosParse, OnlyJsonObjectsAreReplies) {
    EXPECT_EQ(heos_parse(R"({"heos":{"command":"a"}})")["heos"]["command"], "a");
    // Valid JSON is not enough: an array, a string or a number is refused like broken text, since
    // callers go on to look up keys in the result.
    for (const char* bad : {"", "<html>", "[1,2]", "\"text\"", "{\"heos\":", "42"})
        EXPECT_THROW(heos_parse(bad), std::runtime_error) << bad;
    // A reply line nested too deep is a bad reply, like any other.
    for (const auto& deep : elvoria::testing::deep_documents())
        EXPECT_THROW(heos_parse(deep), std::runtime_error) << deep.substr(0, 12);
}

namespace {

// One entry of the fake's player list. A test may add keys such as "level" to the result before
// handing it over.
Json player(int pid, const std::string& name, const std::string& ip = "127.0.0.1") {
    return Json{{"pid", pid}, {"name", name}, {"model", "HEOS 5"}, {"ip", ip}};
}

// Each test calls start() with its own quirks, which launches a fake device and a discovery
// pointed at it. The members are declared so that the discovery is destroyed before the fake, and
// the fake before the directory it was given.
struct Heos : ::testing::Test {
    TempDir dir;
    std::unique_ptr<FakeDevice> fake;
    std::shared_ptr<HeosDiscovery> discovery;

    // Players 5 and 7 grouped under 5, 9 alone.
    void start(Json extra = Json::object()) {
        // Port 0 leaves the choice to the fake; the real port is read back from it below.
        // "play_seconds" is how long the fake plays any stream, whatever the media server sends.
        Json config{{"ip", "127.0.0.1"},
                    {"port", 0},
                    {"play_seconds", 4},
                    {"players",
                     {player(5, "Salon"), player(7, "Cuisine", "127.0.0.7"),
                      player(9, "Bureau", "127.0.0.9")}},
                    {"groups",
                     {{{"gid", 5},
                       {"name", "Salon + Cuisine"},
                       {"players",
                        {{{"pid", 5}, {"name", "Salon"}}, {{"pid", 7}, {"name", "Cuisine"}}}}}}}};
        // update() replaces whole top-level keys. A test that passes "players" gives the full
        // list, but keeps the default groups unless it passes those too.
        config.update(extra);
        fake = std::make_unique<FakeDevice>("heos_device.py", config, dir.path());
        // The search is replaced by a function that names the loopback host and ignores its time
        // limit, so no SSDP takes place. All the players are reached through this one connection,
        // whatever their own addresses.
        discovery = std::make_shared<HeosDiscovery>(
            [](double) { return std::vector<std::string>{"127.0.0.1"}; }, fake->port());
    }
    void TearDown() override {
        // Null in a test that never called start().
        if (discovery) discovery->stop();
    }
    // Runs a discovery on each call and picks one device from it. ASSERT cannot be used in a
    // function that returns a value, so a missing device is recorded as a failure and given back
    // as null; callers must check it before use.
    std::shared_ptr<HeosOutput> device(const std::string& uid) {
        for (const auto& d : discovery->discover(0.1))
            if (d->id == uid) return std::dynamic_pointer_cast<HeosOutput>(d);
        ADD_FAILURE() << "no " << uid;
        return nullptr;
    }
};

}  // namespace

// Three players make two devices: the group, under the uid of its leader, and the player on its
// own.
TEST_F(Heos, GroupsAndLonePlayersBecomeOneDeviceEach) {
    start();
    auto found = discovery->discover(0.1);
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0]->describe(), Json({{"uid", "heos:5"},
                                          {"name", "Salon + Cuisine"},
                                          {"kind", "heos"},
                                          {"model", "HEOS 5"},
                                          {"ip", "127.0.0.1"},
                                          {"groups", true},
                                          {"members", {"Salon", "Cuisine"}}}));
    EXPECT_EQ(found[1]->describe()["uid"], "heos:9");
    EXPECT_EQ(found[1]->describe()["members"], Json({"Bureau"}));
    // The address from the player list, not the one the connection was opened to.
    EXPECT_EQ(found[1]->host, "127.0.0.9");
    // Lists the hosts of all players, including number 7, which is hidden inside the group and is
    // no device of its own.
    auto hosts = discovery->player_hosts();
    EXPECT_EQ(hosts, (std::vector<std::string>{"127.0.0.1", "127.0.0.7", "127.0.0.9"}));
    // A later discovery reuses the open system after a heart beat.
    discovery->discover(0.1);
    EXPECT_EQ(fake->count_prefix("heos://system/heart_beat"), 1u);
    // The events connection registers from its own thread, in its own time.
    EXPECT_TRUE(eventually(
        [&] { return fake->count_prefix("heos://system/register_for_change_events") > 0; }));
    // Still one after two discoveries: the second opened no further event connection.
    EXPECT_EQ(fake->count_prefix("heos://system/register_for_change_events"), 1u);
}

TEST_F(Heos, NoReachableDeviceGivesAnEmptyList) {
    // A port where nothing is expected to listen, so that connecting fails.
    HeosDiscovery none([](double) { return std::vector<std::string>{"127.0.0.1"}; }, 9);
    EXPECT_TRUE(none.discover(0.1).empty());
    // An empty optional says that there is no system to ask, which differs from a system that
    // lists no devices.
    EXPECT_FALSE(none.outputs().has_value());
}

TEST_F(Heos, PlaysTheUrlFollowsEventsAndEndsAfterTheGrace) {
    start();
    // The body has a known size, so the "fetched ... 20000" line in the fake's log proves that it
    // took the stream whole.
    FakeHttp media([](const FakeRequest&) {
        return FakeResponse(200, std::string(20000, 'a'), "audio/mpeg");
    });
    auto d = device("heos:9");
    ASSERT_TRUE(d);
    Media m;
    m.url = media.base() + "/m/tok/3.mp3";
    // Zero stands for an unknown length; the 4 seconds expected below are the fake's
    // "play_seconds".
    m.duration = 0;
    // Gives the address of the decoded audio from a given second on. This test starts at zero, so
    // the plain URL is the one sent.
    m.url_at = [&](double s) { return media.base() + "/pcm/3/" + std::to_string(int(s)); };
    d->play(m);
    EXPECT_TRUE(fake->logged("heos://browse/play_stream?pid=9&url=" + *m.url));
    EXPECT_TRUE(eventually([&] { return fake->logged("fetched " + *m.url + " 20000"); }));
    ASSERT_TRUE(eventually([&] { return d->state()["state"] == "playing"; }));
    ASSERT_TRUE(eventually([&] { return d->state()["position"].get<double>() >= 0.5; }));
    Json s = d->state();
    // The device's own duration when the library knows none.
    EXPECT_DOUBLE_EQ(s["duration"].get<double>(), 4.0);
    EXPECT_EQ(s["volume"], 20);
    EXPECT_FALSE(s["ended"].get<bool>());
    // The end is waited for separately, as it is reported only some time after the stream has
    // stopped.
    ASSERT_TRUE(eventually([&] { return d->state()["ended"].get<bool>(); }));
    EXPECT_EQ(d->state()["state"], "stopped");
}

TEST_F(Heos, SeekRestartsTheStreamAtThatSecond) {
    start();
    FakeHttp media([](const FakeRequest&) { return FakeResponse(200, "RIFF", "audio/wav"); });
    auto d = device("heos:9");
    ASSERT_TRUE(d);
    // Before any track has been played there is no stream to restart, so seeking fails. The inner
    // try checks the sentence and throws again for EXPECT_THROW to see.
    EXPECT_THROW(
        {
            try {
                d->command("seek", 10);
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "Bureau ne peut pas avancer dans ce titre");
                throw;
            }
        },
        std::runtime_error);
    Media m;
    m.url = media.base() + "/m/tok/3.mp3";
    m.duration = 200;
    m.url_at = [&](double s) { return media.base() + "/pcm/3/" + std::to_string(int(s)); };
    d->play(m);
    ASSERT_TRUE(eventually([&] { return d->state()["state"] == "playing"; }));
    // Seeking sends a new play_stream with the address for second 95. The target may be text, as
    // here, or a number, as above.
    d->command("seek", "95");
    EXPECT_TRUE(fake->logged("heos://browse/play_stream?pid=9&url=" + media.base() + "/pcm/3/95"));
    // The restarted stream counts from zero on the device, so the second it was started at has to
    // be added: 0.3 seconds into the new stream reads as 95.3.
    ASSERT_TRUE(eventually([&] { return d->state()["position"].get<double>() > 95.2; }));
    Json s = d->state();
    // The fake plays for 4 seconds, so 95 + 4 is the most that can be reached when the offset is
    // added once.
    EXPECT_LT(s["position"].get<double>(), 99.0);
    // The length stays that of the whole track, not of the part that is left or of the fake's 4
    // seconds.
    EXPECT_DOUBLE_EQ(s["duration"].get<double>(), 200.0);

    // A start position above one second starts at the decoded-audio URL.
    m.position = 30;
    d->play(m);
    EXPECT_TRUE(fake->logged("heos://browse/play_stream?pid=9&url=" + media.base() + "/pcm/3/30"));
    // Below one second the plain URL is used again. That makes two plays of it, this one and the
    // first; the seek and the start at 30 went to /pcm/.
    m.position = 0.8;
    d->play(m);
    EXPECT_EQ(fake->count_prefix("heos://browse/play_stream?pid=9&url=" + *m.url), 2u);
}

TEST_F(Heos, AnInterimReplyIsNotTheAnswer) {
    // For these commands the fake first answers that the command is under process, then sends the
    // real reply.
    start({{"under_process", {"player/get_play_state", "browse/play_stream"}}});
    auto d = device("heos:9");
    ASSERT_TRUE(d);
    d->command("play", Json());
    // The state request gets an interim reply too, and has to wait for the one that carries the
    // state.
    EXPECT_EQ(d->state()["state"], "playing");
}

TEST_F(Heos, APlaybackErrorIsReportedByOneStateRequest) {
    // The fake takes the play command and reports the error afterwards, so play() itself succeeds.
    start({{"error_on_play", "Lecture refusée"}});
    FakeHttp media([](const FakeRequest&) { return FakeResponse(200, "x"); });
    auto d = device("heos:9");
    ASSERT_TRUE(d);
    Media m;
    m.url = media.base() + "/m/t/1.mp3";
    d->play(m);
    std::string error;
    // The error arrives on the event connection at its own pace, so state() is asked until it
    // throws.
    ASSERT_TRUE(eventually([&] {
        try {
            d->state();
        } catch (const std::runtime_error& e) {
            error = e.what();
            return true;
        }
        return false;
    }));
    // The user gets a sentence naming the player, not the device's own text "Lecture refusée".
    EXPECT_EQ(error, "Bureau n'a pas pu lire ce titre");
    // Reporting the error used it up: the next state request answers normally.
    EXPECT_NO_THROW(d->state());
}

TEST_F(Heos, VolumeGoesToTheGroupOrThePlayer) {
    // Replaces the default groups with one that has no name and holds all three players.
    start({{"groups",
            {{{"gid", 5},
              {"name", ""},
              {"players",
               {{{"pid", 5}, {"name", "Salon"}},
                {{"pid", 7}, {"name", "Cuisine"}},
                {{"pid", 9}, {"name", "Bureau"}}}}}}}});
    auto found = discovery->discover(0.1);
    ASSERT_EQ(found.size(), 1u);
    // Without a group name the leader's name stands.
    EXPECT_EQ(found[0]->name(), "Salon");
    // Levels are held to the range 0 to 100 before they are sent: 130 goes out as 100 here, and -4
    // as 0 further down. A group is addressed by gid, a lone player by pid.
    found[0]->command("volume", 130);
    EXPECT_TRUE(fake->logged("heos://group/set_volume?gid=5&level=100"));
    EXPECT_EQ(found[0]->state()["volume"], 100);

    // Ends the first fake and its discovery, so that start() can make a new pair with the default
    // groups.
    fake.reset();
    discovery->stop();
    start();
    auto lone = device("heos:9");
    ASSERT_TRUE(lone);
    lone->command("volume", "-4");
    EXPECT_TRUE(fake->logged("heos://player/set_volume?pid=9&level=0"));
    // A command name the output does not know is an error, not something to ignore.
    EXPECT_THROW(lone->command("shuffle", Json()), std::runtime_error);
}

TEST_F(Heos, VolumeEventsReplaceTheStoredVolume) {
    start();
    FakeHttp media([](const FakeRequest&) { return FakeResponse(200, "x"); });
    auto d = device("heos:9");
    ASSERT_TRUE(d);
    Media m;
    m.url = media.base() + "/m/t/1.mp3";
    // Polled, as the outputs are not there at once after a discovery. Waiting here keeps the start
    // of the system out of the counting below.
    ASSERT_TRUE(eventually([&] { return discovery->outputs().has_value(); }));
    d->play(m);
    EXPECT_EQ(d->state()["volume"], 20);
    // The second state must come from the stored volume, so the number of volume requests may not
    // grow.
    auto asked = fake->count_prefix("heos://player/get_volume");
    EXPECT_EQ(d->state()["volume"], 20);
    EXPECT_EQ(fake->count_prefix("heos://player/get_volume"), asked);
    // Changes the level on the device itself; the state must follow, though it no longer asks for
    // the volume.
    d->set_member_volume("heos:9", 44);
    EXPECT_TRUE(eventually([&] { return d->state()["volume"] == 44; }));
}

TEST_F(Heos, AGroupShowsItsOwnLevelNotItsLeaders) {
    // Moving a group moves each member by as much, so the leader's own level (here 0)
    // and the group's (30) part; the player's events name only the leader's.
    Json quiet = player(5, "Salon");
    // The fake's group level is that of its loudest member, so 20 and 50 read as 50. Setting the
    // group to 30 takes 20 from each and leaves the leader at 0 and the other at 30.
    quiet["level"] = 20;
    Json loud = player(7, "Cuisine", "127.0.0.7");
    loud["level"] = 50;
    // Only the players are replaced; the default group of 5 and 7 still applies.
    start({{"players", {quiet, loud, player(9, "Bureau", "127.0.0.9")}}});
    FakeHttp media([](const FakeRequest&) { return FakeResponse(200, "x"); });
    auto d = device("heos:5");
    ASSERT_TRUE(d);
    ASSERT_TRUE(eventually([&] { return discovery->outputs().has_value(); }));
    Media m;
    m.url = media.base() + "/m/t/1.mp3";
    d->play(m);
    EXPECT_EQ(d->state()["volume"], 50);
    d->command("volume", 30);
    EXPECT_TRUE(fake->logged("heos://group/set_volume?gid=5&level=30"));
    // Waits until the fake has sent the group's event, so that the check after it does not pass on
    // a value read too early.
    ASSERT_TRUE(eventually([&] {
        for (const auto& l : fake->log())
            if (l.find("event/group_volume_changed") != std::string::npos) return true;
        return false;
    }));
    EXPECT_TRUE(eventually([&] { return d->state()["volume"] == 30; }));
    // Leaves time for a late player event with the leader's 0, which must not overwrite the
    // group's 30.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(d->state()["volume"], 30);
    // The member list does show the leader's own level.
    EXPECT_EQ(d->volumes()["members"][0]["volume"], 0);
}

// Speaks to the fake through a bare HeosSystem to check the fake itself, since the other tests are
// only worth as much as its answers.
TEST_F(Heos, TheDeviceAnswersAControllersFirstCallsAsRealOnesDo) {
    start({{"account", "marie@example.com"}});
    HeosSystem sys("127.0.0.1", fake->port());
    EXPECT_EQ(sys.command("system/check_account").message.at("un"), "marie@example.com");
    Json players = sys.command("player/get_players").payload;
    ASSERT_EQ(players.size(), 3u);
    for (const auto& p : players)
        for (const char* key :
             {"pid", "name", "model", "version", "ip", "network", "lineout", "serial"})
            EXPECT_TRUE(p.contains(key)) << key << " " << p.dump();
    EXPECT_EQ(players[1]["gid"], 5);
    // A player outside any group has no gid at all, rather than a null or zero one.
    EXPECT_FALSE(players[2].contains("gid"));
    // Arguments go out as text, but ids in a payload are numbers.
    EXPECT_EQ(sys.command("player/get_player_info", {{"pid", "7"}}).payload["gid"], 5);
    Json group = sys.command("group/get_group_info", {{"gid", "5"}}).payload;
    EXPECT_EQ(group["players"][0]["role"], "leader");
    EXPECT_EQ(group["players"][1]["role"], "member");
    EXPECT_EQ(sys.command("player/get_mute", {{"pid", "9"}}).message.at("state"), "off");
    sys.command("player/set_mute", {{"pid", "9"}, {"state", "on"}});
    EXPECT_EQ(sys.command("player/get_mute", {{"pid", "9"}}).message.at("state"), "on");
    auto mode = sys.command("player/get_play_mode", {{"pid", "9"}}).message;
    EXPECT_EQ(mode.at("repeat"), "off");
    EXPECT_EQ(mode.at("shuffle"), "off");
    EXPECT_TRUE(sys.command("player/get_queue", {{"pid", "9"}}).payload.is_array());
    EXPECT_EQ(sys.command("player/play_next", {{"pid", "9"}}).message.at("pid"), "9");
    EXPECT_TRUE(sys.command("player/get_now_playing_media", {{"pid", "9"}}).payload.empty());
    // Written as a try block because the text of the error matters as well; reaching the line
    // after the command is the failure.
    try {
        sys.command("player/get_lyrics", {{"pid", "9"}});
        ADD_FAILURE() << "an unknown command succeeded";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("Command not registered"), std::string::npos)
            << e.what();
    }
    // Regrouping is told to every registered connection.
    ASSERT_TRUE(eventually([&] { return sys.events_ready(); }));
    // The first id leads, so the new group gets gid 9. Player 7 leaves group 5 for it.
    sys.command("group/set_group", {{"pid", "9,7"}});
    EXPECT_TRUE(eventually(
        [&] { return fake->logged(R"(event {"heos": {"command": "event/groups_changed"}})"); }));
    // The fake names a group by joining its members' names, leader first.
    EXPECT_EQ(sys.command("group/get_group_info", {{"gid", "9"}}).payload["name"],
              "Bureau + Cuisine");
    // This system belongs to no discovery, so TearDown does not stop it.
    sys.close();
}

TEST_F(Heos, RealPlayerIdsAreLargeAndOftenNegative) {
    // One negative id and one large one: the minus sign has to survive the way from the list into
    // the uid and back into a command.
    start({{"players",
            {player(-1428719043, "Séjour"), player(318827652, "Cuisine & Bar", "127.0.0.7")}},
           {"groups", Json::array()}});
    FakeHttp media([](const FakeRequest&) { return FakeResponse(200, "x"); });
    auto d = device("heos:-1428719043");
    ASSERT_TRUE(d);
    ASSERT_TRUE(eventually([&] { return discovery->outputs().has_value(); }));
    Media m;
    m.url = media.base() + "/m/t/1.mp3";
    d->play(m);
    EXPECT_TRUE(fake->logged("heos://browse/play_stream?pid=-1428719043&url=" + *m.url));
    EXPECT_TRUE(eventually([&] { return d->state()["state"] == "playing"; }));
    d->set_member_volume("heos:318827652", 12);
    EXPECT_TRUE(fake->logged("heos://player/set_volume?pid=318827652&level=12"));
    // The order given is the order sent, and the first player becomes the leader.
    d->set_group({"heos:-1428719043", "heos:318827652"});
    EXPECT_TRUE(fake->logged("heos://group/set_group?pid=-1428719043,318827652"));
    // The new grouping is visible here without another discovery.
    auto grouped = discovery->outputs();
    ASSERT_TRUE(grouped && grouped->size() == 1u);
    EXPECT_EQ((*grouped)[0]->describe()["members"], Json({"Séjour", "Cuisine & Bar"}));
}

TEST_F(Heos, ThePlayStateComesFromTheDevicesEventsNotFromAsking) {
    // Short enough to wait for the end, yet long enough for the requests, the pause and the
    // resumption before it.
    start({{"play_seconds", 3}});
    FakeHttp media([](const FakeRequest&) { return FakeResponse(200, "x"); });
    auto d = device("heos:9");
    ASSERT_TRUE(d);
    ASSERT_TRUE(eventually([&] { return discovery->outputs().has_value(); }));
    Media m;
    m.url = media.base() + "/m/t/1.mp3";
    m.duration = 3;
    d->play(m);
    ASSERT_TRUE(eventually([&] { return d->state()["state"] == "playing"; }));
    // Counts the play state requests the device has received; the test turns on when this number
    // may grow.
    auto asked = [&] { return fake->count_prefix("heos://player/get_play_state"); };
    auto before = asked();
    // Ten states in a row have to be answered from what the events have told.
    for (int i = 0; i < 10; ++i) EXPECT_EQ(d->state()["state"], "playing");
    EXPECT_EQ(asked(), before);
    // Right after a command the state is asked, never read from before it.
    d->command("pause", Json());
    EXPECT_EQ(d->state()["state"], "paused");
    d->command("play", Json());
    EXPECT_EQ(d->state()["state"], "playing");
    // Lets the events caused by the two commands arrive, so that any asking they lead to is over
    // before the count is taken.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    before = asked();
    // The end of the stream is told too.
    EXPECT_TRUE(eventually([&] { return d->state()["ended"].get<bool>(); }));
    // "ended" came true without a single further request, so it was learnt from an event.
    EXPECT_EQ(asked(), before);
}

TEST_F(Heos, WhileTheEventsAreLostThePlayStateIsAskedAgain) {
    // The stream ends while the event connection is down: only asking tells it, then
    // and after the connection is back, since the device does not tell it again.
    HeosSystem::event_retry = std::chrono::milliseconds(2500);
    start({{"play_seconds", 1.5}, {"drop_events_after", 0.3}});
    FakeHttp media([](const FakeRequest&) { return FakeResponse(200, "x"); });
    auto d = device("heos:9");
    ASSERT_TRUE(d);
    ASSERT_TRUE(eventually([&] { return discovery->outputs().has_value(); }));
    Media m;
    m.url = media.base() + "/m/t/1.mp3";
    m.duration = 1.5;
    d->play(m);
    ASSERT_TRUE(eventually([&] { return d->state()["state"] == "playing"; }));
    ASSERT_TRUE(eventually([&] { return fake->logged("dropped event connections"); }));
    // The limit of two seconds is meant to end before the event connection is back, so that only
    // asking can bring the answer.
    EXPECT_TRUE(
        eventually([&] { return d->state()["state"] == "stopped"; }, std::chrono::seconds(2)));
    // The second registration shows that the connection has returned.
    ASSERT_TRUE(eventually(
        [&] { return fake->count_prefix("heos://system/register_for_change_events") == 2; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // The returned connection must not bring back the "playing" known from before the cut.
    EXPECT_EQ(d->state()["state"], "stopped");
    HeosSystem::event_retry = std::chrono::milliseconds(5000);
}

TEST_F(Heos, PlayersMemberVolumesAndRegrouping) {
    start();
    auto d = device("heos:5");
    ASSERT_TRUE(d);
    // Sorted by name. "group" holds the uid of the group's leader, and a player on its own is its
    // own group.
    EXPECT_EQ(d->players(), Json::parse(R"([
        {"uid":"heos:9","name":"Bureau","group":"heos:9"},
        {"uid":"heos:7","name":"Cuisine","group":"heos:5"},
        {"uid":"heos:5","name":"Salon","group":"heos:5"}])"));
    // Member volumes are held to 100 like the others.
    d->set_member_volume("heos:7", 150);
    EXPECT_TRUE(fake->logged("heos://player/set_volume?pid=7&level=100"));
    // The group reads 100 because the fake gives it the level of its loudest member, here 100
    // against 20. The leader comes first, unlike in the list sorted by name above.
    EXPECT_EQ(d->volumes(), Json::parse(R"({"group":100,"members":[
        {"uid":"heos:5","name":"Salon","volume":20},
        {"uid":"heos:7","name":"Cuisine","volume":100}]})"));
    d->set_group({"heos:5", "heos:7", "heos:9"});
    EXPECT_TRUE(fake->logged("heos://group/set_group?pid=5,7,9"));
    // Asks for the outputs again, since the grouping found at the start no longer holds.
    auto fresh = discovery->outputs();
    ASSERT_TRUE(fresh && fresh->size() == 1u);
    EXPECT_EQ(std::dynamic_pointer_cast<HeosOutput>((*fresh)[0])->members().size(), 3u);
}

TEST_F(Heos, RegroupingThroughTheRegistryRefreshesTheList) {
    start();
    std::vector<Family> families;
    families.push_back(heos_family(discovery));
    Outputs registry(std::move(families));
    // No pause between regrouping and reading the new list; the fake regroups at once.
    registry.settle = std::chrono::milliseconds(0);
    ASSERT_EQ(registry.discover(0.1).size(), 2u);
    auto kept = registry.get("heos:5");
    Json after = registry.set_group("heos:5", {"heos:5", "heos:7", "heos:9"});
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0]["members"], Json({"Salon", "Cuisine", "Bureau"}));
    // The registry keeps the same object for a uid that is still there, so a caller holding it is
    // not left with a stale copy.
    EXPECT_EQ(registry.get("heos:5"), kept);
    // Player 9 is now inside the group and can no longer be chosen by itself.
    EXPECT_THROW(registry.get("heos:9"), std::runtime_error);
}

TEST_F(Heos, ABrokenReplyFailsOneCommandAndTheNextGoesThrough) {
    // Each quirk spoils only the first play state reply: the connection is cut, the reply is no
    // JSON, or it is too long.
    struct Case {
        const char* quirk;
        const char* message;
    } cases[] = {
        {"drop_once", "Enceinte Bureau injoignable"},
        {"garbage_once", "Réponse illisible de l'enceinte Bureau"},
        {"oversize_once", "Réponse trop volumineuse de l'enceinte Bureau"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.quirk);
        // A new fake for each case, so the "once" quirk is armed again and the count below starts
        // afresh.
        start({{c.quirk, {"player/get_play_state"}}});
        auto d = device("heos:9");
        ASSERT_TRUE(d);
        try {
            d->state();
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
        // The same output object is used again without a new discovery, so it has to recover by
        // itself.
        Json s = d->state();
        EXPECT_EQ(s["state"], "stopped");
        // The device told apart a fresh connection from the broken one.
        EXPECT_GE(fake->count_prefix("heos://player/get_play_state"), 2u);
        discovery->stop();
        fake.reset();
    }
}

// At this level the error holds the device's own text after a "HEOS : " prefix. The outputs built
// on it replace that with a sentence naming the player.
TEST_F(Heos, AFailedResultCarriesTheDevicesText) {
    start();
    HeosSystem system("127.0.0.1", fake->port());
    try {
        system.command("player/get_play_state", {{"pid", "404"}});
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "HEOS : ID Not Valid");
    }
    // A refused command is a complete exchange, so the next command must go through.
    EXPECT_NO_THROW(system.command("system/heart_beat"));
}

TEST_F(Heos, ASilentDeviceFailsWithinTheTimeOut) {
    // The fake answers everything except this one command, so the discovery still works.
    start({{"silent", {"player/get_play_state"}}});
    auto d = device("heos:9");
    ASSERT_TRUE(d);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_THROW(d->state(), std::runtime_error);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(15));
    // After a reply that never came, a different command must work and not be held up by it.
    EXPECT_NO_THROW(d->command("volume", 10));
}

TEST_F(Heos, ADeviceThatRestartsIsReachedAgainForCommandsAndEvents) {
    // Shortens the wait before the event connection is tried again; put back to its usual 5
    // seconds at the end.
    HeosSystem::event_retry = std::chrono::milliseconds(200);
    start();
    auto d = device("heos:9");
    ASSERT_TRUE(d);
    // Kept because the output still holds the old address: the second fake has to listen on the
    // same port to be found again.
    const auto port = fake->port();
    fake.reset();
    // Gone: commands fail at once and clearly, nothing hangs.
    EXPECT_THROW(d->command("volume", 10), std::runtime_error);
    EXPECT_THROW(d->command("volume", 10), std::runtime_error);
    // Built by hand instead of through start(), which would choose a new port and make a new
    // discovery; the point is that the old one recovers.
    Json config{{"ip", "127.0.0.1"},
                {"port", port},
                {"play_seconds", 4},
                {"players", {player(9, "Bureau")}},
                {"groups", Json::array()}};
    fake = std::make_unique<FakeDevice>("heos_device.py", config, dir.path());
    // The new fake may need a moment before it accepts connections, so the command is repeated
    // until one succeeds.
    EXPECT_TRUE(eventually([&] {
        try {
            d->command("volume", 30);
            return true;
        } catch (const std::runtime_error&) {
            return false;
        }
    }));
    // The event connection registered again: a volume event reaches the status.
    EXPECT_TRUE(eventually(
        [&] { return fake->count_prefix("heos://system/register_for_change_events") == 1; }));
    FakeHttp media([](const FakeRequest&) { return FakeResponse(200, "x"); });
    Media m;
    m.url = media.base() + "/m/t/1.mp3";
    d->play(m);
    // The level set by the first command that got through.
    ASSERT_EQ(d->state()["volume"], 30);
    d->set_member_volume("heos:9", 61);
    EXPECT_TRUE(eventually([&] { return d->state()["volume"] == 61; }));
    HeosSystem::event_retry = std::chrono::milliseconds(5000);
}

// Runs each failure in French and in English and checks the exact sentence, and whether the
// exception is marked as Unreachable.
TEST_F(Heos, EveryFailureIsOneTranslatedSentenceNamingThePlayer) {
    // Language and time limit are shared by the whole process. The destructor puts them back on
    // every way out, including an ASSERT that leaves the test early.
    struct Restore {
        const char* lang = i18n::LANG.load();
        double timeout = HeosSystem::command_timeout.load();
        ~Restore() {
            i18n::LANG.store(lang);
            HeosSystem::command_timeout.store(timeout);
        }
    } restore;
    // One second keeps the case of the silent device short.
    HeosSystem::command_timeout.store(1.0);
    FakeHttp media([](const FakeRequest&) { return FakeResponse(200, "x", "audio/mpeg"); });
    Media track;
    track.url = media.base() + "/m/t/1.mp3";
    using Act = std::function<void(Heos&, HeosOutput&)>;
    // The acts take the fixture as well as the output, because "gone" has to end the fake itself.
    const Act state = [](Heos&, HeosOutput& d) { d.state(); };
    const Act play = [&](Heos&, HeosOutput& d) { d.play(track); };
    const Act gone = [](Heos& t, HeosOutput& d) {
        t.fake.reset();
        // The first command finds its connection cut; the next one is refused.
        try {
            d.command("volume", 10);
        } catch (const std::exception&) {
        }
    };
    // The acts run in order until one throws, and that exception is the one compared. The quirks
    // are the settings passed to start().
    struct Case {
        const char* what;
        Json quirks;
        std::vector<Act> acts;
        const char* fr;
        const char* en;
        bool unreachable = false;
    } cases[] = {
        {"connection refused",
         Json::object(),
         {gone, [](Heos&, HeosOutput& d) { d.command("volume", 10); }},
         "Enceinte Bureau injoignable",
         "Speaker Bureau not reachable",
         true},
        {"players of a device gone",
         Json::object(),
         {gone, [](Heos&, HeosOutput& d) { d.players(); }},
         "Enceinte Bureau injoignable",
         "Speaker Bureau not reachable",
         true},
        {"no answer in time",
         {{"silent", {"player/get_play_state"}}},
         {state},
         "Enceinte Bureau injoignable",
         "Speaker Bureau not reachable",
         true},
        {"cut mid-command",
         {{"drop_once", {"player/get_play_state"}}},
         {state},
         "Enceinte Bureau injoignable",
         "Speaker Bureau not reachable",
         true},
        {"not JSON",
         {{"garbage_once", {"player/get_play_state"}}},
         {state},
         "Réponse illisible de l'enceinte Bureau",
         "Unreadable reply from speaker Bureau"},
        {"too long",
         {{"oversize_once", {"player/get_play_state"}}},
         {state},
         "Réponse trop volumineuse de l'enceinte Bureau",
         "Reply too large from speaker Bureau"},
        {"pause refused",
         {{"fail", {"player/set_play_state"}}},
         {[](Heos&, HeosOutput& d) { d.command("pause", Json()); }},
         "Bureau a refusé la commande",
         "Bureau refused the command"},
        {"volumes refused",
         {{"fail", {"player/get_volume"}}},
         {[](Heos&, HeosOutput& d) { d.volumes(); }},
         "Bureau a refusé la commande",
         "Bureau refused the command"},
        {"stream refused",
         {{"fail", {"browse/play_stream"}}},
         {play},
         "Bureau n'a pas pu lire ce titre",
         "Bureau could not play this track"},
        {"playback error event",
         {{"error_on_play", "Error 12"}},
         {play,
          // The error event reaches the next state request, which throws out of the wait.
          [](Heos&, HeosOutput& d) {
              // The probe never holds, so only an exception from state() ends the wait early. If
              // none comes, the wait runs out, the error stays empty and the comparison fails.
              eventually([&] {
                  d.state();
                  return false;
              });
          }},
         "Bureau n'a pas pu lire ce titre",
         "Bureau could not play this track"},
        {"seek before any track",
         Json::object(),
         {[](Heos&, HeosOutput& d) { d.command("seek", 10); }},
         "Bureau ne peut pas avancer dans ce titre",
         "Bureau cannot skip ahead in this track"},
    };
    // Eleven cases in two languages, each with a fake and a discovery of its own, so that no
    // broken connection carries over.
    for (const auto& c : cases) {
        for (const char* lang : {"fr", "en"}) {
            SCOPED_TRACE(std::string(c.what) + " " + lang);
            // Set before the device is made, so that whatever sentence comes up is in this
            // language.
            i18n::LANG.store(lang);
            start(c.quirks);
            auto d = device("heos:9");
            ASSERT_TRUE(d);
            std::string error;
            bool marked = false;
            try {
                for (const auto& act : c.acts) act(*this, *d);
            } catch (const std::exception& e) {
                error = e.what();
                // The exception is caught by its base class; the cast on the pointer gives null
                // when it is another kind.
                marked = dynamic_cast<const Unreachable*>(&e) != nullptr;
            }
            // When nothing was thrown the error is still empty, so an act that wrongly succeeds
            // fails here too.
            EXPECT_EQ(error, std::string(lang) == "fr" ? c.fr : c.en);
            // The playback API names a silent device the same way only when marked so.
            EXPECT_EQ(marked, c.unreachable);
            // The discovery is stopped while its device is still there, and the next round starts
            // with neither.
            discovery->stop();
            fake.reset();
        }
    }
}
