// The settings page's file actions through a window whose dialogs answer as told.
#include <gtest/gtest.h>

#include <ctime>
#include <deque>
#include <mutex>
#include <thread>

#include "elvoria/api/api.hpp"
#include "elvoria/api/maintenance.hpp"
#include "elvoria/core/config.hpp"
#include "elvoria/core/debuglog.hpp"
#include "elvoria/library/library.hpp"
#include "tests/support/temp_dir.hpp"

using namespace elvoria;
using elvoria::testing::read_text;
using elvoria::testing::TempDir;
using elvoria::testing::write_text;
namespace fs = std::filesystem;

namespace {

// Dialog answers in order: a path, or nothing for a cancelled dialog.
struct DialogWindow : window::Window {
    std::mutex m;
    std::deque<std::optional<std::string>> answers;
    std::vector<std::vector<std::string>> filters;
    // Stays in step with filters: open_files has no name to record and pushes an empty one, so the
    // same index means the same dialog in both lists. choose_folder records nothing in either.
    std::vector<std::string> suggested;
    // Atomic because a restart closes the window after the call has returned, while the test
    // thread polls this count.
    std::atomic<int> destroyed{0};

    // An empty queue answers like a cancelled dialog, so a test that queues nothing has every
    // dialog cancelled.
    std::optional<std::string> next() {
        std::lock_guard lock(m);
        if (answers.empty()) return std::nullopt;
        auto a = answers.front();
        answers.pop_front();
        return a;
    }
    void restore() override {}
    void show() override {}
    void set_topmost(bool) override {}
    void resize(int, int) override {}
    std::pair<int, int> size() override { return {1280, 800}; }
    bool maximized() override { return false; }
    void toggle_fullscreen() override {}
    bool fullscreen() override { return false; }
    void destroy() override { ++destroyed; }
    void load_url(const std::string&) override {}
    void evaluate_js(const std::string&) override {}
    std::string current_url() override { return ""; }
    void on_loaded(std::function<void()>) override {}
    void on_closed(std::function<void()>) override {}
    std::optional<std::string> choose_folder() override { return next(); }
    // A cancelled dialog is an empty list here, not a missing value as in save_file, and an
    // answered one is a list of one path. Asking for several files fails the test that made the
    // call.
    std::vector<std::string> open_files(const std::vector<std::string>& f, bool multiple) override {
        EXPECT_FALSE(multiple);
        filters.push_back(f);
        suggested.push_back("");
        auto a = next();
        if (!a) return {};
        return {*a};
    }
    std::optional<std::string> save_file(const std::vector<std::string>& f,
                                         const std::string& name) override {
        filters.push_back(f);
        suggested.push_back(name);
        return next();
    }
};

// Fills a strftime pattern with the local date, the way the suggested file names are expected to
// be dated. The result, with its terminator, has to fit in 64 bytes.
std::string today(const char* pattern) {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char text[64];
    std::strftime(text, sizeof text, pattern, &local);
    return text;
}

// Members are destroyed in reverse order, so api goes before the library and config it was built
// on, and the temporary folder goes last. Keep that order when adding a member.
struct Maintenance : ::testing::Test {
    TempDir dir;
    // The application's own files live one level down, so whatever a test exports into dir stays
    // apart from them and the two folders can be counted separately.
    fs::path data = dir / "data";
    std::unique_ptr<Config> config;
    std::unique_ptr<library::Library> lib;
    std::unique_ptr<api::Api> api;
    std::shared_ptr<DialogWindow> window = std::make_shared<DialogWindow>();

