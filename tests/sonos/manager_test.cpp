// SonosManager against the fake household: discovery, grouping, volumes, queues, the
// retry and seek rules, and the playback state.
#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include "elvoria/core/debuglog.hpp"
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
double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// A renderer stand-in: warming a track whose title starts with "slow" takes a while.
class SlowWarm : public server::RendererService {
  public:
    std::filesystem::path file;
    std::atomic<int> warmed{0};
    std::filesystem::path compat(const Json&) override { return file; }
    std::variant<std::filesystem::path, std::shared_ptr<server::AudioSource>> source(const Json&) override {
        return file;
    }
    void warm(const Json& track, bool) override {
        if (track["title"].get<std::string>().rfind("slow", 0) == 0) std::this_thread::sleep_for(1500ms);
        ++warmed;
    }
};

struct Sonos : ::testing::Test {
    TempDir dir;
    std::map<std::int64_t, Json> library;
    std::shared_ptr<SlowWarm> renderer = std::make_shared<SlowWarm>();
    std::unique_ptr<Household> house;
    std::unique_ptr<server::MediaServer> media;
    std::unique_ptr<sonos::SonosManager> manager;
    std::vector<std::vector<Json>> prefetched;

    void start(const std::vector<FakeRoom>& rooms) {
        house = std::make_unique<Household>(rooms);
        renderer->file = dir / "converted.mp3";
        std::ofstream(renderer->file) << std::string(40000, 'C');
        media = std::make_unique<server::MediaServer>(
            [this](std::int64_t id) -> std::optional<Json> {
                auto it = library.find(id);
                if (it == library.end()) return std::nullopt;
                return it->second;
            },
            0, nullptr, renderer, dir / "web");
        media->start();
        sonos::ManagerLinks links;
        links.album_id_for_key = [](const std::string& key) -> std::optional<std::int64_t> {
            if (key == "art\x1f" "album") return 7;
            return std::nullopt;
        };
        links.prefetch = [this](const std::vector<Json>& t) { prefetched.push_back(t); };
        links.limits.connect = 1500ms;
        links.limits.total = 3000ms;
        manager = std::make_unique<sonos::SonosManager>(*media, links);
    }
    void TearDown() override {
        if (media) media->stop();
        manager.reset();
        house.reset();
    }

    std::vector<Json> album(int n, const std::string& kind = "audio", double duration = 200) {
        std::vector<Json> out;
        for (int i = 1; i <= n; ++i) {
            auto path = dir / ("t" + std::to_string(i) + (kind == "audio" ? ".mp3" : ".sid"));
            std::ofstream(path) << std::string(20000 + i, 'x');
            Json t{{"id", i},         {"path", path.string()},   {"kind", kind},
                   {"title", "Song " + std::to_string(i)}, {"artist", "Art & Co"},
                   {"album", "<Album>"}, {"album_key", "art\x1f" "album"}, {"duration", duration}};
            library[i] = t;
            out.push_back(t);
        }
        return out;
    }
    Json room(const std::string& uid) { return house->get()["rooms"][uid]; }
};

const std::vector<FakeRoom> THREE = {{"RINCON_A1400", "Kitchen"},
                                     {"RINCON_B1400", "bathroom", "RINCON_A1400"},
                                     {"RINCON_C1400", "Attic"},
                                     {"RINCON_S1400", "Kitchen sub", "RINCON_A1400", true}};

TEST_F(Sonos, DiscoveryListsGroupsSortedAndLeavesInvisibleRoomsOut) {
    start(THREE);
    Json zones = manager->discover();
    ASSERT_EQ(zones.size(), 2u) << zones.dump();
    EXPECT_EQ(zones[0]["name"], "Attic");
    EXPECT_EQ(zones[0]["members"], Json({"Attic"}));
    EXPECT_EQ(zones[1]["uid"], "RINCON_A1400");
    EXPECT_EQ(zones[1]["name"], "Kitchen + 1");
    EXPECT_EQ(zones[1]["ip"], elvoria::testing::room_ip(0));
    EXPECT_EQ(zones[1]["members"], Json({"Kitchen", "bathroom"}));
    EXPECT_FALSE(house->get()["searches"].empty());

    Json players = manager->players();
    ASSERT_EQ(players.size(), 3u) << players.dump();
    EXPECT_EQ(players[0]["name"], "Attic");
    EXPECT_EQ(players[1]["name"], "bathroom");
    EXPECT_EQ(players[1]["group"], "RINCON_A1400");
    EXPECT_EQ(players[2]["name"], "Kitchen");
}

TEST_F(Sonos, DiscoveryWithNoSpeakerIsEmptyWithinItsTime) {
    // The household answers nothing: only its control server is up.
    start({{"RINCON_Q1400", "Quiet"}});
    house->post({{"op", "set"}, {"room", "RINCON_Q1400"}, {"values", {{"ssdp", false}}}});
    auto t = Clock::now();
    EXPECT_TRUE(manager->discover(4).empty());
    EXPECT_LT(since(t), 5.0);
    EXPECT_FALSE(house->get()["searches"].empty()) << "the search never reached the namespace";
}

