// Backup archives and plays exports: what an export holds, every refused archive leaving
// nothing staged, the restore applied at start, and files cut short by a full disk.

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <csignal>
#include <cstring>
#include <functional>

#include "elvoria/library/backup.hpp"
#include "elvoria/library/library.hpp"
#include "elvoria/library/sqlite.hpp"
#include "tests/support/deep_json.hpp"
#include "tests/support/temp_dir.hpp"

namespace elvoria::library {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

// Parentheses matter: in braces, 40 and 'a' would become a string of two characters.
const std::string HEX_A(40, 'a');
const std::string HEX_B = "0123456789abcdef0123456789abcdef01234567";

struct ZipEntry {
    std::string name;
    std::string data;
    bool symlink = false;
};

// libzip does not copy the buffers and reads them when the archive is closed, so `entries` must
// stay alive and unchanged until zip_close has returned.
void make_zip(const fs::path& path, const std::vector<ZipEntry>& entries) {
    int error = 0;
    zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    ASSERT_NE(z, nullptr);
    for (const auto& e : entries) {
        zip_source_t* src = zip_source_buffer(z, e.data.data(), e.data.size(), 0);
        zip_int64_t i = zip_file_add(z, e.name.c_str(), src, ZIP_FL_ENC_RAW);
        ASSERT_GE(i, 0) << e.name;
        // The Unix mode sits in the upper 16 bits of the external attributes. The entry's data
        // then counts as the link's target.
        if (e.symlink)
            zip_file_set_external_attributes(z, static_cast<zip_uint64_t>(i), 0, ZIP_OPSYS_UNIX,
                                             (S_IFLNK | 0777) << 16);
    }
    ASSERT_EQ(zip_close(z), 0);
}

// Names come in archive order, which the export test relies on. An archive that cannot be opened
// gives an empty list.
std::vector<std::string> zip_names(const fs::path& path) {
    int error = 0;
    zip_t* z = zip_open(path.c_str(), ZIP_RDONLY, &error);
    std::vector<std::string> out;
    if (!z) return out;
    for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0); ++i)
        out.push_back(zip_get_name(z, static_cast<zip_uint64_t>(i), 0));
    zip_discard(z);
    return out;
}

// A real database with one play of `path`, as bytes.
std::string database_bytes(const TempDir& dir, const std::string& path, std::int64_t count) {
    // The count is part of the file name, so calls with different counts in one folder do not
    // share a database.
    const fs::path db = dir / ("src-" + std::to_string(count) + ".db");
    {
        // The block closes the library before the file is read, so the bytes come from a database
        // that is no longer open here.
        Library lib(db);
        lib.merge_plays({{path, 0, count, 1000.0}});
    }
    return read_text(db);
}

// The fractional `created` value comes back in the staging summary, where a test compares it
// exactly.
std::string manifest(int covers = 0) {
    return Json{{"format", "elvoria-backup"}, {"version", 1}, {"covers", covers}, {"created", 12.5}}
        .dump();
}

// `data` plays the program's data folder. Archives and source databases are kept beside it in
// `dir`, so checks on the folder see only what staging and restoring put there.
class Backup : public ::testing::Test {
  protected:
    TempDir dir;
    fs::path data = dir / "data";
    std::string db_bytes;

    void SetUp() override {
        fs::create_directories(data);
        db_bytes = database_bytes(dir, "/music/restored.mp3", 7);
    }

    // An archive of a good backup with `change` applied to its entries.
    fs::path archive(const std::function<void(std::vector<ZipEntry>&)>& change = {}) {
        // The order is relied upon: tests reach the manifest as e[0] and the settings as e[1], and
        // remove the cover with pop_back.
        std::vector<ZipEntry> entries{{"manifest.json", manifest(1)},
                                      {"config.json", R"({"music_folders": ["/music"]})"},
                                      {"library.db", db_bytes},
                                      {"covers/" + HEX_A + ".img", "cover"}};
        if (change) change(entries);
        // The counter gives each archive its own file, so one test can build several.
        const fs::path p = dir / ("archive-" + std::to_string(++made) + ".zip");
        make_zip(p, entries);
        return p;
    }
    int made = 0;

