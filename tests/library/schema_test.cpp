// Opening library.db: the current shape, and every older shape brought up to date.

#include <gtest/gtest.h>

#include "elvoria/library/library.hpp"
#include "elvoria/library/schema.hpp"
#include "elvoria/library/sqlite.hpp"
#include "fixtures.hpp"
#include "tests/support/temp_dir.hpp"

namespace elvoria::library {
namespace {

using testing::TempDir;

// Builds library.db files in temporary folders, in the current shape or in hand-written earlier
// ones, then opens them through Library and checks what the opening did to tables, columns and
// rows. The tests seed and inspect the same file through a raw sql::Db, mostly in a scope of its
// own so that connection is closed before Library opens the file. Rows that must be read again are
// recognised by an mtime of -1, and rows left alone by the mtime they were given. The schema dump
// turns sqlite_master into text, so that two openings can be compared with one string comparison.
std::string dump_schema(sql::Db& db) {
    std::string out;
    // Indexes that SQLite makes by itself for UNIQUE constraints have a NULL sql, hence the
    // COALESCE. Sorting by name keeps the text independent of the order in which the objects were
    // created.
    auto st = db.prepare("SELECT type, name, COALESCE(sql, '') FROM sqlite_master ORDER BY name");
    while (st.step()) out += st.get_text(0) + " " + st.get_text(1) + " " + st.get_text(2) + "\n";
    return out;
}

TEST(LibrarySchema, FreshFileHasEveryTableAndReopeningChangesNothing) {
    TempDir dir;
    auto path = dir / "library.db";
    { Library lib(path); }
    std::string first;
    {
        sql::Db db(path);
        for (const char* t : {"tracks", "albums", "favorites", "plays", "lyrics", "playlists",
                              "playlist_items", "meta", "online_covers"})
            EXPECT_TRUE(db.table_exists(t)) << t;
        // Compared as an ordered list, so a missing, additional or moved column fails the test.
        EXPECT_EQ(
            db.columns("tracks"),
            (std::vector<std::string>{
                "id",           "path",       "subsong",   "mtime",    "title",   "artist",
                "album_artist", "album",      "album_key", "track_no", "disc_no", "year",
                "genre",        "duration",   "added_at",  "kind",     "codec",   "sample_rate",
                "bits",         "sub_offset", "junk",      "dup"}));
        auto st = db.prepare("SELECT 1 FROM sqlite_master WHERE name = 'idx_tracks_album_key'");
        EXPECT_TRUE(st.step());
        // Taken before the second opening, so that a migration wrongly run on a current file shows
        // up as a difference in the text.
        first = dump_schema(db);
    }
    { Library lib(path); }
    sql::Db db(path);
    EXPECT_EQ(dump_schema(db), first);
}

// The shape from before multi-piece files, with a unique path.
void make_v4(const std::filesystem::path& path) {
    sql::Db db(path);
    // The INSERTs name no columns, so their values must follow the 18 columns in order. The ids 7,
    // 9 and 12 leave gaps: a migration that numbered the rows afresh would be caught by the
    // lookups by id. The three kinds are the cases to tell apart, since audio keeps its mtime of
    // 100 while sid and amiga are marked.
    db.exec(R"(CREATE TABLE tracks (id INTEGER PRIMARY KEY, path TEXT UNIQUE NOT NULL,
        mtime REAL NOT NULL, title TEXT NOT NULL, artist TEXT NOT NULL,
        album_artist TEXT NOT NULL, album TEXT NOT NULL, album_key TEXT NOT NULL,
        track_no INTEGER, disc_no INTEGER, year TEXT, genre TEXT, duration REAL,
        added_at REAL NOT NULL, kind TEXT NOT NULL DEFAULT 'audio',
        codec TEXT NOT NULL DEFAULT '', sample_rate INTEGER NOT NULL DEFAULT 0,
        bits INTEGER NOT NULL DEFAULT 0);
        CREATE INDEX idx_tracks_album_key ON tracks (album_key);
        CREATE TABLE albums (id INTEGER PRIMARY KEY, key TEXT UNIQUE NOT NULL,
        title TEXT NOT NULL, artist TEXT NOT NULL, year TEXT, track_count INTEGER NOT NULL,
        duration REAL NOT NULL, cover_track_id INTEGER, added_at REAL NOT NULL);
        INSERT INTO tracks VALUES (7, '/m/a.mp3', 100, 'A', 'X', 'X', 'Al', 'x' || char(31) || 'al',
            1, 1, '1999', 'Pop', 200, 5, 'audio', 'MP3', 44100, 0);
        INSERT INTO tracks VALUES (9, '/m/b.sid', 100, 'B', 'Y', 'Y', 'C64', 'y' || char(31) || 'c64',
            NULL, NULL, '', '', 180, 5, 'sid', '', 0, 0);
        INSERT INTO tracks VALUES (12, '/m/c.mdat', 100, 'C', 'Z', 'Z', 'Am', 'z' || char(31) || 'am',
            NULL, NULL, '', '', 0, 5, 'amiga', 'MDAT', 0, 0);
        INSERT INTO albums VALUES (3, 'x' || char(31) || 'al', 'Al', 'X', '1999', 1, 200, 7, 5);
    )");
}

TEST(LibrarySchema, PiecesMigrationKeepsRowsAndIdsAndMarksRetroForRereading) {
    TempDir dir;
    auto path = dir / "library.db";
    make_v4(path);
    Library lib(path);
    // The audio row must come through unmarked, with the fields that v4 lacked filled in: subsong
    // 0 and dup 0.
    auto a = lib.track(7);
    ASSERT_TRUE(a);
    EXPECT_EQ((*a)["subsong"], 0);
    EXPECT_EQ((*a)["mtime"], 100.0);
    EXPECT_EQ((*a)["genre"], "Pop");
    EXPECT_EQ((*a)["dup"], 0);
    // The sid row went in with an empty codec and an mtime of 100. It is both repaired and marked,
    // so the two changes must not cancel each other.
    auto b = lib.track(9);
    ASSERT_TRUE(b);
    EXPECT_EQ((*b)["mtime"], -1.0);
    EXPECT_EQ((*b)["codec"], "PSID");  // fixed on opening
    EXPECT_EQ((*lib.track(12))["mtime"], -1.0);
    EXPECT_EQ(lib.stats()["tracks"], 3);
    // Albums gained their retro column and kept their rows.
    auto album = lib.album_row(3);
    ASSERT_TRUE(album);
    EXPECT_EQ((*album)["retro"], 0);

    sql::Db db(path);
    // The name tracks_v4 must not be left behind once the rows are in the new table. Row 9 already
    // holds '/m/b.sid' with subsong 0, so under the old UNIQUE on path alone both rows inserted
    // below would be refused. Under a key of path and subsong they are distinct as 1 and 2.
    EXPECT_FALSE(db.table_exists("tracks_v4"));
    // Two pieces of one file can now be stored.
    db.exec(
        "INSERT INTO tracks (path, subsong, mtime, title, artist, album_artist, album, "
        "album_key, added_at) VALUES ('/m/b.sid', 1, 1, 't', 'a', 'a', 'b', 'k', 1), "
        "('/m/b.sid', 2, 1, 't', 'a', 'a', 'b', 'k', 1)");
}

TEST(LibrarySchema, ColumnMigrationsMarkTheRowsTheyConcern) {
    TempDir dir;
    auto path = dir / "library.db";
    {
        sql::Db db(path);
        // Pieces already, but none of the later columns.
        db.exec(R"(CREATE TABLE tracks (id INTEGER PRIMARY KEY, path TEXT NOT NULL,
            subsong INTEGER NOT NULL DEFAULT 0, mtime REAL NOT NULL, title TEXT NOT NULL,
            artist TEXT NOT NULL, album_artist TEXT NOT NULL, album TEXT NOT NULL,
            album_key TEXT NOT NULL, track_no INTEGER, disc_no INTEGER, year TEXT, genre TEXT,
            duration REAL, added_at REAL NOT NULL, kind TEXT NOT NULL DEFAULT 'audio',
            codec TEXT NOT NULL DEFAULT '', UNIQUE (path, subsong));
            INSERT INTO tracks (id, path, mtime, title, artist, album_artist, album, album_key,
                added_at, kind) VALUES
              (1, '/m/a.mp3', 10, 't', 'a', 'a', 'b', 'k', 1, 'audio'),
              (2, '/m/b.FLAC', 10, 't', 'a', 'a', 'b', 'k', 1, 'audio'),
              (3, '/m/c.mdat', 10, 't', 'a', 'a', 'b', 'k', 1, 'amiga'),
              (4, '/m/d.spc', 10, 't', 'a', 'a', 'b', 'k', 1, 'module'),
              (5, '/m/e.mod', 10, 't', 'a', 'a', 'b', 'k', 1, 'module');
            CREATE TABLE cloud_tracks (id INTEGER);
            CREATE TABLE favorites (path TEXT NOT NULL, subsong INTEGER NOT NULL DEFAULT 0,
                added_at REAL NOT NULL, PRIMARY KEY (path, subsong));
            INSERT INTO favorites VALUES ('ytm:abc', 0, 1), ('/m/a.mp3', 0, 1);
        )");
    }
    // The hooks supply the list of console extensions that the opening compares stored paths with.
    testing::FakeRetro fake;
    Library lib(path, fake.hooks());
    // Row 2 shows that the extension is matched without regard to case, as its path ends in .FLAC.
    // Rows 4 and 5 are both stored as 'module', so only the path can explain why the .spc is
    // marked and the .mod keeps its 10.
    std::map<int, double> expected = {{1, 10}, {2, -1}, {3, -1}, {4, -1}, {5, 10}};
    for (auto [id, mtime] : expected) EXPECT_EQ((*lib.track(id))["mtime"], mtime) << id;