TEST_F(Sonos, UnknownUidsFailWithTheSearchAgainMessage) {
    start(THREE);
    manager->discover();
    for (auto call : std::vector<std::function<void()>>{
             [&] { manager->state("RINCON_NOPE"); },
             [&] { manager->member_volumes("RINCON_B1400"); },  // a member, not a coordinator
             [&] { manager->set_member_volume("RINCON_NOPE", 3); },
             [&] { manager->command("RINCON_NOPE", "pause"); }}) {
        try {
            call();
            ADD_FAILURE() << "no error";
        } catch (const std::exception& e) {
            EXPECT_STREQ(e.what(), "Enceinte introuvable, relancez la recherche.");
        }
    }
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
    ASSERT_EQ(v["members"].size(), 2u) << v.dump();
    EXPECT_EQ(v["members"][0]["name"], "Kitchen");
    EXPECT_EQ(v["members"][0]["volume"], 30);
    EXPECT_EQ(v["members"][1]["uid"], "RINCON_B1400");

    struct Case { std::string setting; Json value; std::string key; Json want; };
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
    EXPECT_EQ(eq[1]["treble"], 4);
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
    Json zones = manager->set_group("RINCON_A1400", {"RINCON_A1400", "RINCON_C1400"});
    EXPECT_EQ(room("RINCON_C1400")["coordinator"], "RINCON_A1400");
    EXPECT_EQ(room("RINCON_B1400")["coordinator"], "RINCON_B1400");
    // Not ticked and grouped elsewhere: left alone.
    EXPECT_EQ(house->calls("BecomeCoordinatorOfStandaloneGroup", "RINCON_D1400").size(), 0u);
    EXPECT_EQ(house->calls("SetAVTransportURI", "RINCON_A1400").size(), 0u);
    auto joins = house->calls("SetAVTransportURI", "RINCON_C1400");
    ASSERT_EQ(joins.size(), 1u);
    EXPECT_EQ(joins[0]["args"]["CurrentURI"], "x-rincon:RINCON_A1400");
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
    auto unmuted = manager->play("RINCON_A1400", tracks, 2, 0, "all");
    EXPECT_EQ(unmuted, std::vector<std::string>{"bathroom"});
    EXPECT_EQ(room("RINCON_B1400")["mute"], false);

    auto adds = house->calls("AddMultipleURIsToQueue", "RINCON_A1400");
    ASSERT_EQ(adds.size(), 3u);
    EXPECT_EQ(adds[0]["args"]["NumberOfURIs"], "16");
    EXPECT_EQ(adds[1]["args"]["NumberOfURIs"], "16");
    EXPECT_EQ(adds[2]["args"]["NumberOfURIs"], "8");
    EXPECT_EQ(house->calls("RemoveAllTracksFromQueue").size(), 1u);
    EXPECT_EQ(house->calls("Seek", "RINCON_A1400").at(0)["args"]["Target"], "3");
    EXPECT_TRUE(house->calls("Seek", "RINCON_A1400").at(0)["args"]["Unit"] == "TRACK_NR");

    Json r = room("RINCON_A1400");
    ASSERT_EQ(r["queue"].size(), 40u);
    EXPECT_EQ(r["play_mode"], "REPEAT_ALL");
    std::string host = elvoria::testing::PROGRAM_IP + ":" + std::to_string(media->port());
    EXPECT_EQ(r["queue"][0], "http://" + host + "/m/" + media->token() + "/track/1.mp3");
    std::string meta = r["metadata"][5];
    EXPECT_NE(meta.find("<dc:title>Song 6</dc:title>"), std::string::npos) << meta;
    EXPECT_NE(meta.find("Art &amp; Co"), std::string::npos) << meta;
    EXPECT_NE(meta.find("&lt;Album&gt;"), std::string::npos) << meta;
    EXPECT_NE(meta.find("http-get:*:audio/mpeg:*"), std::string::npos) << meta;
    EXPECT_NE(meta.find("/cover/7"), std::string::npos) << meta;

    // The speaker reads the third track from the media server by itself.
    Json media_req;
    for (int i = 0; i < 100 && media_req.is_null(); ++i) {
        Json all = house->get();
        for (const auto& m : all["media"])
            if (m["bytes"].get<long long>() == 20003) media_req = m;
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_FALSE(media_req.is_null()) << house->get()["media"].dump();
    EXPECT_EQ(media_req["status"], 206);
    EXPECT_EQ(media_req["uri"], r["queue"][2]);

    ASSERT_EQ(prefetched.size(), 1u);
    ASSERT_EQ(prefetched[0].size(), 29u);
    EXPECT_EQ(prefetched[0].front()["id"], 4);
    EXPECT_EQ(prefetched[0].back()["id"], 32);
    Json s = manager->state("RINCON_A1400");
    EXPECT_EQ(s["index"], 2);
    EXPECT_EQ(s["ours"], true);
    EXPECT_EQ(s["duration"], 200.0);
    EXPECT_EQ(s["state"], "playing");
}

}  // namespace
