/*
 * Drives the cover and lyrics calls of Api by name, with JSON arguments, over a real Config,
 * Library and CoverService in a temporary folder. Outgoing web addresses point at a fake HTTP
 * server that answers 404, so no test depends on the network. The cover switches travel through
 * the config: a call such as set_online_covers changes it, and the service reads it back through
 * its callbacks. Calls are judged by the JSON they return, and by the config for the two switches.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include "elvoria/api/api.hpp"
#include "elvoria/core/config.hpp"
#include "elvoria/core/i18n.hpp"
#include "elvoria/covers/cover_service.hpp"
#include "elvoria/library/library.hpp"
#include "elvoria/library/sqlite.hpp"
#include "elvoria/server/media_server.hpp"
#include "tests/fakes/fake_http.hpp"
#include "tests/library/fixtures.hpp"
#include "tests/support/temp_dir.hpp"

namespace elvoria::api {
namespace {
using namespace std::chrono_literals;

class CoverMethods : public ::testing::Test {
  protected:
    void SetUp() override {
        // The language is global to the process, so it is set here rather than inherited from
        // whichever test ran before; the French error text below depends on it.
        i18n::set_language("fr");
        setenv("ELVORIA_MUSICBRAINZ_URL", http.base().c_str(), 1);
        setenv("ELVORIA_LRCLIB_URL", http.base().c_str(), 1);
        config = std::make_unique<Config>(dir / "config.json");
        lib = std::make_unique<library::Library>(dir / "library.db");
        // The callbacks read the config at each call, so a switch changed through the api takes
        // effect without building a new service. They capture this, so config has to outlive
        // covers.
        covers = std::make_shared<covers::CoverService>(
            *lib, dir / "covers", [this] { return config->get_bool("online_covers", true); },
            nullptr, [this] { return config->get_bool("demo_covers", false); },
            std::make_shared<covers::DemoSource>());
        api = std::make_unique<Api>(*config, dir / "debug.log", Services{lib.get()});
        api->attach_covers(covers);
    }
    void TearDown() override {
        // The api goes first because the service was attached to it; lib and config, which both
        // use, are left to the member destructors.
        api.reset();
        covers.reset();
    }
    testing::TempDir dir;
    testing::FakeHttp http{[](const testing::FakeRequest&) {
        return testing::FakeResponse{404, ""};
    }};
    std::unique_ptr<Config> config;
    std::unique_ptr<library::Library> lib;
    std::shared_ptr<covers::CoverService> covers;
    std::unique_ptr<Api> api;
};

TEST_F(CoverMethods, RetryNeedsACoverSource) {
    // Both sources have to be off for the error: further down, demo covers alone are enough for
    // rescan_covers to be accepted.
    api->call("set_online_covers", Json::array({false}));
    api->call("set_demo_covers", Json::array({false}));
    EXPECT_EQ(config->get("online_covers"), false);
    EXPECT_EQ(api->call("rescan_covers", Json::array()),
              (Json{{"error", "Activez d'abord le téléchargement des pochettes"}}));
    i18n::set_language("en");
    EXPECT_EQ(api->call("rescan_covers", Json::array()),
              (Json{{"error", "Turn on cover downloads first"}}));
    i18n::set_language("fr");
    api->call("set_demo_covers", Json::array({true}));
    EXPECT_EQ(config->get("demo_covers"), true);
    EXPECT_EQ(api->call("rescan_covers", Json::array()), Json::object());
}

TEST_F(CoverMethods, StatusCarriesTheCoverProgress) {
    Json before = api->call("status", Json::array())["covers"];
    EXPECT_EQ(before, (Json{{"running", false},
                            {"phase", ""},
                            {"checked", 0},
                            {"total", 0},
                            {"queued", 0},
                            {"done", 0},
                            {"found", 0}}));
    // Switching covers on starts a pass over the (empty) library.
    EXPECT_EQ(api->call("set_online_covers", Json::array({true})), Json::object());
    Json after;
    // The pass may still be under way when the call returns, so the status is polled for up to 100
    // x 20 ms = 2 s. An empty library leaves nothing to fetch, hence running is already false at
    // the end.
    for (int i = 0; i < 100; ++i) {
        after = api->call("status", Json::array())["covers"];
        if (after["phase"] == "downloading") break;
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(after["phase"], "downloading");
    EXPECT_EQ(after["running"], false);
    EXPECT_TRUE(api->call("status", Json::array()).contains("scan"));
}

TEST_F(CoverMethods, LyricsOfAnUnknownTrack) {
    // An unknown id is an ordinary "not found" with no other key, while an argument that is not a
    // number is an error.
    EXPECT_EQ(api->call("lyrics", Json::array({424242})), (Json{{"found", false}}));
    EXPECT_TRUE(api->call("lyrics", Json::array({"x"})).contains("error"));
}

TEST_F(CoverMethods, LyricsOfAnIndexedTrackComeFromWithinTheMusicFolders) {
    namespace fs = std::filesystem;
    const fs::path music = dir / "music", elsewhere = dir / "elsewhere";
    fs::create_directories(music);
    fs::create_directories(elsewhere);
    {
        // The rows are written straight into the library's database, without a scan. The block
        // closes this second connection before the lyrics are asked for.
        library::sql::Db db(dir / "library.db");
        auto st = db.prepare(
            "INSERT INTO tracks (id, path, subsong, mtime, title, artist, album_artist, album, "
            "album_key, duration, added_at, kind, codec, dup, sample_rate, bits) VALUES (?, ?, 0, "
            "1, 'Song', 'Singer', 'Singer', 'Record', 'singer\x1frecord', 200, 1, 'audio', 'MP3', "
            "0, 44100, 16)");
        // Track 1 gets t1.mp3 and track 2 gets t2.mp3. The statement is reused, and SQLite refuses
        // new bindings on a statement that has run until it is reset.
        for (int id : {1, 2}) {
            const fs::path track = music / ("t" + std::to_string(id) + ".mp3");
            testing::write_mp3(track, 0.2);
            st.bind_all({std::int64_t(id), track.string()});
            st.run();
            st.reset();
        }
    }
    testing::write_text(elsewhere / "settings.json", "{\"secret\": \"token\"}");
    testing::write_text(music / "words.lrc", "[00:01]inside");
    // Each .lrc carries the name of its track, but t1.lrc leads out of the music folder and t2.lrc
    // stays within it.
    fs::create_symlink(elsewhere / "settings.json", music / "t1.lrc");
    fs::create_symlink(music / "words.lrc", music / "t2.lrc");
    // With online lyrics off, words can only come from the disk.
    config->set("online_lyrics", false);
    auto* l = lib.get();
    // The last callback names the allowed folders and holds music by reference, so music has to
    // outlive the server. The fixture's own api has no media server, hence the second Api.
    server::MediaServer media([l](std::int64_t id) { return l->track(id); }, 0, nullptr, nullptr,
                              dir / "web", [&] { return std::vector<fs::path>{music}; });
    Api confined(*config, dir / "debug.log", Services{lib.get(), &media});
    Json outside = confined.call("lyrics", Json::array({1}));
    EXPECT_EQ(outside["found"], false);
    EXPECT_EQ(outside["plain"], "");
    // The plain text comes without its [00:01] time mark.
    EXPECT_EQ(confined.call("lyrics", Json::array({2}))["plain"], "inside");
}

}  // namespace
}  // namespace elvoria::api
