// The folder-following switches and the re-arm they and the folder list edits cause.
#include <gtest/gtest.h>

#include "elvoria/api/api.hpp"
#include "elvoria/core/config.hpp"
#include "elvoria/library/library.hpp"
#include "elvoria/library/sqlite.hpp"
#include "tests/support/temp_dir.hpp"

using namespace elvoria;
using elvoria::testing::read_text;
using elvoria::testing::TempDir;

namespace {

struct WatchMethods : ::testing::Test {
    TempDir dir;
    Config config{dir / "config.json"};
    api::Api api{config, dir / "debug.log"};
    int rearms = 0;
    void SetUp() override {
        api.attach_watch([this] { ++rearms; }, [] { return Json{{"watches", 7}}; });
    }
    Json stored(const std::string& key) { return Json::parse(read_text(dir / "config.json"))[key]; }
};

TEST_F(WatchMethods, RescanMinutesAreValidatedStoredAndReArm) {
    struct Case {
        Json given;
        int kept;
    };
    const Case cases[] = {{30, 30},       {"5", 5},     {0, 0},       {-1, 0},
                          {100000, 1440}, {"soon", 10}, {nullptr, 10}};
    int expected_rearms = 0;
    for (const auto& c : cases) {
        EXPECT_EQ(api.call("set_rescan_minutes", Json::array({c.given})),
                  (Json{{"rescan_minutes", c.kept}}))
            << c.given.dump();
        EXPECT_EQ(stored("rescan_minutes"), c.kept) << c.given.dump();
        EXPECT_EQ(rearms, ++expected_rearms);
    }
}

TEST_F(WatchMethods, TheSwitchAndTheFolderListReArm) {
    EXPECT_EQ(config.get("watch_folders"), true);
    EXPECT_EQ(api.call("set_watch_folders", {false}), (Json{{"watch_folders", false}}));
    EXPECT_EQ(stored("watch_folders"), false);
    EXPECT_EQ(rearms, 1);
    EXPECT_EQ(api.call("add_folder", {"/music"})["folders"], Json::array({"/music"}));
    EXPECT_EQ(rearms, 2);
    EXPECT_EQ(api.call("remove_folder", {"/music"})["folders"], Json::array());
    EXPECT_EQ(rearms, 3);
    EXPECT_EQ(api.call("watch_status", Json::array())["watches"], 7);
    EXPECT_TRUE(api.call("init", Json::array())["settings"].contains("rescan_minutes"));
}

// Open pages redraw when a scan changed the index: the fingerprint in the status poll
// follows the index, but is only read again once a scan has ended.
TEST(WatchStatus, TheIndexFingerprintIsReadAgainWhenAScanEnds) {
    TempDir dir;
    std::filesystem::create_directories(dir / "music");
    const std::string offline = (dir / "offline").string();  // a share that is away
    Config config{dir / "config.json"};
    config.set("music_folders", Json::array({(dir / "music").string(), offline}));
    library::Library lib(dir / "library.db");
    api::Api api{config, dir / "debug.log", api::Services{&lib}};
    api.attach_watch([] {}, [] { return Json::object(); });
    auto stamp = [&] { return api.call("status", Json::array())["library"]; };
    auto scan = [&] {
        ASSERT_EQ(api.call("scan", Json::array())["started"], true);
        ASSERT_TRUE(lib.wait_scan(std::chrono::seconds(30)));
    };
    Json empty = stamp();
    ASSERT_TRUE(empty.is_string());
    {
        library::sql::Db db(dir / "library.db");
        db.exec(
            "INSERT INTO tracks (path, subsong, mtime, title, artist, album_artist, album, "
            "album_key, duration, added_at, kind, codec) "
            "VALUES ('" +
            offline + "/a.mp3', 0, 5, 'A', 'Art', 'Art', 'Alb', 'k', 60, 1, 'audio', 'MP3')");
    }
    EXPECT_EQ(stamp(), empty);  // no scan has ended since: not read again
    scan();                     // the row under the absent share is kept
    Json one = stamp();
    EXPECT_NE(one, empty);
    scan();
    EXPECT_EQ(stamp(), one);  // a rescan that changed nothing keeps the page as it is
}

}  // namespace
