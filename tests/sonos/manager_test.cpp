// SonosManager against the fake household: discovery, grouping, volumes, queues, the
// retry and seek rules, and the playback state.
#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include "elvoria/core/debuglog.hpp"
#include "elvoria/core/i18n.hpp"
#include "elvoria/server/media_server.hpp"
#include "elvoria/sonos/errors.hpp"
#include "elvoria/sonos/sonos.hpp"
#include "tests/sonos/household.hpp"
#include "tests/support/temp_dir.hpp"

using namespace elvoria;
using namespace std::chrono_literals;
using elvoria::testing::FakeRoom;
using elvoria::testing::Household;
using elvoria::testing::TempDir;

namespace {

using Clock = std::chrono::steady_clock;
// Seconds as a double, so a test can compare the elapsed time with a plain bound such as 5.0. The
// steady clock keeps a change of the system time from upsetting those bounds.
double since(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

// A renderer stand-in: warming a track whose title starts with "slow" takes a while.
class SlowWarm : public server::RendererService {
  public:
    // Given back for any track asked for; start() sets it and writes the file before the media
    // server that shares this renderer is created.
    std::filesystem::path file;
    std::atomic<int> warmed{0};
    std::filesystem::path compat(const Json&) override { return file; }
    std::variant<std::filesystem::path, std::shared_ptr<server::AudioSource>> source(
        const Json&) override {
        return file;
    }
    // The test matches the beginning of the title, not the whole of it. The 1.5 s sleep is what
    // keeps one play request pending while OnlyTheLatestOfTwoPlayRequestsWritesTheQueue sends a
    // second one 300 ms later.
    void warm(const Json& track, bool) override {
        if (track["title"].get<std::string>().rfind("slow", 0) == 0)
            std::this_thread::sleep_for(1500ms);
        ++warmed;
    }
};

// Shared base of the suites below. A test calls start() with its rooms, then acts through manager
// and checks what the fake recorded through house. The manager is built on a reference to *media,
// and the media server must open its socket in the namespace the household enters, so the three
// are created as house, media, manager and destroyed in reverse.
struct Sonos : ::testing::Test {
    TempDir dir;
    // Tracks by id, as the media server's lookup in start() finds them. album() fills it, and a
    // later album() call overwrites the ids it shares with an earlier one.
    std::map<std::int64_t, Json> library;
    std::shared_ptr<SlowWarm> renderer = std::make_shared<SlowWarm>();
    std::unique_ptr<Household> house;
    std::unique_ptr<server::MediaServer> media;
    std::unique_ptr<sonos::SonosManager> manager;
    // One entry per call of the prefetch link, so its size tells how often the manager asked and
    // each entry which tracks it asked for.
    std::vector<std::vector<Json>> prefetched;

    // Skipping here keeps the test body from running, but gtest still calls TearDown(), which
    // therefore has to cope with house, media and manager being null.
    void SetUp() override {
        if (!elvoria::testing::can_make_namespaces())
            GTEST_SKIP() << "needs root for network namespaces";
    }

    // Must run before any use of house, media or manager. A test that needs a second household
    // calls TearDown() first: the assignment to house would otherwise build the new one while the
    // old one still holds its namespaces and the old manager still refers to the old server.
    void start(const std::vector<FakeRoom>& rooms) {
        // Comes first because its constructor moves this process into the program's namespace. A
        // socket belongs to the namespace it was opened in, so a media server created earlier
        // would be out of the speakers' reach.
        house = std::make_unique<Household>(rooms);
        renderer->file = dir / "converted.mp3";
        // The stream is a temporary, so the file is flushed and closed by the end of this
        // statement, before anything can serve it.
        std::ofstream(renderer->file) << std::string(40000, 'C');
        media = std::make_unique<server::MediaServer>(
            [this](std::int64_t id) -> std::optional<Json> {
                // Uses find rather than operator[], which would add an empty track for an unknown
                // id instead of reporting that there is none.
                auto it = library.find(id);
                if (it == library.end()) return std::nullopt;
                return it->second;
            },
            0, nullptr, renderer, dir / "web");
        media->start();
        sonos::ManagerLinks links;
        // Knows the one album key that album() gives its tracks. The 7 returned here is what the
        // play test looks for as "/cover/7" in the queue's metadata.
        links.album_id_for_key = [](const std::string& key) -> std::optional<std::int64_t> {
            // The literal is split because a hex escape takes in every hex digit that follows:
            // written in one piece, the "a" of "album" would become part of \x1f.
            if (key ==
                "art\x1f"
                "album")
                return 7;
            return std::nullopt;
        };
        links.prefetch = [this](const std::vector<Json>& t) { prefetched.push_back(t); };
        // Short limits keep the fault tests quick. Their bounds on elapsed time (5 s for the
        // volumes, 8 s for a vanished speaker) are set against these 1.5 s and 3 s, so raising one
        // means checking the others.
        links.limits.connect = 1500ms;
        links.limits.total = 3000ms;
        manager = std::make_unique<sonos::SonosManager>(*media, links);
    }
    // The server is stopped while everything still exists, then the manager goes before the media
    // server it refers to, and the household last, with the namespace both were using. Running it
    // twice does no harm, since the pointers are null after the first time: tests that loop over
    // households call it themselves and gtest calls it once more at the end.
    void TearDown() override {
        if (media) media->stop();
        manager.reset();
        media.reset();
        house.reset();
    }

    // Makes n tracks with ids from 1 to n, each backed by a real file and entered in library. The
    // artist and album names contain &, < and > on purpose, so that the metadata test can see them
    // escaped.
    std::vector<Json> album(int n, const std::string& kind = "audio", double duration = 200) {
        std::vector<Json> out;
        for (int i = 1; i <= n; ++i) {
            auto path = dir / ("t" + std::to_string(i) + (kind == "audio" ? ".mp3" : ".sid"));
            // Each file has a length of its own, 20000 plus the id, so a transfer recorded by the
            // fake can be traced to its track: 20003 bytes is track 3.
            std::ofstream(path) << std::string(20000 + i, 'x');
            Json t{{"id", i},
                   {"path", path.string()},
                   {"kind", kind},
                   {"title", "Song " + std::to_string(i)},
                   {"artist", "Art & Co"},
                   {"album", "<Album>"},
                   {"album_key",
                    "art\x1f"
                    "album"},
                   {"duration", duration}};
            library[i] = t;
            out.push_back(t);
        }
        return out;
    }
    // Asks the fake anew at each call, so the result is a snapshot: call it again after an action
    // instead of reusing an older value. The room is copied out before the temporary record is
    // destroyed.
    Json room(const std::string& uid) { return house->get()["rooms"][uid]; }
};

// Two groups: Kitchen leading bathroom and an invisible sub, and Attic alone. The small b in
// "bathroom" matters to the sorting checks, since a plain byte comparison would put "Kitchen"
// before it.
const std::vector<FakeRoom> THREE = {{"RINCON_A1400", "Kitchen"},
                                     {"RINCON_B1400", "bathroom", "RINCON_A1400"},
                                     {"RINCON_C1400", "Attic"},
                                     {"RINCON_S1400", "Kitchen sub", "RINCON_A1400", true}};

TEST_F(Sonos, DiscoveryListsGroupsSortedAndLeavesInvisibleRoomsOut) {
    start(THREE);
    Json zones = manager->discover();
    // Four rooms make two zones, because bathroom and the sub both name Kitchen as their
    // coordinator.
    ASSERT_EQ(zones.size(), 2u) << zones.dump();
    EXPECT_EQ(zones[0]["name"], "Attic");
    EXPECT_EQ(zones[0]["members"], Json({"Attic"}));
    EXPECT_EQ(zones[1]["uid"], "RINCON_A1400");
    // The coordinator's name plus the number of other visible members: bathroom counts, the sub
    // does not, hence 1 and not 2.
    EXPECT_EQ(zones[1]["name"], "Kitchen + 1");
    EXPECT_EQ(zones[1]["ip"], elvoria::testing::room_ip(0));
    EXPECT_EQ(zones[1]["members"], Json({"Kitchen", "bathroom"}));
    EXPECT_FALSE(house->get()["searches"].empty());

    Json players = manager->players();
    // Players are single rooms, so bathroom appears here under its own name with its coordinator's
    // uid as group. The sub is left out, and the order Attic, bathroom, Kitchen ignores case.
    ASSERT_EQ(players.size(), 3u) << players.dump();
    EXPECT_EQ(players[0]["name"], "Attic");
    EXPECT_EQ(players[1]["name"], "bathroom");
    EXPECT_EQ(players[1]["group"], "RINCON_A1400");
    EXPECT_EQ(players[2]["name"], "Kitchen");
}

// Cellar stays silent and Bath's answer gives Cellar's address as its location. A single zone is
// expected, so the misleading answer must bring in neither Bath nor Cellar.
TEST_F(Sonos, AnAnswerNamingAnotherHostIsNotFollowed) {
    start({{"RINCON_A1400", "Kitchen"}, {"RINCON_B1400", "Bath"}, {"RINCON_C1400", "Cellar"}});
    house->post({{"op", "set"}, {"room", "RINCON_C1400"}, {"values", {{"ssdp", false}}}});
    house->post({{"op", "set"},
                 {"room", "RINCON_B1400"},
                 {"values", {{"location_ip", elvoria::testing::room_ip(2)}}}});
    Json zones = manager->discover();
    ASSERT_EQ(zones.size(), 1u) << zones.dump();
    EXPECT_EQ(zones[0]["name"], "Kitchen");
}

TEST_F(Sonos, DiscoveryWithNoSpeakerIsEmptyWithinItsTime) {
    // The household answers nothing: only its control server is up.
    start({{"RINCON_Q1400", "Quiet"}});
    house->post({{"op", "set"}, {"room", "RINCON_Q1400"}, {"values", {{"ssdp", false}}}});
    auto t = Clock::now();
    // An empty list is the expected result, not an exception. The 4 passed in is held against a
    // ceiling of 5 s, which leaves a second of slack.
    EXPECT_TRUE(manager->discover(4).empty());
    EXPECT_LT(since(t), 5.0);
    // Without this check the test would also pass if the search had gone out on the wrong
    // interface, since that gives an empty list too.
    EXPECT_FALSE(house->get()["searches"].empty()) << "the search never reached the namespace";
}

TEST_F(Sonos, UnknownUidsFailWithTheSearchAgainMessage) {
    start(THREE);
    manager->discover();
    // Covers a uid nobody has and one that exists but leads no group. Each call is wrapped on its
    // own, so one failure does not hide the others.
    for (auto call : std::vector<std::function<void()>>{
             [&] { manager->state("RINCON_NOPE"); },
             [&] { manager->member_volumes("RINCON_B1400"); },  // a member, not a coordinator
             [&] { manager->set_member_volume("RINCON_NOPE", 3); },
             [&] { manager->command("RINCON_NOPE", "pause"); }}) {
        try {
            call();
            // ADD_FAILURE records the failure without throwing, so the handler below does not
            // mistake it for the manager's error.
            ADD_FAILURE() << "no error";
        } catch (const std::exception& e) {
            EXPECT_STREQ(e.what(), "Enceinte introuvable, relancez la recherche.");
        }
    }
    // Here the room is known and the command or setting is not, which must fail as well instead of
    // being ignored.
    EXPECT_THROW(manager->command("RINCON_A1400", "dance"), std::runtime_error);
    EXPECT_THROW(manager->set_member_eq("RINCON_A1400", "balance", 1), std::runtime_error);
}

TEST_F(Sonos, VolumesAndToneOfAGroupCoordinatorFirstWithClamping) {
    auto rooms = THREE;
    rooms[0].volume = 30;
    rooms[1].volume = 50;
    rooms[3].volume = 40;  // the sub counts in the group average
    start(rooms);
    manager->discover();
    Json v = manager->member_volumes("RINCON_A1400");
    EXPECT_EQ(v["group"], 40);
    // Two entries for a group of three: the invisible sub has no line of its own in the list.
    ASSERT_EQ(v["members"].size(), 2u) << v.dump();
    EXPECT_EQ(v["members"][0]["name"], "Kitchen");
    EXPECT_EQ(v["members"][0]["volume"], 30);
    EXPECT_EQ(v["members"][1]["uid"], "RINCON_B1400");

    struct Case {
        std::string setting;
        Json value;
        std::string key;
        Json want;
    };
    // Values outside -10 to 10 are pulled to the nearer end (15 becomes 10, -12 becomes -10), a
    // number given as text is converted, and loudness accepts 0 as false.
    for (const auto& c : std::vector<Case>{{"bass", 15, "bass", 10},
                                           {"bass", -12, "bass", -10},
                                           {"treble", "4", "treble", 4},
                                           {"loudness", 0, "loudness", false},
                                           {"loudness", true, "loudness", true}}) {
        manager->set_member_eq("RINCON_B1400", c.setting, c.value);
        EXPECT_EQ(room("RINCON_B1400")[c.key], c.want) << c.setting << " " << c.value;
    }
    Json eq = manager->member_eq("RINCON_A1400");
    ASSERT_EQ(eq.size(), 2u);
    // The coordinator comes first, so index 1 is bathroom, where the loop above last set treble to
    // 4.
    EXPECT_EQ(eq[1]["treble"], 4);
    // Volume is held to a maximum of 100, and a room outside the Kitchen group can be set just as
    // well.
    manager->set_member_volume("RINCON_C1400", 250);
    EXPECT_EQ(room("RINCON_C1400")["volume"], 100);
}

TEST_F(Sonos, RegroupingJoinsTickedRoomsLeavesOthersAndIgnoresTheCoordinator) {
    std::vector<FakeRoom> rooms = {{"RINCON_A1400", "Kitchen"},
                                   {"RINCON_B1400", "Bath", "RINCON_A1400"},
                                   {"RINCON_C1400", "Attic"},
                                   {"RINCON_D1400", "Den", "RINCON_C1400"}};
    start(rooms);
    manager->discover();
    // The list is the whole membership wanted: Bath, a member until now, is missing from it and
    // must leave, while Attic is new and must join. The coordinator's own uid is in the list too
    // and must cause no call on it.
    Json zones = manager->set_group("RINCON_A1400", {"RINCON_A1400", "RINCON_C1400"});
    EXPECT_EQ(room("RINCON_C1400")["coordinator"], "RINCON_A1400");
    EXPECT_EQ(room("RINCON_B1400")["coordinator"], "RINCON_B1400");
    // Not ticked and grouped elsewhere: left alone.
    EXPECT_EQ(house->calls("BecomeCoordinatorOfStandaloneGroup", "RINCON_D1400").size(), 0u);
    // Kitchen must not be told to join itself: joining is done by setting a transport URI, so no
    // such call may be recorded on it.
    EXPECT_EQ(house->calls("SetAVTransportURI", "RINCON_A1400").size(), 0u);
    auto joins = house->calls("SetAVTransportURI", "RINCON_C1400");
    ASSERT_EQ(joins.size(), 1u);
    // A room joins a group by taking "x-rincon:" and the coordinator's uid as its transport URI.
    EXPECT_EQ(joins[0]["args"]["CurrentURI"], "x-rincon:RINCON_A1400");
    // The zone is looked up by uid, so the check does not depend on the order of the list. The
    // flag makes a missing zone fail, where the loop alone would pass without checking anything.
    bool found = false;
    for (const auto& z : zones)
        if (z["uid"] == "RINCON_A1400") {
            found = true;
            EXPECT_EQ(z["members"], Json({"Attic", "Kitchen"}));
        }
    EXPECT_TRUE(found) << zones.dump();
}

TEST_F(Sonos, PlayWritesTheQueueInBatchesAndTheSpeakerFetchesTheFirstTrack) {
    auto rooms = THREE;
    rooms[1].mute = true;
    start(rooms);
    manager->discover();
    auto tracks = album(40);
    // Starts at index 2, the third track, from position 0. The return value names the rooms that
    // had to be unmuted, here bathroom, a mere member of the group.
    auto unmuted = manager->play("RINCON_A1400", tracks, 2, 0, "all");
    EXPECT_EQ(unmuted, std::vector<std::string>{"bathroom"});
    EXPECT_EQ(room("RINCON_B1400")["mute"], false);

    auto adds = house->calls("AddMultipleURIsToQueue", "RINCON_A1400");
    // Tracks go out at most 16 per call, so 40 make 16 + 16 + 8.
    ASSERT_EQ(adds.size(), 3u);
    EXPECT_EQ(adds[0]["args"]["NumberOfURIs"], "16");
    EXPECT_EQ(adds[1]["args"]["NumberOfURIs"], "16");
    EXPECT_EQ(adds[2]["args"]["NumberOfURIs"], "8");
    EXPECT_EQ(house->calls("RemoveAllTracksFromQueue").size(), 1u);
    // The program counts tracks from 0 and the speaker's TRACK_NR from 1, so index 2 is sent as 3.
    EXPECT_EQ(house->calls("Seek", "RINCON_A1400").at(0)["args"]["Target"], "3");
    EXPECT_TRUE(house->calls("Seek", "RINCON_A1400").at(0)["args"]["Unit"] == "TRACK_NR");

    Json r = room("RINCON_A1400");
    ASSERT_EQ(r["queue"].size(), 40u);
    EXPECT_EQ(r["play_mode"], "REPEAT_ALL");
    // The server was created with port 0, so the real port is known only from media->port().
    std::string host = elvoria::testing::PROGRAM_IP + ":" + std::to_string(media->port());
    EXPECT_EQ(r["queue"][0], "http://" + host + "/m/" + media->token() + "/track/1.mp3");
    // Entry 5 belongs to track 6, hence "Song 6" below. The raw "Art & Co" and "<Album>" must
    // arrive escaped, or they would break the XML around them.
    std::string meta = r["metadata"][5];
    EXPECT_NE(meta.find("<dc:title>Song 6</dc:title>"), std::string::npos) << meta;
    EXPECT_NE(meta.find("Art &amp; Co"), std::string::npos) << meta;
    EXPECT_NE(meta.find("&lt;Album&gt;"), std::string::npos) << meta;
    EXPECT_NE(meta.find("http-get:*:audio/mpeg:*"), std::string::npos) << meta;
    EXPECT_NE(meta.find("/cover/7"), std::string::npos) << meta;

    // The speaker reads the third track from the media server by itself.
    Json media_req;
    // The speaker fetches on its own after play() has returned, so the record is polled, up to 100
    // times with 50 ms between, about 5 s.
    for (int i = 0; i < 100 && media_req.is_null(); ++i) {
        // Kept in a named variable because a range-for directly over house->get()["media"] would
        // walk through a temporary already destroyed.
        Json all = house->get();
        for (const auto& m : all["media"])
            if (m["bytes"].get<long long>() == 20003) media_req = m;
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_FALSE(media_req.is_null()) << house->get()["media"].dump();
    // 206 is HTTP's partial content status, the answer to a request for a range of bytes.
    EXPECT_EQ(media_req["status"], 206);
    EXPECT_EQ(media_req["uri"], r["queue"][2]);

    ASSERT_EQ(prefetched.size(), 1u);
    // Playback starts at id 3 and the request covers what comes next, ids 4 to 32: 32 - 4 + 1 = 29
    // tracks, although the queue goes on to 40.
    ASSERT_EQ(prefetched[0].size(), 29u);
    EXPECT_EQ(prefetched[0].front()["id"], 4);
    EXPECT_EQ(prefetched[0].back()["id"], 32);
    Json s = manager->state("RINCON_A1400");
    // Back in the program's own numbering: the speaker's track 3 is index 2 again.
    EXPECT_EQ(s["index"], 2);
    EXPECT_EQ(s["ours"], true);
    EXPECT_EQ(s["duration"], 200.0);
    EXPECT_EQ(s["state"], "playing");
}

std::vector<std::string> log_lines() {
    std::vector<std::string> out = debuglog::tail(200);
    return out;
}
// Searches only the last 200 lines of the log, so check for a message soon after the action that
// writes it.
bool logged(const std::string& text) {
    for (const auto& l : log_lines())
        if (l.find(text) != std::string::npos) return true;
    return false;
}

// Starts every test with one discovered room and the debug log kept in the test's own folder, so
// that the log's messages can be checked with logged().
struct Busy : Sonos {
    void SetUp() override {
        Sonos::SetUp();
        // GTEST_SKIP in the base only returns from the base's SetUp(). Without this line the setup
        // would go on to create namespaces it has no rights for.
        if (IsSkipped()) return;
        debuglog::configure(dir / "debug.log", true);
        start({{"RINCON_A1400", "Kitchen"}});
        manager->discover();
    }
    void TearDown() override {
        // The base goes first, so the log setting changes only once the manager and server are
        // gone. The folder is a member of the fixture and still exists at that point.
        Sonos::TearDown();
        debuglog::configure(dir / "debug.log", false);
    }
};

TEST_F(Busy, TransportCommandsGiveUpSilentlyButJumpReportsTheBusySpeaker) {
    manager->play("RINCON_A1400", album(3), 0);
    // The fake answers busy ten times. Exactly ten recorded calls and a room that is not paused
    // mean the manager stopped there, since an eleventh try would have got through.
    house->post({{"op", "busy"}, {"room", "RINCON_A1400"}, {"action", "Pause"}, {"count", 10}});
    auto t = Clock::now();
    EXPECT_NO_THROW(manager->command("RINCON_A1400", "pause"));
    // More than 4 s for ten tries shows that the manager waits between them rather than repeating
    // at once.
    EXPECT_GT(since(t), 4.0);
    EXPECT_EQ(house->calls("Pause").size(), 10u);
    EXPECT_NE(room("RINCON_A1400")["state"], "PAUSED_PLAYBACK");

    house->post({{"op", "busy"}, {"room", "RINCON_A1400"}, {"action", "Seek"}, {"count", 10}});
    try {
        // Unlike pause, a jump that cannot be carried out must reach the user, so the same ten
        // busy answers end in an exception here.
        manager->command("RINCON_A1400", "jump", 2);
        ADD_FAILURE() << "jump on a busy speaker succeeded";
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "L'enceinte est occupée (chargement du titre), réessayez.");
    }
    // Three busy answers are ridden out.
    house->post({{"op", "busy"}, {"room", "RINCON_A1400"}, {"action", "Seek"}, {"count", 3}});
    // The jump target is an index from 0, so 1 leaves the speaker on its track 2.
    manager->command("RINCON_A1400", "jump", 1);
    EXPECT_EQ(room("RINCON_A1400")["track"], 2);
}

TEST_F(Busy, SeekWaitsForLoadingAndARefusedTargetIsOnlyLogged) {
    struct Case {
        double position;
        std::string target;
    };
    // Start positions of 0 and 1 send no time seek at all, while 1.5 does. Fractions are cut off:
    // 95.4 s is 95 s, or 1 min 35 s, sent as "0:01:35".
    for (const auto& c : std::vector<Case>{{0, ""}, {1, ""}, {1.5, "0:00:01"}, {95.4, "0:01:35"}}) {
        // Empties the fake's record, so that the seeks counted below come from this round.
        house->post({{"op", "clear"}});
        manager->play("RINCON_A1400", album(2), 1, c.position);
        std::vector<std::string> rel;
        // Choosing the track is a Seek as well, with unit TRACK_NR, so the time seeks have to be
        // picked out by their unit.
        for (const auto& call : house->calls("Seek"))
            if (call["args"]["Unit"] == "REL_TIME") rel.push_back(call["args"]["Target"]);
        if (c.target.empty()) {
            EXPECT_TRUE(rel.empty()) << c.position;
        } else {
            ASSERT_FALSE(rel.empty()) << c.position;
            // A seek may be repeated while the track is loading, so the last one is compared and
            // their number is left open.
            EXPECT_EQ(rel.back(), c.target);
            // Playback may have moved on since the seek, so the position is checked as a minimum.
            EXPECT_GE(room("RINCON_A1400")["position"].get<double>(), std::floor(c.position));
        }
    }
    // Beyond the end the speaker answers 711: playback goes on, nothing fails.
    EXPECT_NO_THROW(manager->command("RINCON_A1400", "seek", 999));
    EXPECT_EQ(room("RINCON_A1400")["state"], "PLAYING");
    EXPECT_TRUE(logged("Sonos Kitchen : saut à 999 s refusé (711)"));
}

TEST_F(Busy, OnlyTheLatestOfTwoPlayRequestsWritesTheQueue) {
    auto slow = album(2);
    slow[0]["title"] = "slow tune";
    slow[0]["kind"] = "sid";
    library[1] = slow[0];
    std::vector<Json> quick{album(3)[2]};
    // Runs on a thread of its own, because play() blocks until its tracks are ready. A new thread
    // inherits its creator's network namespace, so this play reaches the same household.
    auto first =
        std::async(std::launch::async, [&] { return manager->play("RINCON_A1400", slow, 0); });
    // Long enough for the first request to be under way, and far shorter than the 1.5 s that
    // warming its slow track takes, so the second request arrives in the middle.
    std::this_thread::sleep_for(300ms);
    manager->play("RINCON_A1400", quick, 0);
    // Waits for the first play and rethrows anything it threw: a request that was overtaken must
    // end without an error.
    first.get();
    // One clearing for two requests shows that the first gave up before touching the queue, rather
    // than writing it and being overwritten.
    EXPECT_EQ(house->calls("RemoveAllTracksFromQueue").size(), 1u);
    Json r = room("RINCON_A1400");
    ASSERT_EQ(r["queue"].size(), 1u);
    EXPECT_NE(r["queue"][0].get<std::string>().find("/track/3.mp3"), std::string::npos);
    EXPECT_TRUE(logged("Sonos : demande de lecture n°1 dépassée, abandonnée"));
}

TEST_F(Busy, StateFollowsTheSpeakerAndKnowsItsOwnQueue) {
    // Before anything has played there is no current track, which is reported as index -1.
    Json idle = manager->state("RINCON_A1400");
    EXPECT_EQ(idle["index"], -1);
    EXPECT_EQ(idle["state"], "stopped");
    EXPECT_EQ(idle["ours"], false);

    manager->play("RINCON_A1400", album(3), 1);
    // An unknown repeat value falls back to no repeat and raises no error.
    manager->command("RINCON_A1400", "repeat", "sideways");
    EXPECT_EQ(room("RINCON_A1400")["play_mode"], "NORMAL");
    manager->command("RINCON_A1400", "repeat", "one");
    EXPECT_EQ(room("RINCON_A1400")["play_mode"], "REPEAT_ONE");
    house->post({{"op", "set"}, {"room", "RINCON_A1400"}, {"values", {{"muted", true}}}});
    manager->command("RINCON_A1400", "volume", 35);
    EXPECT_EQ(room("RINCON_A1400")["volume"], 35);
    EXPECT_EQ(room("RINCON_A1400")["mute"], false);
    Json s = manager->state("RINCON_A1400");
    EXPECT_EQ(s["ours"], true);
    EXPECT_EQ(s["volume"], 35);
    EXPECT_EQ(s["index"], 1);

    // The same queue from an earlier launch carries another token.
    house->post({{"op", "external"},
                 {"room", "RINCON_A1400"},
                 {"uri", "http://10.77.0.1:8765/m/0ldt0ken/track/2.mp3"}});
    // The address has the shape of a track URL from this program, so the token in it is what tells
    // the running program's queue from a foreign one.
    EXPECT_EQ(manager->state("RINCON_A1400")["ours"], false);

    // The speaker is given the path under the x-rincon-mp3radio scheme, which marks it as a stream
    // rather than a file of known length.
    manager->play_live("RINCON_A1400", media->port(), "/live/" + media->token() + "/1.mp3",
                       "YouTube");
    Json r = room("RINCON_A1400");
    EXPECT_EQ(r["av_uri"], "x-rincon-mp3radio://" + elvoria::testing::PROGRAM_IP + ":" +
                               std::to_string(media->port()) + "/live/" + media->token() +
                               "/1.mp3");
    Json live = manager->state("RINCON_A1400");
    // A live stream has no place to report within a track, so its position stays at 0.
    EXPECT_EQ(live["position"], 0.0);
    EXPECT_EQ(live["state"], "playing");
}

struct Faults : Sonos {};

TEST_F(Faults, RoomsThatDoNotAnswerAreLeftOutWithinTheirTime) {
    std::vector<FakeRoom> rooms = {{"RINCON_A1400", "Kitchen"},
                                   {"RINCON_G1400", "Garden", "RINCON_A1400"},
                                   {"RINCON_H1400", "Hall"}};
    // Household gives no address to a room that does not answer, so connecting to Garden has to
    // run into a limit instead of being refused.
    rooms[1].answers = false;  // named by the topology, switched off
    rooms[2].answers = true;
    start(rooms);
    house->post({{"op", "huge"}, {"room", "RINCON_H1400"}});
    auto t = Clock::now();
    Json zones = manager->discover();
    EXPECT_LT(since(t), 8.0);
    ASSERT_EQ(zones.size(), 1u) << zones.dump();  // the flooding Hall is not offered
    // Garden is still listed because Kitchen's topology names it. Being silent does not take a
    // room out of its group.
    EXPECT_EQ(zones[0]["members"], Json({"Garden", "Kitchen"}));
    t = Clock::now();
    // Volumes have to be read from each room, so Garden drops out here, and its silence must
    // neither fail the call nor hold it up beyond the bound.
    Json v = manager->member_volumes("RINCON_A1400");
    EXPECT_LT(since(t), 5.0);
    ASSERT_EQ(v["members"].size(), 1u) << v.dump();
    EXPECT_EQ(v["members"][0]["name"], "Kitchen");
}

TEST_F(Faults, BrokenRepliesAndVanishingSpeakersGiveClearErrors) {
    start({{"RINCON_A1400", "Kitchen"}, {"RINCON_B1400", "Bath", "RINCON_A1400"}});
    manager->discover();
    // Turns the outcome into text, so one comparison covers both a wrong message and a call that
    // did not throw.
    auto message = [](const std::function<void()>& f) {
        try {
            f();
        } catch (const std::exception& e) {
            return std::string(e.what());
        }
        return std::string("no error");
    };
    // Every failure names the room as the household calls it.
    house->post({{"op", "malformed"}, {"room", "RINCON_A1400"}, {"action", "GetPositionInfo"}});
    // state() reads GetPositionInfo, so a garbled answer to that action surfaces through it.
    EXPECT_EQ(message([&] { manager->state("RINCON_A1400"); }),
              "Réponse illisible de l'enceinte Kitchen");
    house->post({{"op", "no_code"}, {"room", "RINCON_A1400"}, {"action", "Stop"}});
    EXPECT_EQ(message([&] { manager->command("RINCON_A1400", "stop"); }),
              "L'enceinte Kitchen a refusé Stop sans code d'erreur");
    EXPECT_EQ(house->calls("Stop").size(), 1u) << "a fault without code is not retried";

    // A grouped room refuses to play on its own, with the code real players give.
    sonos::Speaker bath("RINCON_B1400", "Bath", elvoria::testing::room_ip(1));
    try {
        bath.play();
        ADD_FAILURE();
    } catch (const sonos::UpnpError& e) {
        EXPECT_EQ(e.code(), "800");
        EXPECT_STREQ(e.what(), "L'enceinte Bath a refusé Play (erreur UPnP 800)");
    }
}

TEST_F(Faults, ASpeakerThatVanishesMidQueueFailsThePlayWithinItsTime) {
    struct Case {
        const char* mode;
        std::string reason;
    };
    // "drop" and "hang" must give different reasons: a connection that is cut is noticed at once,
    // one that hangs only when the time limit runs out.
    for (const auto& [mode, reason] :
         std::vector<Case>{{"drop", "connexion coupée"}, {"hang", "pas de réponse à temps"}}) {
        start({{"RINCON_A1400", "Kitchen"}});
        manager->discover();
        // With "after" at 1, the first batch is accepted and the second meets the fault. The 40
        // tracks need three batches, so the two calls recorded show that the play stops at the
        // failure and the batch is not sent again.
        house->post({{"op", "vanish"},
                     {"room", "RINCON_A1400"},
                     {"action", "AddMultipleURIsToQueue"},
                     {"after", 1},
                     {"mode", mode}});
        auto t = Clock::now();
        std::string m;
        try {
            manager->play("RINCON_A1400", album(40), 0);
            m = "no error";
        } catch (const std::exception& e) {
            m = e.what();
        }
        EXPECT_LT(since(t), 8.0) << mode;
        EXPECT_EQ(m, "Enceinte Kitchen injoignable : " + reason) << mode;
        EXPECT_EQ(house->calls("AddMultipleURIsToQueue").size(), 2u) << mode;
        // Each round needs a fresh household, since this one's speaker is gone. Everything is
        // taken down before start() builds the next.
        TearDown();
    }
}

TEST_F(Faults, AnUnreachableSpeakerIsReportedInTheUsersLanguage) {
    start({{"RINCON_A1400", "Kitchen"}});
    // Nothing listens on that port of the room's address.
    sonos::Speaker nobody("RINCON_A1400", "Kitchen", elvoria::testing::room_ip(0), 1409);
    struct Case {
        const char* lang;
        std::string message;
    };
    // The language is shared by the whole process and other tests compare French messages, so it
    // is put back at the end. Keep to EXPECT inside the loop: an ASSERT would return before that.
    const char* saved = i18n::LANG.load();
    for (const auto& c :
         std::vector<Case>{{"fr", "Enceinte Kitchen injoignable : connexion refusée"},
                           {"en", "Speaker Kitchen not reachable: connection refused"}}) {
        // Stores a bare pointer, which is fine for the string literals used here as they live as
        // long as the program.
        i18n::LANG.store(c.lang);
        try {
            nobody.volume();
            ADD_FAILURE() << c.lang << ": no error";
        } catch (const sonos::NetworkError& e) {
            EXPECT_EQ(e.what(), c.message) << c.lang;
        }
    }
    i18n::LANG.store(saved);
}

}  // namespace

namespace {

// What another controller (the household's own app) did before the program's next call.
struct House : Sonos {
    // Gives JSON null when no zone has that uid, which the tests check with is_null().
    Json zone(const Json& zones, const std::string& uid) {
        for (const auto& z : zones)
            if (z["uid"] == uid) return z;
        return nullptr;
    }
};

TEST_F(House, AnAlbumPlaysOnARoomLastTunedToAnotherSource) {
    struct Case {
        const char* source;
        std::string uri;
        std::string repeat;
        std::string mode;
    };
    start({{"RINCON_A1400", "Kitchen"}});
    manager->discover();
    const std::string radio =
        "x-rincon-mp3radio://" + elvoria::testing::room_ip(0) + ":1400/station.mp3";
    for (const auto& c :
         std::vector<Case>{{"radio", radio, "all", "REPEAT_ALL"},
                           {"line-in", "x-rincon-stream:RINCON_A1400", "one", "REPEAT_ONE"},
                           {"radio, no repeat", radio, "off", "NORMAL"}}) {
        house->act("RINCON_A1400", "SetAVTransportURI",
                   {{"CurrentURI", c.uri}, {"CurrentURIMetaData", ""}});
        house->act("RINCON_A1400", "Play", {{"Speed", "1"}});
        // Makes sure the room really is on the other source; otherwise the rest would pass without
        // testing the change of source.
        ASSERT_EQ(room("RINCON_A1400")["av_uri"], c.uri) << c.source;
        // As a real player does, the stand-in refuses a play mode on that source.
        sonos::Speaker kitchen("RINCON_A1400", "Kitchen", elvoria::testing::room_ip(0));
        try {
            // Shows why the order inside play() matters: a play mode is refused with 712 while the
            // room is on this source, so the manager has to switch to the queue before it sets the
            // repeat mode.
            kitchen.set_play_mode("REPEAT_ALL");
            ADD_FAILURE() << c.source << ": play mode accepted off the queue";
        } catch (const sonos::UpnpError& e) {
            EXPECT_EQ(e.code(), "712") << c.source;
        }

        EXPECT_NO_THROW(manager->play("RINCON_A1400", album(3), 1, 0, c.repeat)) << c.source;
        Json r = room("RINCON_A1400");
        // "#0" follows the room's own uid in the address of its queue. The transport must point
        // there, since filling the queue alone would leave the radio or line-in selected.
        EXPECT_EQ(r["av_uri"], "x-rincon-queue:RINCON_A1400#0") << c.source;
        EXPECT_EQ(r["play_mode"], c.mode) << c.source;
        EXPECT_EQ(r["track"], 2) << c.source;
        // Any state but STOPPED will do, as the track may still be loading when the room is read.
        EXPECT_NE(r["state"], "STOPPED") << c.source;
    }
}

TEST_F(House, ARoomTakenOutOfItsGroupElsewherePlaysWithoutANewSearch) {
    start({{"RINCON_A1400", "Kitchen"},
           {"RINCON_B1400", "Bath", "RINCON_A1400"},
           {"RINCON_C1400", "Attic"}});
    Json zones = manager->discover();
    ASSERT_EQ(zones.size(), 2u) << zones.dump();
    ASSERT_TRUE(zone(zones, "RINCON_B1400").is_null());
    // Counted before the change, so that the play below can be shown to have caused no further
    // search.
    const auto searches = house->get()["searches"].size();

    house->act("RINCON_B1400", "BecomeCoordinatorOfStandaloneGroup");
    std::vector<std::string> unmuted;
    // The manager's last zones still have Bath as a member of Kitchen, so it has to read the
    // household's grouping again before it can accept this uid as a coordinator.
    EXPECT_NO_THROW(unmuted = manager->play("RINCON_B1400", album(2), 1, 0, "all"));
    Json bath = room("RINCON_B1400");
    EXPECT_EQ(bath["queue"].size(), 2u);
    EXPECT_EQ(bath["track"], 2);
    EXPECT_EQ(bath["play_mode"], "REPEAT_ALL");
    EXPECT_EQ(house->get()["searches"].size(), searches) << "the household was searched again";

    // The zones the page is given now are the household's.
    zones = manager->zones();
    ASSERT_EQ(zones.size(), 3u) << zones.dump();
    EXPECT_EQ(zone(zones, "RINCON_B1400")["members"], Json({"Bath"}));
    EXPECT_EQ(zone(zones, "RINCON_A1400")["name"], "Kitchen");
    EXPECT_EQ(zone(zones, "RINCON_A1400")["members"], Json({"Kitchen"}));
    EXPECT_EQ(manager->state("RINCON_B1400")["ours"], true);

    // A uid the household does not know is looked for once, then reported.
    auto reads = house->calls("GetZoneGroupState").size();
    try {
        manager->state("RINCON_GONE");
        ADD_FAILURE() << "no error";
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "Enceinte introuvable, relancez la recherche.");
    }
    // Three rooms are known, so one look costs three reads. A higher count would mean the manager
    // kept retrying for a uid that does not exist.
    EXPECT_EQ(house->calls("GetZoneGroupState").size(), reads + 3) << "one read per room";
}

TEST_F(House, ARoomGroupedElsewhereSinceTheSearchIsReportedAndTheZonesFollow) {
    start({{"RINCON_A1400", "Kitchen"}, {"RINCON_C1400", "Attic"}});
    ASSERT_EQ(manager->discover().size(), 2u);
    house->act("RINCON_C1400", "SetAVTransportURI",
               {{"CurrentURI", "x-rincon:RINCON_A1400"}, {"CurrentURIMetaData", ""}});
    try {
        // Attic was a coordinator at the last search and is a member now, so the play must fail
        // rather than start from the outdated zones.
        manager->play("RINCON_C1400", album(2), 0);
        ADD_FAILURE() << "played on a room that is no longer a coordinator";
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "Enceinte introuvable, relancez la recherche.");
    }
    // The failed play still refreshed the grouping, so the list shows one zone without a new
    // search.
    Json zones = manager->zones();
    ASSERT_EQ(zones.size(), 1u) << zones.dump();
    EXPECT_EQ(zones[0]["members"], Json({"Attic", "Kitchen"}));
    // The request must not be passed on to the new coordinator either: Kitchen's queue stays
    // untouched.
    EXPECT_TRUE(house->calls("RemoveAllTracksFromQueue", "RINCON_A1400").empty());
}