    void SetUp() override {
        fs::create_directories(data);
        config = std::make_unique<Config>(data / "config.json");
        // Saved in the config so that a backup has a folder list to carry; the restore test
        // expects it back.
        config->set("music_folders", Json::array({"/music"}));
        lib = std::make_unique<library::Library>(data / "library.db");
        api = std::make_unique<api::Api>(*config, data / "debug.log", api::Services{lib.get()});
        api->attach_window(window);
    }
    Json call(const std::string& m, Json args = Json::array()) { return api->call(m, args); }
    // Answers are used in the order queued, one per dialog, so each must be queued before the call
    // that opens its dialog.
    void answer(std::optional<std::string> a) { window->answers.push_back(std::move(a)); }
};

TEST_F(Maintenance, CancelledDialogsGiveTheirNullResultAndWriteNothing) {
    // Counted after SetUp, so the files the config and the library made for themselves are already
    // included.
    const auto before = std::distance(fs::directory_iterator(data), fs::directory_iterator());
    const std::pair<const char*, const char*> cases[] = {
        {"export_backup", "path"}, {"import_backup", "path"},    {"export_plays", "path"},
        {"import_plays", "path"},  {"export_debug_log", "path"}, {"import_playlist", "id"},
    };
    for (const auto& [method, key] : cases) {
        Json r = call(method);
        // The whole object is compared: a cancelled dialog gives its one key with null, and no
        // error beside it.
        EXPECT_EQ(r, (Json{{key, nullptr}})) << method;
    }
    // A real playlist is needed, because an unknown id is answered with an error instead of a null
    // path.
    const auto id = lib->create_playlist("P");
    EXPECT_EQ(call("export_playlist", {id}), (Json{{"path", nullptr}}));
    EXPECT_EQ(std::distance(fs::directory_iterator(data), fs::directory_iterator()), before);
    // The one entry is the data folder itself, so nothing was exported beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST_F(Maintenance, DialogFiltersAndSuggestedNames) {
    // No answer is queued, so every dialog here is cancelled. The window notes the filters and the
    // name before it answers, which is all this test reads.
    call("export_backup");
    call("import_backup");
    call("export_plays");
    call("import_plays");
    call("export_debug_log");
    call("import_playlist");
    // The slash, colon, question mark and star are dropped and the outer spaces trimmed, which
    // leaves "Abcd". The next name has nothing left after that and falls back to "playlist".
    call("export_playlist", {lib->create_playlist(" A/b:c?d* ")});
    call("export_playlist", {lib->create_playlist("/:?")});
    const std::string all = "Tous les fichiers (*.*)";
    using F = std::vector<std::string>;
    // One entry for each call above, in call order. Import dialogs also offer all files, export
    // dialogs only their own type.
    EXPECT_EQ(window->filters, (std::vector<F>{{"Sauvegarde Elvoria (*.zip)"},
                                               {"Sauvegarde Elvoria (*.zip)", all},
                                               {"Écoutes Elvoria (*.json)"},
                                               {"Écoutes Elvoria (*.json)", all},
                                               {"Journal (*.log)"},
                                               {"Playlist M3U (*.m3u8;*.m3u)", all},
                                               {"Playlist M3U (*.m3u8;*.m3u)"},
                                               {"Playlist M3U (*.m3u8;*.m3u)"}}));
    ASSERT_EQ(window->suggested.size(), 8u);
    EXPECT_EQ(window->suggested[0], today("Elvoria-sauvegarde-%Y-%m-%d.zip"));
    EXPECT_EQ(window->suggested[2], today("Elvoria-ecoutes-%Y-%m-%d.json"));
    // This name also carries a time, which may move on between the call and the check. Only the
    // dated start is compared, then the total length; rfind from position 0 is a plain "starts
    // with".
    EXPECT_EQ(window->suggested[4].rfind(today("Elvoria-debug-%Y-%m-%d-"), 0), 0u);
    EXPECT_EQ(window->suggested[4].size(), std::string("Elvoria-debug-2026-01-01-0000.log").size());
    EXPECT_EQ(window->suggested[6], "Abcd.m3u8");
    EXPECT_EQ(window->suggested[7], "playlist.m3u8");
    EXPECT_EQ(api::safe_playlist_name("a\\b\"c<d>e|f"), "abcdef");
    EXPECT_EQ(api::safe_playlist_name("   "), "playlist");
}

TEST_F(Maintenance, BackupThenRestoreStagedAndCancelled) {
    // One entry holds the path, the subsong and the play count, then a last value these tests
    // never read back.
    lib->merge_plays({{"/music/a.mp3", 0, 4, 1.0}});
    const std::string archive = (dir / "b.zip").string();
    answer(archive);
    Json exported = call("export_backup");
    EXPECT_EQ(exported["path"], archive);
    EXPECT_EQ(exported["covers"], 0);
    EXPECT_EQ(exported["size"], fs::file_size(archive));

    answer(archive);
    // Importing only stages the backup: the archive is unpacked into import-pending, and
    // cancel_import takes that folder away again.
    Json staged = call("import_backup");
    EXPECT_EQ(staged["path"], archive);
    // This list was set in the config by SetUp and comes back out of the archive.
    EXPECT_EQ(staged["folders"], Json::array({"/music"}));
    EXPECT_EQ(staged["covers"], 0);
    EXPECT_TRUE(staged["created"].is_number());
    EXPECT_TRUE(fs::exists(data / "import-pending" / "library.db"));
    EXPECT_EQ(call("cancel_import"), Json::object());
    EXPECT_FALSE(fs::exists(data / "import-pending"));

    // The extension alone is not enough. The content is checked, and a refused file must leave no
    // staging folder behind.
    write_text(dir / "text.zip", "a text file renamed to .zip");
    answer((dir / "text.zip").string());
    EXPECT_EQ(call("import_backup"),
              (Json{{"error", "Ce fichier n'est pas une sauvegarde Elvoria."}}));
    EXPECT_FALSE(fs::exists(data / "import-pending"));
}

TEST_F(Maintenance, PlaysTwiceCountNothingTwice) {
    lib->merge_plays({{"/music/a.mp3", 0, 4, 1.0}, {"/music/b.sid", 2, 1, 2.0}});
    const std::string file = (dir / "plays.json").string();
    answer(file);
    // The count is the number of entries, not of plays: 4 plays of one and 1 of the other still
    // make 2.
    EXPECT_EQ(call("export_plays"), (Json{{"path", file}, {"count", 2}}));

    // A second, empty library stands for another installation. It shares the window, so both Api
    // objects draw from the same queue of answers.
    TempDir other;
    library::Library second(other / "library.db");
    Config second_config(other / "config.json");
    api::Api second_api(second_config, other / "debug.log", api::Services{&second});
    second_api.attach_window(window);
    answer(file);
    EXPECT_EQ(second_api.call("import_plays", Json::array()),
              (Json{{"path", file}, {"read", 2}, {"updated", 2}}));
    answer(file);
    // The same two entries are read again but change nothing, since merging does not add counts
    // up. The piece in b.sid therefore stays at 1 play instead of reaching 2.
    EXPECT_EQ(second_api.call("import_plays", Json::array()),
              (Json{{"path", file}, {"read", 2}, {"updated", 0}}));
    EXPECT_EQ(second.play_count("/music/b.sid", 2), 1);

    answer((dir / "b.zip").string());
    // Two bytes that are not JSON: the plays import must answer with its own message and not with
    // a parser's.
    write_text(dir / "b.zip", "PK");
    EXPECT_EQ(call("import_plays"),
              (Json{{"error", "Ce fichier n'est pas un export d'écoutes Elvoria."}}));
}

TEST_F(Maintenance, PlaylistsAndTheDebugLogGoOutAsTheyAre) {
    write_text(dir / "in.m3u8", "#EXTM3U\n/music/none.mp3\n");
    answer((dir / "in.m3u8").string());
    // A track the library does not know does not stop the import. The playlist is still made, and
    // the entry is counted as missing.
    Json made = call("import_playlist");
    ASSERT_TRUE(made["id"].is_number()) << made.dump();
    EXPECT_EQ(made["found"], 0);
    EXPECT_EQ(made["missing"], 1);

    answer((dir / "out.m3u8").string());
    Json out = call("export_playlist", {made["id"]});
    EXPECT_EQ(out, (Json{{"path", (dir / "out.m3u8").string()}}));
    EXPECT_EQ(read_text(dir / "out.m3u8"), lib->export_m3u(made["id"].get<std::int64_t>()));
    // The exported text has CRLF line ends, which must survive the write to disk unchanged.
    EXPECT_NE(read_text(dir / "out.m3u8").find("\r\n"), std::string::npos);
    // No answer is queued, so an opened dialog would give a null path. The error shows that the id
    // is checked first.
    EXPECT_EQ(call("export_playlist", {999}), (Json{{"error", "Playlist introuvable"}}));

    // The export needs a log with a known line in it, so logging is turned on directly, without
    // going through the api.
    debuglog::configure(data / "debug.log", true);
    debuglog::log.warning("a line to export");
    answer((dir / "log.txt").string());
    EXPECT_EQ(call("export_debug_log"), (Json{{"path", (dir / "log.txt").string()}}));
    EXPECT_NE(read_text(dir / "log.txt").find("a line to export"), std::string::npos);
    // The log is shared by the whole process, so it is turned off again before the temporary
    // folder it writes to is removed.
    debuglog::configure(data / "debug.log", false);
}

TEST_F(Maintenance, RestartAnswersBeforeTheWindowCloses) {
    EXPECT_EQ(call("restart"), Json::object());
    EXPECT_TRUE(api->restart_requested.load());
    // Must come straight after the call: the page has to get its answer while the window is still
    // open.
    EXPECT_EQ(window->destroyed.load(), 0);
    // Waits up to 100 times 20 ms, about two seconds, and stops as soon as the window is closed.
    for (int i = 0; i < 100 && window->destroyed.load() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(window->destroyed.load(), 1);
}

TEST_F(Maintenance, WithoutAWindowTheDialogsFail) {
    // Built on the same config and library but never given a window. Dialog methods then answer
    // with an error, while restart still succeeds and raises its flag.
    api::Api bare(*config, data / "debug.log", api::Services{lib.get()});
    EXPECT_TRUE(bare.call("export_backup", Json::array()).contains("error"));
    EXPECT_EQ(bare.call("restart", Json::array()), Json::object());
    EXPECT_TRUE(bare.restart_requested.load());
}

}  // namespace