    sql::Db db(path);
    EXPECT_FALSE(db.table_exists("cloud_tracks"));
    // group_concat folds all remaining rows into one string, so a single comparison proves both
    // that 'ytm:abc' is gone and that the local favorite stayed. An aggregate gives a row even for
    // an empty table, so the step alone would prove nothing.
    auto st = db.prepare("SELECT group_concat(path) FROM favorites");
    ASSERT_TRUE(st.step());
    EXPECT_EQ(st.get_text(0), "/m/a.mp3");
}

// Console files stored as modules by older versions are marked for reading again when
// the database first meets this list of console extensions; later starts read no row
// (the scan itself catches such a row, see the scan tests).
TEST(LibrarySchema, ConsoleFileStoredAsModuleIsMarkedOnceNotAtEveryStart) {
    TempDir dir;
    auto path = dir / "library.db";
    testing::FakeRetro fake;
    {
        sql::Db db(path);
        // Made straight from the schema constants: the shape is current, but no Library has opened
        // the file yet, so its repairs are still to run.
        db.exec(schema::TRACKS);
        db.exec(schema::OTHERS);
        db.exec(
            "INSERT INTO tracks (id, path, mtime, title, artist, album_artist, album, "
            "album_key, added_at, kind, codec) VALUES (1, '/m/Game.SPC', 10, 't', 'a', 'a', "
            "'b', 'k', 1, 'module', 'SPC'), (2, '/m/x.spc', 10, 't', 'a', 'a', 'b', 'k', 1, "
            "'game', 'SPC'), (3, '/m/y.sid', 10, 't', 'a', 'a', 'b', 'k', 1, 'sid', 'SID')");
    }
    {
        Library lib(path, fake.hooks());
        // Row 1 matches in spite of its upper-case extension. Row 2 has the same extension but is
        // already stored as 'game', so it keeps its mtime of 10.
        EXPECT_EQ((*lib.track(1))["mtime"], -1.0);
        EXPECT_EQ((*lib.track(2))["mtime"], 10.0);
        EXPECT_EQ((*lib.track(3))["codec"], "PSID");
    }
    {
        sql::Db db(path);
        // Puts the state from before the repair back by hand. If the next opening ran the repair
        // again, it would turn 20 into -1 and 'SID' into 'PSID', which the next block would
        // notice.
        db.exec("UPDATE tracks SET mtime = 20 WHERE id = 1");
        db.exec("UPDATE tracks SET codec = 'SID' WHERE id = 3");
    }
    {
        Library lib(path, fake.hooks());
        EXPECT_EQ((*lib.track(1))["mtime"], 20.0);
        EXPECT_EQ((*lib.track(3))["codec"], "SID");
    }
    // A new list of console extensions is a new repair.
    auto hooks = fake.hooks();
    // No stored path ends in .gbs: the changed list by itself is enough to run the repair again,
    // and the codec correction runs along with it.
    hooks.console_extensions.push_back("gbs");
    Library lib(path, hooks);
    EXPECT_EQ((*lib.track(1))["mtime"], -1.0);
    EXPECT_EQ((*lib.track(3))["codec"], "PSID");
}