    // Returns the refusal's message, or "accepted", which matches no expected message. An
    // exception of another type is not caught and fails the test.
    std::string refusal(const fs::path& p) {
        try {
            stage_import(p, data);
        } catch (const BackupError& e) {
            return e.what();
        }
        return "accepted";
    }
};

TEST(BackupNames, OnlyTheThreeFilesAndCoverNames) {
    // The name with a NUL is built with an explicit length of 12, ten letters and dot plus the NUL
    // and the x. Without the length it would end at "library.db" and be a valid name.
    const std::pair<std::string, bool> cases[] = {
        {"library.db", true},
        {"config.json", true},
        {"manifest.json", true},
        {"covers/" + HEX_B + ".img", true},
        {"covers/" + HEX_B + ".demo.img", true},
        {"covers/" + std::string(40, 'A') + ".img", false},  // upper case
        {"covers/" + HEX_B.substr(1) + ".img", false},       // 39 digits
        {"covers/" + HEX_B + "0.img", false},                // 41 digits
        {"covers/" + HEX_B + ".jpg", false},
        {"covers/" + HEX_B + ".img/", false},
        {"covers/local/" + HEX_B + ".img", false},
        {"covers/../" + HEX_B + ".img", false},
        {"/library.db", false},
        {"../library.db", false},
        {"./library.db", false},
        {"covers/", false},
        {std::string("library.db\0x", 12), false},
        {"", false},
    };
    for (const auto& [name, valid] : cases) EXPECT_EQ(is_valid_entry_name(name), valid) << name;
}

TEST_F(Backup, ExportHoldsSettingsCopyAndCoversInOrder) {
    write_text(data / "config.json", R"({"music_folders": ["/m"], "x": 1})");
    write_text(data / "covers" / (HEX_B + ".img"), std::string(3000, 'b'));
    write_text(data / "covers" / (HEX_A + ".demo.img"), "demo");
    write_text(data / "covers" / "notes.txt", "left out");
    write_text(data / "covers" / "local" / (HEX_A + ".img"), "thumbnail, left out");
    write_text(data / "render" / "x.mp3", "left out");
    Library lib(data / "library.db");
    lib.merge_plays({{"/music/a.mp3", 0, 3, 5.0}});

    // The library hands out its connection together with the lock that guards it, and the export
    // needs both.
    auto [db, lock] = lib.backup_db();
    const fs::path dest = dir / "out.zip";
    write_text(dest, "older file replaced");
    Json summary = export_backup(data, db, lock, dest);
    EXPECT_EQ(summary["path"], dest.string());
    // Of the four files placed under covers, only the two named by 40 hex digits directly in the
    // folder count; the notes and the local thumbnail are left out.
    EXPECT_EQ(summary["covers"], 2);
    EXPECT_EQ(summary["size"], fs::file_size(dest));
    // Both the database copy and the half-written archive are working files and must be gone after
    // success.
    EXPECT_FALSE(fs::exists(data / "library.export.db"));
    EXPECT_FALSE(fs::exists(dir / "out.zip.part"));

    // The manifest comes first and the covers are sorted by name: HEX_B starts with 0 and so
    // stands before HEX_A, although it was written with a different suffix.
    EXPECT_EQ(zip_names(dest), (std::vector<std::string>{"manifest.json", "config.json",
                                                         "library.db", "covers/" + HEX_B + ".img",
                                                         "covers/" + HEX_A + ".demo.img"}));
    int error = 0;
    zip_t* z = zip_open(dest.c_str(), ZIP_RDONLY, &error);
    ASSERT_NE(z, nullptr);
    for (zip_uint64_t i = 0; i < 5; ++i) {
        zip_stat_t st;
        zip_stat_index(z, i, 0, &st);
        // The first three entries are text and database, which are deflated; covers are stored as
        // they are.
        EXPECT_EQ(st.comp_method, i < 3 ? ZIP_CM_DEFLATE : ZIP_CM_STORE) << st.name;
    }
    zip_file_t* f = zip_fopen(z, "manifest.json", 0);
    std::string text(4096, '\0');
    // The buffer is cut to the bytes read, as trailing NULs would break the JSON parse.
    text.resize(static_cast<std::size_t>(zip_fread(f, text.data(), text.size())));
    zip_fclose(f);
    zip_discard(z);
    Json m = Json::parse(text);
    EXPECT_EQ(m["format"], "elvoria-backup");
    EXPECT_EQ(m["version"], 1);
    // Compared with a literal, so this line has to follow the version the export writes.
    EXPECT_EQ(m["app_version"], "0.13.0");
    EXPECT_EQ(m["covers"], 2);
    EXPECT_TRUE(m["created"].is_number_float());
    EXPECT_NE(text.find("\n  \"format\""), std::string::npos) << "indented by two spaces";

    // The copy is restorable as it stands.
    const fs::path other = dir / "other";
    // An empty second data folder shows that the archive alone is enough for a restore.
    fs::create_directories(other);
    Json staged = stage_import(dest, other);
    EXPECT_EQ(staged["folders"], Json::array({"/m"}));
    EXPECT_EQ(staged["covers"], 2);
    ASSERT_TRUE(apply_pending_import(other, 0));
    Library restored(other / "library.db");
    EXPECT_EQ(restored.play_count("/music/a.mp3"), 3);
    // The settings have to survive byte for byte, unknown keys such as "x" included.
    EXPECT_EQ(read_text(other / "config.json"), read_text(data / "config.json"));
    EXPECT_EQ(read_text(other / "covers" / (HEX_B + ".img")), std::string(3000, 'b'));
}

