// The wired page in Chromium against the fake Sonos household, as the PC window shows it
// and as a paired phone does: the real --nogui program and the browser run in the
// program's network namespace, the rooms in their own.
#include <gtest/gtest.h>
#include <signal.h>

#include "elvoria/sonos/http.hpp"
#include "elvoria/util/json.hpp"
#include "elvoria/util/process.hpp"
#include "tests/sonos/household.hpp"
#include "tests/support/library_db.hpp"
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

// The pitch rises with the track number, 340 Hz for track 1 and 420 Hz for track 3, so the files
// differ in sound as well as in tags.
void tone(const fs::path& out, const std::string& title, int track) {
    fs::create_directories(out.parent_path());
    util::RunOptions o;
    o.timeout = 60s;
    auto r = util::run({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                        "sine=frequency=" + std::to_string(300 + 40 * track) + ":duration=20",
                        "-metadata", "title=" + title, "-metadata", "artist=Testeur", "-metadata",
                        "album=Alpha", "-metadata", "track=" + std::to_string(track), out.string()},
                       o);
    ASSERT_EQ(r.exit_code, 0) << r.err;
}

// The parameter is the layout's name, handed to the browser script as its last argument.
class SonosPage : public ::testing::TestWithParam<const char*> {};

TEST_P(SonosPage, PickerPlaysDrivesGroupsRemembersAndReportsAGoneRoom) {
    const fs::path e2e = ELVORIA_E2E_DIR;
    if (!elvoria::testing::can_make_namespaces())
        GTEST_SKIP() << "needs root for network namespaces";
    if (!util::find_on_path("node") || !fs::exists("/usr/bin/chromium") ||
        !fs::exists(e2e / "node_modules/playwright-core"))
        GTEST_SKIP() << "node, chromium or playwright-core (npm ci in tests/e2e) missing";
    // This thread talks from the program's namespace; what it starts is put there too.
    elvoria::testing::Household house(std::vector<elvoria::testing::FakeRoom>{
        {"RINCON_A1400", "Kitchen"}, {"RINCON_B1400", "Bath"}});

    TempDir base;
    fs::path music = base / "Musique";
    for (int i = 1; i <= 3; ++i)
        tone(music / ("0" + std::to_string(i) + ".flac"), "Piste " + std::to_string(i), i);
    // The config has to be written before the program is spawned, since this file is how the ports
    // and the music folder reach it.
    const int port = free_port(), remote_port = free_port();
    write_text(
        base / "Elvoria" / "config.json",
        Json{{"music_folders", {music.string()}}, {"port", port}, {"remote_port", remote_port}}
            .dump());
    util::SpawnOptions so;
    // XDG_DATA_HOME makes base/Elvoria the program's data folder, which is why the config goes
    // there and nogui.txt and library.db are awaited there. The language is fixed because the last
    // check looks for a French message.
    so.env = {{"XDG_DATA_HOME", base.path().string()}, {"DISPLAY", ""}, {"ELVORIA_LANG", "fr"}};
    for (auto& kv : elvoria::testing::offline_services_env()) so.env.push_back(kv);
    const std::string ns = house.program_namespace();
    util::Child program =
        util::spawn({"ip", "netns", "exec", ns, elvoria::testing::PROGRAM, "--nogui"}, so);
    fs::path nogui = base / "Elvoria" / "nogui.txt";
    ASSERT_TRUE(wait_for([&] { return !pairing_code(read_text(nogui)).empty(); }, 30s));
    // Without this wait the browser could open the page before the three tracks are in the
    // library.
    ASSERT_TRUE(wait_for(
        [&] { return elvoria::testing::indexed_tracks(base / "Elvoria" / "library.db") >= 3; },
        60s));

    const std::string remote = "http://127.0.0.1:" + std::to_string(remote_port);
    std::string token;
    {
        sonos::Limits l;
        std::string body = Json{{"code", pairing_code(read_text(nogui))}, {"name", "Test"}}.dump();
        auto r = sonos::http_request(remote + "/remote/pair", "elvoria", l,
                                     {{"Content-Type", "application/json"}}, &body);
        // A reply without a token gives an empty string, so a refused pairing stops the test here
        // and shows the reply's body.
        token = Json::parse(r.body).value("token", "");
        ASSERT_FALSE(token.empty()) << r.body;
    }

    util::RunOptions ro;
    ro.timeout = 240s;
    ro.cwd = e2e.string();
    auto r = util::run({"ip", "netns", "exec", ns, "node", "sonos_page.mjs", remote, token,
                        "http://" + elvoria::testing::room_ip(0) + ":1401/", GetParam()},
                       ro);
    ::kill(program.pid(), SIGTERM);
    // The program is reaped before the script's result is asserted, so a failed run does not
    // return ahead of it.
    program.wait();
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    // The report is the last line that starts with a brace. For "log\n{...}" rfind gives 3 and
    // parsing starts at 4. With no such newline, npos + 1 wraps to 0 and the whole output is
    // parsed.
    Json report = Json::parse(r.out.substr(r.out.rfind("\n{") + 1));
    EXPECT_EQ(report["errors"], Json::array()) << report.dump(2);
    // The count is checked too, because the loop below would pass on an empty list.
    ASSERT_EQ(report["cases"].size(), 7u) << report.dump(2);
    for (const auto& c : report["cases"]) EXPECT_TRUE(c["ok"].get<bool>()) << c["name"];
    EXPECT_NE(report.value("message", "").find("Enceinte Kitchen injoignable"), std::string::npos)
        << report.dump(2);
}

INSTANTIATE_TEST_SUITE_P(Layouts, SonosPage, ::testing::Values("pc", "phone"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
