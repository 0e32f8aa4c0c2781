// The page in Chromium against the real --nogui program, with a fake Chromecast (TLS,
// CastV2, announced over mDNS) and Debian's shairport-sync as an AirPlay receiver. The
// program and the browser run in one network namespace, both devices in the other.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <iostream>

#include "elvoria/util/json.hpp"
#include "elvoria/util/process.hpp"
#include "tests/mdns/link.hpp"
#include "tests/outputs/fake_device.hpp"
#include "tests/support/library_db.hpp"
#include "tests/support/netns.hpp"
#include "tests/support/processes.hpp"
#include "tests/support/temp_dir.hpp"

using namespace elvoria;
using elvoria::testing::free_port;
using elvoria::testing::pairing_code;
using elvoria::testing::read_text;
using elvoria::testing::TempDir;
using elvoria::testing::wait_for;
using elvoria::testing::write_text;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Builds a complete scene for one page layout: tagged tones, a certificate, two network
// namespaces, an AirPlay receiver, a fake Chromecast with its mDNS announcement, then the headless
// program and a node script that drives the browser. Order matters, because the media and the
// configuration must be on disk and the devices launched before the program starts. What the
// script has to know travels in setup.json, and its verdict comes back as JSON at the end of its
// standard output. The receiver, the responder and the program are held in Running objects, which
// kill them however the test ends.
constexpr const char* PROGRAM_IP = "10.79.0.1";
constexpr const char* DEVICE_IP = "10.79.0.2";
constexpr const char* CAST_NAME = "Salon Cast";
constexpr const char* CAST_MODEL = "Google Nest Mini";
constexpr const char* AIRPLAY_NAME = "Cuisine AirPlay";
// Each track is a tone of its own, so that what the receiver plays tells which track it is.
constexpr int PITCHES[] = {440, 660, 880};
// Seconds, in step with PITCHES: the same index describes the same track in both tables, and the
// script receives the two of them.
constexpr double LENGTHS[] = {5, 10, 8};
// How long the fake Chromecast plays whatever it loads.
constexpr double CAST_SECONDS = 8;

// Tracks are numbered from 1 to 3 and index the tables at track - 1, so track 2 becomes a 660 Hz
// tone of 10 seconds. The assertion returns from this helper only; the calling test records the
// failure and goes on.
void tone(const fs::path& out, const std::string& title, int track) {
    fs::create_directories(out.parent_path());
    util::RunOptions o;
    o.timeout = 60s;
    // Loud and in stereo: the receiver's own volume may start well below full.
    const std::string wave = "0.8*sin(2*PI*" + std::to_string(PITCHES[track - 1]) + "*t)";
    auto r = util::run(
        {"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
         "aevalsrc=" + wave + "|" + wave + ":s=44100:d=" + std::to_string(LENGTHS[track - 1]),
         "-sample_fmt", "s16", "-metadata", "title=" + title, "-metadata", "artist=Testeur",
         "-metadata", "album=Ondes", "-metadata", "track=" + std::to_string(track), out.string()},
        o);
    ASSERT_EQ(r.exit_code, 0) << r.err;
}

// The daemon and the browser are looked up at fixed paths, the other tools through the search
// path. One absent tool is enough to skip the test.
bool tools_present() {
    for (const char* tool : {"node", "ffmpeg", "openssl", "shairport-sync", "dbus-daemon",
                             "dbus-send", "unshare", "python3"})
        if (!util::find_on_path(tool)) return false;
    return fs::exists("/usr/sbin/avahi-daemon") && fs::exists("/usr/bin/chromium") &&
           fs::exists(fs::path(ELVORIA_E2E_DIR) / "node_modules/playwright-core");
}

// A child killed with its process group when the test ends, early or not.
struct Running {
    util::Child child;
    // Kills only when there is a real process id. Locals are destroyed in reverse order, so these
    // children go before the namespaces and the temporary folder declared ahead of them.
    ~Running() {
        if (child.pid() > 0) child.kill();
    }
};

// The parameter is the layout name, handed to the script unchanged in setup.json.
class CastAirPlayPage : public ::testing::TestWithParam<const char*> {};

}  // namespace

