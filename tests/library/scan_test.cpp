// The folder scan over real folders: first scan, rescans, removal, marking, failures.

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <thread>

#include "elvoria/library/library.hpp"
#include "elvoria/library/sqlite.hpp"
#include "elvoria/library/walk.hpp"
#include "fixtures.hpp"
#include "tests/support/temp_dir.hpp"

namespace elvoria::library {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;

// Runs a Library against temporary files and a database on disk, then checks the stored rows, the
// status and how many files were read. A test lays out files, calls scan(), which starts the
// background scan and waits for its end, and looks at the result through by_path(). The fake's
// hooks stand in for the module readers and count their work, so a rescan that should read nothing
// can be told from one that merely ends with the same rows. Tests that need a stall, a vanished
// file or a priority reading wrap one of those hooks and build a new Library around it.
class Scan : public ::testing::Test {
  protected:
    void SetUp() override {
        music = dir / "music";
        fs::create_directories(music);
        open();
    }
    // The old Library is destroyed before the new one is built. A plain assignment would construct
    // the second while the first still held the same database file. Tests also call this to play a
    // restart, since what survives must come from the database.
    void open() {
        lib.reset();
        lib = std::make_unique<Library>(dir / "library.db", fake.hooks());
    }
    // Expectations rather than assertions, so the status comes back even after a failed one.
    // start_scan answers true for an unusable folder list too: that failure shows up in the
    // status's "error".
    Json scan(const std::vector<fs::path>& folders) {
        EXPECT_TRUE(lib->start_scan(folders));
        EXPECT_TRUE(lib->wait_scan(std::chrono::seconds(120)));
        return lib->scan_status();
    }
    Json scan() { return scan({music}); }
    // Keys look like "music/Band/Record/2.mp3#0": the path relative to the temporary directory,
    // then the subsong, so pieces of one file stay apart. Both filters are off during the listing,
    // to include junk and duplicates, and are set to true afterwards whatever they were before. A
    // test that wants one off must set it again after calling this.
    std::map<std::string, Json> by_path() {
        std::map<std::string, Json> out;
        lib->hide_junk = false;
        lib->hide_dups = false;
        for (auto& t : lib->all_tracks())
            out[fs::path(t["path"].get<std::string>()).lexically_relative(dir.path()).string() +
                "#" + std::to_string(t["subsong"].get<int>())] = t;
        lib->hide_junk = true;
        lib->hide_dups = true;
        return out;
    }
    // A rewrite made right after a scan can land on the same timestamp, depending on the file
    // system's precision. Ten seconds more makes the change visible to a scan that compares file
    // times.
    void touch_later(const fs::path& p) {
        auto t = fs::last_write_time(p);
        fs::last_write_time(p, t + std::chrono::seconds(10));
    }