// Databases from before folded names get them on opening; so do those folded another
// way, which a newer folding marks by its version.
TEST(LibrarySchema, FoldedNamesAreMadeForOlderDatabases) {
    TempDir dir;
    auto path = dir / "library.db";
    // Writes only the plain tables, with accents and capitals in the names, so the folded copies
    // have to come from the opening.
    auto fill = [](sql::Db& db) {
        db.exec(
            "INSERT INTO tracks (id, path, mtime, title, artist, album_artist, album, "
            "album_key, added_at) VALUES (1, '/m/a.mp3', 1, 'Hymne à l''amour', 'Édith Piaf', "
            "'Édith Piaf', 'Légende', 'édith piaf' || char(31) || 'légende', 1);"
            "INSERT INTO albums (id, key, title, artist, track_count, duration, added_at) "
            "VALUES (4, 'édith piaf' || char(31) || 'légende', 'Légende', 'Édith Piaf', 1, 0, 1)");
    };
    {
        sql::Db db(path);
        db.exec(schema::TRACKS);
        db.exec(schema::OTHERS);
        fill(db);
    }
    // The three texts cover an accent within a phrase of two words, capitals without an accent,
    // and a mere beginning of a word. An ASSERT that fails in here leaves the lambda only, so the
    // caller goes on.
    auto expect_found = [&](Library& lib) {
        for (const char* text : {"hymne a", "EDITH", "ed"}) {
            SCOPED_TRACE(text);
            auto found = lib.search(text);
            ASSERT_EQ(found["tracks"].size(), 1u);
            EXPECT_EQ(found["tracks"][0]["id"], 1);
        }
        auto found = lib.search("legende");
        ASSERT_EQ(found["albums"].size(), 1u);
        EXPECT_EQ(found["albums"][0]["id"], 4);
        // Folding serves the matching only: the name handed back is the stored one, with its
        // accent and capital.
        EXPECT_EQ(lib.search("piaf")["artists"][0]["name"], "Édith Piaf");
    };
    {
        Library lib(path);
        expect_found(lib);
    }
    {
        // Folded copies left empty under another folding's mark.
        sql::Db db(path);
        // An INSERT into a column named like the table itself is an FTS5 command, and 'delete-all'
        // empties the index. Index and copies are both cleared, so the searches that follow can
        // succeed only if the opening rebuilt them because of the changed mark.
        db.exec(
            "UPDATE meta SET value = 'older' WHERE key = 'folding';"
            "INSERT INTO tracks_folded_index (tracks_folded_index) VALUES ('delete-all');"
            "INSERT INTO albums_folded_index (albums_folded_index) VALUES ('delete-all');"
            "DELETE FROM tracks_folded; DELETE FROM albums_folded;");
    }
    Library lib(path);
    expect_found(lib);
}

