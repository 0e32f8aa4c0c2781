// Starting on a damaged library or a full data disk: the program runs on, keeps the
// damaged file aside and tells the page once.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

#include "elvoria/util/json.hpp"
#include "elvoria/util/process.hpp"
#include "tests/app/service.hpp"
#include "tests/support/library_db.hpp"
#include "tests/support/processes.hpp"
#include "tests/support/temp_dir.hpp"

using namespace elvoria;
using elvoria::testing::read_text;
using elvoria::testing::Service;
using elvoria::testing::TempDir;
using elvoria::testing::wait_for;
using elvoria::testing::write_text;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Runs SQL on a file, creating it if need be. A failed ASSERT returns from this helper alone: the
// test is marked as failed, but its caller goes on.
void sql(const fs::path& db, const std::string& text) {
    sqlite3* h = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &h), SQLITE_OK);
    char* err = nullptr;
    int rc = sqlite3_exec(h, text.c_str(), nullptr, nullptr, &err);
    // err stays null on success, and a string must not be built from null. The text is copied here
    // because the buffer is freed before the assertion, which may return early.
    std::string message = err ? err : "";
    sqlite3_free(err);
    sqlite3_close(h);
    ASSERT_EQ(rc, SQLITE_OK) << message;
}

// A library of the program's shape with enough rows to span many pages.
void write_library(const fs::path& db) {
    // Each path carries 40 random bytes as 80 hex digits and is at least 93 characters long. 2000
    // of them take over 186,000 bytes, and the UNIQUE index stores them once more, so there are
    // plenty of pages to damage. The literal is split after \x1f because the "b" would otherwise
    // be read as another hex digit of the escape.
    sql(db,
        "CREATE TABLE tracks (id INTEGER PRIMARY KEY, path TEXT NOT NULL, subsong INTEGER NOT "
        "NULL DEFAULT 0, mtime REAL NOT NULL, title TEXT NOT NULL, artist TEXT NOT NULL, "
        "album_artist TEXT NOT NULL, album TEXT NOT NULL, album_key TEXT NOT NULL, track_no "
        "INTEGER, disc_no INTEGER, year TEXT, genre TEXT, duration REAL, added_at REAL NOT NULL, "
        "kind TEXT NOT NULL DEFAULT 'audio', codec TEXT NOT NULL DEFAULT '', UNIQUE (path, "
        "subsong));"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000) "
        "INSERT INTO tracks (path, mtime, title, artist, album_artist, album, album_key, "
        "added_at) SELECT '/music/' || i || '-' || hex(randomblob(40)) || '.mp3', 1, 'T', 'A', "
        "'A', 'B', 'a\x1f"
        "b', 1 FROM n;");
}

void truncate_to(const fs::path& file, std::uintmax_t size) {
    fs::resize_file(file, size);
}

// Overwrites count bytes starting at from, stopping at the end of the file, so the size does not
// change. The pattern depends on the position alone and is the same in each run: offset 4096 gets
// A5, offset 4097 gets A4.
void scribble(const fs::path& file, std::size_t from, std::size_t count) {
    std::string bytes = read_text(file);
    for (std::size_t i = from; i < from + count && i < bytes.size(); ++i)
        bytes[i] = static_cast<char>(0xA5 ^ (i & 0xFF));
    write_text(file, bytes);
}

// Lists the libraries that were put aside. Their names vary after the prefix, and the sort makes
// the order independent of the file system.
std::vector<fs::path> set_aside(const fs::path& data) {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(data))
        if (e.path().filename().string().rfind("library.db.bad-", 0) == 0) out.push_back(e.path());
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

