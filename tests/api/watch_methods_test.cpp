// The folder-following switches and the re-arm they and the folder list edits cause.
#include <gtest/gtest.h>

#include "elvoria/api/api.hpp"
#include "elvoria/core/config.hpp"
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

}  // namespace
