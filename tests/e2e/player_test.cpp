// The page's player as phone and PC users meet it: a real --nogui program whose library
// is written straight into its database (a few playable tones and a long album of
// tracks that only need to be listed), each script driving Chromium through a set of
// cases and reporting which held.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cctype>
#include <memory>

#include "elvoria/util/json.hpp"
#include "elvoria/util/process.hpp"
#include "tests/support/processes.hpp"
#include "tests/support/temp_dir.hpp"

using namespace elvoria;
using elvoria::testing::free_port;
using elvoria::testing::read_text;
using elvoria::testing::TempDir;
using elvoria::testing::wait_for;
using elvoria::testing::write_text;
using elvoria::testing::pairing_code;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Prepares one program for the whole suite, then runs a script against it in each test. A first
// launch creates the database and is stopped, the rows are written straight into the file, and a
// second launch serves them. Setup then pairs over HTTP and keeps the token that run_script()
// gives to the scripts. When node or Chromium is absent the token stays empty, and the tests skip
// on that.
constexpr int LONG_ALBUM = 3000;
constexpr int PLAYABLE = 7;  // four in "Alpha", the first three of "Longue file"
// Used for the generated files and for their database rows, so the two agree.
constexpr double TONE_SECONDS = 20;

// Numbered from 0, so the seven tones run from 300 to 540 Hz. No tags are written, because titles
// and artists come from the database rows.
void tone(const fs::path& out, int n) {
    util::RunOptions o;
    o.timeout = 60s;
    auto r = util::run({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                        "sine=frequency=" + std::to_string(300 + 40 * n) +
                            ":duration=" + std::to_string(static_cast<int>(TONE_SECONDS)),
                        out.string()},
                       o);
    ASSERT_EQ(r.exit_code, 0) << r.err;
}