TEST_P(CastAirPlayPage, PickerPlaysChainsAndReleasesOnBothFamilies) {
    if (!elvoria::testing::can_make_namespaces())
        GTEST_SKIP() << "needs root for network namespaces";
    if (!tools_present())
        GTEST_SKIP() << "needs node, chromium, playwright-core (npm ci in tests/e2e), ffmpeg, "
                        "openssl, shairport-sync, avahi-daemon and dbus";
    // Children are forked by one long-lived helper thread: made now, in our own namespace.
    util::spawn({"/bin/true"}).wait();
    TempDir base;
    fs::path music = base / "Musique";
    const char* titles[] = {"Grave", "Medium", "Aigu"};
    for (int i = 1; i <= 3; ++i)
        tone(music / ("0" + std::to_string(i) + ".flac"), titles[i - 1], i);
    {
        util::RunOptions o;
        o.timeout = 60s;
        // A self-signed certificate for the fake Chromecast's TLS. The key is written without a
        // passphrase (-nodes), so that the device can load it with nobody there to type one.
        auto r = util::run(
            {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
             "-nodes", "-days", "2", "-subj", "/CN=Chromecast", "-keyout",
             (base / "key.pem").string(), "-out", (base / "cert.pem").string()},
            o);
        ASSERT_EQ(r.exit_code, 0) << r.err;
    }

    // Has to exist before any device or the program is launched, since their command lines name
    // one side of it. The lambda below prefixes a command so that it runs on the devices' side.
    elvoria::testing::NamespacePair net('c', PROGRAM_IP, {DEVICE_IP});
    const auto devices_side = [&](std::vector<std::string> argv) { return net.in_second(argv); };

    // The AirPlay receiver: its own bus and avahi, in a mount namespace of its own.
    const fs::path receiver = base / "airplay";
    fs::create_directories(receiver);
    // The same number goes to the receiver here and to the script later, which is why it is chosen
    // once and kept.
    const int rtsp_port = free_port();
    // With private propagation, what the peer script mounts stays inside its own mount namespace
    // and does not show up on the host.
    Running airplay{util::spawn(
        devices_side({"unshare", "-m", "--propagation", "private",
                      std::string(ELVORIA_SOURCE_DIR) + "/tests/fakes/shairport_peer.sh",
                      receiver.string(), AIRPLAY_NAME, std::to_string(rtsp_port)}))};

    // The Chromecast and its announcement.
    elvoria::testing::FakeDevice cast("cast_device.py",
                                      Json{{"ip", DEVICE_IP},
                                           {"port", 8009},
                                           {"cert", (base / "cert.pem").string()},
                                           {"key", (base / "key.pem").string()},
                                           {"play_seconds", CAST_SECONDS},
                                           {"volume", 0.5}},
                                      base.path(), devices_side({}));
    // The announcement uses the port the running device reports, not the one requested above, so
    // the device must be created before this record is written.
    Json services = Json::array({Json{
        {"instance", "Chromecast-e1v0"},
        {"type", "_googlecast._tcp.local."},
        {"host", "e1v0.local."},
        {"port", cast.port()},
        {"addresses", {DEVICE_IP}},
        {"txt", {"id=e1v0", std::string("fn=") + CAST_NAME, std::string("md=") + CAST_MODEL}}}});
    write_text(base / "mdns.json", Json{{"ip", DEVICE_IP}, {"services", services}}.dump());
    util::SpawnOptions quiet;
    // Captured because the wait just below reads the responder's output for its "ready" line.
    quiet.capture_stdout = true;
    Running responder{util::spawn(
        devices_side({"python3", std::string(ELVORIA_SOURCE_DIR) + "/tests/fakes/mdns_responder.py",
                      (base / "mdns.json").string()}),
        quiet)};
    ASSERT_TRUE(elvoria::testing::Link::wait_line(responder.child, "ready", 20s));

    const int port = free_port(), remote_port = free_port();
    write_text(
        base / "Elvoria" / "config.json",
        Json{{"music_folders", {music.string()}}, {"port", port}, {"remote_port", remote_port}}
            .dump());
    util::SpawnOptions so;
    // XDG_DATA_HOME moves the program's data under the temporary folder: config.json is written
    // there beforehand, and nogui.txt and library.db are read from there afterwards.
    so.env = {{"XDG_DATA_HOME", base.path().string()}, {"DISPLAY", ""}, {"ELVORIA_LANG", "fr"}};
    for (auto& kv : elvoria::testing::offline_services_env()) so.env.push_back(kv);
    Running program{util::spawn(
        {"ip", "netns", "exec", net.first(), elvoria::testing::PROGRAM, "--nogui"}, so)};
    fs::path nogui = base / "Elvoria" / "nogui.txt";
    // The pairing code appearing in nogui.txt is the sign that the program is up. The three tones
    // must then be indexed before the browser looks for them.
    ASSERT_TRUE(wait_for([&] { return !pairing_code(read_text(nogui)).empty(); }, 30s));
    ASSERT_TRUE(wait_for(
        [&] { return elvoria::testing::indexed_tracks(base / "Elvoria" / "library.db") >= 3; },
        60s));

    // The address is loopback because the script is launched in the program's own namespace; the
    // devices are described by the address they have on the other side.
    Json setup{{"base", "http://127.0.0.1:" + std::to_string(remote_port)},
               {"code", pairing_code(read_text(nogui))},
               {"media_port", port},
               {"program_ip", PROGRAM_IP},
               {"cast", {{"name", CAST_NAME}, {"model", CAST_MODEL}, {"log", cast.log_path()}}},
               {"airplay",
                {{"name", AIRPLAY_NAME},
                 {"ip", DEVICE_IP},
                 {"port", rtsp_port},
                 {"pcm", (receiver / "pcm.raw").string()}}},
               {"titles", {titles[0], titles[1], titles[2]}},
               {"pitches", PITCHES},
               {"lengths", LENGTHS},
               {"cast_seconds", CAST_SECONDS},
               {"layout", GetParam()}};
    write_text(base / "setup.json", setup.dump());
    util::RunOptions ro;
    ro.timeout = 240s;
    ro.cwd = fs::path(ELVORIA_E2E_DIR).string();
    auto r = util::run({"ip", "netns", "exec", net.first(), "node", "cast_airplay_page.mjs",
                        (base / "setup.json").string()},
                       ro);
    ::kill(program.child.pid(), SIGTERM);
    // The signal is sent before the script's result is examined, so a clean stop is checked even
    // when the script failed. "ip netns exec" replaces itself with the command, so the process id
    // is the program's own.
    EXPECT_TRUE(wait_for([&] { return !program.child.running(); }, 20s)) << "no exit on SIGTERM";
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    // The report starts at the last line that opens with a brace. For "log\n{...}" the search
    // gives 3 and the text is cut from 4, past the line break.
    ASSERT_NE(r.out.rfind("\n{"), std::string::npos) << r.out << r.err;
    Json report = Json::parse(r.out.substr(r.out.rfind("\n{") + 1));
    EXPECT_EQ(report["errors"], Json::array()) << report.dump(2);
    // Failed cases are reported one by one by name, then the full report is dumped once rather
    // than with each of them.
    bool all = true;
    for (const auto& c : report["cases"]) {
        EXPECT_TRUE(c["ok"].get<bool>()) << c["name"];
        all = all && c["ok"].get<bool>();
    }
    if (!all) ADD_FAILURE() << report.dump(2);
    std::cout << "measured: " << report["measured"].dump() << "\n";
    // The loop above says nothing about cases that never ran; the exact count catches a script
    // that reports fewer. Adding a case to the script means changing this number.
    EXPECT_EQ(report["cases"].size(), 8u) << report.dump(2);
}

// The lambda puts the layout's own name at the end of the test name, "pc" or "phone", in place of
// an index. Each layout gets the whole scene built afresh.
INSTANTIATE_TEST_SUITE_P(Layouts, CastAirPlayPage, ::testing::Values("pc", "phone"),
                         [](const auto& info) { return std::string(info.param); });
