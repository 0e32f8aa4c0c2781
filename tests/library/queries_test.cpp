// Read queries, scopes and filters over a small hand-made index.

#include <gtest/gtest.h>

#include "elvoria/library/library.hpp"
#include "elvoria/library/sqlite.hpp"
#include "fixtures.hpp"
#include "tests/support/temp_dir.hpp"

namespace elvoria::library {
namespace {

using testing::TempDir;

// One row of the tracks table, filled by position in the tests, so a new field belongs at the end
// or every initializer shifts. The Json fields hold null where the column should be NULL. A
// non-zero `dup` is the id of the better copy: the value 1 on row 2 points to row 1.
struct Row {
    std::int64_t id;
    std::string path;
    std::string title;
    std::string artist;
    std::string album;
    std::string kind = "audio";
    std::string codec = "MP3";
    Json year = nullptr;
    Json genre = nullptr;
    Json track_no = nullptr;
    double duration = 100;
    int junk = 0;
    int dup = 0;
    int subsong = 0;
};

// Each test gets its own folder and database. Rows go straight into the tables through `add`, with
// no files or scan behind them, and the answers are read through `lib`.
class Queries : public ::testing::Test {
  protected:
    // The library must open the file first, because `add` creates no table and expects `tracks` to
    // exist.
    void SetUp() override { lib = std::make_unique<Library>(dir / "library.db"); }

