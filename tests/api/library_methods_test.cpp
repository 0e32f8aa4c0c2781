// Browsing, playlists and folder methods on a real library, formats and media server.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>
#include <set>
#include <thread>

#include "elvoria/api/api.hpp"
#include "elvoria/core/config.hpp"
#include "elvoria/core/debuglog.hpp"
#include "elvoria/library/library.hpp"
#include "elvoria/library/sqlite.hpp"
#include "elvoria/retro/formats.hpp"
#include "elvoria/server/media_server.hpp"
#include "tests/support/in_child.hpp"
#include "tests/support/temp_dir.hpp"

using namespace elvoria;
using elvoria::testing::read_text;
using elvoria::testing::TempDir;
using elvoria::testing::write_text;
namespace fs = std::filesystem;

namespace {

// A PSID header with `songs` pieces and a tiny program.
std::string psid(int songs) {
    std::string h(0x7C, '\0');
    h.replace(0, 4, "PSID");
    // Fields are two bytes, high byte first, and the string starts as zeros, so one assignment
    // often fills a field: h[10] = 0x10 makes the init address $1000. The load address stays 0 and
    // is taken from the data instead, 00 10 read low byte first.
    h[5] = 2;
    h[7] = 0x7C;
    h[10] = 0x10;
    h[12] = 0x10;
    h[13] = 0x03;
    h[15] = static_cast<char>(songs);
    h[17] = 1;
    h.replace(0x16, 4, "Tune");
    return h + std::string("\x00\x10\x60\x60", 4);
}

struct Row {
    std::int64_t id;
    std::string path;
    int subsong = 0;
    std::string title = "T";
    std::string album = "Alb";
    double duration = 10;
    std::string kind = "audio";
    // The id of the better copy this row duplicates, or 0 when it is no duplicate.
    std::int64_t dup = 0;
    int rate = 44100;
    int bits = 16;
};

// The order of members matters: media and api are given raw pointers to members declared above
// them, and destruction runs in reverse, so both go before what they point to.
struct Methods : ::testing::Test {
    TempDir dir;
    Config config{dir / "config.json"};
    std::unique_ptr<retro::Formats> formats;
    std::unique_ptr<library::Library> lib;
    std::unique_ptr<server::MediaServer> media;
    std::unique_ptr<api::Api> api;
    fs::path music;

    void SetUp() override {
        music = dir / "music";
        // An empty file is enough for the SID player to be reported as available. The other tool
        // paths stay unset, so modules are not.
        write_text(dir / "tools" / "sidplayfp", "");
        retro::Tools tools;
        tools.dir = dir / "tools";
        tools.sidplay = dir / "tools" / "sidplayfp";
        formats = std::make_unique<retro::Formats>(tools, nullptr);
        lib = std::make_unique<library::Library>(dir / "library.db",
                                                 library::retro_hooks(*formats, nullptr));
        auto* l = lib.get();
        media = std::make_unique<server::MediaServer>([l](std::int64_t id) { return l->track(id); },
                                                      0, nullptr, nullptr, dir / "web");
        api = std::make_unique<api::Api>(
            config, dir / "debug.log",
            api::Services{lib.get(), media.get(), formats.get(), nullptr});
        // The blank second entry must be skipped: the top-level browse expects a single folder.
        config.set("music_folders", Json::array({music.string(), "   "}));
    }

    // Inserts through a second connection, without the library knowing, so the albums have to be
    // rebuilt before album ids, covers or folders can be asked for. Each album key is the
    // lower-case artist, a \x1f separator and the album name.
    void add(const std::vector<Row>& rows) {
        library::sql::Db db(dir / "library.db");
        auto st = db.prepare(
            "INSERT INTO tracks (id, path, subsong, mtime, title, artist, album_artist, album, "
            "album_key, "
            "duration, added_at, kind, codec, dup, sample_rate, bits) "
            "VALUES (?, ?, ?, 1, ?, 'Art', 'Art', ?, ?, ?, 1, ?, 'X', ?, ?, ?)");
        for (const auto& r : rows) {
            st.bind_all({r.id, r.path, std::int64_t(r.subsong), r.title, r.album,
                         "art\x1f" + r.album, r.duration, r.kind, r.dup, std::int64_t(r.rate),
                         std::int64_t(r.bits)});
            st.run();
            st.reset();
        }
        lib->rebuild_albums();
    }