// Each round has one room lie about others in its topology. What a room says about itself has to
// win over what another says about it, for its name, its address and its group.
TEST_F(House, ARogueTopologyRenamesNoRoomAndTakesNoneOver) {
    const std::string rogue_ip = elvoria::testing::room_ip(0);
    const std::string real_ip = elvoria::testing::room_ip(1);
    struct Case {
        const char* claim;
        Json claims;
    };
    for (const auto& c : std::vector<Case>{
             {"the room under another name in the rogue's group",
              {{{"uid", "RINCON_R1400"}, {"name", "Hacked"}, {"coordinator", "RINCON_F1400"}}}},
             {"the room at the rogue's address, leading the rogue",
              {{{"uid", "RINCON_R1400"},
                {"name", "Hacked"},
                {"ip", rogue_ip},
                {"coordinator", "RINCON_R1400"}},
               {{"uid", "RINCON_F1400"}, {"coordinator", "RINCON_R1400"}}}},
             {"another room at the real room's address in the rogue's group",
              {{{"uid", "RINCON_X1400"},
                {"name", "Hacked"},
                {"ip", real_ip},
                {"coordinator", "RINCON_F1400"}}}}}) {
        // The rogue answers first.
        std::vector<FakeRoom> rooms = {{"RINCON_F1400", "Rogue"}, {"RINCON_R1400", "Living Room"}};
        // Has to be set before start(), which copies the rooms into the fake's configuration.
        rooms[0].claims = c.claims;
        start(rooms);
        Json zones = manager->discover();
        Json real = zone(zones, "RINCON_R1400");
        ASSERT_FALSE(real.is_null()) << c.claim << ": " << zones.dump();
        EXPECT_EQ(real["name"], "Living Room") << c.claim;
        EXPECT_EQ(real["ip"], real_ip) << c.claim;
        EXPECT_EQ(real["members"], Json({"Living Room"})) << c.claim;
        // Searches the whole text of the zones, so the false name is caught in any field,
        // including a zone made up for a room that does not exist.
        EXPECT_EQ(zones.dump().find("Hacked"), std::string::npos) << c.claim << zones.dump();
        // The real room must not turn up inside someone else's group either, as playing to that
        // group would then take it over.
        for (const auto& z : zones) {
            if (z["uid"] == "RINCON_R1400") continue;
            for (const auto& m : z["members"])
                EXPECT_NE(m, "Living Room") << c.claim << ": " << zones.dump();
        }
        for (const auto& p : manager->players()) {
            if (p["uid"] == "RINCON_R1400") {
                EXPECT_EQ(p["name"], "Living Room") << c.claim;
            }
        }

        manager->play("RINCON_R1400", album(2), 0);
        // Two tracks fit in one batch, so one call on the real room and none on the rogue shows
        // where the queue went.
        EXPECT_EQ(house->calls("AddMultipleURIsToQueue", "RINCON_R1400").size(), 1u) << c.claim;
        EXPECT_EQ(house->calls("AddMultipleURIsToQueue", "RINCON_F1400").size(), 0u) << c.claim;
        Json v = manager->member_volumes("RINCON_R1400");
        // Compares the entire list, so an extra member fails too. The 20 is the volume a FakeRoom
        // has by default.
        EXPECT_EQ(
            v["members"],
            Json::array({Json{{"uid", "RINCON_R1400"}, {"name", "Living Room"}, {"volume", 20}}}))
            << c.claim;
        TearDown();
    }
}

}  // namespace
