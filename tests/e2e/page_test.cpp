// The interface page as a phone user meets it: a real --nogui program on a generated
// library, paired and driven in Chromium.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include "elvoria/util/json.hpp"
#include "elvoria/util/process.hpp"
#include "tests/playback/retro_fixtures.hpp"
#include "tests/support/library_db.hpp"
#include "tests/support/processes.hpp"
#include "tests/support/temp_dir.hpp"

using namespace elvoria;
using elvoria::testing::read_text;
using elvoria::testing::TempDir;
using elvoria::testing::free_port;
using elvoria::testing::indexed_tracks;
using elvoria::testing::wait_for;
using elvoria::testing::write_text;
using elvoria::testing::pairing_code;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A tagged tone in any format ffmpeg writes.
void tone(const fs::path& out, const std::string& title, const std::string& artist,
          const std::string& album, int track) {
    // ffmpeg does not create missing folders, so the parent has to exist first.
    fs::create_directories(out.parent_path());
    util::RunOptions o;
    o.timeout = 60s;
    // The pitch follows the track number, 340 Hz for track 1 and 380 Hz for track 2, and each tone
    // lasts 6 seconds. ffmpeg picks the format from the extension of the output file.
    auto r = util::run({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                        "sine=frequency=" + std::to_string(300 + 40 * track) + ":duration=6",
                        "-metadata", "title=" + title, "-metadata", "artist=" + artist,
                        "-metadata", "album=" + album, "-metadata", "track=" + std::to_string(track),
                        out.string()},
                       o);
    // A failure here returns from this helper only. The test is marked as failed but carries on
    // with its next line.
    ASSERT_EQ(r.exit_code, 0) << r.err;
}

}  // namespace

TEST(Page, PhonePairsBrowsesAndPlaysOrdinaryAndRetroMusic) {
    if (!util::find_on_path("node") || !fs::exists("/usr/bin/chromium"))
        GTEST_SKIP() << "node or chromium missing";
    TempDir base;
    fs::path music = base / "Musique";
    // Three tagged tones and three retro files make the 6 tracks the scan is awaited for below.
    // Changing the files means changing that number too.
    tone(music / "Nocturnes" / "01.flac", "Première", "Léa Martin", "Nocturnes", 1);
    tone(music / "Nocturnes" / "02.flac", "Deuxième", "Léa Martin", "Nocturnes", 2);
    tone(music / "Road Trip" / "01.mp3", "Highway", "The Testers", "Road Trip", 1);
    fs::create_directories(music / "Modules");
    elvoria::testing::write_mod(music / "Modules" / "square.mod");
    fs::create_directories(music / "C64");
    elvoria::testing::write_psid(music / "C64" / "tone.sid");
    fs::create_directories(music / "MIDI");
    elvoria::testing::write_midi(music / "MIDI" / "note.mid", 16);

    const int port = free_port(), remote_port = free_port();
    Json config = {{"music_folders", {music.string()}}, {"port", port}, {"remote_port", remote_port}};
    write_text(base / "Elvoria" / "config.json", config.dump());
    util::SpawnOptions so;
    // With XDG_DATA_HOME set to the temporary folder, the program uses the Elvoria folder where
    // the configuration was just written. French is fixed because a message is compared word for
    // word.
    so.env = {{"XDG_DATA_HOME", base.path().string()}, {"DISPLAY", ""}, {"ELVORIA_LANG", "fr"}};
    for (auto& kv : elvoria::testing::offline_services_env()) so.env.push_back(kv);
    util::Child program = util::spawn({elvoria::testing::PROGRAM, "--nogui"}, so);
    fs::path nogui = base / "Elvoria" / "nogui.txt";
    // The wait is for a readable code, not just for the file, which could exist before the code is
    // in it.
    ASSERT_TRUE(wait_for([&] { return !pairing_code(read_text(nogui)).empty(); }, 30s));
    std::string code = pairing_code(read_text(nogui));
    // The headless launch indexes the music folder by itself, and rebuilds the album list
    // once the scan ends.
    ASSERT_TRUE(wait_for(
        [&] { return elvoria::testing::scanned(base / "Elvoria" / "library.db", 6); }, 60s))
        << indexed_tracks(base / "Elvoria" / "library.db");

    fs::path shots = base / "shots";
    fs::create_directories(shots);
    util::RunOptions ro;
    ro.timeout = 240s;
    ro.cwd = ELVORIA_E2E_DIR;
    // The script reaches the program through its remote port and pairs with the code read above,
    // as another device would.
    auto r = util::run({"node", "page_flow.mjs", "http://127.0.0.1:" + std::to_string(remote_port),
                        code, shots.string(), "*"},
                       ro);
    ::kill(program.pid(), SIGTERM);
    // SIGTERM asks the program to end and this waits until it has. Both come before the
    // assertions, so a failing script does not leave it running.
    program.wait();
    ASSERT_EQ(r.exit_code, 0) << r.err;
    Json report = Json::parse(r.out.substr(r.out.find('{')));
    // The screenshots vanish with the temporary folder unless this variable names a place to copy
    // them to. That happens before the checks on the report, so they are kept when one of those
    // fails.
    if (const char* keep = std::getenv("ELVORIA_KEEP_SCREENSHOTS"))
        fs::copy(shots, keep, fs::copy_options::overwrite_existing | fs::copy_options::recursive);

    EXPECT_TRUE(report["paired"].get<bool>()) << report.dump(2);
    EXPECT_EQ(report["wrong_code"], "Code incorrect ou expiré : demandez un nouveau code sur le PC");
    EXPECT_EQ(report["errors"], Json::array()) << report.dump(2);
    std::vector<std::string> titles = report["albums"];
    for (const char* album : {"Nocturnes", "Road Trip"})
        EXPECT_NE(std::find(titles.begin(), titles.end(), album), titles.end()) << report.dump(2);
    // Two ordinary albums and one album for each retro folder at least.
    EXPECT_GE(titles.size(), 5u) << report.dump(2);
    // Each album must have played without an error, listed at least one track, moved past 0.5 and
    // shown a title. The same rule applies to ordinary and retro music.
    for (const auto& played : report["played"]) {
        EXPECT_TRUE(played["error"].is_null()) << played.dump();
        EXPECT_GT(played["tracks"].get<int>(), 0) << played.dump();
        EXPECT_GT(played["played"].get<double>(), 0.5) << played.dump();
        EXPECT_FALSE(played["title"].get<std::string>().empty()) << played.dump();
    }
    // The last album played was an ordinary one (listed last by title): half-way is ~3 s.
    double duration = report["seek"]["duration"], at = report["seek"]["at"];
    // For a 6-second tone this accepts a position from 2 to 4 seconds, which leaves room for
    // playback going on after the seek.
    EXPECT_NEAR(at, duration / 2, 1.0) << report["seek"].dump();
    // The list must match exactly, so a search that also returned another title would fail.
    EXPECT_EQ(report["search"], Json::array({"Highway"}));
    // The move takes the last title to the front, and the other two must keep their order.
    EXPECT_EQ(report["playlist"]["before"], Json::array({"Première", "Deuxième", "Highway"}));
    EXPECT_EQ(report["playlist"]["after"], Json::array({"Highway", "Première", "Deuxième"}));
}