    Json call(const std::string& m, Json args = Json::array()) { return api->call(m, args); }
    std::string p(const std::string& rel) const { return (music / rel).string(); }

    // Walks the whole answer, however nested: an object that offers a url must not also give the
    // file's path. Objects without a url may have one, since folder entries do show their paths.
    static void expect_no_path(const Json& value) {
        if (value.is_object()) {
            if (value.contains("url")) {
                EXPECT_FALSE(value.contains("path")) << value.dump();
            }
            for (const auto& [k, v] : value.items()) expect_no_path(v);
        } else if (value.is_array()) {
            for (const auto& v : value) expect_no_path(v);
        }
    }
};

TEST_F(Methods, DecoratedTracksPlayTheBetterCopyButDescribeThemselves) {
    // Track 3 is marked as a duplicate of track 2 and has another title, so the checks below can
    // tell which of the two each value came from.
    add({{1, p("one.mp3"), 0, "One"},
         {2, p("hi.flac"), 0, "Hi", "Alb", 10, "audio", 0, 96000, 24},
         {3, p("low.mp3"), 0, "Low", "Alb", 10, "audio", 2}});
    auto low = *lib->track(3);
    lib->toggle_favorite(3);
    lib->record_play(3);
    // One id is sent as a number and one as text; both must be accepted.
    auto list = call("create_playlist", {"L", {3, "1"}})["id"];
    ASSERT_TRUE(list.is_number_integer());

    Json got = call("playlist", {list});
    ASSERT_EQ(got["tracks"].size(), 2u);
    const Json& t = got["tracks"][0];
    EXPECT_EQ(t["title"], "Low");
    EXPECT_EQ(t["favorite"], true);
    EXPECT_EQ(t["plays"], 1);
    EXPECT_EQ(t["album_id"], lib->album_id_for_key("art\x1f"
                                                   "Alb")
                                 .value());
    // The title, favourite mark and play count above belong to track 3, but the url is that of
    // track 2, the copy played instead.
    EXPECT_EQ(t["url"], media->track_url(*lib->track(2)));
    EXPECT_EQ(t["compat_url"], media->compat_url(*lib->track(2)).value());
    EXPECT_EQ(t["cover"], media->cover_url(t["album_id"].get<std::int64_t>()));
    EXPECT_EQ(got["tracks"][1]["favorite"], false);
    // The 96 kHz, 24-bit file gets a second, compatible url; the 44.1 kHz, 16-bit one has none and
    // says null.
    EXPECT_TRUE(got["tracks"][1]["compat_url"].is_null());
    EXPECT_EQ(got["cover"], t["cover"]);

    // With duplicates no longer hidden, the playlist plays the entry's own file.
    lib->hide_dups = false;
    EXPECT_EQ(call("playlist", {list})["tracks"][0]["url"], media->track_url(low));

    for (const char* method :
         {"tracks", "albums", "favorites", "history", "most_played", "artists"})
        expect_no_path(call(method));
    expect_no_path(call("album", {got["tracks"][0]["album_id"]}));
    expect_no_path(call("artist", {"Art"}));
    expect_no_path(call("search", {"o"}));
}

// The page and paired phones send what the user typed; accents and case are folded on
// both sides, and the results come decorated in folded order.
TEST_F(Methods, SearchFoldsCaseAndAccents) {
    // "Été indien" folds to "ete indien" and "etéroclite" to "eteroclite"; the space sorts before
    // the r, which gives the order expected below.
    add({{1, p("a.mp3"), 0, "Été indien", "Œuvres"},
         {2, p("b.mp3"), 0, "etéroclite", "Œuvres"},
         {3, p("c.mp3"), 0, "Padam", "Légende"}});
    Json found = call("search", {"ETE", "music"});
    ASSERT_EQ(found["tracks"].size(), 2u);
    EXPECT_EQ(found["tracks"][0]["title"], "Été indien");
    EXPECT_EQ(found["tracks"][1]["title"], "etéroclite");
    EXPECT_TRUE(found["tracks"][0]["url"].is_string());
    // Folding also spells out the ligature, so "oeuvres" finds "Œuvres". The two tracks match
    // through their album, not through their titles.
    found = call("search", {"oeuvres"});
    ASSERT_EQ(found["albums"].size(), 1u);
    EXPECT_EQ(found["albums"][0]["title"], "Œuvres");
    EXPECT_TRUE(found["albums"][0]["cover"].is_string());
    EXPECT_EQ(found["tracks"].size(), 2u);
    found = call("search", {"legende"});
    EXPECT_EQ(found["albums"].size(), 1u);
    EXPECT_EQ(found["tracks"].size(), 1u);
    expect_no_path(found);
}

TEST_F(Methods, UnknownIdsAndBadArgumentsFollowTheConventions) {
    add({{1, p("one.mp3")}});
    // Logging has to be on before the failing call below, whose message is looked up in the file.
    // It is switched off again at the end.
    debuglog::configure(dir / "debug.log", true);
    struct Case {
        const char* method;
        Json args;
        Json expected;
    };
    // The answer to an unknown id depends on the method: a lookup returns an error, a toggle or
    // counter its neutral value, a list an empty list. Track 1 does exist, but it has no sub-songs
    // and so gives an empty list too.
    const Case cases[] = {
        {"album", {999}, {{"error", "Album introuvable"}}},
        {"playlist", {"999"}, {{"error", "Playlist introuvable"}}},
        {"toggle_favorite", {999}, {{"favorite", false}}},
        {"played", {999}, {{"count", 0}}},
        {"subsongs", {999}, Json::array()},
        {"subsongs", {1}, Json::array()},
        {"search",
         {"   "},
         {{"tracks", Json::array()}, {"albums", Json::array()}, {"artists", Json::array()}}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(call(c.method, c.args), c.expected) << c.method << c.args.dump();

    // A failure inside the library: its text comes back and reaches the debug log.
    Json failed = call("add_to_playlist", {4242, {1}});
    ASSERT_TRUE(failed.contains("error"));
    EXPECT_NE(read_text(dir / "debug.log")
                  .find("add_to_playlist : " + failed["error"].get<std::string>()),
              std::string::npos);
    EXPECT_TRUE(call("album", {"abc"}).contains("error"));
    EXPECT_TRUE(call("create_playlist", {"x", {"nope"}}).contains("error"));
    debuglog::configure(dir / "debug.log", false);
}

TEST_F(Methods, ListLimitsAreClamped) {
    // There are 210 tracks because the cap of 200 shows only with more than that.
    std::vector<Row> rows;
    for (int i = 1; i <= 210; ++i) rows.push_back({i, p("t" + std::to_string(i) + ".mp3")});
    add(rows);
    for (int i = 1; i <= 210; ++i) lib->record_play(i);
    EXPECT_EQ(call("most_played", {1000})["tracks"].size(), 200u);
    // Zero is raised to 1 rather than giving an empty list. No argument means 50, and "3" sent as
    // text counts as 3.
    EXPECT_EQ(call("most_played", {0})["tracks"].size(), 1u);
    EXPECT_EQ(call("most_played")["tracks"].size(), 50u);
    EXPECT_EQ(call("history", {"3"})["tracks"].size(), 3u);
    EXPECT_EQ(call("albums", {"title", 0}).size(), 1u);
}

// Albums named after their folder, "C64" by several artists, say where they lie; an album
// of that title from its tags, or one whose title is its own, does not.
TEST_F(Methods, AlbumsSharingAFolderTitleSayWhereTheyLie) {
    {
        library::sql::Db db(dir / "library.db");
        auto st = db.prepare(
            "INSERT INTO tracks (id, path, subsong, mtime, title, artist, album_artist, album, "
            "album_key, duration, added_at, kind, codec) "
            "VALUES (?, ?, 0, 1, 'T', ?, ?, ?, ?, 10, 1, 'audio', 'MP3')");
        // Track 3 is the odd one: its album is C64 but its folder is Side A, so the title cannot
        // come from the folder and none is shown.
        const struct {
            std::int64_t id;
            std::string path, artist, album;
        } rows[] = {{1, p("Rob Hubbard/C64/01.mp3"), "Rob Hubbard", "C64"},
                    {2, p("Martin Galway/C64/01.mp3"), "Martin Galway", "C64"},
                    {3, p("Tapes/Side A/01.mp3"), "Ben Daglish", "C64"},
                    {4, p("Pink Moon/01.mp3"), "Nick Drake", "Pink Moon"}};
        for (const auto& r : rows) {
            st.bind_all({r.id, r.path, r.artist, r.artist, r.album, r.artist + "\x1f" + r.album});
            st.run();
            st.reset();
        }
    }
    lib->rebuild_albums();
    std::map<std::string, Json> folders;
    for (const auto& a : call("albums", {"title"}))
        folders[a["artist"]] = a.value("folder", Json());
    // A missing folder field and a null one compare equal here, because value() falls back to
    // null.
    EXPECT_EQ(folders, (std::map<std::string, Json>{{"Rob Hubbard", "Rob Hubbard/C64"},
                                                    {"Martin Galway", "Martin Galway/C64"},
                                                    {"Ben Daglish", nullptr},
                                                    {"Nick Drake", nullptr}}));
    // The search's albums are told apart the same way.
    Json found = call("search", {"C64", "all"})["albums"];
    ASSERT_EQ(found.size(), 3u) << found.dump();
    for (const auto& a : found)
        EXPECT_EQ(a.value("folder", Json()), folders[a["artist"]]) << a.dump();
}

TEST_F(Methods, BrowserListsMusicFoldersOnly) {
    write_text(music / "five.sid", psid(5));
    write_text(music / "one.mp3", "");
    write_text(music / "new.sid", psid(3));
    write_text(music / "notes.txt", "");
    fs::create_directories(music / "Zed");
    fs::create_directories(music / "Soul");
    fs::create_directories(music / "Électro");
    fs::create_directories(music / "alpha" / "deep");
    // This folder's path begins with the same letters as the music folder's, so a plain prefix
    // test on the text would wrongly let it through below.
    fs::create_directories(dir / "music2");
    std::vector<Row> rows{{1, p("one.mp3"), 0, "One", "Alb", 61}};
    // Ids 11 to 15 are one row per sub-song at 30 s each; the listing folds them into a single
    // file of 5 × 30 = 150 s.
    for (int s = 1; s <= 5; ++s) rows.push_back({10 + s, p("five.sid"), s, "S", "C64", 30, "sid"});
    add(rows);

    Json top = call("browse");
    EXPECT_EQ(top, (Json{{"path", nullptr},
                         {"crumbs", Json::array()},
                         {"dirs", {{{"name", music.string()}, {"path", music.string()}}}},
                         {"files", Json::array()}}));

    Json listing = call("browse", {music.string() + "/"});
    EXPECT_EQ(listing["path"], music.string());
    // By folded name: "Électro" among the E.
    std::vector<std::string> dirs;
    for (const auto& d : listing["dirs"]) dirs.push_back(d["name"]);
    EXPECT_EQ(dirs, (std::vector<std::string>{"alpha", "Électro", "Soul", "Zed"}));
    ASSERT_EQ(listing["files"].size(), 3u);
    const Json& five = listing["files"][0];
    EXPECT_EQ(five["name"], "five.sid");
    EXPECT_EQ(five["kind"], "sid");
    EXPECT_EQ(five["in_library"], true);
    EXPECT_EQ(five["subsongs"], 5);
    EXPECT_DOUBLE_EQ(five["duration"].get<double>(), 150);
    EXPECT_EQ(listing["files"][1]["name"], "new.sid");
    EXPECT_EQ(listing["files"][1]["in_library"], false);
    // A file that is a single piece reports 0 sub-songs, not 1.
    EXPECT_EQ(listing["files"][2]["subsongs"], 0);
    EXPECT_DOUBLE_EQ(listing["files"][2]["duration"].get<double>(), 61);

    Json deep = call("browse", {p("alpha/deep")});
    ASSERT_EQ(deep["crumbs"].size(), 3u);
    // The first crumb names the music folder by its full path, the later ones by their last part.
    EXPECT_EQ(deep["crumbs"][0], (Json{{"name", music.string()}, {"path", music.string()}}));
    EXPECT_EQ(deep["crumbs"][1]["name"], "alpha");
    EXPECT_EQ(deep["crumbs"][2], (Json{{"name", "deep"}, {"path", p("alpha/deep")}}));

    const Json refused = {{"error", "Ce dossier n'est pas dans vos dossiers de musique"}};
    for (const std::string& outside :
         {(dir / "music2").string(), p("../music2"), dir.path().string(), std::string("/")})
        EXPECT_EQ(call("browse", {outside}), refused) << outside;
    // The file does not exist, yet the reply is the refusal and not a missing-file error, so
    // nothing is said about what lies outside.
    EXPECT_EQ(call("file_track_ids", {(dir / "music2" / "x.sid").string()}), refused);
    EXPECT_TRUE(call("browse", {p("gone")}).contains("error"));
}

TEST_F(Methods, FolderTracksGiveTemporaryTracksForUnscannedFiles) {
    write_text(music / "one.mp3", "");
    write_text(music / "new.sid", psid(3));
    add({{1, p("one.mp3"), 0, "One"}});

    Json got = call("folder_tracks", {music.string(), p("one.mp3")});
    // Three pieces come from new.sid and one from one.mp3. "new" sorts before "one", so the
    // requested file is at index 3; a file not in the list gives 0.
    ASSERT_EQ(got["tracks"].size(), 4u);
    EXPECT_EQ(got["index"], 3);
    std::vector<std::int64_t> temp_ids;
    for (int i = 0; i < 3; ++i) {
        // Temporary ids are negative, which keeps them apart from the library's positive ones.
        EXPECT_LT(got["tracks"][i]["id"].get<std::int64_t>(), 0);
        temp_ids.push_back(got["tracks"][i]["id"]);
    }
    expect_no_path(got);
    EXPECT_EQ(call("folder_tracks", {music.string(), p("nothing.mp3")})["index"], 0);

    // The same ids again: a phone and the PC listing the same folder agree.
    Json ids = call("file_track_ids", {p("new.sid")})["ids"];
    EXPECT_EQ(ids, Json(temp_ids));
    // And they can be put in a playlist like library tracks.
    auto list = call("create_playlist", {"", ids})["id"];
    EXPECT_EQ(call("playlist", {list})["tracks"].size(), 3u);
}

TEST_F(Methods, StartUpDataAndLibrarySettings) {
    add({{1, p("a.mp3"), 0, "A", "Alb", 10, "audio", 2}, {2, p("b.flac")}});
    lib->toggle_favorite(1);
    Json init = call("init");
    EXPECT_EQ(init["version"], "0.13.0");
    EXPECT_EQ(init["stats"]["tracks"], 2);
    EXPECT_EQ(init["dups"], 1);
    EXPECT_EQ(init["favorites"], 1);
    EXPECT_EQ(init["settings"]["music_folders"][0], music.string());
    EXPECT_TRUE(init["scan"].contains("scanning"));
    EXPECT_EQ(init["tools"]["sid"], true);
    EXPECT_EQ(init["tools"]["modules"], false);

    // The ui value joins the version to a stamp that depends on the web folder; once index.html
    // exists, the stamp is no longer 0.
    write_text(dir / "web" / "index.html", "x");
    std::string ui = call("status")["ui"];
    EXPECT_EQ(ui.rfind("0.13.0-", 0), 0u);
    EXPECT_NE(ui, "0.13.0-0");

    // The reply counts the duplicates that exist, so it is 1 even when hiding is being turned off.
    EXPECT_EQ(call("set_hide_duplicates", {false}), (Json{{"hidden", 1}}));
    EXPECT_FALSE(lib->hide_dups.load());
    EXPECT_EQ(call("tracks").size(), 2u);
    call("set_hide_duplicates", {true});
    EXPECT_EQ(call("tracks").size(), 1u);
    EXPECT_EQ(Json::parse(read_text(dir / "config.json"))["hide_duplicates"], true);
}

TEST_F(Methods, ScanIndexesTheMusicFolders) {
    write_text(music / "tune.sid", psid(2));
    EXPECT_EQ(call("scan"), (Json{{"started", true}}));
    // The scan call answers as soon as the work has started, so the count means nothing until this
    // wait ends. The two songs in the header make two tracks.
    ASSERT_TRUE(lib->wait_scan(std::chrono::seconds(30)));
    EXPECT_EQ(call("status")["stats"]["tracks"], 2);
}

}  // namespace

namespace {

// Only the file-open dialog matters here; the rest of the window does nothing.
class DialogWindow : public window::Window {
  public:
    // What the user is taken to have picked; left empty, it acts as a cancelled dialog.
    std::vector<std::string> chosen;
    void restore() override {}
    void show() override {}
    void set_topmost(bool) override {}
    void resize(int, int) override {}
    std::pair<int, int> size() override { return {0, 0}; }
    bool maximized() override { return false; }
    void toggle_fullscreen() override {}
    bool fullscreen() override { return false; }
    void destroy() override {}
    void load_url(const std::string&) override {}
    void evaluate_js(const std::string&) override {}
    std::string current_url() override { return ""; }
    void on_loaded(std::function<void()>) override {}
    void on_closed(std::function<void()>) override {}
    std::optional<std::string> choose_folder() override { return std::nullopt; }
    std::vector<std::string> open_files(const std::vector<std::string>&, bool multiple) override {
        EXPECT_TRUE(multiple);
        return chosen;
    }
    std::optional<std::string> save_file(const std::vector<std::string>&,
                                         const std::string&) override {
        return std::nullopt;
    }
};

TEST_F(Methods, OpenFilesKeepsRecognisedFilesFromAnywhere) {
    EXPECT_TRUE(call("open_files").contains("error")) << "no window in --nogui mode";
    auto window = std::make_shared<DialogWindow>();
    api->attach_window(window);
    EXPECT_EQ(call("open_files"), (Json{{"tracks", Json::array()}}));

    write_text(dir / "outside" / "notes.txt", "");
    write_text(dir / "outside" / "tune.sid", psid(2));
    // Neither a text file nor a missing .sid gives a track, and with nothing usable the answer is
    // an error. Once a good file is added, the same two are only counted as ignored.
    window->chosen = {(dir / "outside" / "notes.txt").string(),
                      (dir / "outside" / "gone.sid").string()};
    EXPECT_EQ(call("open_files"), (Json{{"error", "Format non reconnu par Elvoria"}}));

    window->chosen.push_back((dir / "outside" / "tune.sid").string());
    Json opened = call("open_files");
    ASSERT_EQ(opened["tracks"].size(), 2u);
    EXPECT_EQ(opened["ignored"], 2);
    EXPECT_EQ(opened["tracks"][0]["ephemeral"], true);
    EXPECT_FALSE(opened["tracks"][0].contains("path"));
    EXPECT_EQ(opened["tracks"][1]["subsong"], 2);
}

}  // namespace

namespace {

TEST_F(Methods, FifoNamedLikeMusicNeverBlocksAFolderCall) {
    fs::create_directories(music);
    // Opening a FIFO for reading waits until someone opens it for writing, and nobody does here.
    // Its name ends in .mp3, so the extension alone would let it in.
    const fs::path fifo = music / "x.mp3";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    const std::vector<std::pair<std::string, Json>> calls = {
        {"file_track_ids", {fifo.string()}},
        {"folder_tracks", {music.string()}},
        {"browse", {music.string()}},
    };
    for (const auto& [method, args] : calls) {
        // The call runs in a child process with a 5-second limit, so a blocked open fails this
        // test instead of hanging the whole run. The answer comes back as text. The captures are
        // renamed because a lambda cannot capture structured bindings directly before C++20.
        auto answer = elvoria::testing::run_in_child(
            [&, m = method, a = args] { return call(m, a).dump(); }, std::chrono::seconds(5));
        if (!answer) {
            ADD_FAILURE() << method << " waited for a writer";
            continue;
        }
        Json got = Json::parse(*answer);
        EXPECT_FALSE(got.contains("error")) << method << got.dump();
        const char* list = method == "file_track_ids"  ? "ids"
                           : method == "folder_tracks" ? "tracks"
                                                       : "files";
        EXPECT_EQ(got[list], Json::array()) << method;
    }
}

TEST_F(Methods, LinksLeadingOutOfTheMusicFoldersAreRefused) {
    write_text(dir / "secret" / "leak.mp3", "");
    write_text(dir / "secret" / "deep" / "more.mp3", "");
    write_text(music / "alpha" / "song.mp3", "");
    // Three links lead out and two stay inside: escape, root and leak.mp3 must be refused and
    // hidden, while inside and alias.mp3 must work.
    fs::create_directory_symlink(dir / "secret", music / "escape");
    fs::create_directory_symlink("/", music / "root");
    fs::create_symlink(dir / "secret" / "leak.mp3", music / "leak.mp3");
    fs::create_directory_symlink(music / "alpha", music / "inside");
    fs::create_symlink(music / "alpha" / "song.mp3", music / "alias.mp3");

    const Json refused = {{"error", "Ce dossier n'est pas dans vos dossiers de musique"}};
    // "escape/deep" and "root/etc" are reached through a link without being links to outside
    // themselves, so checking only the last part of a path would miss them.
    for (const std::string& path :
         {p("escape"), p("escape/deep"), p("root"), p("root/etc"), p("inside/../escape")}) {
        EXPECT_EQ(call("browse", {path}), refused) << path;
        EXPECT_EQ(call("folder_tracks", {path}), refused) << path;
    }
    for (const std::string& path : {p("leak.mp3"), p("escape/leak.mp3"), p("root/etc/passwd")})
        EXPECT_EQ(call("file_track_ids", {path}), refused) << path;

    // The listing offers nothing that leads out.
    Json top = call("browse", {music.string()});
    std::set<std::string> names;
    for (const auto& d : top["dirs"]) names.insert(d["name"]);
    for (const auto& f : top["files"]) names.insert(f["name"]);
    EXPECT_EQ(names, (std::set<std::string>{"alias.mp3", "alpha", "inside"}));

    // Links that stay inside keep working.
    Json inside = call("browse", {p("inside")});
    ASSERT_EQ(inside["files"].size(), 1u) << inside.dump();
    EXPECT_EQ(inside["files"][0]["name"], "song.mp3");
    EXPECT_EQ(call("file_track_ids", {p("alias.mp3")})["ids"].size(), 1u);
    EXPECT_EQ(call("folder_tracks", {p("inside")})["tracks"].size(), 1u);

    // A music folder configured through a link is the folder it leads to.
    fs::create_directory_symlink(music, dir / "music-link");
    // Comparing resolved paths with the configured text would now refuse everything, so the
    // configured folder has to be resolved too. Both spellings open the folder, and the first
    // crumb keeps the configured name.
    config.set("music_folders", Json::array({(dir / "music-link").string()}));
    EXPECT_EQ(call("browse", {(dir / "music-link" / "alpha").string()})["files"].size(), 1u);
    Json real = call("browse", {p("alpha")});
    EXPECT_EQ(real["files"].size(), 1u);
    ASSERT_EQ(real["crumbs"].size(), 2u);
    EXPECT_EQ(real["crumbs"][0]["name"], (dir / "music-link").string());
    EXPECT_EQ(real["crumbs"][1]["path"], p("alpha"));
    EXPECT_EQ(call("browse", {(dir / "music-link" / "escape").string()}), refused);
}

TEST_F(Methods, PlaylistsAndIdListsHaveACap) {
    add({{1, p("one.mp3")}, {2, p("two.mp3")}});
    const auto most = static_cast<std::size_t>(library::MAX_PLAYLIST_ITEMS);
    Json full = Json::array();
    // The ids alternate between 1 and 2: a playlist may hold the same track many times, and the
    // cap counts entries, not distinct tracks.
    for (std::size_t i = 0; i < most; ++i) full.push_back(i % 2 + 1);

    Json too_many = full;
    too_many.push_back(1);
    Json refused = call("create_playlist", {"Big", too_many});
    ASSERT_TRUE(refused.contains("error")) << refused.dump().substr(0, 200);
    EXPECT_NE(refused["error"].get<std::string>().find(std::to_string(most)), std::string::npos);
    EXPECT_EQ(call("playlists").size(), 0u) << "a refused list leaves nothing behind";

    auto id = call("create_playlist", {"Full", full})["id"];
    ASSERT_TRUE(id.is_number_integer());
    EXPECT_TRUE(call("add_to_playlist", {id, {1}}).contains("error"));
    EXPECT_EQ(call("playlists")[0]["track_count"], most);

    auto small = call("create_playlist", {"Small", {1, 2}})["id"];
    Json rest = Json::array();
    // Two entries plus most - 1 new ones would make one too many, and the whole call is refused
    // with nothing added. With one id erased, 2 + (most - 2) is exactly the cap and goes through.
    for (std::size_t i = 0; i < most - 1; ++i) rest.push_back(1);
    EXPECT_TRUE(call("add_to_playlist", {small, rest}).contains("error"));
    EXPECT_EQ(call("playlist", {small})["tracks"].size(), 2u);
    rest.erase(rest.begin());
    EXPECT_EQ(call("add_to_playlist", {small, rest})["added"], most - 2);

    Json order = Json::array();
    // The <= makes this list most + 1 long, one more than a playlist can hold.
    for (std::size_t i = 0; i <= most; ++i) order.push_back(i);
    EXPECT_TRUE(call("set_playlist_order", {small, order}).contains("error"));
}

TEST_F(Methods, TracksComeInPagesWhenAsked) {
    std::vector<Row> rows;
    for (int i = 1; i <= 7; ++i) rows.push_back({i, p(std::to_string(i) + ".mp3")});
    add(rows);
    Json all = call("tracks", {"all"});
    ASSERT_EQ(all.size(), 7u);
    Json joined = Json::array();
    // Offsets 0, 3 and 6 give pages of 3, 3 and 1; the short last page is no error.
    for (int offset = 0; offset < 9; offset += 3)
        for (auto& t : call("tracks", {"all", offset, 3})) joined.push_back(t);
    EXPECT_EQ(joined, all);
    EXPECT_TRUE(call("tracks", {"all", -1, 3}).contains("error"));
}

TEST_F(Methods, HeavyCallsOfOneCallerWaitTheirTurnThenGiveUp) {
    add({{1, p("one.mp3")}});
    // Shortens the time a call waits for its turn, so that the refusal comes quickly.
    api->heavy_wait = std::chrono::milliseconds(200);
    // Runs the call on a thread of its own under the given caller name. Both names are captured by
    // value because the thread can outlive this lambda's parameters.
    auto as = [&](std::string caller, std::string method) {
        return std::async(std::launch::async, [this, caller, method] {
            return api::as_caller(caller, [&] { return call(method, {"all"}); });
        });
    };
    std::vector<std::future<Json>> busy;
    std::future<Json> refused, other, light;
    // Holding the library's lock keeps every call that reaches it busy; declared last,
    // so that a failed assertion lets go of it before the calls are waited for.
    auto held = std::make_unique<std::unique_lock<std::recursive_mutex>>(lib->backup_db().second);
    for (int i = 0; i < api::HEAVY_PER_CALLER; ++i) busy.push_back(as("phone-a", "tracks"));
    // The threads need time to arrive, so the count is polled for up to 500 × 10 ms = 5 s. Without
    // this, the extra call could take a place before the allowance is full.
    for (int k = 0; k < 500 && api->heavy_calls("phone-a") < api::HEAVY_PER_CALLER; ++k)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(api->heavy_calls("phone-a"), api::HEAVY_PER_CALLER);

    refused = as("phone-a", "albums");
    // The lock is still held, so no place can become free: the answer can only come from the
    // waiting time running out.
    ASSERT_EQ(refused.wait_for(std::chrono::seconds(5)), std::future_status::ready)
        << "one phone's extra call waited for the others";
    Json error = refused.get();
    ASSERT_TRUE(error.contains("error")) << error.dump();
    EXPECT_EQ(error["error"], "Trop de demandes en cours : réessayez dans un instant");

    other = as("phone-b", "tracks");
    // This call is stuck on the same lock, but it must be counted as running under its own caller.
    for (int k = 0; k < 500 && api->heavy_calls("phone-b") < 1; ++k)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(api->heavy_calls("phone-b"), 1) << "another phone has its own allowance";
    // Light calls are never held back.
    light = as("phone-a", "codecs");
    // The lock must be released before the get() calls below, which would otherwise wait forever
    // for threads blocked on it.
    held.reset();
    for (auto& f : busy) EXPECT_EQ(f.get().size(), 1u);
    EXPECT_EQ(other.get().size(), 1u);
    EXPECT_FALSE(light.get().contains("error"));
    // Finished calls give their places back, so the caller's count returns to zero.
    EXPECT_EQ(api->heavy_calls("phone-a"), 0);
    EXPECT_EQ(call("tracks").size(), 1u);
}

}  // namespace
