// The backup switches of the real program beside a running headless copy, and the
// restore they stage applied by the next start.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "service.hpp"
#include "tests/support/deep_json.hpp"
#include "tests/support/processes.hpp"
#include "tests/support/temp_dir.hpp"

using namespace elvoria;
using elvoria::testing::PROGRAM;
using elvoria::testing::read_text;
using elvoria::testing::TempDir;
using elvoria::testing::write_text;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Runs the program to its end and returns its exit code and output. Callers pass just the
// switches, since PROGRAM is put in front here. The language defaults to French, which is why the
// messages expected below are French unless a test passes another one.
util::RunResult run(const fs::path& base, std::vector<std::string> args,
                    const std::string& lang = "fr") {
    util::RunOptions o;
    o.timeout = 60s;
    // The data folder becomes base/"Elvoria". A Service built on the same base uses that folder
    // too, and this is how a switch comes to run beside a running copy.
    o.env = {{"XDG_DATA_HOME", base.string()},
             {"ELVORIA_LANG", lang},
             {"DISPLAY", ""},
             {"ELVORIA_NO_UADE", "1"}};
    args.insert(args.begin(), PROGRAM);
    return util::run(args, o);
}

// Reads the play counts straight from the database, as "path:count" sorted by path, for example
// "/m/a.mp3:2". A database that cannot be opened or has no plays table gives an empty list, the
// same as one without plays, so callers compare with a result that is not empty.
std::vector<std::string> plays_in(const fs::path& db) {
    std::vector<std::string> out;
    sqlite3* h = nullptr;
    // Read-only without the create flag: a missing library must not come into being because the
    // test looked for it.
    if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(h, "SELECT path || ':' || count FROM plays ORDER BY path", -1, &st,
                               nullptr) == SQLITE_OK)
            while (sqlite3_step(st) == SQLITE_ROW)
                out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
        // Finalizing a null statement does nothing, so this also holds when the prepare failed.
        sqlite3_finalize(st);
    }
    // Outside the if because SQLite usually hands back a handle even when the open fails, and that
    // one has to be closed too.
    sqlite3_close(h);
    return out;
}

// Wraps a list of plays in the envelope that --import-plays accepts. An entry may leave out
// "subsong", as /m/a.mp3 does below.
std::string plays_file(const Json& plays) {
    return Json{{"format", "elvoria-plays"}, {"version", 1}, {"plays", plays}}.dump();
}

}  // namespace