TEST_F(Backup, RefusedArchivesStageNothing) {
    // Not a real database, just a marker: staging has no business touching the current file, and
    // the loop checks this after each case.
    write_text(data / "library.db", "current");
    struct Case {
        const char* what;
        std::function<void(std::vector<ZipEntry>&)> change;
        const char* message;
    };
    // A missing or unsuitable manifest, or a file that is no readable zip, gives the first
    // message. The second is for archives whose manifest is good but whose other entries are not.
    const char* not_backup = "Ce fichier n'est pas une sauvegarde Elvoria.";
    const char* altered = "Sauvegarde incomplète ou modifiée : import annulé.";
    // The three helpers return functions that run later, inside archive(), so these must hold
    // their arguments by value.
    auto drop = [](const std::string& name) {
        return [name](std::vector<ZipEntry>& e) {
            std::erase_if(e, [&](const ZipEntry& x) { return x.name == name; });
        };
    };
    auto add = [](ZipEntry entry) {
        return [entry](std::vector<ZipEntry>& e) { e.push_back(entry); };
    };
    auto set = [](const std::string& name, std::string data) {
        return [name, data](std::vector<ZipEntry>& e) {
            for (auto& x : e)
                if (x.name == name) x.data = data;
        };
    };
    // Each case changes a single thing in a good archive, so the refusal can come from nothing
    // else.
    const std::vector<Case> cases = {
        {"no manifest", drop("manifest.json"), not_backup},
        {"manifest a list", set("manifest.json", "[1]"), not_backup},
        {"manifest not JSON", set("manifest.json", "{format"), not_backup},
        {"other format", set("manifest.json", R"({"format": "zip"})"), not_backup},
        {"format not text", set("manifest.json", R"({"format": 1})"), not_backup},
        {"extra root entry", add({"notes.txt", "x"}), altered},
        {"short cover name", add({"covers/abc.img", "x"}), altered},
        {"climbing name", add({"../" + HEX_A + ".img", "x"}), altered},
        {"climbing cover", add({"covers/../../" + HEX_A + ".img", "x"}), altered},
        {"absolute name", add({"/tmp/" + HEX_A + ".img", "x"}), altered},
        {"folder entry", add({"covers/", ""}), altered},
        {"symlink cover", add({"covers/" + HEX_B + ".img", "/etc/passwd", true}), altered},
        {"no settings", drop("config.json"), altered},
        {"no database", drop("library.db"), altered},
        {"settings a list", set("config.json", "[]"), altered},
        {"settings not JSON", set("config.json", "{\"a\":"), altered},
        {"settings a string", set("config.json", "\"x\""), altered},
        {"database not SQLite", set("library.db", "just some text, not a database"), altered},
        {"database cut",
         [this, set](auto& e) { set("library.db", db_bytes.substr(0, db_bytes.size() / 2))(e); },
         altered},
        {"database damaged",
         [this, set](auto& e) {
             std::string bad = db_bytes;
             // Damage starts at byte 100, behind SQLite's file header, so the file still looks
             // like a database at first glance and a check of the header alone would accept it.
             for (std::size_t i = 100; i < bad.size(); ++i) bad[i] = static_cast<char>(0x5A);
             set("library.db", bad)(e);
         },
         altered},
    };
    // Nested too deep to be walked safely, in either file.
    std::vector<Case> all = cases;
    for (const auto& text : elvoria::testing::deep_documents()) {
        all.push_back({"deep manifest", set("manifest.json", text), not_backup});
        all.push_back({"deep settings", set("config.json", text), altered});
    }
    // Both the final staging folder and its .part forerunner must be absent. All cases share one
    // data folder, so anything left by one case would show at once.
    for (const auto& c : all) {
        EXPECT_EQ(refusal(archive(c.change)), c.message) << c.what;
        EXPECT_FALSE(fs::exists(data / "import-pending")) << c.what;
        EXPECT_FALSE(fs::exists(data / "import-pending.part")) << c.what;
        EXPECT_EQ(read_text(data / "library.db"), "current") << c.what;
    }
    write_text(dir / "text.zip", "a text file renamed");
    EXPECT_EQ(refusal(dir / "text.zip"), not_backup);
    EXPECT_EQ(refusal(dir / "missing.zip"), not_backup);
    std::string zip = read_text(archive());
    // A zip ends in a directory record of at least 22 bytes, so cutting 30 removes its start and
    // the file no longer opens as an archive.
    write_text(dir / "cut.zip", zip.substr(0, zip.size() - 30));
    EXPECT_EQ(refusal(dir / "cut.zip"), not_backup);
    EXPECT_FALSE(fs::exists(data / "import-pending"));
}