std::string lower(std::string s) {
    // The cast to unsigned char is needed: std::tolower is undefined for negative values, which
    // bytes above 127 may be when char is signed.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Owns the connection and closes it on leaving the scope. It must not be copied, or the same
// handle would be closed twice.
struct Db {
    sqlite3* h = nullptr;
    explicit Db(const fs::path& p) { sqlite3_open(p.c_str(), &h); }
    ~Db() { sqlite3_close(h); }
    void exec(const std::string& sql) {
        char* err = nullptr;
        if (sqlite3_exec(h, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
            // The message belongs to SQLite, so it is copied before being freed and the copy goes
            // into the exception.
            std::string msg = err ? err : "?";
            sqlite3_free(err);
            throw std::runtime_error(msg);
        }
    }
};

struct Album {
    std::string title, artist;
    int tracks;
};

// Albums and tracks as a scan would have left them; tracks past the playable files
// point at paths that do not exist.
void write_library(const fs::path& db_path, const std::vector<fs::path>& files) {
    Db db(db_path);
    // One transaction for the 3004 track rows and two album rows; otherwise SQLite would commit
    // after each insert, which is far slower.
    db.exec("BEGIN");
    sqlite3_stmt* track = nullptr;
    sqlite3_prepare_v2(db.h,
                       "INSERT INTO tracks (path, subsong, mtime, title, artist, album_artist, "
                       "album, album_key, track_no, disc_no, year, genre, duration, added_at, "
                       "kind, codec, sample_rate, bits) VALUES (?, 0, 1, ?, ?, ?, ?, ?, ?, 1, "
                       "'2001', 'Test', ?, 1700000000, 'audio', 'FLAC', 44100, 16)",
                       -1, &track, nullptr);
    sqlite3_stmt* album = nullptr;
    sqlite3_prepare_v2(db.h,
                       "INSERT INTO albums (key, title, artist, year, track_count, duration, "
                       "cover_track_id, added_at, retro) VALUES (?, ?, ?, '2001', ?, ?, ?, "
                       "1700000000, 0)",
                       -1, &album, nullptr);
    // Runs on across both albums, so the second one starts with the files the first one left.
    std::size_t next_file = 0;
    for (const Album& a : {Album{"Alpha", "Aaa", 4}, Album{"Longue file", "Bbb", LONG_ALBUM}}) {
        // Lowercase artist, the byte 0x1f, lowercase title: "bbb", separator, "longue file". Track
        // rows carry the same key as their album row, which ties them together.
        std::string key = lower(a.artist) + "\x1f" + lower(a.title);
        sqlite3_int64 first = 0;
        for (int n = 1; n <= a.tracks; ++n) {
            // Alpha takes files 0 to 3. The long album takes 4 to 6 for its tracks 1 to 3; at
            // track 4 the index is 7, the list is used up, and a path under /nowhere is made
            // instead.
            std::string path = next_file < files.size() && n <= 4
                                   ? files[next_file++].string()
                                   : "/nowhere/" + a.title + "/" + std::to_string(n) + ".flac";
            std::string title = a.title + " " + std::to_string(n);
            double duration = path.starts_with("/nowhere") ? 180.0 : TONE_SECONDS;
            // SQLITE_TRANSIENT makes SQLite copy the text, so these strings may go out of scope at
            // the end of the turn.
            sqlite3_bind_text(track, 1, path.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(track, 2, title.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(track, 3, a.artist.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(track, 4, a.artist.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(track, 5, a.title.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(track, 6, key.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_int(track, 7, n);
            sqlite3_bind_double(track, 8, duration);
            if (sqlite3_step(track) != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db.h));
            // A statement must be reset before it can be bound and run again. Old bindings survive
            // a reset, but all eight are set anew on the next turn.
            sqlite3_reset(track);
            // The album row refers to its first track for the cover, so the row id is kept here,
            // before later inserts replace it.
            if (n == 1) first = sqlite3_last_insert_rowid(db.h);
        }
        sqlite3_bind_text(album, 1, key.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(album, 2, a.title.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(album, 3, a.artist.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int(album, 4, a.tracks);
        sqlite3_bind_double(album, 5, a.tracks * 60.0);
        sqlite3_bind_int64(album, 6, first);
        if (sqlite3_step(album) != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db.h));
        sqlite3_reset(album);
    }
    // Both statements must be finalized before the connection closes: sqlite3_close refuses while
    // one is still open.
    sqlite3_finalize(track);
    sqlite3_finalize(album);
    db.exec("COMMIT");
}

// The state is static because setup runs once for the suite. The program is not restarted between
// tests, so what one script changes in it can still be there for the next.
class PlayerPage : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // Leaving early is not reported here; the empty token makes run_script() skip instead.
        if (!util::find_on_path("node") || !fs::exists("/usr/bin/chromium")) return;
        base_ = std::make_unique<TempDir>();
        fs::path files = *base_ / "Fichiers";
        fs::create_directories(files);
        std::vector<fs::path> tones;
        for (int n = 0; n < PLAYABLE; ++n) {
            tones.push_back(files / ("tone" + std::to_string(n) + ".flac"));
            tone(tones.back(), n);
        }
        remote_port_ = free_port();
        int media_port = free_port();
        while (media_port == remote_port_) media_port = free_port();
        // No music folder: nothing rescans (and so prunes) the rows written below.
        Json config = {{"port", media_port}, {"remote_port", remote_port_}, {"volume", 0.35}};
        fs::path data = *base_ / "Elvoria";
        write_text(data / "config.json", config.dump());
        util::SpawnOptions so;
        so.env = {
            {"XDG_DATA_HOME", base_->path().string()}, {"DISPLAY", ""}, {"ELVORIA_LANG", "fr"}};
        {
            // This launch only serves to create the database with its tables. It is stopped and
            // waited for before write_library() opens the file, and the result is asserted after
            // that, so a failure leaves no process behind.
            util::Child first = util::spawn({elvoria::testing::PROGRAM, "--nogui"}, so);
            bool up =
                wait_for([&] { return !pairing_code(read_text(data / "nogui.txt")).empty(); }, 30s);
            ::kill(first.pid(), SIGTERM);
            first.wait();
            ASSERT_TRUE(up) << read_text(data / "nogui.txt");
        }
        write_library(data / "library.db", tones);
        // Without this, the wait below would be satisfied at once by the code from the first
        // launch.
        fs::remove(data / "nogui.txt");
        program_ =
            std::make_unique<util::Child>(util::spawn({elvoria::testing::PROGRAM, "--nogui"}, so));
        ASSERT_TRUE(
            wait_for([&] { return !pairing_code(read_text(data / "nogui.txt")).empty(); }, 30s));
        std::string code = pairing_code(read_text(data / "nogui.txt"));
        util::RunOptions ro;
        ro.timeout = 30s;
        // Pairs through node's fetch. With -e there is no script file, so process.argv[1] is
        // already the first argument, the base address, and [2] is the code.
        auto r = util::run({"node", "-e",
                            "fetch(process.argv[1] + '/remote/pair', {method: 'POST', body: "
                            "JSON.stringify({code: process.argv[2], name: 'Test'})}).then((r) => "
                            "r.json()).then((j) => console.log(j.token || ''))",
                            base_url(), code},
                           ro);
        // A reply without a token prints an empty line, which then fails the length check along
        // with the output.
        token_ = r.out.substr(0, r.out.find('\n'));
        ASSERT_EQ(token_.size(), 43u) << r.out << r.err;
    }

    // Also runs when setup gave up early, hence the test on the pointer. The program must have
    // ended before its data folder is removed.
    static void TearDownTestSuite() {
        if (program_) {
            ::kill(program_->pid(), SIGTERM);
            program_->wait();
        }
        program_.reset();
        base_.reset();
    }

    static std::string base_url() { return "http://127.0.0.1:" + std::to_string(remote_port_); }

    // Runs one script and checks every case it reports.
    void run_script(const std::string& script) {
        // The skip returns from this helper alone, so a test must do nothing after calling it.
        if (token_.empty()) GTEST_SKIP() << "node or chromium missing";
        util::RunOptions ro;
        ro.timeout = 240s;
        ro.cwd = ELVORIA_E2E_DIR;
        // Tells the script how long the album is, so the number is set in one place.
        ro.env = {{"LONG_ALBUM", std::to_string(LONG_ALBUM)}};
        auto r = util::run({"node", script, base_url(), token_}, ro);
        ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
        // Takes the last line that opens with a brace. When there is none, the whole output is
        // parsed, which covers a report printed on the very first line.
        auto brace = r.out.rfind("\n{");
        Json report = Json::parse(r.out.substr(brace == std::string::npos ? 0 : brace + 1));
        EXPECT_EQ(report["errors"], Json::array()) << report.dump(2);
        // A script that reports no case at all would otherwise pass, since the loop below would
        // have nothing to check.
        ASSERT_FALSE(report["cases"].empty());
        for (const auto& c : report["cases"])
            EXPECT_TRUE(c["ok"].get<bool>())
                << c["name"].get<std::string>() << ": " << c["detail"].dump();
    }

    static inline std::unique_ptr<TempDir> base_;
    static inline std::unique_ptr<util::Child> program_;
    static inline int remote_port_ = 0;
    static inline std::string token_;
};

}  // namespace

TEST_F(PlayerPage, LongQueueStaysSmallInTheDocumentAndReordersByTouch) {
    run_script("player_queue.mjs");
}

TEST_F(PlayerPage, RemembersQueueAndShowsTheRealVolume) {
    run_script("player_memory.mjs");
}

TEST_F(PlayerPage, PhoneSheetAndTouchLayouts) {
    run_script("player_sheet.mjs");
}

TEST_F(PlayerPage, LockScreenShowsAndDrivesThePlayer) {
    run_script("player_lockscreen.mjs");
}