// The proof rests on a difference made on purpose: two plays are imported, the backup is taken,
// then a third play is added. The live library therefore holds 3 plays and the backup 2, so the
// counts after the next start tell which library is in use.
TEST(BackupSwitches, BesideARunningCopyThenRestoredAtTheNextStart) {
    TempDir base;
    const fs::path data = base / "Elvoria";
    write_text(base / "plays.json",
               plays_file({{{"path", "/m/a.mp3"}, {"count", 2}},
                           {{"path", "/m/b.sid"}, {"subsong", 2}, {"count", 1}}}));
    write_text(base / "later.json", plays_file({{{"path", "/m/later.mp3"}, {"count", 9}}}));
    write_text(base / "text.zip", "not an archive");
    {
        // The marker goes into the settings that the backup will contain and is looked for again
        // after the restore. The enclosing block ends this service's life before the program is
        // started once more on the same folder.
        elvoria::testing::Service service(base.path(), "fr", {{"marker", "backed up"}});
        ASSERT_EQ(service.failure, "");

        auto r = run(base.path(), {"--import-plays", (base / "plays.json").string()});
        ASSERT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.out,
                  "2 écoutes lues dans " + (base / "plays.json").string() + ", 2 mises à jour\n");
        // The same file a second time reads 2 plays and updates none, so an import does not add
        // counts up: /m/a.mp3 stays at 2 instead of going to 4, as the restored library confirms
        // at the end.
        r = run(base.path(), {"--import-plays", (base / "plays.json").string()});
        EXPECT_EQ(r.out,
                  "2 écoutes lues dans " + (base / "plays.json").string() + ", 0 mises à jour\n");

        r = run(base.path(),
                {"--export-plays", "exported.json"});  // relative to the working folder
        EXPECT_EQ(r.exit_code, 0) << r.err;
        // The relative name is resolved against the working folder that the child shares with the
        // test, so the file lands outside the TempDir and has to be removed by hand.
        const fs::path exported = fs::current_path() / "exported.json";
        // With exceptions off, bad JSON gives a discarded value instead of a throw. The file is
        // thus removed in either case, and the assertion on is_object reports the failure.
        Json doc = Json::parse(read_text(exported), nullptr, false);
        fs::remove(exported);
        ASSERT_TRUE(doc.is_object());
        EXPECT_EQ(doc["plays"].size(), 2u);

        r = run(base.path(), {"--backup", (base / "full.zip").string()});
        ASSERT_EQ(r.exit_code, 0) << r.err;
        // rfind with position 0 compares the start of the text alone, so what follows the cover
        // count may vary.
        EXPECT_EQ(
            r.out.rfind(
                "Sauvegarde écrite dans " + (base / "full.zip").string() + " (0 pochettes, ", 0),
            0u)
            << r.out;
        // These four bytes open a ZIP file whose first record is a file entry.
        EXPECT_EQ(read_text(base / "full.zip").substr(0, 4), std::string("PK\x03\x04"));
        EXPECT_FALSE(fs::exists(data / "library.export.db"));
        // No second slot was taken, and the running copy carries on.
        EXPECT_FALSE(fs::exists(data / "instance-2.lock"));
        EXPECT_TRUE(service.child.running());
        // A process can be alive and yet stuck, so the service is also asked to answer.
        EXPECT_TRUE(service.init().is_object());

        // This play comes after the backup and is missing from full.zip. The 3 against 2 plays
        // checked further down depend on this order.
        r = run(base.path(), {"--import-plays", (base / "later.json").string()});
        EXPECT_EQ(r.exit_code, 0) << r.err;

        // A refused archive must leave nothing staged, or the next start would try to apply it.
        // The error goes to standard error and standard output stays empty.
        r = run(base.path(), {"--restore", (base / "text.zip").string()});
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.err, "Elvoria : Ce fichier n'est pas une sauvegarde Elvoria.\n");
        EXPECT_EQ(r.out, "");
        EXPECT_FALSE(fs::exists(data / "import-pending"));
        // The same bad file under the other switch gets the message of that switch, not the one
        // about backups.
        r = run(base.path(), {"--import-plays", (base / "text.zip").string()});
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.err, "Elvoria : Ce fichier n'est pas un export d'écoutes Elvoria.\n");
        r = run(base.path(), {"--backup"});
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.err, "Elvoria : l'option --backup demande un nom de fichier\n");

        // Beside a running copy the restore is only staged: import-pending receives the library
        // while the live one keeps its 3 plays.
        r = run(base.path(), {"--restore", (base / "full.zip").string()});
        ASSERT_EQ(r.exit_code, 0) << r.err;
        EXPECT_NE(r.out.find("prochain démarrage"), std::string::npos) << r.out;
        EXPECT_TRUE(fs::exists(data / "import-pending" / "library.db"));
        EXPECT_EQ(plays_in(data / "library.db").size(), 3u);
    }

    // Read before the next start, which consumes the folder. If the staged settings lacked the
    // marker, finding it later would prove nothing.
    const std::string backed_up_config = read_text(data / "import-pending" / "config.json");
    ASSERT_NE(backed_up_config.find("backed up"), std::string::npos);
    // The live settings now differ from the staged ones, so the checks below can tell the restored
    // file from the replaced one.
    write_text(data / "config.json", R"({"marker": "replaced"})");
    util::SpawnOptions o;
    o.env = {{"XDG_DATA_HOME", base.path().string()}, {"ELVORIA_NO_UADE", "1"}, {"DISPLAY", ""}};
    // The earlier service left this file behind. Unless it is removed, the wait below would end at
    // once, before the new process had applied the restore.
    fs::remove(data / "nogui.txt");
    util::Child again = util::spawn({PROGRAM, "--nogui"}, o);
    // The wait also ends when the program dies, so a failed start shows up in the checks below
    // without using up the 30 seconds.
    ASSERT_TRUE(elvoria::testing::wait_for(
        [&] { return fs::exists(data / "nogui.txt") || !again.running(); }, 30s));
    ::kill(again.pid(), SIGTERM);
    again.wait();

    EXPECT_FALSE(fs::exists(data / "import-pending"));
    // Two plays, without /m/later.mp3: the library is the one from the backup, not a merge of
    // both.
    EXPECT_EQ(plays_in(data / "library.db"),
              (std::vector<std::string>{"/m/a.mp3:2", "/m/b.sid:1"}));
    EXPECT_NE(read_text(data / "config.json").find("backed up"), std::string::npos);
    // The folder with the replaced files has a name that varies after its prefix, so it is
    // searched for. The path stays empty when there is none, and the assertion then stops the test
    // before it reads from it.
    fs::path keep;
    for (const auto& e : fs::directory_iterator(data))
        if (e.path().filename().string().rfind("avant-import-", 0) == 0) keep = e.path();
    ASSERT_FALSE(keep.empty());
    EXPECT_EQ(read_text(keep / "config.json"), R"({"marker": "replaced"})");
    // The replaced library is kept whole, with the play that was added after the backup.
    EXPECT_EQ(plays_in(keep / "library.db").size(), 3u);
}

