// The diagnostic's Amiga trial, with the fake uade123 under ELVORIA_UADE_PREFIX.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <sstream>

#include "elvoria/util/process.hpp"
#include "tests/support/processes.hpp"
#include "tests/support/temp_dir.hpp"

namespace elvoria {
namespace {

namespace fs = std::filesystem;
using elvoria::testing::read_text;
using elvoria::testing::write_text;

// Creates the database if the file is absent, otherwise works on what is there, so later calls can
// add or delete rows. A failed ASSERT leaves this helper but lets the test go on.
void sql(const fs::path& db, const std::string& text) {
    sqlite3* h = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &h), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(h, text.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
        << sqlite3_errmsg(h);
    sqlite3_close(h);
}

// Runs the real program with `--check` and returns the first line of its report that starts with
// "Essai UADE", or an empty string if there is none. `base` becomes the data home, so both library
// and report sit in its `Elvoria` subfolder.
std::string trial_line(const fs::path& base, const fs::path& prefix) {
    util::RunOptions o;
    o.timeout = std::chrono::seconds(120);
    o.env = {{"XDG_DATA_HOME", base.string()},
             {"ELVORIA_UADE_PREFIX", prefix.string()},
             {"DISPLAY", ""}};
    auto r =
        util::run(elvoria::testing::offline({ELVORIA_BINARY_DIR "/bin/elvoria", "--check"}), o);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::istringstream in(read_text(base / "Elvoria" / "diagnostic.txt"));
    for (std::string line; std::getline(in, line);)
        if (line.rfind("Essai UADE", 0) == 0) return line;
    return "";
}

// The stages build on one another in the same data folder: no library, an unreadable one, one
// without Amiga tracks, a failing track, then a working one. Their order matters, because each
// stage starts from the files and rows the previous one left.
TEST(UadeTrial, ConvertsTheFirstAmigaTrackOrSaysWhyNot) {
    if (!elvoria::testing::can_isolate_network())
        GTEST_SKIP() << "needs root for a network namespace";
    elvoria::testing::TempDir t;
    const fs::path prefix = t / "uade";
    fs::create_directories(prefix / "bin");
    // The fake is linked under the name and `bin` folder expected below the prefix, so the program
    // finds it as it would a real installation.
    fs::create_symlink(fs::path(ELVORIA_SOURCE_DIR) / "tests" / "fakes" / "uade123",
                       prefix / "bin" / "uade123");
    write_text(prefix / "share" / "uade" / "eagleplayer.conf", "prefixes=mdat,smpl\n");
    const fs::path data = t / "Elvoria";
    fs::create_directories(data);

    EXPECT_EQ(trial_line(t.path(), prefix), "") << "no library yet: no line";

    write_text(data / "library.db", "not a database, but long enough to be read as one......");
    EXPECT_EQ(trial_line(t.path(), prefix).rfind("Essai UADE : base illisible (", 0), 0u);

    // The bogus file has to go first: SQLite would open it but refuse to create a table in it.
    fs::remove(data / "library.db");
    sql(data / "library.db",
        "CREATE TABLE tracks (id INTEGER PRIMARY KEY, path TEXT, kind TEXT, codec TEXT, mtime REAL,"
        " subsong INTEGER, sub_offset INTEGER, duration REAL);"
        "INSERT INTO tracks VALUES (1, '/m/a.mod', 'module', 'MOD', 1, 0, 0, 10);");
    EXPECT_EQ(trial_line(t.path(), prefix),
              "Essai UADE : aucun morceau Amiga dans la bibliothèque");

    write_text(t / "music" / "mdat.tune", "fake module");
    write_text(t / "music" / "mdat.broken", "FAKE:fail\n");
    // The broken track gets the lower id and both tracks are present, so the trial must report the
    // failure of the first one rather than move on to the one that works.
    sql(data / "library.db",
        "INSERT INTO tracks VALUES (2, '" + (t / "music" / "mdat.broken").string() +
            "', 'amiga', 'TFMX', 1, 0, 0, 0);"
            "INSERT INTO tracks VALUES (3, '" +
            (t / "music" / "mdat.tune").string() + "', 'amiga', 'TFMX', 1, 0, 0, 0);");
    const std::string failed = trial_line(t.path(), prefix);
    EXPECT_EQ(failed.rfind("Essai UADE (TFMX) : ERREUR RenderError: ", 0), 0u) << failed;
    EXPECT_NE(failed.find("unsupported data"), std::string::npos) << failed;

    // With row 2 gone, `mdat.tune` becomes the first Amiga track and the same command now
    // succeeds.
    sql(data / "library.db", "DELETE FROM tracks WHERE id = 2;");
    const std::string ok = trial_line(t.path(), prefix);
    // Size and elapsed time vary from run to run, so only the fixed pieces around them are
    // compared.
    EXPECT_EQ(ok.rfind("Essai UADE (TFMX) : OK, ", 0), 0u) << ok;
    EXPECT_NE(ok.find(" Ko en "), std::string::npos) << ok;
    EXPECT_EQ(ok.substr(ok.size() - 2), " s") << ok;
}

}  // namespace
}  // namespace elvoria