    // Members are destroyed in reverse order, so lib goes first, while the fake behind its hooks
    // and the directory holding its database still exist.
    TempDir dir;
    fs::path music;
    testing::FakeRetro fake;
    std::unique_ptr<Library> lib;
};

TEST_F(Scan, FirstScanThenUnchangedRescanReadsNothing) {
    for (int i = 1; i <= 3; ++i) {
        auto p = music / "Band" / "Record" / (std::to_string(i) + ".mp3");
        testing::write_mp3(p);
        testing::tag_file(
            p, {{"TITLE", "Song " + std::to_string(i)}, {"TRACKNUMBER", std::to_string(i)}});
    }
    testing::write_text(music / "Band" / "Record" / "notes.txt", "ignored");
    testing::write_text(music / "chip" / "tune.mod", R"({"title":"Mod","duration":5})");
    bool called = false;
    lib->on_scan_done.push_back([&] { called = true; });
    Json status = scan();
    EXPECT_EQ(status["error"], "");
    // Three MP3s, the text file and the module. The text file counts as found and done but yields
    // no row, hence four rows below.
    EXPECT_EQ(status["found"], 5);
    EXPECT_EQ(status["done"], 5);
    EXPECT_EQ(status["scanning"], false);
    EXPECT_GT(status["finished_at"].get<double>(), 0);
    EXPECT_TRUE(called);
    auto first = by_path();
    ASSERT_EQ(first.size(), 4u);
    EXPECT_EQ(first["music/Band/Record/2.mp3#0"]["title"], "Song 2");
    EXPECT_EQ(lib->albums().size(), 1u);  // the lone module is junk among the MP3s
    EXPECT_EQ(lib->junk_count(), 1);
    // The module alone goes through the fake reader; the MP3s don't touch this counter.
    EXPECT_EQ(fake.reads, 1);

    int classified = fake.classified;
    status = scan();
    EXPECT_EQ(status["found"], 5);
    EXPECT_EQ(status["done"], 5);
    EXPECT_EQ(fake.reads, 1);
    EXPECT_EQ(fake.classified, classified + 1);  // only the ignored file, by name
    auto second = by_path();
    // Equal ids and added_at values show that the rows were kept, not deleted and inserted again.
    for (auto& [k, t] : first) {
        EXPECT_EQ(second[k]["id"], t["id"]) << k;
        EXPECT_EQ(second[k]["added_at"], t["added_at"]) << k;
    }
}

// The calling thread's nice value and I/O class and level, as the kernel reports them.
std::pair<int, int> own_priority() {
    // Linux keeps the nice value per thread, so getpriority is given the thread id. For the I/O
    // priority, 0 means the calling thread; glibc has no wrapper for that call, hence the raw
    // syscall.
    const auto tid = static_cast<id_t>(::syscall(SYS_gettid));
    return {::getpriority(PRIO_PROCESS, tid),
            static_cast<int>(::syscall(SYS_ioprio_get, 1 /* IOPRIO_WHO_PROCESS */, 0))};
}

// A scan gives way to the interface: its own thread and the readers it starts run at a
// lowered priority, and the thread that asked for it keeps its own.
TEST_F(Scan, ScanThreadsRunAtLowPriority) {
    testing::write_mp3(music / "a.mp3");
    testing::write_text(music / "b.mod", R"({"title":"Mod","duration":5})");
    const auto caller = own_priority();
    std::mutex m;
    std::vector<std::pair<int, int>> readers;
    std::pair<int, int> scan_thread{0, 0};
    auto hooks = fake.hooks();
    auto kind_of = hooks.kind_of;
    // This hook runs on whichever thread reads the file, so it measures the priority there and
    // then passes the call on. The mutex is needed because readers may run side by side.
    hooks.kind_of = [&](const fs::path& p) {
        auto seen = own_priority();
        {
            std::lock_guard<std::mutex> lock(m);
            readers.push_back(seen);
        }
        return kind_of(p);
    };
    lib.reset();
    lib = std::make_unique<Library>(dir / "library.db", hooks);
    // The callback is run by the scan's own thread, which makes it the place to sample that
    // thread's priority.
    lib->on_scan_done.push_back([&] { scan_thread = own_priority(); });
    EXPECT_EQ(scan()["error"], "");

    // Best effort (class 2), lowest level (7).
    const std::pair<int, int> low{10, (2 << 13) | 7};
    EXPECT_EQ(scan_thread, low);
    ASSERT_EQ(readers.size(), 2u);
    for (const auto& r : readers) EXPECT_EQ(r, low);
    EXPECT_EQ(own_priority(), caller);
    // Guards the test itself: had the caller already been at nice 10, finding 10 on the other
    // threads would prove nothing.
    EXPECT_LT(caller.first, 10);
}

// A console file that another program (or an older version) stored as a module, with
// the file's own time, is read again at every scan until it is stored as a game.
TEST_F(Scan, ConsoleFileStoredAsModuleIsReadAgainByTheScan) {
    auto game = music / "g.spc";
    testing::write_text(game, R"({"title":"G","duration":5})");
    testing::write_text(music / "t.mod", R"({"title":"T","duration":5})");
    scan();
    // The Library is closed before a second connection alters its rows, and reopened afterwards,
    // so the next scan works from the altered table.
    lib.reset();
    {
        sql::Db db(dir / "library.db");
        db.exec("UPDATE tracks SET kind = 'module' WHERE path LIKE '%.spc'");
    }
    open();
    int reads = fake.reads;
    EXPECT_EQ(scan()["error"], "");
    EXPECT_EQ(fake.reads, reads + 1);  // the console file alone
    auto rows = by_path();
    EXPECT_EQ(rows["music/g.spc#0"]["kind"], "game");
    // The previous scan stored the file as a game again, so this one has no reason to read it.
    reads = fake.reads;
    scan();
    EXPECT_EQ(fake.reads, reads);
}

// A rescan reads the index it compares against in slices: no statement returns the
// whole of it, so the interface's queries never wait for a read of every row.
TEST_F(Scan, RescanReadsTheIndexInSlices) {
    // One file standing for 10000 rows makes a large index without 10000 files. With the MP3 that
    // gives the 10001 rows asserted below.
    testing::write_text(music / "g.spc", R"({"title":"G","songs":10000})");
    testing::write_mp3(music / "a.mp3");
    scan();
    const auto rows = lib->stats()["tracks"].get<std::size_t>();
    ASSERT_EQ(rows, 10001u);

    // Rows returned so far by each running statement, keyed by its handle, and the highest count
    // reached by one run. The callback may fire on the scan's threads, so it takes the mutex.
    struct Rows {
        std::mutex m;
        std::map<void*, std::size_t> running;
        std::size_t most = 0;
    } seen;
    // The trace goes on the Library's own connection, since a second connection would not see the
    // scan's statements. The Library's mutex is held while it is installed and while it is
    // removed.
    auto [db, mutex] = lib->backup_db();
    {
        std::lock_guard<std::recursive_mutex> lock(mutex);
        // SQLite takes a plain function pointer, so the lambda captures nothing and receives &seen
        // as its context. The trace has to be removed before seen goes out of scope.
        sqlite3_trace_v2(
            db.handle(), SQLITE_TRACE_STMT | SQLITE_TRACE_ROW,
            [](unsigned event, void* ctx, void* stmt, void*) {
                auto& s = *static_cast<Rows*>(ctx);
                std::lock_guard<std::mutex> lock(s.m);
                // A STMT event marks the start of a run and sets the count back to zero, so a
                // prepared statement used for several slices is measured slice by slice. A ROW
                // event adds one.
                if (event == SQLITE_TRACE_STMT)
                    s.running[stmt] = 0;
                else
                    s.most = std::max(s.most, ++s.running[stmt]);
                return 0;
            },
            &seen);
    }
    int reads = fake.reads;
    EXPECT_EQ(scan()["done"], 2);
    {
        std::lock_guard<std::recursive_mutex> lock(mutex);
        sqlite3_trace_v2(db.handle(), 0, nullptr, nullptr);
    }
    EXPECT_EQ(fake.reads, reads);
    EXPECT_EQ(lib->stats()["tracks"], rows);
    // Without this, a trace that caught no rows at all would pass the next check. The limit there
    // is 10001 / 2 = 5000 rows for one run.
    EXPECT_GT(seen.most, 0u);
    EXPECT_LT(seen.most, rows / 2);
}

TEST_F(Scan, ChangedFileKeepsIdAndAddedAtAndPiecesFollowTheFile) {
    auto mp3 = music / "A" / "B" / "x.mp3";
    testing::write_mp3(mp3);
    testing::tag_file(mp3, {{"TITLE", "Old"}});
    auto game = music / "A" / "B" / "g.spc";
    testing::write_text(game, R"({"title":"G","songs":5})");
    scan();
    auto before = by_path();
    // One row for the MP3 and five for the pieces of the game file.
    ASSERT_EQ(before.size(), 6u);
    auto album_id = lib->album_id_for_key(before["music/A/B/x.mp3#0"]["album_key"]);

    testing::tag_file(mp3, {{"TITLE", "New"}});
    touch_later(mp3);
    // The file now holds one piece instead of five, so the rows of the other four must go, leaving
    // two rows in all.
    testing::write_text(game, R"({"title":"G","songs":1})");
    touch_later(game);
    scan();
    auto after = by_path();
    ASSERT_EQ(after.size(), 2u);
    EXPECT_EQ(after["music/A/B/x.mp3#0"]["title"], "New");
    EXPECT_EQ(after["music/A/B/x.mp3#0"]["id"], before["music/A/B/x.mp3#0"]["id"]);
    EXPECT_EQ(after["music/A/B/x.mp3#0"]["added_at"], before["music/A/B/x.mp3#0"]["added_at"]);
    EXPECT_TRUE(after.count("music/A/B/g.spc#0"));
    // The album keeps its id as well, even though one of its files was retagged and the other lost
    // pieces.
    EXPECT_EQ(lib->album_id_for_key(after["music/A/B/x.mp3#0"]["album_key"]), album_id);
}

// The scan leaves every name folded, so that a search has nothing left to do first,
// and a file that goes away takes its folded names with it.
TEST_F(Scan, ScanLeavesTheNamesFolded) {
    auto a = music / "Björk" / "a.mp3";
    auto b = music / "Björk" / "b.mp3";
    testing::write_mp3(a);
    testing::tag_file(a, {{"TITLE", "Jóga"}, {"ARTIST", "Björk"}, {"ALBUM", "Homogenic"}});
    testing::write_mp3(b);
    testing::tag_file(b, {{"TITLE", "Bachelorette"}, {"ARTIST", "Björk"}, {"ALBUM", "Homogenic"}});
    scan();
    // Reads the folded tables through its own connection, so it sees what was committed. It first
    // checks that no fold is still due, then lists the tracks by title, followed by the albums.
    // The albums need no ordering because this test has one.
    auto folded = [&] {
        sql::Db db(dir / "library.db");
        auto due = db.prepare("SELECT COUNT(*) FROM folds_due");
        EXPECT_TRUE(due.step());
        EXPECT_EQ(due.get_int(0), 0);
        std::vector<std::string> rows;
        auto st = db.prepare(
            "SELECT title || '/' || artist || '/' || album FROM tracks_folded ORDER BY title");
        while (st.step()) rows.push_back(st.get_text(0));
        auto albums = db.prepare("SELECT title || '/' || artist FROM albums_folded");
        while (albums.step()) rows.push_back(albums.get_text(0));
        return rows;
    };
    EXPECT_EQ(folded(), (std::vector<std::string>{"bachelorette/bjork/homogenic",
                                                  "joga/bjork/homogenic", "homogenic/bjork"}));
    fs::remove(b);
    scan();
    // The album's folded name stays, since the other track still belongs to it.
    EXPECT_EQ(folded(), (std::vector<std::string>{"joga/bjork/homogenic", "homogenic/bjork"}));
}

TEST_F(Scan, RemovalSparesUnreachableFoldersAndWarns) {
    fs::path share = dir / "share";
    testing::write_mp3(music / "a" / "1.mp3");
    testing::write_mp3(share / "b" / "2.mp3");
    // A removal rule that compared bare path strings would take "sharewide/3.mp3" for a file of
    // "share" and spare it along with the unreachable folder.
    testing::write_mp3(dir / "sharewide" / "3.mp3");  // shares the prefix, not the folder
    scan({music, share, dir / "sharewide"});
    EXPECT_EQ(by_path().size(), 3u);

    // Renaming the folder makes its configured path disappear, as an unmounted share would. One
    // missing folder among several gives a warning; the scan still runs on the rest.
    fs::rename(share, dir / "offline");
    Json status = scan({music, share});
    EXPECT_EQ(status["error"], "");
    EXPECT_NE(status["warning"].get<std::string>().find(share.string()), std::string::npos);
    auto rows = by_path();
    EXPECT_TRUE(rows.count("share/b/2.mp3#0"));
    EXPECT_FALSE(rows.count("sharewide/3.mp3#0"));  // folder dropped from the settings
    EXPECT_TRUE(rows.count("music/a/1.mp3#0"));

    // The key is taken while the row exists, because the album has to be looked up by it after the
    // file is gone.
    auto album_key = rows["music/a/1.mp3#0"]["album_key"].get<std::string>();
    EXPECT_TRUE(lib->album_id_for_key(album_key));
    fs::remove(music / "a" / "1.mp3");
    scan({music, share});
    EXPECT_FALSE(by_path().count("music/a/1.mp3#0"));
    EXPECT_FALSE(lib->album_id_for_key(album_key));  // removal alone regroups the albums
}

TEST_F(Scan, FailuresBeforeTheWalkChangeNothing) {
    testing::write_mp3(music / "a" / "1.mp3");
    scan();
    // Blank entries count as no folder at all. When none of the folders can be reached, the error
    // names them all, joined by commas, in the order given.
    struct Case {
        std::vector<fs::path> folders;
        std::string error;
    };
    const std::vector<Case> cases = {
        {{}, "Aucun dossier de musique configuré"},
        {{"", "  "}, "Aucun dossier de musique configuré"},
        {{dir / "gone", dir / "lost"},
         "Dossier introuvable ou inaccessible : " + (dir / "gone").string() + ", " +
             (dir / "lost").string()},
    };
    for (const auto& c : cases) {
        bool called = false;
        // Assigning the list, instead of adding to it, drops the callback of the previous case,
        // whose captured flag no longer exists.
        lib->on_scan_done = {[&] { called = true; }};
        Json status = scan(c.folders);
        EXPECT_EQ(status["error"], c.error);
        EXPECT_FALSE(called);
        EXPECT_EQ(status["scanning"], false);
        // The row from the first scan survives, although none of these lists contains its folder.
        // A failure at this stage must not be taken for a change of settings that removes rows.
        EXPECT_EQ(by_path().size(), 1u);
    }
}

TEST_F(Scan, OnlyOneScanAtATime) {
    for (int i = 0; i < 200; ++i) testing::write_text(music / (std::to_string(i) + ".mod"), "{}");
    std::atomic<bool> release{false};
    auto hooks = fake.hooks();
    auto read = hooks.read_retro_tags;
    // Readers wait here until the test releases them, so the first scan is certain to be running
    // when the second is requested. Without the gate it could finish early and the second start
    // would succeed.
    hooks.read_retro_tags = [&, read](auto&&... a) {
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return read(a...);
    };
    lib.reset();
    lib = std::make_unique<Library>(dir / "library.db", hooks);
    EXPECT_TRUE(lib->start_scan(music));
    EXPECT_FALSE(lib->start_scan(music));
    EXPECT_EQ(lib->scan_status()["scanning"], true);
    release = true;
    ASSERT_TRUE(lib->wait_scan(std::chrono::seconds(60)));
    EXPECT_EQ(lib->scan_status()["done"], 200);
    EXPECT_EQ(lib->all_tracks().size(), 200u);
}

TEST_F(Scan, JunkMarkingJudgesEachConfiguredFolder) {
    // In "mixed", 10 songs outnumber 3 modules, so the modules are junk. In "even", 3 against 3
    // leaves no majority and nothing is marked. Judged together, 13 songs against 6 modules would
    // mark all six, so a count of 3 shows that the folders are judged apart.
    fs::path mixed = dir / "mixed", even = dir / "even";
    for (int i = 0; i < 10; ++i) testing::write_mp3(mixed / "al" / (std::to_string(i) + ".mp3"));
    for (int i = 0; i < 3; ++i) {
        testing::write_text(mixed / "mods" / (std::to_string(i) + ".mod"), "{}");
        testing::write_mp3(even / (std::to_string(i) + ".mp3"));
        testing::write_text(even / (std::to_string(i) + ".mod"), "{}");
    }
    scan({mixed, even});
    EXPECT_EQ(lib->junk_count(), 3);
    for (auto& [k, t] : by_path())
        EXPECT_EQ(t["junk"], k.rfind("mixed/mods/", 0) == 0 ? 1 : 0) << k;
}

TEST_F(Scan, DuplicateMarkingKeepsTheBestCopy) {
    // Writes one copy into the shared album folder. The extension picks the writer, and bits
    // matters for the PCM files alone. Album and artist are the same throughout, so title, track
    // number, length and quality decide the outcome.
    auto make = [&](const std::string& name, double seconds,
                    std::map<std::string, std::string> tags, int bits = 16) {
        fs::path p = music / "Art" / "Alb" / name;
        if (name.ends_with(".mp3"))
            testing::write_mp3(p, seconds);
        else
            testing::write_pcm(p, seconds, 44100, bits);
        tags["ALBUM"] = "Alb";
        tags["ARTIST"] = "Art";
        testing::tag_file(p, tags);
    };
    make("01.mp3", 10, {{"TITLE", "One"}, {"TRACKNUMBER", "1"}});
    make("01.flac", 12, {{"TITLE", "One (remaster)"}, {"TRACKNUMBER", "1"}});  // within 2 s
    // Same track number, and lengths of 10, 11 and 12 s, all within 2 s of each other, so the
    // three match in spite of the differing title. The 24-bit file wins over the 16-bit one and
    // the MP3.
    make("01b.flac", 11, {{"TITLE", "One"}, {"TRACKNUMBER", "1"}}, 24);        // best
    make("02.mp3", 10, {{"TITLE", "Two"}, {"TRACKNUMBER", "2"}});
    make("02.flac", 13, {{"TITLE", "Two live"}, {"TRACKNUMBER", "2"}});  // 3 s, titles differ
    // These carry no track number, so the title has to match. "Intro!" and "intro" count as equal
    // once case and punctuation are set aside, and then a gap of 3.5 s is still accepted.
    make("x.mp3", 10, {{"TITLE", "Intro!"}});
    make("x.flac", 13.5, {{"TITLE", "intro"}});  // same title, 3.5 s
    // Equal lengths are not enough: with different titles and no track number, both files stay.
    make("y.mp3", 10, {{"TITLE", "Outro"}});
    make("y.flac", 10, {{"TITLE", "Other"}});
    scan();
    auto rows = by_path();
    auto id = [&](const std::string& n) { return rows["music/Art/Alb/" + n + "#0"]["id"]; };
    auto dup = [&](const std::string& n) { return rows["music/Art/Alb/" + n + "#0"]["dup"]; };
    // A dup of 0 means the track is kept; otherwise it holds the id of the copy kept in its place.
    EXPECT_EQ(dup("01b.flac"), 0);
    EXPECT_EQ(dup("01.flac"), id("01b.flac"));
    EXPECT_EQ(dup("01.mp3"), id("01b.flac"));
    EXPECT_EQ(dup("02.mp3"), 0);
    EXPECT_EQ(dup("02.flac"), 0);
    EXPECT_EQ(dup("x.mp3"), id("x.flac"));
    EXPECT_EQ(dup("y.mp3"), 0);
    EXPECT_EQ(lib->dup_count(), 3);
    auto album = lib->album(*lib->album_id_for_key(rows["music/Art/Alb/x.mp3#0"]["album_key"]));
    // Nine files less the three duplicates: by_path() has turned the filter back on, so the album
    // lists the kept tracks alone.
    EXPECT_EQ((*album)["tracks"].size(), 6u);
}

TEST_F(Scan, EqualCopiesKeepTheSmallerId) {
    testing::write_pcm(music / "A" / "B" / "1.flac", 5);
    testing::tag_file(music / "A" / "B" / "1.flac", {{"TITLE", "Same"}, {"TRACKNUMBER", "4"}});
    // A byte-for-byte copy has the same tags, length and quality, which leaves the id as the
    // tie-breaker.
    fs::copy_file(music / "A" / "B" / "1.flac", music / "A" / "B" / "2.flac");
    scan();
    auto rows = by_path();
    EXPECT_EQ(rows["music/A/B/1.flac#0"]["dup"], 0);
    EXPECT_EQ(rows["music/A/B/2.flac#0"]["dup"], rows["music/A/B/1.flac#0"]["id"]);
}

// The folder names fix the order of the walk: early.sid in a, the database in b, late.sid in c.
// The database therefore turns up between the two files that need it.
TEST_F(Scan, SongLengthDatabaseMetDuringTheWalk) {
    testing::write_text(music / "a" / "early.sid", R"({"title":"E","md5":"e1","songs":1})");
    testing::write_text(music / "b" / "Songlengths.md5", R"({"e1":[11],"l1":[22]})");
    testing::write_text(music / "c" / "late.sid", R"({"title":"L","md5":"l1","songs":1})");
    Json status = scan();
    EXPECT_EQ(status["songlengths"], Json::array({(music / "b" / "Songlengths.md5").string()}));
    // The two SID files. The database is reported under "songlengths" and is not counted as a
    // found file.
    EXPECT_EQ(status["found"], 2);
    auto rows = by_path();
    // The file's md5 "l1" is looked up in the database met just before it, which gives 22 seconds.
    EXPECT_EQ(rows["music/c/late.sid#0"]["duration"], 22.0);
    // The next scan reads every SID file again, now with the whole table...
    int reads = fake.reads;
    scan();
    EXPECT_EQ(fake.reads, reads + 2);
    EXPECT_EQ(by_path()["music/a/early.sid#0"]["duration"], 11.0);
    // ...and the one after reads none.
    scan();
    EXPECT_EQ(fake.reads, reads + 2);
    // A changed database makes them read again.
    touch_later(music / "b" / "Songlengths.md5");
    scan();
    EXPECT_EQ(fake.reads, reads + 4);
}

TEST_F(Scan, AmigaFilesGoThroughTheBridgeInLots) {
    for (int i = 0; i < 130; ++i)
        testing::write_text(music / "amiga" / (std::to_string(i) + ".amg"), R"({"title":"A"})");
    // This entry gives 7.amg three rows, numbered 1 to 3, where the other files get a single row
    // 0. That makes 129 + 3 = 132 rows. The sub_offset of -1 turns the stored number back into the
    // player's, so row 1 is subsong 0.
    fake.uade["7.amg"] = UadeInfo{0, 2, 60};
    Json status = scan();
    EXPECT_EQ(status["done"], 130);
    EXPECT_EQ(fake.uade_calls, 2);  // a lot of 100 or more, then the rest
    auto rows = by_path();
    EXPECT_EQ(rows.size(), 132u);
    EXPECT_EQ(rows["music/amiga/7.amg#1"]["sub_offset"], -1);
    EXPECT_EQ(rows["music/amiga/7.amg#3"]["duration"], 60.0);
    EXPECT_EQ(rows["music/amiga/8.amg#0"]["duration"], 0.0);
    // One working folder for each of the two calls, both gone by the end of the scan.
    ASSERT_EQ(fake.uade_folders.size(), 2u);
    for (const auto& f : fake.uade_folders) EXPECT_FALSE(fs::exists(f)) << f;
}

TEST_F(Scan, ReaderFailureEndsTheScanButKeepsCommittedBatches) {
    // With batches of 64 files, the first is stored before the failing one is met. The remaining 6
    // modules and bad.mod, whose folder sorts after "a", fall into the next batch.
    for (int i = 0; i < 70; ++i)
        testing::write_text(music / "a" / (std::to_string(100 + i) + ".mod"), "{}");
    testing::write_text(music / "b" / "bad.mod", R"({"fail":"reader exploded"})");
    bool called = false;
    lib->on_scan_done.push_back([&] { called = true; });
    Json status = scan();
    EXPECT_EQ(status["error"], "reader exploded");
    EXPECT_FALSE(called);
    lib->hide_junk = false;
    EXPECT_GE(lib->all_tracks().size(), 64u);  // the first batch was stored
}

TEST_F(Scan, OddFoldersAndNamesDoNotStopTheWalk) {
    testing::write_mp3(music / "ok" / "1.mp3");
    testing::write_mp3(music / "caf\xe9" / "\xff\xfe.mp3");
    testing::write_mp3(music / "locked" / "hidden.mp3");
    // A link back to the parent would send the walk round in circles if it were followed. The file
    // link below would add a second row for the same song.
    fs::create_directory_symlink(music, music / "loop");
    fs::create_symlink(music / "ok" / "1.mp3", music / "ok" / "link.mp3");
    fs::permissions(music / "locked", fs::perms::none);
    // Permissions do not stop root from reading the locked folder, so the expected results depend
    // on who runs the test.
    bool root = geteuid() == 0;
    Json status = scan();
    // Access is given back before any check, so that the temporary directory can be cleaned up
    // even if one fails.
    fs::permissions(music / "locked", fs::perms::owner_all);
    EXPECT_EQ(status["error"], "");
    auto rows = by_path();
    EXPECT_TRUE(rows.count("music/ok/1.mp3#0"));
    EXPECT_FALSE(rows.count("music/ok/link.mp3#0"));
    EXPECT_EQ(rows.count("music/locked/hidden.mp3#0"), root ? 1u : 0u);
    // The names are not valid UTF-8. The path keeps its raw bytes, so the file can still be
    // opened, while the album name taken from the folder has the bad byte replaced by U+FFFD.
    auto odd = rows.find("music/caf\xe9/\xff\xfe.mp3#0");
    ASSERT_NE(odd, rows.end());
    EXPECT_EQ(odd->second["album"], "caf\xef\xbf\xbd");
    EXPECT_EQ(status["found"], root ? 3 : 2);
}

// Within a folder, files come first and then subfolders, both compared without regard to case.
// Plain byte order would put "Z" before "a". The song length database is recognised in capitals
// too, and goes to the second callback instead of the first.
TEST(Walk, SortedByFoldedNameFilesBeforeFolders) {
    TempDir dir;
    for (const char* f : {"b.mp3", "A.mp3", "Z/x.mp3", "a/y.mp3", "c.mp3", "SONGLENGTHS.MD5"})
        testing::write_text(dir / f, "");
    std::vector<std::string> seen, dbs;
    walk(dir.path(), {[&](const fs::path& p, double t) {
                          EXPECT_GT(t, 0);
                          seen.push_back(p.lexically_relative(dir.path()).string());
                      },
                      [&](const fs::path& p) { dbs.push_back(p.filename().string()); }, nullptr});
    EXPECT_EQ(seen, (std::vector<std::string>{"A.mp3", "b.mp3", "c.mp3", "a/y.mp3", "Z/x.mp3"}));
    EXPECT_EQ(dbs, std::vector<std::string>{"SONGLENGTHS.MD5"});
}

TEST_F(Scan, FileVanishingBeforeItsReadKeepsItsRows) {
    auto p = music / "a" / "1.mp3";
    testing::write_mp3(p);
    testing::tag_file(p, {{"TITLE", "Kept"}});
    scan();
    // With an unchanged time the file would not be read again, and the hook below would have
    // nothing to interrupt.
    touch_later(p);
    auto hooks = fake.hooks();
    auto kind_of = hooks.kind_of;
    // Gone between the listing and the read.
    hooks.kind_of = [&, kind_of](const fs::path& f) {
        if (f == p) fs::rename(p, dir / "elsewhere.mp3");
        return kind_of(f);
    };
    lib.reset();
    lib = std::make_unique<Library>(dir / "library.db", hooks);
    Json status = scan();
    EXPECT_EQ(status["error"], "");
    // The walk listed the file, so it does not count as removed. The failed read leaves the old
    // row as it was and is no error for the scan.
    EXPECT_EQ(by_path()["music/a/1.mp3#0"]["title"], "Kept");
}

TEST_F(Scan, ShareGoingAwayMidScanKeepsItsRows) {
    fs::path share = dir / "share";
    for (int i = 0; i < 5; ++i) testing::write_mp3(share / ("d" + std::to_string(i)) / "x.mp3");
    std::vector<fs::path> local;
    for (int i = 0; i < 64; ++i) {
        // Numbers from 100 up all have three digits, so name order matches creation order and
        // local.front() is the first file listed.
        local.push_back(music / (std::to_string(100 + i) + ".mp3"));
        testing::write_mp3(local.back());
    }
    scan({music, share});
    ASSERT_EQ(by_path().size(), 69u);

    // 64 changed files fill a batch, read before the walk reaches the share; the share
    // drops out while that batch is read.
    for (const auto& p : local) touch_later(p);
    auto hooks = fake.hooks();
    auto kind_of = hooks.kind_of;
    hooks.kind_of = [&, kind_of](const fs::path& f) {
        // The share was reachable when the scan began, so a check made at the start alone would
        // take its five files for deleted.
        if (f == local.front()) fs::rename(share, dir / "unplugged");
        return kind_of(f);
    };
    lib.reset();
    lib = std::make_unique<Library>(dir / "library.db", hooks);
    Json status = scan({music, share});
    EXPECT_EQ(status["error"], "");
    // The 64 local files; the five on the share were not listed, yet the 69 rows asserted below
    // are all still there.
    EXPECT_EQ(status["found"], 64);
    EXPECT_NE(status["warning"].get<std::string>().find(share.string()), std::string::npos);
    EXPECT_EQ(by_path().size(), 69u);
}

TEST_F(Scan, KilledMidScanTheNextOpenAndScanFinishTheWork) {
    for (int i = 0; i < 300; ++i) testing::write_mp3(music / "a" / (std::to_string(i) + ".mp3"));
    // The Library is closed before the fork because an SQLite connection must not be carried into
    // a child process.
    lib.reset();
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Reading stalls in the third batch; the process dies with two batches stored.
        auto hooks = fake.hooks();
        auto kind_of = hooks.kind_of;
        std::atomic<int> calls{0};
        hooks.kind_of = [&, kind_of](const fs::path& f) {
            // Two batches of 64 make 128 files. The 151st call falls in the third batch, which
            // therefore cannot complete, while the two before it can.
            if (++calls > 150)
                for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
            return kind_of(f);
        };
        Library scanning(dir / "library.db", hooks);
        scanning.start_scan(music);
        // Polls until both batches are reported done, then kills itself, so no destructor or
        // clean-up runs. If that point is not reached after 600000 waits of 100 µs, about a
        // minute, the child leaves with _exit, and the parent's WIFSIGNALED check fails.
        for (int k = 0; k < 600000; ++k) {
            if (scanning.scan_status()["done"].get<int>() >= 128) kill(getpid(), SIGKILL);
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        _exit(4);
    }
    int wstatus = 0;
    waitpid(child, &wstatus, 0);
    EXPECT_TRUE(WIFSIGNALED(wstatus));
    open();
    // Exactly the two committed batches: no row of the interrupted third is left.
    EXPECT_EQ(lib->all_tracks().size(), 128u);
    Json status = scan();
    EXPECT_EQ(status["error"], "");
    EXPECT_EQ(lib->all_tracks().size(), 300u);
    EXPECT_EQ(lib->albums().size(), 1u);
}

}  // namespace
}  // namespace elvoria::library