// Sizes are declared in the central directory; rewriting them there gives an archive
// that claims far more than it holds, the way a zip bomb does.
TEST_F(Backup, DeclaredTotalOverFourGigabytesIsRefusedUnread) {
    // With the cover that archive() adds there are three. Each is made to claim 2147483647 bytes,
    // 6442450941 in all, which is over the limit of 4294967296 while two alone would stay below
    // it.
    const fs::path p = archive([](auto& e) {
        e.push_back({"covers/" + HEX_B + ".img", std::string(100, 'x')});
        e.push_back({"covers/" + HEX_B + ".demo.img", std::string(100, 'y')});
    });
    std::string bytes = read_text(p);
    int patched = 0;
    for (std::size_t at = bytes.find("PK\x01\x02"); at != std::string::npos;
         at = bytes.find("PK\x01\x02", at + 4)) {
        // In a central directory record, the name length is at offset 28, the uncompressed size at
        // 24 and the name at 46. One byte of the length is enough because the names are far
        // shorter than 256: a plain cover name has 51 characters.
        std::string name = bytes.substr(at + 46, static_cast<unsigned char>(bytes[at + 28]));
        if (name.rfind("covers/", 0) != 0) continue;
        const std::uint32_t huge = 0x7FFFFFFF;
        std::memcpy(bytes.data() + at + 24, &huge, 4);
        ++patched;
    }
    // Guards the patching itself: had the search missed a record, the refusal below would prove
    // nothing.
    ASSERT_EQ(patched, 3);
    write_text(p, bytes);
    EXPECT_EQ(refusal(p), "Sauvegarde trop volumineuse.");
    EXPECT_FALSE(fs::exists(data / "import-pending"));

    // Just under the limit is not too large (the entries then fail as modified).
    std::string two = read_text(archive([](auto& e) {
        e.push_back({"covers/" + HEX_B + ".img", "z"});
    }));
    patched = 0;
    for (std::size_t at = two.find("PK\x01\x02"); at != std::string::npos;
         at = two.find("PK\x01\x02", at + 4)) {
        std::string name = two.substr(at + 46, static_cast<unsigned char>(two[at + 28]));
        if (name.rfind("covers/", 0) != 0) continue;
        // Two covers of 2146435072 bytes make 4292870144, which is 2097152 below the limit and
        // leaves room for the database and the two small files.
        const std::uint32_t big = 0x7FF00000;
        std::memcpy(two.data() + at + 24, &big, 4);
        ++patched;
    }
    ASSERT_EQ(patched, 2);
    write_text(dir / "two.zip", two);
    // The other message shows that the size check let the archive through and that the false sizes
    // were noticed on reading.
    EXPECT_EQ(refusal(dir / "two.zip"), "Sauvegarde incomplète ou modifiée : import annulé.");
    EXPECT_FALSE(fs::exists(data / "import-pending"));
}

