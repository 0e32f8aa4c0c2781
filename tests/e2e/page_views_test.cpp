// The page's views, settings and failure states in Chromium against the real program:
// each script starts its own headless program and prints the checks it passed and
// the ones that failed.
#include <gtest/gtest.h>

#include "elvoria/util/json.hpp"
#include "elvoria/util/process.hpp"
#include "tests/playback/retro_fixtures.hpp"
#include "tests/support/processes.hpp"
#include "tests/support/temp_dir.hpp"

using namespace elvoria;
using elvoria::testing::TempDir;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Builds small music libraries with ffmpeg and lets one Node script per test drive the page
// against the program. A Tag describes one tone, tone() writes it, and run_script() starts the
// script with the program, a work folder and the music folder. The script's JSON report decides
// the outcome. The files have to be in place before run_script(), because the music folder is
// handed over as it stands. Each test first asks browser_ready() and is skipped when a tool is
// missing.
struct Tag {
    // Tags are filled by position, so the order of these fields matters to every call below.
    // Values left off the end keep their defaults: track 1, disc 1 and 6 seconds.
    std::string title, artist, album, genre;
    int track = 1, disc = 1;
    double seconds = 6;
};

void tone(const fs::path& out, const Tag& tag) {
    fs::create_directories(out.parent_path());
    util::RunOptions o;
    o.timeout = 60s;
    // The pitch depends on the track alone, from 330 Hz for track 1 to 1950 Hz for track 55, so
    // equal track numbers on two discs sound the same.
    std::vector<std::string> cmd = {"ffmpeg",
                                    "-v",
                                    "error",
                                    "-y",
                                    "-f",
                                    "lavfi",
                                    "-i",
                                    "sine=frequency=" + std::to_string(300 + 30 * tag.track) +
                                        ":duration=" + std::to_string(tag.seconds),
                                    "-metadata",
                                    "title=" + tag.title,
                                    "-metadata",
                                    "artist=" + tag.artist,
                                    "-metadata",
                                    "album=" + tag.album,
                                    "-metadata",
                                    "track=" + std::to_string(tag.track),
                                    "-metadata",
                                    "disc=" + std::to_string(tag.disc)};
    // An empty genre adds no option. An empty album is still passed as "album=", which ffmpeg
    // treats as no tag, and that is what the albums named after their folders rely on.
    if (!tag.genre.empty()) cmd.insert(cmd.end(), {"-metadata", "genre=" + tag.genre});
    // The output path goes last because ffmpeg applies options to the file that follows them.
    cmd.push_back(out.string());
    auto r = util::run(cmd, o);
    ASSERT_EQ(r.exit_code, 0) << r.err;
}

bool browser_ready() {
    return util::find_on_path("node") && fs::exists("/usr/bin/chromium") &&
           fs::exists(fs::path(ELVORIA_E2E_DIR) / "node_modules" / "axe-core");
}

// Runs one script and expects every one of its checks to pass.
void run_script(const std::string& script, const fs::path& work, const fs::path& music,
                const std::vector<std::string>& more = {}) {
    util::RunOptions ro;
    ro.timeout = 600s;
    ro.cwd = ELVORIA_E2E_DIR;
    // The scripts receive their arguments by position, with any extra ones after the music folder.
    std::vector<std::string> command = {"node", script, elvoria::testing::PROGRAM, work.string(),
                                        music.string()};
    command.insert(command.end(), more.begin(), more.end());
    auto r = util::run(command, ro);
    ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
    // The last match is taken, so braces or reports printed earlier do no harm. The object must
    // start with the "passed" key, and nothing but white space may follow it, since all the rest
    // is parsed.
    auto at = r.out.rfind("{\"passed\"");
    ASSERT_NE(at, std::string::npos) << r.out << r.err;
    Json report = Json::parse(r.out.substr(at));
    EXPECT_EQ(report["failures"], Json::array()) << report.dump(2);
    // A script that ran no check would also have no failures, so at least one passed check is
    // required.
    EXPECT_FALSE(report["passed"].empty()) << report.dump(2);
}

}  // namespace