namespace elvoria::library {
namespace {

TEST_F(Scan, ScanThatFailedAfterItsBatchesIsFinishedByAnUnchangedRescan) {
    // Exactly one batch: the failing file is the first of the next one.
    for (int i = 0; i < 64; ++i)
        testing::write_text(music / "a" / (std::to_string(100 + i) + ".mod"), "{}");
    testing::write_text(music / "b" / "bad.mod", R"({"fail":"reader exploded"})");
    EXPECT_EQ(scan()["error"], "reader exploded");
    lib->hide_junk = false;
    ASSERT_EQ(lib->all_tracks().size(), 64u);
    ASSERT_EQ(lib->albums().size(), 0u) << "the failed scan was meant to stop before the albums";

    // The next launch finds nothing new to read, yet the albums are still owed.
    fs::remove(music / "b" / "bad.mod");
    // A new Library has no memory of the failed scan, so the work still owed has to be found from
    // the database.
    open();
    EXPECT_EQ(scan()["error"], "");
    // The setting belongs to the Library object, and open() has just replaced it.
    lib->hide_junk = false;
    EXPECT_EQ(lib->albums().size(), 1u);
    EXPECT_EQ(lib->album(lib->album_ids().at(0)).value()["tracks"].size(),
              lib->all_tracks().size());
}

}  // namespace
}  // namespace elvoria::library