TEST_F(Backup, StagingSummaryAndReplacement) {
    Json first = stage_import(archive(), data);
    // The folders come from the staged settings; the cover count is that of the archive, and
    // `created` is taken from the manifest.
    EXPECT_EQ(first, (Json{{"folders", {"/music"}}, {"covers", 1}, {"created", 12.5}}));
    EXPECT_TRUE(fs::is_regular_file(data / "import-pending" / "covers" / (HEX_A + ".img")));
    // The manifest is only needed for checking and is not staged.
    EXPECT_FALSE(fs::exists(data / "import-pending" / "manifest.json"));

    // This archive has the least a valid one may have: a manifest with only its format, empty
    // settings and no cover. The missing values turn into an empty list, 0 and null.
    Json second = stage_import(archive([](auto& e) {
                                   e[0].data = R"({"format": "elvoria-backup"})";
                                   e[1].data = "{}";
                                   e.pop_back();
                               }),
                               data);
    EXPECT_EQ(second, (Json{{"folders", Json::array()}, {"covers", 0}, {"created", nullptr}}));
    // The first archive's cover is gone, so a second staging replaces the first and does not merge
    // with it.
    EXPECT_FALSE(fs::exists(data / "import-pending" / "covers" / (HEX_A + ".img")));
    EXPECT_EQ(read_text(data / "import-pending" / "config.json"), "{}");

    cancel_pending_import(data);
    EXPECT_FALSE(fs::exists(data / "import-pending"));
    // After a cancel there is nothing to apply, which is reported as false and not as an error.
    EXPECT_FALSE(apply_pending_import(data, 0));
    cancel_pending_import(data);  // nothing staged is not an error
}

TEST_F(Backup, ApplyKeepsTheReplacedFiles) {
    write_text(data / "config.json", R"({"old": true})");
    write_text(data / "covers" / (HEX_A + ".img"), "old cover");
    write_text(data / "covers" / (HEX_B + ".img"), "kept cover");
    {
        // Closed at the end of the block, so that the bytes read next are the ones the restore has
        // to set aside.
        Library old(data / "library.db");
        old.merge_plays({{"/music/old.mp3", 0, 1, 1.0}});
    }
    const std::string old_db = read_text(data / "library.db");
    // A log left beside the restored database would belong to another file, so it has to move away
    // together with the old database.
    write_text(data / "library.db-wal", "stale log");
    stage_import(archive(), data);
    ASSERT_TRUE(apply_pending_import(data));

    fs::path keep;
    // The folder's name carries the time of the restore, so it is found by its prefix.
    for (const auto& e : fs::directory_iterator(data))
        if (e.path().filename().string().rfind("avant-import-", 0) == 0) keep = e.path();
    ASSERT_FALSE(keep.empty());
    // The sample name only supplies the length: 13 characters of prefix and 15 of date and time,
    // 28 in all.
    EXPECT_EQ(keep.filename().string().size(), std::string("avant-import-20261221-034500").size());
    EXPECT_EQ(read_text(keep / "library.db"), old_db);
    EXPECT_EQ(read_text(keep / "config.json"), R"({"old": true})");
    EXPECT_EQ(read_text(keep / "library.db-wal"), "stale log");
    EXPECT_FALSE(fs::exists(data / "library.db-wal"));
    EXPECT_EQ(read_text(data / "config.json"), R"({"music_folders": ["/music"]})");
    // Covers are merged: one with the same name is overwritten, and one that the archive lacks
    // stays.
    EXPECT_EQ(read_text(data / "covers" / (HEX_A + ".img")), "cover");
    EXPECT_EQ(read_text(data / "covers" / (HEX_B + ".img")), "kept cover");
    EXPECT_FALSE(fs::exists(data / "import-pending"));
    Library now(data / "library.db");
    EXPECT_EQ(now.play_count("/music/restored.mp3"), 7);
    // The restore replaces the database as a whole, so plays from before it are not carried over.
    EXPECT_EQ(now.play_count("/music/old.mp3"), 0);
}

