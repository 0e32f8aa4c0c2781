// The sonos_* methods on a real library and media server, a fake household behind them.
#include <gtest/gtest.h>

#include <fstream>

#include "elvoria/api/api.hpp"
#include "elvoria/core/config.hpp"
#include "elvoria/core/debuglog.hpp"
#include "elvoria/library/library.hpp"
#include "elvoria/library/sqlite.hpp"
#include "elvoria/remote/pairing.hpp"
#include "elvoria/server/media_server.hpp"
#include "elvoria/sonos/sonos.hpp"
#include "tests/sonos/household.hpp"
#include "tests/support/temp_dir.hpp"

using namespace elvoria;
using elvoria::testing::Household;
using elvoria::testing::TempDir;

namespace {

// Drives the sonos_* methods through Api::call, with a real SonosManager, MediaServer and
// four-track library, and two fake rooms grouped under Kitchen in place of speakers. Results are
// read from three places: the JSON returned, the household's state and recorded calls, and the
// tail of the debug log. The tests that play music run sonos_discover first. SetUp builds the
// chain library, media server, manager, api; since the later objects are handed references or raw
// pointers to the earlier ones, TearDown undoes it from the far end.
struct Methods : ::testing::Test {
    TempDir dir;
    std::unique_ptr<Config> config;
    std::unique_ptr<library::Library> lib;
    std::unique_ptr<Household> house;
    std::unique_ptr<server::MediaServer> media;
    std::shared_ptr<sonos::SonosManager> manager;
    std::unique_ptr<api::Api> api;