// Each document is used twice, first as the file to import and then as the settings file. As an
// import it must be refused with the ordinary message and exit code 1, which a crash would not
// give.
TEST(BackupSwitches, DeepFilesAreRefusedAndDeepSettingsDoNotStopThem) {
    for (const auto& deep : elvoria::testing::deep_documents()) {
        // A short prefix is enough to tell the documents apart and keeps the failure output
        // readable.
        SCOPED_TRACE(deep.substr(0, 12));
        TempDir base;
        write_text(base / "deep.json", deep);
        auto r = run(base.path(), {"--import-plays", (base / "deep.json").string()});
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.err, "Elvoria : Ce fichier n'est pas un export d'écoutes Elvoria.\n");

        // The language is read from the settings before the switch runs.
        fs::create_directories(base / "Elvoria");
        write_text(base / "Elvoria" / "config.json", deep);
        write_text(base / "plays.json", plays_file({{{"path", "/m/a.mp3"}, {"count", 2}}}));
        r = run(base.path(), {"--import-plays", (base / "plays.json").string()});
        // Unusable settings do not stop the switch: the import goes through, with 1 play read and
        // 1 updated.
        EXPECT_EQ(r.exit_code, 0) << r.err.substr(0, 2000);
        EXPECT_EQ(r.out,
                  "1 écoutes lues dans " + (base / "plays.json").string() + ", 1 mises à jour\n");
    }
}

// A wrong path must not be reported like a file with wrong contents, which has messages of its own
// in the tests above. Both switches are tried in both languages.
TEST(BackupSwitches, MissingFilesAreNamedNotCalledDamaged) {
    struct Case {
        const char* name;
        const char* lang;
        const char* said;
    } cases[] = {
        {"--restore", "fr", "Elvoria : Fichier introuvable : "},
        {"--restore", "en", "Elvoria: File not found: "},
        {"--import-plays", "fr", "Elvoria : Fichier introuvable : "},
        {"--import-plays", "en", "Elvoria: File not found: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + c.lang);
        TempDir base;
        const fs::path data = base / "Elvoria";
        // A restore already staged must survive a mistyped name.
        write_text(data / "import-pending" / "config.json", "{}");
        // The space in the name shows that the path is passed and printed whole, without quotes.
        const fs::path absent = base / "absent file.zip";
        auto r = run(base.path(), {c.name, absent.string()}, c.lang);
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.err, c.said + absent.string() + "\n");
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(fs::exists(data / "import-pending" / "config.json"));
        // The switch gives up without creating a library in the data folder.
        EXPECT_FALSE(fs::exists(data / "library.db"));
    }
}

// The page hears of a restore the start applied, in its language, once.
TEST(BackupSwitches, ARestoreAppliedAtStartIsToldOnce) {
    const struct {
        const char* lang;
        const char* notice;
    } cases[] = {
        {"fr",
         "La sauvegarde a été restaurée : ce qu'elle a remplacé est gardé dans le dossier de "
         "données, sous « avant-import »."},
        {"en",
         "The backup was restored: what it replaced is kept in the data folder, under "
         "\"avant-import\"."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lang);
        TempDir base;
        const fs::path data = base / "Elvoria";
        // The staged folder is made by hand and holds a library but no settings, which is enough
        // for the start to apply it.
        fs::create_directories(data / "import-pending");
        sqlite3* h = nullptr;
        ASSERT_EQ(sqlite3_open((data / "import-pending" / "library.db").c_str(), &h), SQLITE_OK);
        // SQLite writes nothing to a new file until something is stored, so the table is what
        // makes this a real database.
        ASSERT_EQ(sqlite3_exec(h, "CREATE TABLE restored_marker (x)", nullptr, nullptr, nullptr),
                  SQLITE_OK);
        sqlite3_close(h);
        {
            elvoria::testing::Service service(base.path(), c.lang);
            ASSERT_EQ(service.failure, "");
            EXPECT_FALSE(fs::exists(data / "import-pending"));
            // The first init hands the notice over and the second gets an empty list, so a page
            // that is loaded again does not repeat it.
            EXPECT_EQ(service.init()["notices"], Json::array({c.notice}));
            EXPECT_EQ(service.init()["notices"], Json::array());
        }
        // Nothing staged: the next start says nothing.
        elvoria::testing::Service again(base.path(), c.lang);
        ASSERT_EQ(again.failure, "");
        EXPECT_EQ(again.init()["notices"], Json::array());
    }
}