TEST_F(Backup, DatabaseStillInUseLeavesTheRestoreStaged) {
    { Library old(data / "library.db"); }
    stage_import(archive(), data);
    const std::string old_db = read_text(data / "library.db");
    {
        // A closing instance in the middle of a write, in its own process as it would be.
        int ready[2], release[2];
        // The child reports through `ready` that it holds the lock and then waits on `release`, so
        // the order of events does not depend on timing.
        ASSERT_EQ(pipe(ready), 0);
        ASSERT_EQ(pipe(release), 0);
        pid_t pid = fork();
        if (pid == 0) {
            sql::Db holder(data / "library.db");
            // IMMEDIATE takes the write lock at once, and the new table makes sure there is an
            // unfinished write.
            holder.exec("BEGIN IMMEDIATE");
            holder.exec("CREATE TABLE t (x)");
            char c = 1;
            (void)!write(ready[1], &c, 1);
            (void)!read(release[0], &c, 1);
            // Rolled back, so the database must still equal the bytes read before the fork.
            holder.exec("ROLLBACK");
            // _exit skips destructors and the test framework's own exit code, which would
            // otherwise run a second time and remove the folder that the parent still uses.
            _exit(0);
        }
        char c = 0;
        // Blocks until the child holds the lock; restoring earlier could succeed and spoil the
        // test.
        ASSERT_EQ(read(ready[0], &c, 1), 1);
        EXPECT_FALSE(apply_pending_import(data, 1.0));
        (void)!write(release[1], &c, 1);
        int status = 0;
        // Once the child has been waited for, its lock is surely gone and the retry below can go
        // through.
        waitpid(pid, &status, 0);
        for (int fd : {ready[0], ready[1], release[0], release[1]}) close(fd);
    }
    // No keep folder may exist: the attempt has to give up before it moves the first file.
    for (const auto& e : fs::directory_iterator(data))
        EXPECT_NE(e.path().filename().string().rfind("avant-import-", 0), 0u) << e.path();
    EXPECT_EQ(read_text(data / "library.db"), old_db);
    EXPECT_TRUE(fs::exists(data / "import-pending" / "library.db"));
    // The same staged files are used again, so the failed attempt did not consume them.
    EXPECT_TRUE(apply_pending_import(data, 1.0));
    EXPECT_EQ(Library(data / "library.db").play_count("/music/restored.mp3"), 7);
}

// Runs `body` in a child whose files may not grow past `limit` bytes, as on a full disk.
int with_file_limit(rlim_t limit, const std::function<bool()>& body) {
    // The limit holds for a whole process and a lowered hard limit cannot be raised again without
    // privilege, so it is set in a child. What the child leaves on disk can still be checked by
    // the parent.
    pid_t pid = fork();
    if (pid == 0) {
        // Ignoring the signal turns a write beyond the limit into an ordinary error; by default it
        // would kill the child.
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit r{limit, limit};
        setrlimit(RLIMIT_FSIZE, &r);
        bool ok = false;
        try {
            ok = body();
        } catch (...) {
        }
        // True becomes status 0 and false 1. An exception that escapes `body` counts as false,
        // since `ok` is still false.
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // 99 stands for a child that did not exit by itself, such as one ended by a signal, and
    // differs from both results of `body`.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 99;
}

TEST_F(Backup, FullDiskWhileStagingStagesNothing) {
    // Free pages do not count against the limit unless they are written out: fill them.
    {
        // 3000 rows of 1000 random bytes give about 3 MB, well over the 1 MiB limit set below.
        sql::Db db(dir / "big.db");
        db.exec("CREATE TABLE t (x)");
        db.exec(
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000) "
            "INSERT INTO t SELECT randomblob(1000) FROM n");
    }
    db_bytes = read_text(dir / "big.db");
    ASSERT_GT(db_bytes.size(), 2u << 20);
    // Built in the parent, before the limit applies, so that only the staging runs out of room.
    const fs::path p = archive();
    int status = with_file_limit(1 << 20, [&] {
        try {
            stage_import(p, data);
        } catch (const BackupError&) {
            return false;  // a write failure is no refused archive
        } catch (const std::exception&) {
            // The clean-up is checked as soon as the exception arrives, and once more by the
            // parent after the child has ended.
            return !fs::exists(data / "import-pending") &&
                   !fs::exists(data / "import-pending.part");
        }
        return false;
    });
    EXPECT_EQ(status, 0);
    EXPECT_FALSE(fs::exists(data / "import-pending"));
    EXPECT_FALSE(fs::exists(data / "import-pending.part"));
}