TEST(PageViews, LibraryViewsKeyboardSearchMotionAndFailures) {
    if (!browser_ready()) GTEST_SKIP() << "node, chromium or the e2e packages missing";
    TempDir base;
    fs::path music = base / "Musique";
    // Both discs have tracks 1 and 2, so only the disc number can put the four titles in order.
    tone(music / "Duo" / "1-1.flac", {"Un A", "Duo", "Deux disques", "Jazz", 1, 1});
    tone(music / "Duo" / "1-2.flac", {"Deux A", "Duo", "Deux disques", "Jazz", 2, 1});
    tone(music / "Duo" / "2-1.flac", {"Un B", "Duo", "Deux disques", "Jazz", 1, 2});
    tone(music / "Duo" / "2-2.flac", {"Deux B", "Duo", "Deux disques", "Jazz", 2, 2});
    tone(music / "Road Trip" / "01.mp3", {"Highway", "The Testers", "Road Trip", "", 1, 1});
    tone(music / "Fragile" / "01.flac", {"Cassé", "Verre", "Fragile", "", 1, 1});
    tone(music / "Fragile" / "02.flac", {"Solide", "Verre", "Fragile", "", 2, 1});
    // Spoilt by the script once indexed.
    tone(music / "Rayures" / "01.mp3", {"Sillon", "Verre", "Rayures", "", 1, 1});
    // Albums with no album tag, named after folders of the same name.
    tone(music / "Hubbard" / "C64" / "01.mp3", {"Monty", "Hubbard", "", "", 1, 1});
    tone(music / "Galway" / "C64" / "01.mp3", {"Wizball", "Galway", "", "", 1, 1});
    // More matches than the program returns for one search.
    for (int i = 1; i <= 55; ++i) {
        // Two digits keep the files in numeric order by name. For 7 the name is "07.mp3", and its
        // first two characters give the title "Refrain 07".
        char name[16];
        std::snprintf(name, sizeof name, "%02d.mp3", i);
        // The final 1 is the length in seconds, which keeps the 55 files quick to write and small.
        tone(music / "Cinquante" / name,
             {"Refrain " + std::string(name, 2), "Chorale", "Cinquante", "", i, 1, 1});
    }
    fs::create_directories(music / "Modules");
    elvoria::testing::write_mod(music / "Modules" / "square.mod");
    fs::create_directories(music / "C64");
    elvoria::testing::write_psid(music / "C64" / "tone.sid");
    run_script("page_library.mjs", base / "work", music);
}

TEST(PageViews, SettingsFirstRunEmptyStatesAndLanguage) {
    if (!browser_ready()) GTEST_SKIP() << "node, chromium or the e2e packages missing";
    TempDir base;
    fs::path music = base / "Vide";
    // The folder exists but holds nothing, so the case is an empty library and not a missing
    // folder.
    fs::create_directories(music);
    run_script("page_settings.mjs", base / "work", music);
}

TEST(PageViews, ACopiedAlbumAppearsWithoutAClick) {
    if (!browser_ready()) GTEST_SKIP() << "node, chromium or the e2e packages missing";
    TempDir base;
    fs::path music = base / "Musique";
    tone(music / "Ancien" / "01.mp3", {"Premier", "Groupe", "Déjà là", "", 1, 1});
    // The new album is made outside the music folder, so the library starts with one album only.
    // The script gets the staged folder as its extra argument.
    for (int i = 1; i <= 3; ++i)
        tone(base / "staged" / ("0" + std::to_string(i) + ".mp3"),
             {"Neuf " + std::to_string(i), "Groupe", "Tout neuf", "", i, 1});
    run_script("page_watch.mjs", base / "work", music, {(base / "staged").string()});
}

TEST(PageViews, PlayerBarTrackListsSpeakerPickerAndAccessibility) {
    if (!browser_ready()) GTEST_SKIP() << "node, chromium or the e2e packages missing";
    TempDir base;
    fs::path music = base / "Musique";
    const char* titles[] = {"Aube", "Brume", "Ciel", "Dune", "Écume"};
    // The index starts at 0 and the tracks at 1, so "Aube" becomes track 1 in 01.mp3 and "Écume"
    // track 5 in 05.mp3.
    for (int i = 0; i < 5; ++i)
        tone(music / "Cinq" / ("0" + std::to_string(i + 1) + ".mp3"), {titles[i], "Quintette", "Cinq", "", i + 1, 1});
    // Title, artist and album are all long here, so each text of the player bar has a case that
    // may not fit, next to the short ones above.
    tone(music / "Long" / "01.mp3",
         {"Un titre de morceau vraiment très long qui ne tient jamais dans la barre",
          "Un ensemble au nom tout aussi long que son morceau",
          "Un titre d'album vraiment très long pour la barre", "", 1, 1});
    run_script("page_controls.mjs", base / "work", music);
}
