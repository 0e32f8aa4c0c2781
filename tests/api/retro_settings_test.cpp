// Retro sound settings and the elite switch, on the settings alone.
#include <gtest/gtest.h>

#include "elvoria/api/api.hpp"
#include "elvoria/core/config.hpp"
#include "elvoria/core/debuglog.hpp"
#include "tests/support/temp_dir.hpp"

using namespace elvoria;
using elvoria::testing::read_text;
using elvoria::testing::TempDir;

namespace {

struct RetroSettings : ::testing::Test {
    TempDir dir;
    Config config{dir / "config.json"};
    api::Api api{config, dir / "debug.log"};
    // Reads the file again instead of asking the config, so a check also proves that the value was
    // saved.
    Json stored(const std::string& key) { return Json::parse(read_text(dir / "config.json"))[key]; }
};

TEST_F(RetroSettings, OnlyAllowedValuesAreStored) {
    struct Case {
        // Json and not a string, so that a row can pass null as the key.
        Json key;
        Json value;
        Json stored;  // null: refused, the setting keeps its earlier value
    };
    // A numeric text is stored as a number, so "3" becomes 3, but " 4" is refused for its space.
    // Loops go up to 10: 11, 0 and 2.5 are refused. Words must match in case, switches take only
    // true booleans, and volume is not among the options this method accepts.
    const Case cases[] = {
        {"legacy_loops", "3", 3},
        {"legacy_loops", 10, 10},
        {"legacy_loops", Json::parse("7"), 7},  // as the bridge parses it: unsigned
        {"legacy_loops", 11, nullptr},
        {"legacy_loops", 0, nullptr},
        {"legacy_loops", 2.5, nullptr},
        {"legacy_loops", " 4", nullptr},
        {"legacy_clock", "ntsc", "ntsc"},
        {"legacy_clock", "NTSC", nullptr},
        {"amiga_led", "off", "off"},
        {"amiga_reverse", true, true},
        {"amiga_reverse", 1, nullptr},
        {"legacy_3d", "true", nullptr},
        {"volume", 50, nullptr},
        {nullptr, 1, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key.dump() + " = " + c.value.dump());
        std::string key = c.key.is_string() ? c.key.get<std::string>() : "legacy_loops";
        // The rows share one config, so this is what the last accepted row left: 7 by the time 11
        // is tried. The null key has no setting of its own and watches legacy_loops instead.
        Json before = config.get(key);
        Json result = api.call("set_legacy_option", Json::array({c.key, c.value}));
        if (c.stored.is_null()) {
            EXPECT_EQ(result, (Json{{"error", "Réglage inconnu"}}));
            EXPECT_EQ(config.get(key), before);
        } else {
            EXPECT_EQ(result, Json::object());
            EXPECT_EQ(stored(key), c.stored);
        }
    }
}

TEST_F(RetroSettings, LeavingEliteTurnsTheDebugLogOff) {
    api.call("set_elite", {true});
    // The log has to be really on first, or finding it off at the end would prove nothing.
    api.call("set_debug_log", {true});
    ASSERT_TRUE(debuglog::enabled());
    EXPECT_EQ(api.call("set_elite", {false}), (Json{{"elite", false}}));
    EXPECT_FALSE(debuglog::enabled());
    // Both switches must be off in the file too, or the log would be on again at the next start.
    EXPECT_EQ(stored("debug_log"), false);
    EXPECT_EQ(stored("elite"), false);
}

}  // namespace