TEST_F(Backup, FullDiskWhileExportingLeavesNoArchive) {
    // Covers are stored uncompressed, so this one of 3 MiB alone takes the archive past the limit
    // of 1 MiB, while the database copy still fits.
    write_text(data / "covers" / (HEX_B + ".img"), std::string(3 << 20, 'c'));
    Library lib(data / "library.db");
    const fs::path dest = dir / "out.zip";
    int status = with_file_limit(1 << 20, [&] {
        auto [db, lock] = lib.backup_db();
        try {
            export_backup(data, db, lock, dest);
        } catch (const std::exception&) {
            // Checks the database copy as well, which was finished before the archive failed and
            // still has to be removed.
            return !fs::exists(dest) && !fs::exists(data / "library.export.db");
        }
        return false;
    });
    EXPECT_EQ(status, 0);
    EXPECT_FALSE(fs::exists(dest));
}

TEST_F(Backup, ExportWaitsForTheLibraryLock) {
    Library lib(data / "library.db");
    auto [db, lock] = lib.backup_db();
    std::atomic<bool> done{false};
    // Taken before the thread starts, so the export has to wait for it.
    std::unique_lock held(lock);
    std::thread exporter([&, &db = db, &lock = lock] {
        export_backup(data, db, lock, dir / "out.zip");
        done = true;
    });
    // Gives the exporter time to reach the lock. On a slow machine the checks below can pass too
    // easily, but the delay cannot make a correct export fail.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(done.load());
    // Not even the copy of the database may begin while the lock is held elsewhere.
    EXPECT_FALSE(fs::exists(data / "library.export.db"));
    // Has to come before the join, or both threads would wait for each other.
    held.unlock();
    exporter.join();
    EXPECT_TRUE(done.load());
}

TEST(Plays, ExportThenReadBackChangesNothing) {
    TempDir dir;
    Library lib(dir / "library.db");
    // Deliberately out of order: the export lists them by path, so a.sid comes first. It has no
    // last play, which is written as null.
    lib.merge_plays({{"/m/b.mp3", 0, 2, 10.5},
                     {"/m/a.sid", 3, 5, std::nullopt},
                     {"/m/\xc3\xa9.mp3", 0, 1, 3.0}});
    const fs::path out = dir / "plays.json";
    EXPECT_EQ(export_plays(lib.all_plays(), out), 3);
    const std::string text = read_text(out);
    Json doc = Json::parse(text);
    EXPECT_EQ(doc["format"], "elvoria-plays");
    EXPECT_EQ(doc["version"], 1);
    EXPECT_EQ(doc["plays"][0],
              (Json{{"path", "/m/a.sid"}, {"subsong", 3}, {"count", 5}, {"last_played", nullptr}}));
    EXPECT_NE(text.find("\n \"format\""), std::string::npos) << "indented by one space";
    // The accented letter appears as its two UTF-8 bytes and not as an escape.
    EXPECT_NE(text.find("/m/\xc3\xa9.mp3"), std::string::npos) << "written as it is";
    auto rows = read_plays(out);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].path, "/m/a.sid");
    EXPECT_EQ(rows[0].subsong, 3);
    // Merging a library's own export reports no changed rows, so importing it twice does not add
    // up the counts.
    EXPECT_EQ(lib.merge_plays(rows), 0);
}

