/*
 * Calls the settings, debug log and window methods by name through an Api with no library, then
 * checks both the reply and what was saved. Each test gets its own temporary folder, config and
 * Api. Window tests attach a fake that keeps its size and full screen state in memory. The
 * language variable and the debug log belong to the whole process, so the tests that change them
 * put them back at the end.
 */
#include <gtest/gtest.h>

#include "elvoria/api/api.hpp"
#include "elvoria/core/config.hpp"
#include "elvoria/core/debuglog.hpp"
#include "elvoria/core/i18n.hpp"
#include "tests/support/temp_dir.hpp"

using namespace elvoria;
using elvoria::testing::read_text;
using elvoria::testing::TempDir;

namespace {

// A window that records what the API asks of it.
class FakeWindow : public window::Window {
public:
    std::pair<int, int> current{1400, 900};
    int fullscreen_toggles = 0;
    // Left empty, it stands for a cancelled folder dialog.
    std::optional<std::string> folder_answer;
    void restore() override { ++restores; }
    void show() override {}
    void set_topmost(bool) override {}
    void resize(int w, int h) override { current = {w, h}; }
    std::pair<int, int> size() override { return current; }
    bool maximized() override { return false; }
    void toggle_fullscreen() override { ++fullscreen_toggles; }
    // Worked out from the number of toggles: one means on, two means off again. A needless toggle
    // therefore shows in the state as well as in the count.
    bool fullscreen() override { return fullscreen_toggles % 2 == 1; }
    void destroy() override {}
    void load_url(const std::string&) override {}
    void evaluate_js(const std::string&) override {}
    std::string current_url() override { return ""; }
    void on_loaded(std::function<void()>) override {}
    void on_closed(std::function<void()>) override {}
    std::optional<std::string> choose_folder() override { return folder_answer; }
    std::vector<std::string> open_files(const std::vector<std::string>&, bool) override { return {}; }
    std::optional<std::string> save_file(const std::vector<std::string>&, const std::string&) override {
        return std::nullopt;
    }
    int restores = 0;
};

struct Fixture : ::testing::Test {
    TempDir dir;
    Config config{dir / "config.json"};
    api::Api api{config, dir / "debug.log"};
    Json call(const std::string& m, Json args = Json::array()) { return api.call(m, args); }
    // Goes through the file and not the config in memory, so a value counts as stored only once it
    // is on disk.
    Json stored(const std::string& key) {
        return Json::parse(read_text(dir / "config.json"))[key];
    }
};

}  // namespace

TEST_F(Fixture, NothingInternalAndUnknownMethodsAreErrors) {
    for (const auto& name : api.methods()) EXPECT_NE(name.front(), '_');
    EXPECT_TRUE(call("no_such_method").contains("error"));
    // Position 1 is just after the opening brace, so error is the first key of the reply.
    EXPECT_EQ(api.call_json("set_volume", "not json").find("\"error\""), 1u);
}

TEST_F(Fixture, Folders) {
    // Paths are trimmed first. The same folder given again, or one made only of spaces, leaves the
    // list as it is and is no error.
    EXPECT_EQ(call("add_folder", {"  /music  "})["folders"], Json::array({"/music"}));
    EXPECT_EQ(call("add_folder", {"/music"})["folders"], Json::array({"/music"}));
    EXPECT_EQ(call("add_folder", {"   "})["folders"], Json::array({"/music"}));
    call("add_folder", {"/nas"});
    EXPECT_EQ(stored("music_folders"), Json::array({"/music", "/nas"}));
    EXPECT_EQ(call("remove_folder", {"/music"})["folders"], Json::array({"/nas"}));
    EXPECT_EQ(stored("music_folders"), Json::array({"/nas"}));
}

TEST_F(Fixture, LanguageAndNumbers) {
    // Has to be set before the call: "de" is not accepted and is stored as "auto", which then
    // takes its language from this variable. An explicit "fr" wins although the variable is still
    // set.
    setenv("ELVORIA_LANG", "en", 1);
    EXPECT_EQ(call("set_language", {"de"})["lang"], "en");
    EXPECT_EQ(stored("language"), "auto");
    EXPECT_EQ(call("set_language", {"fr"})["lang"], "fr");
    unsetenv("ELVORIA_LANG");

    EXPECT_EQ(call("set_volume", {"0.25"}), Json::object());
    // The text "0.25" was stored as a number. The refused "loud" below must leave it untouched.
    EXPECT_EQ(stored("volume"), 0.25);
    Json bad = call("set_volume", {"loud"});
    EXPECT_TRUE(bad.contains("error"));
    EXPECT_EQ(stored("volume"), 0.25);
}