// Four kinds of unusable library must all end alike: the old file is kept unchanged under another
// name, an empty one takes its place and the page is told once.
TEST(DamagedLibrary, IsSetAsideAndAFreshOneServes) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> damage;
    } cases[] = {
        {"not a database",
         [](const fs::path& db) {
             std::string text;
             // 200 lines of 39 characters make 7800 bytes, so the file is not refused merely for
             // being short: its first bytes are not an SQLite header.
             for (int i = 0; i < 200; ++i) text += "These are not the pages of a database.\n";
             write_text(db, text);
         }},
        {"truncated",
         [](const fs::path& db) {
             write_library(db);
             // The first page survives, so the file still looks like a database. With pages of
             // 4096 bytes the cut falls inside a page: 100, 1465 or 2830 bytes into it, depending
             // on the page count.
             truncate_to(db, fs::file_size(db) / 3 + 100);
         }},
        {"malformed pages",
         [](const fs::path& db) {
             write_library(db);
             // Starting at 4096 spares the first page, given SQLite's default page size. Header
             // and schema remain readable, and the damage shows up when later pages are read.
             scribble(db, 4096, fs::file_size(db) / 2);
         }},
        {"wrong schema",
         [](const fs::path& db) {
             // Nothing is corrupt here: SQLite opens the file without complaint, but its tracks
             // table lacks the columns the program needs, such as path. That has to count as
             // damage too.
             sql(db,
                 "CREATE TABLE tracks (id INTEGER PRIMARY KEY, name TEXT);"
                 "INSERT INTO tracks (name) VALUES ('from another program');");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir base;
        const fs::path data = base / "Elvoria";
        fs::create_directories(data);
        c.damage(data / "library.db");
        // Taken before the start, because afterwards the file at this path is the fresh library.
        const std::string original = read_text(data / "library.db");

        Service service(base.path(), "fr");
        ASSERT_EQ(service.failure, "");

        auto aside = set_aside(data);
        // Must stop the test on failure, since aside[0] is read next.
        ASSERT_EQ(aside.size(), 1u);
        const fs::path kept = aside[0];
        EXPECT_EQ(read_text(kept), original) << "the damaged file is kept as it was";
        // SQLite looks for these files by the library's name, so leftovers of the old library
        // could be applied to the fresh one.
        for (const char* suffix : {"-wal", "-shm", "-journal"})
            EXPECT_FALSE(fs::exists(data / ("library.db" + std::string(suffix)))) << suffix;
        EXPECT_EQ(elvoria::testing::indexed_tracks(data / "library.db"), 0);

        Json first = service.init();
        ASSERT_TRUE(first.contains("notices")) << first.dump().substr(0, 300);
        // The notice must give the real name of the file on disk, so that the user can find it.
        // The expected text is therefore built from what was found.
        EXPECT_EQ(first["notices"],
                  Json::array({"La bibliothèque était endommagée : elle a été mise de côté (" +
                               kept.filename().string() + ") et une nouvelle a été créée."}));
        EXPECT_EQ(service.init()["notices"], Json::array()) << "handed out once";
    }
}

// The second half guards against the opposite mistake: a good library that is set aside at each
// start. The count of files put aside must still be 1 after the second start, with no new notice.
TEST(DamagedLibrary, NoticeInEnglishAndASoundLibraryIsLeftAlone) {
    TempDir base;
    const fs::path data = base / "Elvoria";
    fs::create_directories(data);
    write_text(data / "library.db", "not a database at all, but long enough to be read");
    {
        Service service(base.path(), "en");
        ASSERT_EQ(service.failure, "");
        auto aside = set_aside(data);
        ASSERT_EQ(aside.size(), 1u);
        EXPECT_EQ(service.init()["notices"],
                  Json::array({"The library was damaged: it was set aside (" +
                               aside[0].filename().string() + ") and a new one was created."}));
    }
    // The fresh library opens at the next start like any other.
    Service again(base.path(), "en");
    ASSERT_EQ(again.failure, "");
    EXPECT_EQ(set_aside(data).size(), 1u);
    EXPECT_EQ(again.init()["notices"], Json::array());
}

// A data folder on a file system with no room left: nothing the start-up must write
// (instance-1.json, nogui.txt) can be written, and the service runs all the same.
TEST(FullDisk, TheServiceStartsAndTellsItsCodeOnTheConsole) {
    if (geteuid() != 0 || !util::find_on_path("unshare"))
        GTEST_SKIP() << "needs root for a private tmpfs (unshare -m)";
    // A chroot whose root is no mount point refuses private mounts.
    if (util::run({"unshare", "-m", "--propagation", "private", "true"}).exit_code != 0)
        GTEST_SKIP() << "no private mounts here";
    TempDir base;
    const fs::path prepared = base / "prepared";
    {
        // A first run leaves a data folder as a real one looks.
        Service first(prepared, "fr");
        ASSERT_EQ(first.failure, "");
    }
    // The start has to create both files anew. Had they been copied along, they could be rewritten
    // in the blocks they already hold, even on a full disk.
    for (const char* name : {"nogui.txt", "instance-1.json"})
        fs::remove(prepared / "Elvoria" / name);
    const fs::path mount = base / "full";
    // The console text goes outside the full file system, or it could not be written either. The
    // test also cannot look into the mount, which exists just in the child's namespace and
    // vanishes with it.
    const fs::path out = base / "console.txt";
    fs::create_directories(mount);
    // Fills the small file system in two passes, the second with 4k blocks for the gaps the first
    // leaves. dd fails when space runs out, hence "|| true" under set -e. The probe then makes
    // sure that not even a few bytes fit, and exits with 3 if they do. exec lets the program take
    // over the shell's process, so that the signal sent below reaches it.
    const std::string script =
        "set -e\n"
        "mount -t tmpfs -o size=8m tmpfs \"$1\"\n"
        "cp -a \"$2/Elvoria\" \"$1/\"\n"
        "dd if=/dev/zero of=\"$1/fill\" bs=64k 2>/dev/null || true\n"
        "dd if=/dev/zero of=\"$1/fill-more\" bs=4k 2>/dev/null || true\n"
        "if echo x > \"$1/probe\"; then echo 'the disk is not full' >&2; exit 3; fi\n"
        "exec \"$3\" --nogui > \"$4\" 2>&1\n";
    util::SpawnOptions o;
    o.env = {{"XDG_DATA_HOME", mount.string()},
             {"ELVORIA_NO_UADE", "1"},
             {"DISPLAY", ""},
             {"ELVORIA_LANG", "fr"}};
    // The "sh" after the script becomes $0; the mount, the prepared folder, the program and the
    // console file follow as $1 to $4, in the order the script uses them.
    util::Child child =
        util::spawn({"unshare", "-m", "--propagation", "private", "sh", "-c", script, "sh",
                     mount.string(), prepared.string(), elvoria::testing::PROGRAM, out.string()},
                    o);
    const std::string code_line = "Code de jumelage (10 minutes) : ";
    // EXPECT rather than ASSERT from here on: a failed check must not leave the function before
    // the program has been sent its signal.
    EXPECT_TRUE(wait_for(
        [&] { return read_text(out).find(code_line) != std::string::npos || !child.running(); },
        30s));
    // The code on the console does not yet prove that the service stays up. A program that fails
    // right after printing it has ended by the time it is checked again.
    std::this_thread::sleep_for(300ms);
    const bool running = child.running();
    EXPECT_TRUE(running) << "the program ended: " << read_text(out);
    const std::string console = read_text(out);
    EXPECT_NE(console.find(code_line), std::string::npos) << console;
    EXPECT_NE(console.find("instance-1.json"), std::string::npos) << "the failure is said";
    // The signal is sent only if the program was still running, and wait() comes after the bounded
    // wait in the same way as in a normal stop, which must give 0 on a full disk too.
    if (running) {
        ::kill(child.pid(), SIGTERM);
        EXPECT_TRUE(wait_for([&] { return !child.running(); }, 10s));
        EXPECT_EQ(child.wait(), 0);
    }
}