TEST(Plays, BadEntriesAreDroppedAndBadFilesRefused) {
    // The slash makes this 4096 characters, one more than the longest path accepted further down.
    const std::string long_path = "/" + std::string(4095, 'x');
    // The first folder of a path says what should become of the entry. Numbers may come as text,
    // and an empty subsong counts as 0, but text that is no number drops the entry and leaves its
    // neighbours alone.
    Json plays = Json::array({
        {{"path", "/keep/1.mp3"}, {"count", 2}},
        {{"path", "/keep/2.mp3"}, {"count", "3"}, {"subsong", ""}, {"last_played", nullptr}},
        {{"path", "/keep/3.sid"}, {"count", 4.0}, {"subsong", "2"}, {"last_played", 7.5}},
        {{"path", "/drop/zero.mp3"}, {"count", 0}},
        {{"path", ""}, {"count", 3}},
        {{"path", long_path}, {"count", 3}},
        {{"path", "/drop/nan.mp3"}, {"count", "many"}},
        {{"path", "/drop/nocount.mp3"}},
        {{"count", 3}},
        {{"path", 42}, {"count", 3}},
        {{"path", std::string("/drop/nul\0.mp3", 14)}, {"count", 3}},
        {{"path", "/drop/sub.mp3"}, {"count", 3}, {"subsong", "x"}},
        {{"path", "/drop/time.mp3"}, {"count", 3}, {"last_played", "soon"}},
        "not an object",
        {{"path", "/drop/negative.mp3"}, {"count", -4}},
    });
    auto rows = parse_plays(Json{{"format", "elvoria-plays"}, {"plays", plays}}.dump());
    std::vector<std::string> kept;
    for (const auto& r : rows) kept.push_back(r.path);
    EXPECT_EQ(kept, (std::vector<std::string>{"/keep/1.mp3", "/keep/2.mp3", "/keep/3.sid"}));
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[1].count, 3);
    EXPECT_EQ(rows[1].subsong, 0);
    // The -1 tells a missing value from a stored 0: a null in the file has to arrive as 0.
    EXPECT_EQ(rows[1].last_played.value_or(-1), 0);
    EXPECT_EQ(rows[2].subsong, 2);
    EXPECT_EQ(rows[2].last_played.value_or(-1), 7.5);
    // 4095 characters is still short enough, however many bytes they take.
    std::string wide;
    // 4095 letters of two bytes each are 8190 bytes, so a limit counted in bytes would drop this
    // path.
    for (int i = 0; i < 4095; ++i) wide += "\xc3\xa9";
    EXPECT_EQ(
        parse_plays(
            Json{{"format", "elvoria-plays"}, {"plays", {{{"path", wide}, {"count", 1}}}}}.dump())
            .size(),
        1u);

    const char* message = "Ce fichier n'est pas un export d'écoutes Elvoria.";
    // Here the file as a whole is refused, unlike the single bad entries above: wrong format,
    // `plays` missing or no list, a byte that is not UTF-8, and nesting too deep to parse.
    std::vector<std::string> bad_files = {"",
                                          "not json",
                                          "[]",
                                          R"({"format": "elvoria-backup", "plays": []})",
                                          R"({"format": "elvoria-plays", "plays": {}})",
                                          R"({"format": "elvoria-plays"})",
                                          "{\"format\": \"elvoria-plays\", \"plays\": [\"\xff\"]}",
                                          R"({"format": "elvoria-plays", "plays": [)" +
                                              elvoria::testing::deep_objects(100000) + "]}"};
    for (auto& deep : elvoria::testing::deep_documents()) bad_files.push_back(std::move(deep));
    for (const auto& bad : bad_files) {
        // Only the first 40 characters are shown, because the deep documents are very long.
        SCOPED_TRACE(bad.substr(0, 40));
        try {
            parse_plays(bad);
            // Reached only when nothing was thrown.
            ADD_FAILURE();
        } catch (const BackupError& e) {
            EXPECT_STREQ(e.what(), message);
        }
    }
    TempDir dir;
    // A file that cannot be read gives the same exception type as a bad one, so callers need a
    // single handler.
    EXPECT_THROW(read_plays(dir / "missing.json"), BackupError);
    fs::create_directories(dir / "folder.json");
    EXPECT_THROW(read_plays(dir / "folder.json"), BackupError);
}

}  // namespace
}  // namespace elvoria::library