TEST_F(Fixture, EqualizerIsClampedAndPadded) {
    call("set_equalizer", {true, {20, -20, 3}});
    // Gains are held between -12 and 12, so 20 becomes 12 and -20 becomes -12. The two missing
    // bands are filled with 0, and a list of seven is cut to five.
    EXPECT_EQ(stored("equalizer"), (Json{{"enabled", true}, {"bands", {12.0, -12.0, 3.0, 0.0, 0.0}}}));
    call("set_equalizer", {false, {1, 2, 3, 4, 5, 6, 7}});
    EXPECT_EQ(stored("equalizer")["bands"].size(), 5u);
}

TEST_F(Fixture, DebugLogMethodsAndErrorWarnings) {
    // With the log off, an event is accepted and simply not an error.
    EXPECT_EQ(call("log_event", {"ignored"}), Json::object());
    Json on = call("set_debug_log", {true});
    EXPECT_EQ(on["enabled"], true);
    EXPECT_EQ(stored("debug_log"), true);
    call("log_event", {std::string(500, 'm'), std::string(30, 's')});
    std::string last = call("debug_tail", {1})["lines"][0];
    // The 30-character source is cut to 24 and the 500-character message to 400. The next check
    // makes sure that not even one more character got through.
    EXPECT_NE(last.find("[" + std::string(24, 's') + "] " + std::string(400, 'm')), std::string::npos);
    EXPECT_EQ(last.find(std::string(401, 'm')), std::string::npos);

    // A phone's text cannot forge a line of its own.
    call("log_event", {"tap\n2026-01-01 00:00:00 WARNING elvoria : forged", "Pixel\r"});
    // The tail runs from oldest to newest. The line break became a space, so the event fills only
    // lines[1], and lines[0] is still the long event logged before it.
    Json lines = call("debug_tail", {2})["lines"];
    EXPECT_NE(lines[1].get<std::string>().find("[Pixel ] tap 2026-01-01"), std::string::npos) << lines;
    EXPECT_EQ(lines[0].get<std::string>().find("forged"), std::string::npos);

    // A failing method writes its name and message.
    call("set_volume", {"loud"});
    std::string warning = call("debug_tail", {"1"})["lines"][0];
    EXPECT_NE(warning.find("WARNING elvoria : set_volume : "), std::string::npos) << warning;
    EXPECT_TRUE(call("debug_tail", {"many"}).contains("error"));

    // The log outlives this fixture, so it is turned off for the tests that follow.
    EXPECT_EQ(call("set_debug_log", {false})["enabled"], false);
}

TEST_F(Fixture, WindowMethods) {
    EXPECT_TRUE(call("set_mini", {true}).contains("error"));  // no window yet
    // Unlike set_mini, this is no error without a window: it reports that full screen is off.
    EXPECT_EQ(call("set_fullscreen", {true})["on"], false);

    auto win = std::make_shared<FakeWindow>();
    api.attach_window(win);
    call("set_mini", {true});
    EXPECT_EQ(win->current, api::MINI_SIZE);
    // The second call must not remember the mini size as the size to go back to, or the next line
    // would leave the window small.
    call("set_mini", {true});
    call("set_mini", {false});
    EXPECT_EQ(win->current, (std::pair{1400, 900}));
    // The remembered size was used up by the call before, so the default full size applies.
    call("set_mini", {false});
    EXPECT_EQ(win->current, api::FULL_SIZE);

    EXPECT_EQ(call("set_fullscreen", {true})["on"], true);
    // The window can only toggle, so its state has to be looked at first. Asking again for what is
    // already on must not switch it off.
    EXPECT_EQ(call("set_fullscreen", {true})["on"], true);
    EXPECT_EQ(win->fullscreen_toggles, 1);

    EXPECT_EQ(call("choose_folder")["folder"], nullptr);
    win->folder_answer = "/home/me/Musique";
    EXPECT_EQ(call("choose_folder")["folder"], "/home/me/Musique");
}

TEST_F(Fixture, MaxInstancesIsClamped) {
    // The range is 1 to 5, so 9 becomes 5 and 0 becomes 1. A numeric text is read as its number,
    // and what is no number at all gives 1 instead of an error.
    struct Case {
        Json given;
        int stored;
    } cases[] = {{9, 5}, {"x", 1}, {"3", 3}, {0, 1}, {nullptr, 1}};
    for (const auto& c : cases) {
        EXPECT_EQ(call("set_max_instances", {c.given}), (Json{{"max_instances", c.stored}})) << c.given.dump();
        EXPECT_EQ(stored("max_instances"), c.stored);
    }
}