    // Writes through a second connection to the same file. The artist doubles as album artist, and
    // the id becomes `added_at`, so a higher id means a newer track. May be called again within a
    // test as long as the ids are new.
    void add(const std::vector<Row>& rows) {
        sql::Db db(dir / "library.db");
        auto st = db.prepare(
            "INSERT INTO tracks (id, path, subsong, mtime, title, artist, album_artist, album, "
            "album_key, track_no, year, genre, duration, added_at, kind, codec, junk, dup) "
            "VALUES (?, ?, ?, 1, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
        for (const auto& r : rows) {
            // The values follow the placeholders, not the column list: `mtime` is the literal 1 in
            // the SQL and takes no value here. The album key is artist, the 0x1f separator and
            // album, in their original case.
            st.bind_all({r.id, r.path, std::int64_t(r.subsong), r.title, r.artist, r.artist,
                         r.album, r.artist + "\x1f" + r.album, sql::to_value(r.track_no),
                         sql::to_value(r.year), sql::to_value(r.genre), r.duration, double(r.id),
                         r.kind, r.codec, std::int64_t(r.junk), std::int64_t(r.dup)});
            st.run();
            // SQLite refuses new bindings on a statement that has been stepped and not reset.
            st.reset();
        }
        // The insert touches only `tracks`; without this the album queries would not know the new
        // rows.
        lib->rebuild_albums();
    }

    // Keeps the order of the answer, so a comparison with a list also checks the sorting.
    static std::vector<std::int64_t> ids(const Json& records) {
        std::vector<std::int64_t> out;
        for (const auto& r : records) out.push_back(r["id"].get<std::int64_t>());
        return out;
    }
    static std::vector<std::string> titles(const Json& records) {
        std::vector<std::string> out;
        for (const auto& r : records) out.push_back(r["title"].get<std::string>());
        return out;
    }

    // Declared before `lib` so that it outlives it: members are destroyed in reverse order, and
    // the open database lies in this folder.
    TempDir dir;
    std::unique_ptr<Library> lib;
};

// A mixed collection: music, a SID album, an album of Amiga SidMon tunes, console music,
// one album mixing audio and a module.
void fill(Queries& q, std::function<void(const std::vector<Row>&)> add) {
    (void)q;
    // The odd values matter. Tracks 1 and 2 differ in genre only by case and spaces; "0000", "",
    // "85" and null all count as no year; track 6 has a .sid path but the kind "amiga", so a query
    // that went by extension would misplace it.
    add({
        {1, "/m/pop/1.mp3", "Alpha", "Band", "Pop", "audio", "MP3", "1987", "Rock", 1},
        {2, "/m/pop/2.mp3", "beta", "Band", "Pop", "audio", "MP3", "1987", " rock ", 2},
        {3, "/m/jazz/1.flac", "Gamma", "Trio", "Jazz", "audio", "FLAC", "0000", nullptr, 1},
        {4, "/m/jazz/2.flac", "Delta", "Trio", "Jazz", "audio", "FLAC", "", "Jazz", 2},
        {5, "/m/c64/a.sid", "Zeta", "Hubbard", "C64", "sid", "PSID", "1986", "Commodore 64 SID"},
        {6, "/m/amiga/a.sid", "Eta", "Whittaker", "Amiga", "amiga", "SIDMON", nullptr, nullptr},
        {7, "/m/snes/a.spc", "Theta", "Koji", "Game", "game", "SPC", "1995", "Super Nintendo"},
        {8, "/m/mix/a.mp3", "Iota", "Mixed", "Mix", "audio", "MP3", "85", "Pop"},
        {9, "/m/mix/b.mod", "Kappa", "Mixed", "Mix", "module", "MOD", nullptr, nullptr},
    });
}

// A scope is a plain label or an object with an optional scope, genres and years. Each case checks
// the albums and the tracks it selects, which can differ: in "music" track 8 is listed, but its
// album Mix is not, since the module beside it puts the album under "retro".
TEST_F(Queries, ScopesSelectAlbumsAndTracks) {
    fill(*this, [this](auto rows) { add(rows); });
    struct Case {
        Json scope;
        std::vector<std::string> albums;
        std::vector<std::int64_t> tracks;
    };
    // In the filter cases an empty string selects tracks without a value, so years "" and 1987
    // give 1 and 2 plus 3, 4, 6, 8 and 9. A filter with no usable value, or one that is not a
    // list, filters nothing. Scope and genre must hold for the same track: Mix has a retro track
    // and a "Pop" track, yet retro with "pop" finds nothing.
    const std::vector<Case> cases = {
        {"all", {"Amiga", "C64", "Game", "Jazz", "Mix", "Pop"}, {1, 2, 3, 4, 5, 6, 7, 8, 9}},
        {"music", {"Jazz", "Pop"}, {1, 2, 3, 4, 8}},
        {"retro", {"Amiga", "C64", "Mix"}, {5, 6, 9}},
        {"consoles", {"Game"}, {7}},
        {"codec:SIDMON", {"Amiga"}, {6}},
        {"codec:PSID", {"C64"}, {5}},
        {"gcodec:SPC", {"Game"}, {7}},
        {"mcodec:FLAC", {"Jazz"}, {3, 4}},
        // Malformed labels fall back to the group's tab.
        {"codec:sidmon", {"Amiga", "C64", "Mix"}, {5, 6, 9}},
        {"codec:SID-MON", {"Amiga", "C64", "Mix"}, {5, 6, 9}},
        {"codec:ABCDEFGHIJKLMNOPQ", {"Amiga", "C64", "Mix"}, {5, 6, 9}},
        {"mcodec:", {"Jazz", "Pop"}, {1, 2, 3, 4, 8}},
        {"codec:X' OR 1=1 --", {"Amiga", "C64", "Mix"}, {5, 6, 9}},
        {"nonsense", {"Amiga", "C64", "Game", "Jazz", "Mix", "Pop"}, {1, 2, 3, 4, 5, 6, 7, 8, 9}},
        {Json{{"scope", "music"}, {"genres", {"ROCK"}}}, {"Pop"}, {1, 2}},
        {Json{{"scope", "all"}, {"genres", {""}}}, {"Amiga", "Jazz", "Mix"}, {3, 6, 9}},
        {Json{{"years", {"", 1987}}}, {"Amiga", "Jazz", "Mix", "Pop"}, {1, 2, 3, 4, 6, 8, 9}},
        {Json{{"years", {"1986"}}}, {"C64"}, {5}},
        {Json{{"years", {"nineteen"}}},
         {"Amiga", "C64", "Game", "Jazz", "Mix", "Pop"},
         {1, 2, 3, 4, 5, 6, 7, 8, 9}},
        {Json{{"genres", "rock"}},
         {"Amiga", "C64", "Game", "Jazz", "Mix", "Pop"},
         {1, 2, 3, 4, 5, 6, 7, 8, 9}},
        {Json{{"scope", "retro"}, {"genres", {"pop"}}}, {}, {}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> albums;
        for (const auto& a : lib->albums("title", std::nullopt, c.scope))
            albums.push_back(a["title"].get<std::string>());
        EXPECT_EQ(albums, c.albums) << c.scope.dump();
        auto tracks = ids(lib->all_tracks(c.scope));
        // Only membership is checked here; `all_tracks` has an order of its own, which
        // NamesSortByTheirFoldedForm covers.
        std::sort(tracks.begin(), tracks.end());
        EXPECT_EQ(tracks, c.tracks) << c.scope.dump();
    }
}

// Texts are trimmed, folded to lower case and kept once, in order of first appearance. Values of
// the wrong type and texts with a NUL are dropped, and long ones are cut to 100 characters. Years
// must have four digits, as a number or a text, but the empty string stays because it selects
// tracks without a year.
TEST_F(Queries, FilterValuesAreCleaned) {
    Json many = Json::array();
    // 400 distinct valid years, 1000 to 1399. The list is capped at 300 values, so the last one
    // kept is 1299.
    for (int i = 0; i < 400; ++i) many.push_back(std::to_string(1000 + i));
    struct Case {
        Json values;
        bool years;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {Json{" Rock ", "rock", "POP", true, 3.5, nullptr, Json::array()}, false, {"rock", "pop"}},
        {Json{std::string("a\0b", 3), "ok"}, false, {"ok"}},
        {Json{1987, "1987", "87", "", "0000", "19871"}, true, {"1987", "", "0000"}},
        {Json("rock"), false, {}},
        {Json{std::string(150, 'x')}, false, {std::string(100, 'x')}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(clean_filter_values(c.values, c.years), c.expected) << c.values.dump();
    auto cleaned = clean_filter_values(many, true);
    EXPECT_EQ(cleaned.size(), 300u);
    EXPECT_EQ(cleaned.back(), "1299");
}

// Quotes, semicolons and comment marks in a search, an artist name, a filter or an album key must
// match literally and never run as SQL.
TEST_F(Queries, HostileTextIsOnlyData) {
    const std::string evil = "x'); DROP TABLE tracks; --";
    add({{1, "/m/" + evil + ".mp3", evil, "O'Brien", "100% _pure_"},
         {2, "/m/b.mp3", "plain", "Other", "Other"}});
    EXPECT_EQ(ids(lib->search(evil)["tracks"]), std::vector<std::int64_t>{1});
    EXPECT_EQ(lib->artist("o'brien")["tracks"].size(), 1u);
    EXPECT_EQ(lib->all_tracks(Json{{"genres", {evil}}}).size(), 0u);
    EXPECT_FALSE(lib->album_id_for_key(evil));
    // The pattern keeps its wildcard meaning: "%" matches every row.
    EXPECT_EQ(lib->search("%")["tracks"].size(), 2u);
    // Each underscore stands for one character, so the pattern needs "pure" with something on both
    // sides, as in "100% _pure_".
    EXPECT_EQ(lib->search("_pure_")["albums"].size(), 1u);
    // Both rows are still there, so the DROP TABLE in the text was never executed.
    EXPECT_EQ(lib->stats()["tracks"], 2);
    // Longer than SQLite takes as a pattern: an answer, not a failed query.
    const std::size_t n = 60000;
    // The expected counts are what the pattern means at any length. Only percent signs match both
    // rows; "p", percent signs and "n" match "plain" alone; 60000 underscores ask for a text at
    // least that long.
    const std::vector<std::pair<std::string, std::size_t>> long_texts = {
        {std::string(n, 'x'), 0},
        {std::string(n, '%'), 2},
        {"p" + std::string(n, '%') + "n", 1},
        {std::string(n, '_'), 0},
    };
    for (const auto& [text, tracks] : long_texts) {
        // Two characters are enough to tell the cases apart and keep 60000 out of a failure
        // message.
        SCOPED_TRACE(text.substr(0, 2));
        Json found;
        ASSERT_NO_THROW(found = lib->search(text));
        EXPECT_EQ(found["tracks"].size(), tracks);
    }
}

// Ids 1 to 3 are also the order of addition, so "recent" lists them backwards. An unknown order
// falls back to title.
TEST_F(Queries, AlbumOrdersAndLimit) {
    add({{1, "/m/1.mp3", "t", "beta", "Bravo"},
         {2, "/m/2.mp3", "t", "Alpha", "charlie"},
         {3, "/m/3.mp3", "t", "alpha", "Alpha"}});
    auto titles_of = [&](const std::string& order, std::optional<int> limit = std::nullopt) {
        std::vector<std::string> out;
        for (const auto& a : lib->albums(order, limit))
            out.push_back(a["title"].get<std::string>());
        return out;
    };
    EXPECT_EQ(titles_of("title"), (std::vector<std::string>{"Alpha", "Bravo", "charlie"}));
    EXPECT_EQ(titles_of("bogus"), titles_of("title"));
    // "Alpha" and "alpha" are equal as artists, so the album title decides between them: Alpha,
    // then charlie. Comparing exact bytes would put charlie first.
    EXPECT_EQ(titles_of("artist"), (std::vector<std::string>{"Alpha", "charlie", "Bravo"}));
    EXPECT_EQ(titles_of("recent"), (std::vector<std::string>{"Alpha", "charlie", "Bravo"}));
    EXPECT_EQ(titles_of("title", 2), (std::vector<std::string>{"Alpha", "Bravo"}));
    // A limit of 0 means no limit.
    EXPECT_EQ(titles_of("title", 0).size(), 3u);
    // Only the number can be checked, as the order changes from call to call.
    EXPECT_EQ(lib->albums("random").size(), 3u);
    // album_ids: newest first.
    auto all = lib->album_ids();
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ((*lib->album_row(all[0]))["title"], "Alpha");
}

// Row 4 is a duplicate of row 2. In the album Dups both rows are hidden ones, row 5 as a duplicate
// and row 6 as junk.
TEST_F(Queries, AlbumViewOrdersTracksAndHidesDuplicatesUnlessNothingIsLeft) {
    add({{1, "/m/a/3.mp3", "three", "A", "Al", "audio", "MP3", nullptr, nullptr, 3, 10},
         {2, "/m/a/1.mp3", "one", "A", "Al", "audio", "MP3", nullptr, nullptr, 1, 20},
         {3, "/m/a/x.mp3", "none", "A", "Al", "audio", "MP3", nullptr, nullptr, nullptr, 30},
         {4, "/m/a/1b.mp3", "one copy", "A", "Al", "audio", "MP3", nullptr, nullptr, 1, 40, 0, 2},
         {5, "/m/d/1.mp3", "d1", "D", "Dups", "audio", "MP3", nullptr, nullptr, 1, 50, 0, 2},
         {6, "/m/d/2.mp3", "d2", "D", "Dups", "audio", "MP3", nullptr, nullptr, 2, 60, 1, 0}});
    // The literal is split because a hex escape takes every hex digit that follows: joined, the
    // "A" of "Al" would become part of the escape. The same goes for the "D" of "Dups".
    auto id = lib->album_id_for_key(
        "A\x1f"
        "Al");
    ASSERT_TRUE(id);
    auto album = lib->album(*id);
    ASSERT_TRUE(album);
    // By track number 1, 3, then the track without a number. The duration below is summed over
    // these three: 20 + 10 + 30 = 60.
    EXPECT_EQ(ids((*album)["tracks"]), (std::vector<std::int64_t>{2, 1, 3}));
    EXPECT_EQ((*album)["track_count"], 3);
    EXPECT_EQ((*album)["duration"], 60.0);
    EXPECT_EQ((*lib->album_row(*id))["track_count"], 4);  // stored count includes hidden rows

    auto dups =
        lib->album(*lib->album_id_for_key("D\x1f"
                                          "Dups"));
    // Hiding both rows would leave an empty album, so it shows them all instead.
    EXPECT_EQ(ids((*dups)["tracks"]), (std::vector<std::int64_t>{5, 6}));
    EXPECT_EQ((*dups)["track_count"], 2);

    lib->hide_dups = false;
    EXPECT_EQ((*lib->album(*id))["tracks"].size(), 4u);
    EXPECT_FALSE(lib->album(999));
    // The choice does not follow track numbers: row 1 has number 3, while rows 2 and 4 have number
    // 1.
    EXPECT_EQ((*lib->cover_track(*id))["id"], 1);
}

// The answer follows the list of ids asked for: repeats stay, and ids without a row are left out
// without an error.
TEST_F(Queries, TracksByIdsKeepsOrderAndRepeats) {
    add({{5, "/m/5.mp3", "five", "A", "B"}, {6, "/m/6.mp3", "six", "A", "B"}});
    EXPECT_EQ(ids(lib->tracks_by_ids({5, -1, 5, 404, 6})), (std::vector<std::int64_t>{5, 5, 6}));
    std::vector<Row> rows;
    std::vector<std::int64_t> wanted;
    for (int i = 100; i < 1300; ++i) {
        rows.push_back({i, "/m/x/" + std::to_string(i) + ".mp3", "t", "A", "B"});
        // The ids run down from 1299 to 100, against the order of insertion, so rows returned in
        // table order would fail. 1200 ids are also more than the 999 parameters that some SQLite
        // builds allow in one statement.
        wanted.push_back(1399 - i);
    }
    add(rows);
    auto got = ids(lib->tracks_by_ids(wanted));
    ASSERT_EQ(got.size(), 1200u);
    EXPECT_EQ(got, wanted);
}

// Row 20 spells the artist "BAND", which must join "Band" in the artist queries.
TEST_F(Queries, ArtistsSearchFacetsCodecsStats) {
    fill(*this, [this](auto rows) { add(rows); });
    add({{20, "/m/band2/1.mp3", "Omega", "BAND", "Second", "audio", "MP3", "2001", "rock"}});
    auto artists = lib->artists("music");
    // The artist of Mix is absent although track 8 is audio, because artists go by their albums
    // and Mix is not a music album.
    ASSERT_EQ(artists.size(), 2u);
    EXPECT_EQ(artists[0]["name"], "Band");  // the spelling of the smallest album id
    EXPECT_EQ(artists[0]["album_count"], 2);
    EXPECT_EQ(artists[1]["name"], "Trio");

    auto band = lib->artist("band", "all");
    EXPECT_EQ(band["albums"].size(), 2u);
    EXPECT_EQ(titles(band["tracks"]), (std::vector<std::string>{"Alpha", "beta", "Omega"}));

    // The text is trimmed to "ta", which also occurs in Zeta, Eta, Theta and Iota; the limit of 2
    // keeps the first two by title.
    auto found = lib->search("  ta ", 2, "all");
    EXPECT_EQ(titles(found["tracks"]), (std::vector<std::string>{"beta", "Delta"}));
    EXPECT_EQ(lib->search("hubb")["artists"][0]["name"], "Hubbard");

    // The genre filter must not narrow the choices themselves, or picking "jazz" would remove the
    // others from the list. The counts below cover the whole scope.
    auto facets = lib->facets(Json{{"scope", "all"}, {"genres", {"jazz"}}});
    EXPECT_EQ(facets["genres"].back()["value"], "");
    std::vector<std::string> values;
    for (auto& g : facets["genres"]) values.push_back(g["value"]);
    // Values are the folded genres in order, with "no genre" last. The genre of track 5,
    // "Commodore 64 SID", is not offered, while "Super Nintendo" is.
    EXPECT_EQ(values, (std::vector<std::string>{"jazz", "pop", "rock", "super nintendo", ""}));
    EXPECT_EQ(facets["genres"][2]["count"], 3);
    EXPECT_EQ(facets["genres"][2]["label"], "Rock");  // smallest trimmed spelling
    // Newest year first. The 5 without a year are tracks 3, 4, 6, 8 and 9.
    EXPECT_EQ(facets["years"], Json::parse(R"([{"value":"2001","count":1},
        {"value":"1995","count":1},{"value":"1987","count":2},{"value":"1986","count":1},
        {"value":"","count":5}])"));

    auto codecs = lib->codecs("retro");
    EXPECT_EQ(codecs.size(), 3u);
    EXPECT_EQ(lib->codecs("music")[0]["codec"], "MP3");
    // Tracks 1, 2, 8 and 20. Codecs are counted by track, so the MP3 in the album Mix belongs
    // here.
    EXPECT_EQ(lib->codecs("music")[0]["count"], 4);
    // Here "Band" and "BAND" count as two artists, which makes 7; `artists` joins them into one.
    EXPECT_EQ(lib->stats(), Json::parse(R"({"tracks":10,"albums":7,"artists":7})"));
}

// Search folds case and accents on both sides, whether the index answers (three
// characters or more) or the pattern is matched row by row (shorter texts, wildcards).
TEST_F(Queries, SearchFoldsCaseAndAccentsOnBothSides) {
    // Tracks are found by title, artist or album, albums by title or artist, artists by name. So
    // "edith" brings the album "Best of" through its artist, and "JOGA" finds a track but not its
    // album.
    add({{1, "/m/p/1.mp3", "La vie en rose", "Édith Piaf", "Best of"},
         {2, "/m/p/2.mp3", "Non, je ne regrette rien", "Édith Piaf", "Best of"},
         {3, "/m/b/1.mp3", "Jóga", "Björk", "Homogenic"},
         {4, "/m/r/1.mp3", "Eple", "Røyksopp", "Melody A.M."},
         {5, "/m/s/1.mp3", "Straße", "Rammstein", "Rosenrot"},
         {6, "/m/o/1.mp3", "Other", "Someone", "Élan"}});
    struct Case {
        std::string text;
        std::vector<std::int64_t> tracks;
        std::vector<std::string> albums;
        std::vector<std::string> artists;
    };
    const std::vector<std::string> piaf_album{"Best of"}, piaf{"Édith Piaf"}, none;
    // ø folds to o and ß to ss. The last two cases are query syntax for a full-text index, yet
    // quotes and OR must be taken as plain text, which no name here contains.
    const Case cases[] = {
        {"edith", {1, 2}, piaf_album, piaf},
        {"EDITH", {1, 2}, piaf_album, piaf},
        {"ÉDITH PIAF", {1, 2}, piaf_album, piaf},
        {"E\xCC\x81"
         "dith",
         {1, 2},
         piaf_album,
         piaf},  // typed with a combining accent
        {"bjork", {3}, {"Homogenic"}, {"Björk"}},
        {"JOGA", {3}, none, none},
        {"royksopp", {4}, {"Melody A.M."}, {"Røyksopp"}},
        {"STRASSE", {5}, none, none},
        {"élan", {6}, {"Élan"}, none},
        {"  Vie En  ", {1}, none, none},
        {"pi", {1, 2}, piaf_album, piaf},
        {"é_ith", {1, 2}, piaf_album, piaf},
        {"ed%piaf", {1, 2}, piaf_album, piaf},
        {"\"edith\"", {}, none, none},
        {"edith OR bjork", {}, none, none},
    };
    auto names = [](const Json& list, const char* key) {
        std::vector<std::string> out;
        for (const auto& r : list) out.push_back(r[key].get<std::string>());
        return out;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        Json found;
        ASSERT_NO_THROW(found = lib->search(c.text));
        EXPECT_EQ(ids(found["tracks"]), c.tracks);
        EXPECT_EQ(names(found["albums"], "title"), c.albums);
        EXPECT_EQ(names(found["artists"], "name"), c.artists);
    }
}

// Names written by another program, or by a test, are found by their new spelling and
// no longer by the old one.
TEST_F(Queries, SearchFollowsNamesWhoeverWritesThem) {
    // After this setup the names are changed through a separate connection, with no library call
    // in between, so the search cannot rely on its own methods to learn of a change.
    add({{1, "/m/1.mp3", "La vie en rose", "Édith Piaf", "Best of"},
         {2, "/m/2.mp3", "Padam", "Édith Piaf", "Best of"}});
    EXPECT_EQ(ids(lib->search("vie en")["tracks"]), (std::vector<std::int64_t>{1}));
    {
        sql::Db db(dir / "library.db");
        db.exec("UPDATE tracks SET title = 'Hymne à l''amour' WHERE id = 1");
        db.exec("DELETE FROM tracks WHERE id = 2");
        // Columns not named take the defaults of the table. char(31) is the same separator that
        // `add` writes as 0x1f. No album row is added, so "Recto" is not an album until the
        // rebuild.
        db.exec(
            "INSERT INTO tracks (id, path, mtime, title, artist, album_artist, album, "
            "album_key, added_at) VALUES (3, '/m/3.mp3', 1, 'Été', 'Zaz', 'Zaz', 'Recto', "
            "'zaz' || char(31) || 'recto', 1)");
        // Only the album row changes; track 1 still says "Best of", which is why the rebuild below
        // restores that title.
        db.exec("UPDATE albums SET title = 'Légende' WHERE title = 'Best of'");
    }
    EXPECT_TRUE(lib->search("vie en")["tracks"].empty());
    EXPECT_EQ(ids(lib->search("hymne a l")["tracks"]), (std::vector<std::int64_t>{1}));
    EXPECT_TRUE(lib->search("padam")["tracks"].empty());
    EXPECT_EQ(ids(lib->search("ete")["tracks"]), (std::vector<std::int64_t>{3}));
    EXPECT_EQ(lib->search("legende")["albums"].size(), 1u);
    EXPECT_TRUE(lib->search("best of")["albums"].empty());
    // The rebuild that follows a scan brings the albums back to their tracks.
    lib->rebuild_albums();
    // Track 1 brings "Best of" back, and track 3 now gets its album "Recto".
    EXPECT_EQ(lib->search("best of")["albums"].size(), 1u);
    EXPECT_EQ(lib->search("recto")["albums"].size(), 1u);
}

// Names sort by their folded form, then their exact text: "Édith Piaf" among the E,
// "Électro" before "Soul".
TEST_F(Queries, NamesSortByTheirFoldedForm) {
    // "electro" and "Électro" fold to the same text, so the exact text decides, and in UTF-8 "e"
    // comes before "É". Sorting by bytes alone would put every "É" after "Zebra".
    add({{1, "/m/1.mp3", "Soul Man", "Wolfgang Amadeus Mozart", "Soul", "audio", "MP3", nullptr,
          "Soul"},
         {2, "/m/2.mp3", "Électrique", "Édith Piaf", "Électro", "audio", "MP3", nullptr,
          "Électronique"},
         {3, "/m/3.mp3", "electric", "Björk", "electro", "audio", "MP3", nullptr, "ambient"},
         {4, "/m/4.mp3", "Zoo", "ABBA", "Zebra"},
         {5, "/m/5.mp3", "Alpha", "Édith Piaf", "Alpha"}});
    auto names = [](const Json& list, const char* key) {
        std::vector<std::string> out;
        for (const auto& r : list) out.push_back(r[key].get<std::string>());
        return out;
    };
    using List = std::vector<std::string>;
    EXPECT_EQ(names(lib->albums("title"), "title"),
              (List{"Alpha", "electro", "Électro", "Soul", "Zebra"}));
    EXPECT_EQ(names(lib->albums("artist"), "title"),
              (List{"Zebra", "electro", "Alpha", "Électro", "Soul"}));
    EXPECT_EQ(names(lib->artists(), "name"),
              (List{"ABBA", "Björk", "Édith Piaf", "Wolfgang Amadeus Mozart"}));
    EXPECT_EQ(names(lib->artist("Édith Piaf")["albums"], "title"), (List{"Alpha", "Électro"}));
    // By artist first, so "Zoo" by ABBA leads. The two tracks by Édith Piaf follow their albums,
    // Alpha and then Électro.
    EXPECT_EQ(titles(lib->all_tracks()),
              (List{"Zoo", "electric", "Alpha", "Électrique", "Soul Man"}));
    // Search results go by title instead. Every row contains an "e" somewhere, "Zoo" in its album
    // "Zebra".
    EXPECT_EQ(titles(lib->search("e")["tracks"]),
              (List{"Alpha", "electric", "Électrique", "Soul Man", "Zoo"}));
    EXPECT_EQ(names(lib->search("e")["albums"], "title"),
              (List{"Alpha", "electro", "Électro", "Soul", "Zebra"}));
    EXPECT_EQ(names(lib->facets()["genres"], "label"),
              (List{"ambient", "Électronique", "Soul", ""}));
    for (const char* name : {"hiver", "Été", "Automne"}) lib->create_playlist(name);
    EXPECT_EQ(names(lib->playlists(), "name"), (List{"Automne", "Été", "hiver"}));
}

// Row 2 is junk and row 3 a duplicate of row 1, so only row 1 is visible at first.
TEST_F(Queries, HiddenRowsLeaveListsButNotFacetsChoice) {
    add({{1, "/m/a.mp3", "a", "A", "Al", "audio", "MP3", "1990"},
         {2, "/m/b.mod", "b", "A", "Al", "module", "MOD", "1990", nullptr, nullptr, 10, 1},
         {3, "/m/c.mp3", "c", "A", "Al", "audio", "MP3", "1991", nullptr, nullptr, 10, 0, 1}});
    EXPECT_EQ(ids(lib->all_tracks()), std::vector<std::int64_t>{1});
    // The album holds a module, but a hidden one, so it does not count as retro until the junk is
    // shown.
    EXPECT_EQ(lib->albums("title", std::nullopt, "retro").size(), 0u);
    // Facets leave hidden rows out as well: 1991 occurs only on the duplicate, so 1990 is the one
    // choice.
    EXPECT_EQ(lib->facets()["years"].size(), 1u);
    // These two counts include the rows that the lists hide.
    EXPECT_EQ(lib->dup_count(), 1);
    EXPECT_EQ(lib->junk_count(), 1);
    EXPECT_EQ(lib->codecs("retro").size(), 0u);
    // The flags take effect with the next query; no rebuild is needed.
    lib->hide_junk = false;
    lib->hide_dups = false;
    EXPECT_EQ(lib->all_tracks().size(), 3u);
    EXPECT_EQ(lib->albums("title", std::nullopt, "retro").size(), 1u);
}

// Follows `dup` to the better row. A track that is no duplicate, or whose better row does not
// exist, such as 77, is its own best version.
TEST_F(Queries, BestVersionOnlyWhileDuplicatesAreHidden) {
    add({{1, "/m/a.flac", "a", "A", "Al", "audio", "FLAC"},
         {2, "/m/a.mp3", "a", "A", "Al", "audio", "MP3", nullptr, nullptr, nullptr, 100, 0, 1},
         {3, "/m/b.mp3", "b", "A", "Al", "audio", "MP3", nullptr, nullptr, nullptr, 100, 0, 77}});
    EXPECT_EQ(lib->best_version(*lib->track(2))["id"], 1);
    EXPECT_EQ(lib->best_version(*lib->track(3))["id"], 3);  // better row gone
    EXPECT_EQ(lib->best_version(*lib->track(1))["id"], 1);
    lib->hide_dups = false;
    EXPECT_EQ(lib->best_version(*lib->track(2))["id"], 2);
}

// The album total is stored, so it must change with the track: 100 + 100 becomes 100 + 42.5 =
// 142.5 without a rebuild.
TEST_F(Queries, SetDurationUpdatesTrackAndAlbum) {
    add({{1, "/m/a.mp3", "a", "A", "Al"}, {2, "/m/b.mp3", "b", "A", "Al"}});
    auto id = *lib->album_id_for_key(
        "A\x1f"
        "Al");
    EXPECT_EQ((*lib->album_row(id))["duration"], 200.0);
    lib->set_duration(2, 42.5);
    EXPECT_EQ((*lib->track(2))["duration"], 42.5);
    EXPECT_EQ((*lib->album_row(id))["duration"], 142.5);
    lib->set_duration(999, 1);  // nothing happens
    EXPECT_EQ(lib->stats()["tracks"], 2);
}

// No entry means never looked up, which differs from an entry whose `found` is false.
TEST_F(Queries, OnlineCoverStatus) {
    EXPECT_FALSE(lib->online_cover_status("k"));
    lib->set_online_cover_status("k", false);
    lib->set_online_cover_status("demo\x1f/m/a.sid", true);
    auto s = lib->online_cover_status("k");
    ASSERT_TRUE(s);
    EXPECT_EQ((*s)["found"], false);
    // Seconds since 1970; the bound only shows that a real clock time was stored.
    EXPECT_GT((*s)["checked_at"].get<double>(), 1e9);
    lib->set_online_cover_status("k", true);
    EXPECT_EQ((*lib->online_cover_status("k"))["found"], true);
    lib->set_online_cover_status("k", false);
    // Drops the misses and keeps the hits, so the key set to true above survives.
    lib->clear_online_cover_misses();
    EXPECT_FALSE(lib->online_cover_status("k"));
    EXPECT_TRUE(lib->online_cover_status("demo\x1f/m/a.sid"));
}

TEST_F(Queries, BackupCopiesTheDatabase) {
    add({{1, "/m/a.mp3", "a", "A", "Al"}});
    auto [db, mutex] = lib->backup_db();
    {
        // The copy uses the library's own connection, so its mutex must be held until the backup
        // has finished.
        std::lock_guard<std::recursive_mutex> lock(mutex);
        sql::backup(db, dir / "copy.db");
    }
    // Opening the copy as a library shows that it is a complete database on its own.
    Library copy(dir / "copy.db");
    EXPECT_EQ((*copy.track(1))["title"], "a");
}

// Leaving the scope without `commit` undoes the first insert, so the table ends with the second
// row alone.
TEST(Sqlite, TransactionRollsBackUnlessCommitted) {
    TempDir dir;
    sql::Db db(dir / "t.db");
    db.exec("CREATE TABLE t (v TEXT)");
    {
        sql::Transaction tx(db);
        db.prepare("INSERT INTO t VALUES (?)").bind(1, std::string("gone")).run();
    }
    {
        sql::Transaction tx(db);
        // The length is given because a C string would end at the NUL; all 8 bytes must come back
        // from the database.
        db.prepare("INSERT INTO t VALUES (?)").bind(1, std::string("kept\0nul", 8)).run();
        tx.commit();
    }
    auto st = db.prepare("SELECT v FROM t");
    ASSERT_TRUE(st.step());
    EXPECT_EQ(st.get_text(0), std::string("kept\0nul", 8));
    EXPECT_FALSE(st.step());
    EXPECT_THROW(db.exec("SELECT * FROM missing"), sql::Error);
}

}  // namespace
}  // namespace elvoria::library
