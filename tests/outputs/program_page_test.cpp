// The real program (--nogui) in a network namespace with gmediarender beside it: a paired
// phone page moves an album to the renderer, which fetches the tracks, and the page chains
// them. Chromium runs in the program's namespace.
#include <gtest/gtest.h>
#include <signal.h>

#include <regex>

#include "elvoria/util/json.hpp"
#include "elvoria/util/process.hpp"
#include "tests/outputs/renderer_net.hpp"
#include "tests/support/library_db.hpp"
#include "tests/support/processes.hpp"
#include "tests/support/temp_dir.hpp"

using namespace elvoria;
using elvoria::testing::RendererNet;
using elvoria::testing::TempDir;
using elvoria::testing::pairing_code;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Writes four seconds of sine wave at 300 + 40 * track Hz, so track 1 sounds at 340 Hz and track 2
// at 380 Hz. Artist and album are the same in each file, which makes them one album; title and
// track number tell them apart. A failed ASSERT leaves this helper alone, not the test that called
// it.
void tone(const fs::path& out, const std::string& title, int track) {
    fs::create_directories(out.parent_path());
    util::RunOptions o;
    o.timeout = 60s;
    auto r = util::run({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                        "sine=frequency=" + std::to_string(300 + 40 * track) + ":duration=4",
                        "-metadata", "title=" + title, "-metadata", "artist=Trio", "-metadata",
                        "album=Salle", "-metadata", "track=" + std::to_string(track), out.string()},
                       o);
    ASSERT_EQ(r.exit_code, 0) << r.err;
}

}  // namespace

TEST(ProgramPage, PhoneMovesAnAlbumToARendererThatChainsItsTracks) {
    const fs::path source = ELVORIA_SOURCE_DIR;
    if (!elvoria::testing::can_run_gmediarender() || !util::find_on_path("node") ||
        !fs::exists("/usr/bin/chromium") || !util::find_on_path("ffmpeg") ||
        !fs::exists(source / "tests/e2e/node_modules/playwright-core"))
        GTEST_SKIP() << "needs root, gmediarender, ffmpeg, node, chromium and playwright-core";
    TempDir base;
    fs::path music = base / "Musique";
    tone(music / "Salle" / "01.mp3", "Un", 1);
    tone(music / "Salle" / "02.mp3", "Deux", 2);
    // Declared after base so that it is destroyed first: the renderer writing its log under base
    // is stopped before base goes.
    RendererNet net(base / "gmediarender.log");
    const std::string ns = net.program_namespace();

    // The page is opened on remote_port, while the track URLs handed to the renderer must carry
    // port.
    const int port = 21000, remote_port = 21001;
    Json config = {
        {"music_folders", {music.string()}}, {"port", port}, {"remote_port", remote_port}};
    elvoria::testing::write_text(base / "Elvoria" / "config.json", config.dump());
    util::SpawnOptions so;
    // XDG_DATA_HOME makes base the data directory, which is why config.json is written under base
    // / "Elvoria" before the start and nogui.txt and library.db are looked for there.
    so.env = {{"XDG_DATA_HOME", base.path().string()}, {"DISPLAY", ""}, {"ELVORIA_LANG", "fr"}};
    for (auto& kv : elvoria::testing::offline_services_env()) so.env.push_back(kv);
    util::Child program =
        util::spawn({"ip", "netns", "exec", ns, elvoria::testing::PROGRAM, "--nogui"}, so);
    fs::path nogui = base / "Elvoria" / "nogui.txt";
    // The pairing code is given to the page script below, so nothing can go on until the file
    // holds one.
    ASSERT_TRUE(elvoria::testing::wait_for(
        [&] { return !pairing_code(elvoria::testing::read_text(nogui)).empty(); }, 30s));
    // The album list is rebuilt once the scan ends.
    ASSERT_TRUE(elvoria::testing::wait_for(
        [&] { return elvoria::testing::scanned(base / "Elvoria" / "library.db", 2); }, 60s));

    util::RunOptions ro;
    ro.timeout = 240s;
    // Node runs in the program's namespace, so the loopback address reaches the program. The
    // script takes, in order, the page, the pairing code, the renderer's address and the name it
    // should show.
    auto r = util::run(
        {"ip", "netns", "exec", ns, "node", (source / "tests/outputs/program_page.mjs").string(),
         "http://127.0.0.1:" + std::to_string(remote_port),
         pairing_code(elvoria::testing::read_text(nogui)),
         std::string("http://") + RendererNet::RENDERER_IP + ":" +
             std::to_string(RendererNet::PORT),
         "Elvoria test renderer"},
        ro);
    ::kill(program.pid(), SIGTERM);
    // Stopped and reaped before the results are checked, because a failed ASSERT returns from the
    // test at once.
    program.wait();
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // Text may precede the report, so parsing starts at the first brace. Without one, substr would
    // throw instead of showing the output.
    ASSERT_NE(r.out.find('{'), std::string::npos) << r.out << r.err;
    Json report = Json::parse(r.out.substr(r.out.find('{')));
    EXPECT_TRUE(report["paired"].get<bool>()) << report.dump(2);
    EXPECT_EQ(report["errors"], Json::array()) << report.dump(2);
    EXPECT_EQ(report["chosen"], "Elvoria test renderer") << report.dump(2);
    EXPECT_NE(report["headings"].dump().find("DLNA"), std::string::npos) << report.dump(2);
    ASSERT_EQ(report["uris"].size(), 2u);
    // The renderer fetches from its own namespace, so a loopback URL would be useless to it: the
    // host must be the program's address there. regex_match wants the whole URI, so nothing may
    // follow ".mp3".
    const std::regex track("http://10\\.79\\.0\\.1:21000/m/[^/]+/track/[0-9]+\\.mp3");
    for (const auto& uri : report["uris"])
        EXPECT_TRUE(std::regex_match(uri.get<std::string>(), track)) << report.dump(2);
    EXPECT_NE(report["uris"][0], report["uris"][1]) << "the second track was chained";
    EXPECT_EQ(report["now"], "Un");
    EXPECT_EQ(report["moved_paused"], "PAUSED_PLAYBACK") << "moved as it stood: paused";
    EXPECT_TRUE(report["local_paused"].get<bool>()) << "the phone's own audio stopped";
    EXPECT_EQ(report["after_release"], "STOPPED") << report.dump(2);
}
