// Playlists, M3U files, favourites and play counts over a small hand-made index.

#include <gtest/gtest.h>

#include "elvoria/library/library.hpp"
#include "elvoria/library/sqlite.hpp"
#include "elvoria/util/text.hpp"
#include "fixtures.hpp"
#include "tests/support/temp_dir.hpp"

namespace elvoria::library {
namespace {

using testing::read_text;
using testing::TempDir;
using testing::write_text;

// Checks what users own in the library: playlists, M3U export and import, favourites and play
// counts. Each test starts from the same small index in a new database, which SetUp fills by
// writing rows straight into the file through add, beside the Library that has it open. The tests
// then go through the Library's own calls and compare the JSON they return, mostly as lists of
// titles. No audio exists on disk for the indexed rows, so whatever works on them works from the
// index alone.
class UserLists : public ::testing::Test {
  protected:
    // The Library has to be opened before the first add, because add inserts into a tracks table
    // that it does not create itself.
    void SetUp() override {
        lib = std::make_unique<Library>(dir / "library.db", retro.hooks());
        music = (dir / "music").string();
        // id, file, subsong, title, duration, dup
        add(1, "a.mp3", 0, "Alpha", 61.5, 0);
        // At 0.4 s this track rounds to zero seconds, which the M3U export is expected to write as
        // -1.
        add(2, "b.mp3", 0, "Beta", 0.4, 0);
        add(3, "c.flac", 0, "Gamma", 200, 0);
        add(4, "c.mp3", 0, "Gamma (mp3)", 200, 3);  // lower-quality copy of 3
        // The path holds UTF-8 bytes; the import test reaches this same row from a Latin-1
        // spelling.
        add(5, "\xc3\xa9t\xc3\xa9.mp3", 0, "Ete", 10, 0);
        // Ids 11 to 14 are pieces 1 to 4 of one file, so id 13 is "Tune 3". They share a path and
        // differ only in subsong.
        for (int s = 1; s <= 4; ++s) add(10 + s, "tune.sid", s, "Tune " + std::to_string(s), 90, 0);
        // The inserts bypass the Library, so album rows must be derived from the tracks
        // afterwards; the album_id checks depend on it.
        lib->rebuild_albums();
    }

    // Opens its own connection for each row. Every row shares one artist and one album, so tests
    // can only tell tracks apart by path, subsong, title, duration and dup.
    void add(std::int64_t id, const std::string& file, int subsong, const std::string& title,
             double duration, std::int64_t dup) {
        sql::Db db(dir / "library.db");
        auto st = db.prepare(
            "INSERT INTO tracks (id, path, subsong, mtime, title, artist, album_artist, album, "
            "album_key, "
            "duration, added_at, kind, codec, dup) VALUES (?, ?, ?, 1, ?, 'Art', 'Art', 'Alb', ?, "
            "?, 1, ?, ?, ?)");
        // The extension alone picks kind and codec, so c.flac is also stored with codec MP3.
        bool sid = file.ends_with(".sid");
        // Values follow the order of the question marks. The album key literal is split in two
        // because "\x1fa" would be read as one longer hex escape.
        st.bind_all({id, music + "/" + file, std::int64_t(subsong), title,
                     std::string("art\x1f"
                                 "alb"),
                     duration, std::string(sid ? "sid" : "audio"),
                     std::string(sid ? "PSID" : "MP3"), dup});
        st.run();
    }

    std::string path(const std::string& file) const { return music + "/" + file; }

    static std::vector<std::string> titles(const Json& tracks) {
        std::vector<std::string> out;
        for (const auto& t : tracks) out.push_back(t["title"].get<std::string>());
        return out;
    }

