// Telling a damaged library file from one that is only out of reach, and moving it
// aside with the files SQLite keeps beside it.
#include "elvoria/app/damaged_library.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "tests/support/temp_dir.hpp"

using namespace elvoria;
using elvoria::testing::read_text;
using elvoria::testing::TempDir;
using elvoria::testing::write_text;
namespace fs = std::filesystem;

namespace {

// Checks how a library file is judged sound, damaged or unreachable, how it is moved aside, and
// how the two combine when opening fails. The tests build real SQLite files, junk text and locked
// databases in a temporary folder and call the app functions directly, without starting the
// program. open_db hands back a raw handle that the caller must close; a handle kept open with an
// exclusive transaction plays the other program holding the file.
sqlite3* open_db(const fs::path& db) {
    sqlite3* h = nullptr;
    sqlite3_open(db.c_str(), &h);
    return h;
}

void sql(const fs::path& db, const char* text) {
    sqlite3* h = open_db(db);
    EXPECT_EQ(sqlite3_exec(h, text, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(h);
    sqlite3_close(h);
}

}  // namespace

TEST(DamagedLibrary, VerdictOfSQLite) {
    TempDir dir;
    const fs::path db = dir / "library.db";
    std::string detail;

    EXPECT_EQ(app::examine_database(db, detail), app::DbVerdict::unreachable) << "missing";
    EXPECT_FALSE(fs::exists(db)) << "examining creates nothing";

    // 1700 bytes of text, with no SQLite header at the start.
    std::string junk;
    for (int i = 0; i < 100; ++i) junk += "no database here\n";
    write_text(db, junk);
    EXPECT_EQ(app::examine_database(db, detail), app::DbVerdict::damaged);
    // Judging the file leaves its bytes alone.
    EXPECT_EQ(read_text(db), junk);

    fs::remove(db);
    sql(db,
        "CREATE TABLE tracks (id INTEGER PRIMARY KEY, name TEXT);"
        "INSERT INTO tracks (name) VALUES ('a');");
    EXPECT_EQ(app::examine_database(db, detail), app::DbVerdict::sound) << detail;

    // Held by another program: out of reach, not damaged.
    sqlite3* holder = open_db(db);
    // The exclusive transaction locks out readers too, so the examination cannot get at the
    // content; the ROLLBACK below frees the file again.
    ASSERT_EQ(sqlite3_exec(holder, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    EXPECT_EQ(app::examine_database(db, detail), app::DbVerdict::unreachable);
    sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(holder);

    // A page of the table overwritten.
    sql(db,
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 500) "
        "INSERT INTO tracks (name) SELECT hex(randomblob(50)) FROM n;");
    std::string bytes = read_text(db);
    // More than three pages, so the whole second page can be overwritten and pages remain after
    // it.
    ASSERT_GT(bytes.size(), 3 * 4096u);
    // Bytes 4096 to 8191 are the second page at the default page size. Page one keeps its header,
    // so the file still passes for a database and the damage shows in its structure: the first
    // byte, which should name the page type, becomes 4096 * 7 modulo 256, or 0.
    for (std::size_t i = 4096; i < 2 * 4096; ++i) bytes[i] = static_cast<char>(i * 7);
    write_text(db, bytes);
    EXPECT_EQ(app::examine_database(db, detail), app::DbVerdict::damaged) << detail;
}

TEST(DamagedLibrary, SetAsideMovesTheCompanionsAndNeverOverwrites) {
    TempDir dir;
    const fs::path db = dir / "library.db";
    // No -shm file is written, so the move also has to cope with a companion that is absent.
    auto fill = [&] {
        write_text(db, "main");
        write_text(db.string() + "-wal", "wal");
        write_text(db.string() + "-journal", "journal");
    };
    fill();
    fs::path first = app::set_aside_database(db);
    EXPECT_EQ(first.parent_path(), dir.path());
    EXPECT_EQ(first.filename().string().rfind("library.db.bad-", 0), 0u) << first;
    EXPECT_EQ(read_text(first), "main");
    EXPECT_EQ(read_text(first.string() + "-wal"), "wal");
    EXPECT_EQ(read_text(first.string() + "-journal"), "journal");
    EXPECT_FALSE(fs::exists(first.string() + "-shm"));
    for (const char* name : {"library.db", "library.db-wal", "library.db-journal"})
        EXPECT_FALSE(fs::exists(dir / name)) << name;

    // Twice in the same second: a second name, the first copy untouched.
    fill();
    fs::path second = app::set_aside_database(db);
    fill();
    fs::path third = app::set_aside_database(db);
    EXPECT_NE(first, second);
    EXPECT_NE(second, third);
    EXPECT_NE(first, third);
    EXPECT_EQ(read_text(first), "main");
    EXPECT_TRUE(fs::exists(second.string() + "-wal"));
    EXPECT_TRUE(fs::exists(third.string() + "-wal"));
}

TEST(DamagedLibrary, OnlyADamagedFileIsReplaced) {
    TempDir dir;
    const fs::path db = dir / "library.db";
    int opens = 0;
    // Fails while the file is not a database, as the library's constructor would.
    auto open = [&] {
        ++opens;
        if (fs::exists(db) && read_text(db).rfind("SQLite format 3", 0) != 0)
            throw std::runtime_error("file is not a database");
        sql(db, "CREATE TABLE IF NOT EXISTS tracks (id INTEGER PRIMARY KEY)");
    };
    write_text(db, std::string(2000, 'x'));
    app::open_or_replace_database(db, open);
    // The first open throws on the junk, the file is moved away, and the second finds no file and
    // creates one.
    EXPECT_EQ(opens, 2);
    int aside = 0;
    for (const auto& e : fs::directory_iterator(dir.path()))
        if (e.path().filename().string().rfind("library.db.bad-", 0) == 0) ++aside;
    EXPECT_EQ(aside, 1);

    // A sound file whose open fails for a reason outside it stays where it is.
    sqlite3* holder = open_db(db);
    ASSERT_EQ(sqlite3_exec(holder, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    // With the file judged unreachable and not damaged, the error of the open is passed on to the
    // caller.
    EXPECT_THROW(
        app::open_or_replace_database(db, [] { throw std::runtime_error("database is locked"); }),
        std::runtime_error);
    sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(holder);
    EXPECT_TRUE(fs::exists(db));
}