namespace elvoria::library {
namespace {

TEST_F(Scan, JunkMarksFollowTheConfiguredFoldersWhenNoRowChanges) {
    // The whole tree holds more modules than songs; one of its folders holds more songs.
    fs::path songs = music / "songs", chips = music / "chips";
    for (int i = 0; i < 10; ++i) testing::write_mp3(songs / (std::to_string(i) + ".mp3"));
    for (int i = 0; i < 3; ++i) testing::write_text(songs / (std::to_string(i) + ".mod"), "{}");
    for (int i = 0; i < 12; ++i) testing::write_text(chips / (std::to_string(i) + ".mod"), "{}");
    struct Step {
        std::vector<fs::path> folders;
        std::int64_t junk;
    };
    // Under music alone there are 10 songs against 15 modules, so nothing is junk. Once songs is
    // listed too, it is judged by itself, 10 against 3, and its 3 modules are marked. The repeated
    // step checks that the marks hold, and the last that they are taken back, all without a file
    // changing.
    const Step steps[] = {{{music}, 0}, {{music, songs}, 3}, {{music, songs}, 3}, {{music}, 0}};
    for (const auto& step : steps) {
        SCOPED_TRACE(step.folders.size());
        EXPECT_EQ(scan(step.folders)["error"], "");
        EXPECT_EQ(lib->junk_count(), step.junk);
    }
    // 10 + 3 + 12 files: listing a folder along with its parent does not store its files twice.
    EXPECT_EQ(by_path().size(), 25u);
}

TEST_F(Scan, TheWriteAheadLogLeftByAKilledScanIsGoneAfterTheNext) {
    for (int i = 0; i < 3; ++i) testing::write_mp3(music / (std::to_string(i) + ".mp3"));
    EXPECT_EQ(scan()["error"], "");
    // A new connection is opened for each question, because log mode is recorded in the database
    // file and this shows what the next program to open it would find.
    auto mode = [&] {
        sql::Db db(dir / "library.db");
        auto st = db.prepare("PRAGMA journal_mode");
        return st.step() ? st.get_text(0) : "";
    };
    EXPECT_EQ(mode(), "delete") << "the plain journal outside scans";
    // Changing the journal mode needs the database to itself, so the Library is closed first.
    lib.reset();
    {
        // What a scan killed mid-way leaves: the database in log mode.
        sql::Db db(dir / "library.db");
        db.exec("PRAGMA journal_mode = WAL");
    }
    // An assertion, because without log mode in place the rest of the test would pass without
    // showing anything.
    ASSERT_EQ(mode(), "wal");
    open();
    // Nothing changed: the scan writes nothing, yet the log goes.
    Json status = scan();
    EXPECT_EQ(status["error"], "");
    EXPECT_EQ(status["done"], 3);
    // The Library is closed before looking, so the mode and the missing log file are what remains
    // on disk after a normal exit.
    lib.reset();
    EXPECT_EQ(mode(), "delete");
    EXPECT_FALSE(fs::exists(dir / "library.db-wal"));
}

}  // namespace
}  // namespace elvoria::library