TEST(LibrarySchema, MissingDupColumnRunsDuplicateMarkingOnOpen) {
    TempDir dir;
    auto path = dir / "library.db";
    {
        // Library goes first because it creates the tables that the raw connection then fills.
        // Both are closed at the end of the block, before the file is opened again.
        Library lib(path);
        sql::Db db(path);
        db.exec(
            "INSERT INTO tracks (id, path, mtime, title, artist, album_artist, album, "
            "album_key, track_no, duration, added_at, codec) VALUES "
            "(1, '/m/a.mp3', 1, 'Song', 'a', 'a', 'b', 'k', 1, 100, 1, 'MP3'), "
            "(2, '/m/a.flac', 1, 'Song', 'a', 'a', 'b', 'k', 1, 101, 1, 'FLAC')");
        // Removing the column makes the file look like one from before duplicates were marked,
        // with the two rows already in it.
        db.exec("ALTER TABLE tracks DROP COLUMN dup");
    }
    Library lib(path);
    // Row 1 gets 2, the id of the FLAC row, and the FLAC row keeps 0. The durations of 100 and 101
    // differ by a second and still count as the same song.
    EXPECT_EQ((*lib.track(1))["dup"], 2);
    EXPECT_EQ((*lib.track(2))["dup"], 0);
}

}  // namespace
}  // namespace elvoria::library