    void SetUp() override {
        if (!elvoria::testing::can_make_namespaces())
            GTEST_SKIP() << "needs root for network namespaces";
        debuglog::configure(dir / "debug.log", true);
        config = std::make_unique<Config>(dir / "config.json");
        lib = std::make_unique<library::Library>(dir / "library.db");
        {
            library::sql::Db db(dir / "library.db");
            // Five values are bound per row: id, path, title, album_key and dup. The Library above
            // is constructed first because this insert needs its tracks table to exist.
            auto st = db.prepare(
                "INSERT INTO tracks (id, path, subsong, mtime, title, artist, album_artist, album, "
                "album_key, duration, added_at, kind, codec, dup, sample_rate, bits) "
                "VALUES (?, ?, 0, 1, ?, 'Art', 'Art', 'Alb', ?, 100, 1, 'audio', 'MP3', ?, 44100, "
                "16)");
            // The album key is written as two literals because \x takes every hex digit that
            // follows: in one piece, the a of "alb" would be read as part of \x1f.
            for (std::int64_t id = 1; id <= 4; ++id) {
                auto path = dir / ("t" + std::to_string(id) + ".mp3");
                std::ofstream(path) << std::string(5000, 'm');
                // Track 4 is a hidden copy of track 2.
                st.bind_all({id, path.string(), "T" + std::to_string(id),
                             std::string("art\x1f"
                                         "alb"),
                             std::int64_t(id == 4 ? 2 : 0)});
                st.run();
                // SQLite refuses new bindings on a statement that has been stepped and not reset.
                st.reset();
            }
            // The rows were inserted directly through SQL, so the albums have to be rebuilt from
            // them explicitly.
            lib->rebuild_albums();
        }
        // Bath names Kitchen as its coordinator, so the household starts as one group.
        house = std::make_unique<Household>(std::vector<elvoria::testing::FakeRoom>{
            {"RINCON_A1400", "Kitchen"}, {"RINCON_B1400", "Bath", "RINCON_A1400"}});
        // The lookup keeps a raw pointer, so the library must outlive the media server.
        auto* l = lib.get();
        media = std::make_unique<server::MediaServer>([l](std::int64_t id) { return l->track(id); },
                                                      0, nullptr, nullptr, dir / "web");
        media->start();
        manager = std::make_shared<sonos::SonosManager>(*media);
        api = std::make_unique<api::Api>(*config, dir / "debug.log",
                                         api::Services{lib.get(), media.get(), nullptr, nullptr});
        api->attach_sonos(manager);
    }
    void TearDown() override {
        // When SetUp skips, gtest still calls TearDown, with every pointer null.
        if (!media) return;
        // The server stops before anything is freed, so no request is left using objects that are
        // going away.
        media->stop();
        api.reset();
        manager.reset();
        media.reset();
        house.reset();
        debuglog::configure(dir / "debug.log", false);
    }
    Json call(const std::string& m, Json args = Json::array()) { return api->call(m, args); }
    // Matches any of the last 200 lines, including those of earlier calls in the same test, so the
    // text looked for must be specific to the call under test.
    bool logged(const std::string& text) {
        for (const auto& l : debuglog::tail(200))
            if (l.find(text) != std::string::npos) return true;
        return false;
    }
};

TEST_F(Methods, EverySonosMethodIsExposedAndOpenToPhones) {
    int n = 0;
    for (const auto& m : api->methods())
        if (m.rfind("sonos_", 0) == 0) {
            ++n;
            EXPECT_TRUE(remote::is_remote_method(m)) << m;
        }
    // The exact count keeps the loop from passing on an empty list, and makes a newly added method
    // fail here until it is counted.
    EXPECT_EQ(n, 11);
}

TEST_F(Methods, PlayLooksTracksUpPlaysTheBetterCopyAndLogs) {
    Json zones = call("sonos_discover")["zones"];
    ASSERT_EQ(zones.size(), 1u) << zones.dump();
    EXPECT_EQ(call("sonos_play", {"RINCON_A1400", {99, 98}, 0}),
              Json({{"error", "Aucun titre à lire"}}));
    EXPECT_TRUE(house->calls("RemoveAllTracksFromQueue").empty());

    // The muted room is a member, not the coordinator that is asked to play: the whole group has
    // to be unmuted.
    house->post({{"op", "set"}, {"room", "RINCON_B1400"}, {"values", {{"muted", true}}}});
    // Id 99 is unknown and dropped, 4 is replaced by its better copy 2, and "3" is accepted as a
    // string, which leaves 1, 2, 3. The start index counts in that shortened list: index 1 is
    // track 2 for the speaker, which counts from 1.
    Json r = call("sonos_play", {"RINCON_A1400", {99, 1, 4, "3"}, 1, 0.4, "one"});
    EXPECT_EQ(r, Json({{"unmuted", {"Bath"}}}));
    Json room = house->get()["rooms"]["RINCON_A1400"];
    ASSERT_EQ(room["queue"].size(), 3u);
    EXPECT_NE(room["queue"][1].get<std::string>().find("/track/2.mp3"), std::string::npos);
    EXPECT_EQ(room["track"], 2);
    EXPECT_EQ(room["play_mode"], "REPEAT_ONE");
    EXPECT_TRUE(logged("Sonos RINCON_A1400 : 3 titre(s), départ au n°1 à 0 s"));
    EXPECT_TRUE(logged("Sonos : sourdine levée sur Bath"));

    call("sonos_play", {"RINCON_A1400", {1}, 0, 95.4});
    EXPECT_TRUE(logged("départ au n°0 à 95 s"));

    EXPECT_EQ(call("sonos_command", {"RINCON_A1400", "dance"}),
              Json({{"error", "Commande inconnue : dance"}}));
    EXPECT_EQ(call("sonos_set_eq", {"RINCON_B1400", "balance", 3}),
              Json({{"error", "Réglage inconnu : balance"}}));
    EXPECT_EQ(call("sonos_state", {"RINCON_X"}),
              Json({{"error", "Enceinte introuvable, relancez la recherche."}}));
    EXPECT_EQ(call("sonos_state", {"RINCON_A1400"})["ours"], true);
}

TEST_F(Methods, PlayWithRepeatOnARoomTheHouseholdsAppTunedToARadio) {
    call("sonos_discover");
    house->act("RINCON_A1400", "SetAVTransportURI",
               {{"CurrentURI", "x-rincon-mp3radio://" + elvoria::testing::room_ip(0) + ":1400/fm"},
                {"CurrentURIMetaData", ""}});
    house->act("RINCON_A1400", "Play", {{"Speed", "1"}});
    // Index 2 becomes track 3 of the room's queue, which has to take over from the radio before
    // that position means anything.
    EXPECT_EQ(call("sonos_play", {"RINCON_A1400", {1, 2, 3}, 2, 0, "all"}),
              Json({{"unmuted", Json::array()}}));
    Json kitchen = house->get()["rooms"]["RINCON_A1400"];
    EXPECT_EQ(kitchen["play_mode"], "REPEAT_ALL");
    EXPECT_EQ(kitchen["track"], 3);
    EXPECT_EQ(call("sonos_state", {"RINCON_A1400"})["ours"], true);
}

TEST_F(Methods, PlayReachesARoomTakenOutOfItsGroupFromTheHouseholdsApp) {
    ASSERT_EQ(call("sonos_discover")["zones"].size(), 1u);
    // Counted before the group changes, to prove that play finds the new grouping without another
    // network search.
    const auto searches = house->get()["searches"].size();
    house->act("RINCON_B1400", "BecomeCoordinatorOfStandaloneGroup");
    EXPECT_EQ(call("sonos_play", {"RINCON_B1400", {1, 2}, 1, 0, "all"}),
              Json({{"unmuted", Json::array()}}));
    Json bath = house->get()["rooms"]["RINCON_B1400"];
    EXPECT_EQ(bath["queue"].size(), 2u);
    EXPECT_EQ(bath["play_mode"], "REPEAT_ALL");
    EXPECT_EQ(house->get()["searches"].size(), searches);
    EXPECT_EQ(call("sonos_state", {"RINCON_B1400"})["index"], 1);
}

TEST_F(Methods, ShutdownStopsOnlyASpeakerStillPlayingThisLaunchsQueue) {
    call("sonos_discover");
    struct Case {
        const char* name;
        bool release;
        bool switched;
        bool stops;
    };
    for (const auto& c : {Case{"released", true, false, false},
                          Case{"switched", false, true, false}, Case{"ours", false, false, true}}) {
        house->post({{"op", "clear"}});
        // A successful play carries "unmuted", a refused one "error"; without a started queue, the
        // zero counts below would prove nothing.
        ASSERT_TRUE(call("sonos_play", {"RINCON_A1400", {1, 2}, 0}).contains("unmuted"));
        if (c.release) call("sonos_release");
        // Another source now plays in the room, and shutdown must leave it running.
        if (c.switched)
            house->post(
                {{"op", "external"}, {"room", "RINCON_A1400"}, {"uri", "x-sonosapi-stream:s1234"}});
        api->shutdown();
        EXPECT_EQ(house->calls("Stop").size(), c.stops ? 1u : 0u) << c.name;
        // The speaker is forgotten once shut down: a second shutdown sends nothing.
        api->shutdown();
        EXPECT_EQ(house->calls("Stop").size(), c.stops ? 1u : 0u) << c.name;
    }
}

}  // namespace