    // Members are destroyed in reverse order: lib goes before the retro object whose hooks it was
    // given, and before the directory holding its database.
    TempDir dir;
    testing::FakeRetro retro;
    std::unique_ptr<Library> lib;
    std::string music;
};

TEST_F(UserLists, AppendingAndReorderingKeepPositionsWithoutGaps) {
    // The name is trimmed, a repeated id stays twice, and the unknown id 999 is dropped without an
    // error.
    auto id = lib->create_playlist("  Mix  ", {1, 1, 999, 3});
    auto list = lib->playlist(id);
    ASSERT_TRUE(list);
    EXPECT_EQ((*list)["name"], "Mix");
    EXPECT_EQ(titles((*list)["tracks"]), (std::vector<std::string>{"Alpha", "Alpha", "Gamma"}));

    // Old positions 2 then 0: the second copy of Alpha goes, Gamma moves first.
    lib->set_playlist_order(id, {2, 0, 7});
    list = lib->playlist(id);
    // Position 7 does not exist in a list of three and is ignored.
    EXPECT_EQ(titles((*list)["tracks"]), (std::vector<std::string>{"Gamma", "Alpha"}));
    // Positions are numbered again from 0 after the reorder, so the next append lands at 2.
    EXPECT_EQ((*list)["tracks"][0]["position"], 0);
    EXPECT_EQ((*list)["tracks"][1]["position"], 1);

    // The return value is the number of tracks added, not the new length.
    EXPECT_EQ(lib->add_to_playlist(id, {2}), 1);
    EXPECT_EQ((*lib->playlist(id))["tracks"][2]["position"], 2);

    // Unknown ids: nothing changes, appending fails.
    lib->set_playlist_order(12345, {});
    lib->rename_playlist(12345, "x");
    EXPECT_FALSE(lib->playlist(12345));
    EXPECT_THROW(lib->add_to_playlist(12345, {1}), std::exception);
}

TEST_F(UserLists, NamesAndSummaries) {
    auto a = lib->create_playlist("   ");
    auto b = lib->create_playlist("zed", {1, 3});
    lib->rename_playlist(a, " ");
    auto lists = lib->playlists();
    ASSERT_EQ(lists.size(), 2u);
    // A blank rename gives "Sans titre", while a blank name at creation gives "Nouvelle playlist",
    // as checked below.
    EXPECT_EQ(lists[0]["name"], "Sans titre");
    EXPECT_EQ(lists[0]["track_count"], 0);
    // With no tracks there is no album to take a cover from, so the field is null rather than 0.
    EXPECT_TRUE(lists[0]["album_id"].is_null());
    EXPECT_EQ(lists[1]["id"], b);
    // 61.5 for Alpha plus 200 for Gamma.
    EXPECT_DOUBLE_EQ(lists[1]["duration"].get<double>(), 261.5);
    EXPECT_EQ(lists[1]["album_id"], lib->album_id_for_key("art\x1f"
                                                          "alb")
                                        .value());
    EXPECT_EQ((*lib->playlist(lib->create_playlist("")))["name"], "Nouvelle playlist");
    lib->delete_playlist(b);
    EXPECT_FALSE(lib->playlist(b));
}

TEST_F(UserLists, M3uRoundTripKeepsPiecesOfASidFile) {
    auto id = lib->create_playlist("Retro", {1, 13, 2, 11});
    std::string text = lib->export_m3u(id);
    // Durations are whole seconds: 61.5 becomes 62. The subsong marker is written only for pieces
    // of a SID file, between the #EXTINF line and the path, since the path alone cannot say which
    // piece is meant.
    const std::string expected =
        "#EXTM3U\r\n#PLAYLIST:Retro\r\n"
        "#EXTINF:62,Art - Alpha\r\n" +
        path("a.mp3") +
        "\r\n"
        "#EXTINF:90,Art - Tune 3\r\n#ELVORIA-SUBSONG:3\r\n" +
        path("tune.sid") +
        "\r\n"
        "#EXTINF:-1,Art - Beta\r\n" +
        path("b.mp3") +
        "\r\n"
        "#EXTINF:90,Art - Tune 1\r\n#ELVORIA-SUBSONG:1\r\n" +
        path("tune.sid") + "\r\n";
    EXPECT_EQ(text, expected);

    write_text(dir / "out.m3u8", text);
    auto imported = lib->import_m3u(dir / "out.m3u8");
    EXPECT_EQ(imported.found, 4);
    EXPECT_EQ(imported.not_found, 0);
    auto list = lib->playlist(imported.id);
    // The name comes from the #PLAYLIST line, not from the file name "out".
    EXPECT_EQ((*list)["name"], "Retro");
    EXPECT_EQ(titles((*list)["tracks"]),
              (std::vector<std::string>{"Alpha", "Tune 3", "Beta", "Tune 1"}));
}

TEST_F(UserLists, M3uImportResolvesLinesAgainstTheLibrary) {
    // Latin-1 bytes, a BOM-less file, relative paths, a file without marker, a missing
    // line, a piece that does not exist.
    std::string text =
        "#EXTM3U\n\n  music/./tune.sid  \n#EXTINF:1,x\nmusic/../music/a.mp3\n"
        "/nowhere/z.mp3\n#elvoria-subsong:9\nmusic/tune.sid\n#PLAYLIST:\nmusic/\xe9t\xe9.mp3\n";
    write_text(dir / "caf\xe9.m3u", text + "# caf\xe9\n");
    auto r = lib->import_m3u(dir / "caf\xe9.m3u");
    // Four pieces from the unmarked tune.sid line, plus a.mp3 and the Latin-1 file name. Relative
    // paths start from the folder of the M3U file, and "." and ".." are resolved before the
    // lookup.
    EXPECT_EQ(r.found, 6);
    // The two misses are /nowhere/z.mp3 and piece 9 of tune.sid. The lower-case marker is
    // honoured; were it ignored, that line would have added all four pieces again.
    EXPECT_EQ(r.not_found, 2);
    auto list = lib->playlist(r.id);
    // Named after a file name that is not UTF-8: stored readable.
    std::string name = (*list)["name"];
    EXPECT_TRUE(util::is_valid_utf8(name));
    // The empty #PLAYLIST line gives no name, so the file name is used. Only its ASCII start is
    // compared, leaving open how the bad byte is replaced.
    EXPECT_EQ(name.rfind("caf", 0), 0u);
    EXPECT_EQ(titles((*list)["tracks"]),
              (std::vector<std::string>{"Tune 1", "Tune 2", "Tune 3", "Tune 4", "Alpha", "Ete"}));

    // The marker value is not a number and the only path is not in the index, so nothing can be
    // imported.
    write_text(dir / "bad.m3u", "#ELVORIA-SUBSONG:two\n/a.mp3\n");
    auto before = lib->playlists().size();
    EXPECT_THROW(lib->import_m3u(dir / "bad.m3u"), std::exception);
    EXPECT_THROW(lib->import_m3u(dir / "absent.m3u"), std::exception);
    // Neither failed import may leave an empty playlist behind.
    EXPECT_EQ(lib->playlists().size(), before);
}

TEST_F(UserLists, PlaylistsStopAtTheirLongestLength) {
    const auto most = static_cast<std::size_t>(MAX_PLAYLIST_ITEMS);
    std::string lines;
    // The "<=" makes one line more than the limit.
    for (std::size_t i = 0; i <= most; ++i) lines += "music/a.mp3\n";
    write_text(dir / "long.m3u", lines);
    EXPECT_THROW(lib->import_m3u(dir / "long.m3u"), std::exception);
    EXPECT_EQ(lib->playlists().size(), 0u) << "a refused import leaves no playlist";

    EXPECT_THROW(lib->create_playlist("Long", std::vector<std::int64_t>(most + 1, 1)),
                 std::exception);
    EXPECT_EQ(lib->playlists().size(), 0u);
    auto id = lib->create_playlist("Full", std::vector<std::int64_t>(most - 1, 1));
    // One free place and two ids: the whole call is refused. The next append of a single id
    // succeeds, which shows that no part of this one was kept.
    EXPECT_THROW(lib->add_to_playlist(id, {1, 2}), std::exception);
    EXPECT_EQ(lib->add_to_playlist(id, {2}), 1);
    EXPECT_THROW(lib->add_to_playlist(id, {3}), std::exception);
    EXPECT_EQ(lib->playlists()[0]["track_count"], most);
}

TEST_F(UserLists, FavouritesOutsideTheLibraryLastAsLongAsTheirFile) {
    EXPECT_TRUE(lib->toggle_favorite(13));
    auto outside = dir / "elsewhere" / "x.mp3";
    std::filesystem::create_directories(outside.parent_path());
    testing::write_mp3(outside);
    // A file outside the index gets a temporary record with a negative id, which toggle_favorite
    // accepts like any other.
    Json temp = lib->file_tracks({outside});
    ASSERT_EQ(temp.size(), 1u);
    auto temp_id = temp[0]["id"].get<std::int64_t>();
    ASSERT_LT(temp_id, 0);
    EXPECT_TRUE(lib->toggle_favorite(temp_id));
    // An unknown id returns false, the same answer as removing a favourite.
    EXPECT_FALSE(lib->toggle_favorite(424242));

    auto favs = lib->favorites();
    ASSERT_EQ(favs["tracks"].size(), 2u);
    EXPECT_EQ(favs["tracks"][0]["path"], outside.string());  // newest first
    EXPECT_EQ(favs["tracks"][1]["title"], "Tune 3");
    // tune.sid is not on disk either, yet it is not missing, because its row is in the index.
    EXPECT_EQ(favs["missing"], 0);
    EXPECT_EQ(lib->favorite_keys().count({path("tune.sid"), 3}), 1u);

    std::filesystem::remove(outside);
    favs = lib->favorites();
    EXPECT_EQ(favs["tracks"].size(), 1u);
    // The favourite is not forgotten when its file goes; it leaves the list and is counted as
    // missing.
    EXPECT_EQ(favs["missing"], 1);

    EXPECT_FALSE(lib->toggle_favorite(13));
    EXPECT_EQ(lib->favorite_keys().count({path("tune.sid"), 3}), 0u);
}

TEST_F(UserLists, MergingPlaysNeverCountsTwice) {
    EXPECT_EQ(lib->record_play(1), 1);
    EXPECT_EQ(lib->record_play(1), 2);
    // 0 means no such track, since a recorded play returns the new count, starting at 1.
    EXPECT_EQ(lib->record_play(999), 0);
    auto [count, last] = lib->play_stats(path("a.mp3"));
    ASSERT_TRUE(last);

    // "changed" is what merge_plays returns; "count" and "last" are the stored state afterwards.
    struct Case {
        const char* what;
        Library::PlayRow row;
        std::int64_t changed;
        std::int64_t count;
        std::optional<double> last;
    };
    const double t = *last;
    // The cases run in order and build on each other. Count and time each keep their larger value
    // separately: a.mp3 has 2 plays at t, stays at 2 when 1 play at t + 50 arrives, then goes to 9
    // while the time stays t + 50. Adding counts up would give 3 at the first of these steps.
    const Case cases[] = {
        {"new row as given", {path("b.mp3"), 0, 5, 100.0}, 1, 5, 100.0},
        {"lower count, later play: only the time moves",
         {path("a.mp3"), 0, 1, t + 50},
         1,
         2,
         t + 50},
        {"higher count, earlier play: only the count moves",
         {path("a.mp3"), 0, 9, 10.0},
         1,
         9,
         t + 50},
        {"nothing newer: untouched", {path("a.mp3"), 0, 9, std::nullopt}, 0, 9, t + 50},
        {"a missing time never wipes ours", {path("b.mp3"), 0, 6, std::nullopt}, 1, 6, 100.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(lib->merge_plays({c.row}), c.changed);
        auto [n, when] = lib->play_stats(c.row.path, c.row.subsong);
        EXPECT_EQ(n, c.count);
        EXPECT_EQ(when, c.last);
    }
    auto all = lib->all_plays();
    std::vector<Library::PlayRow> again;
    for (const auto& r : all)
        again.push_back(
            {r["path"], r["subsong"], r["count"],
             r["last_played"].is_null() ? std::nullopt : std::optional<double>(r["last_played"])});
    // Merging the library's own full list back must change nothing, so the same data can be merged
    // repeatedly.
    EXPECT_EQ(lib->merge_plays(again), 0);
    EXPECT_EQ(lib->play_count(path("a.mp3")), 9);
}

TEST_F(UserLists, AutomaticListsSkipRepeatsAndHiddenDuplicates) {
    lib->merge_plays({{path("a.mp3"), 0, 3, 300.0},
                      {path("c.mp3"), 0, 7, 500.0},  // hidden duplicate
                      {path("c.flac"), 0, 2, 400.0},
                      {path("gone.mp3"), 0, 50, 600.0},
                      {path("tune.sid"), 2, 1, std::nullopt}});
    // gone.mp3 has the most plays but no track row, and c.mp3 is a hidden duplicate; both are
    // passed over, leaving counts 3, 2 and 1.
    EXPECT_EQ(titles(lib->most_played(10)["tracks"]),
              (std::vector<std::string>{"Alpha", "Gamma", "Tune 2"}));
    auto history = lib->history(10)["tracks"];
    // Tune 2 has a count but no time, so it cannot be placed in the history.
    EXPECT_EQ(titles(history), (std::vector<std::string>{"Gamma", "Alpha"}));
    EXPECT_EQ(history[0]["last_played"], 400.0);
    // The limit counts tracks that are shown. Applied earlier, gone.mp3 and c.mp3 would have used
    // up both places.
    EXPECT_EQ(titles(lib->most_played(2)["tracks"]), (std::vector<std::string>{"Alpha", "Gamma"}));

    lib->hide_dups = false;
    EXPECT_EQ(titles(lib->history(10)["tracks"]),
              (std::vector<std::string>{"Gamma (mp3)", "Gamma", "Alpha"}));
}

}  // namespace
}  // namespace elvoria::library
