// What the owner of a headless service does from a terminal: codes for more phones,
// music folders, and what the service says on its own output.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <memory>
#include <thread>

#include "elvoria/util/json.hpp"
#include "elvoria/util/process.hpp"
#include "tests/support/netns.hpp"
#include "tests/support/processes.hpp"
#include "tests/support/temp_dir.hpp"

using namespace elvoria;
using elvoria::testing::pairing_code;
using elvoria::testing::PROGRAM;
using elvoria::testing::read_text;
using elvoria::testing::TempDir;
using elvoria::testing::wait_for;
using elvoria::testing::write_text;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Both addresses exist only on the pair of namespaces that isolate() makes. The expected output is
// matched as text against SERVICE_IP through address_line, so the two must agree.
const char* const SERVICE_IP = "10.231.7.1";
const char* const PHONE_IP = "10.231.7.2";
// Matched word for word in nogui.txt, which is why SetUp fixes ELVORIA_LANG to "fr".
const std::string NO_CODE =
    "Aucun code de jumelage valide : pour en obtenir un, lancez elvoria --pair";

// The service in a namespace of its own with a LAN address; phones in the other one.
struct Owner : ::testing::Test {
    TempDir base;
    // The program receives base as XDG_DATA_HOME and keeps its files in the Elvoria folder below
    // it, so this path and the env entry must change together.
    fs::path data = base / "Elvoria";
    // Null until isolate() has succeeded. inside() accepts null and then uses the ordinary
    // network, but phone() dereferences it, so a test must call isolate() before any phone
    // request.
    std::unique_ptr<elvoria::testing::NamespacePair> net;
    std::vector<std::pair<std::string, std::string>> env;
    // A default Child means that no service was started or that stop() has already collected it.
    util::Child service;

    void SetUp() override {
        // The service and every command given through run() share this environment, so both find
        // the same data folder and speak the same language.
        env = {{"XDG_DATA_HOME", base.path().string()},
               {"ELVORIA_NO_UADE", "1"},
               {"ELVORIA_LANG", "fr"},
               {"DISPLAY", ""},
               {"WAYLAND_DISPLAY", ""}};
        for (auto& kv : elvoria::testing::offline_services_env()) env.push_back(kv);
    }
    // An ASSERT that fails leaves the test early with the service still running. It is ended here,
    // and stop() does nothing if the test has already stopped it.
    void TearDown() override { stop(); }

    // Has to come before start(): inside() looks at net when a command is built, so a service
    // started earlier would stay outside the namespace. A false result makes the tests skip rather
    // than fail.
    bool isolate() {
        if (!elvoria::testing::can_make_namespaces()) return false;
        net = std::make_unique<elvoria::testing::NamespacePair>('o', SERVICE_IP,
                                                                 std::vector<std::string>{PHONE_IP});
        return true;
    }
    std::vector<std::string> inside(std::vector<std::string> argv) const {
        // With a namespace, {PROGRAM, "--pair"} becomes ip netns exec <first> PROGRAM --pair.
        // Without one the command stays as it is, which lets a test that needs no network run
        // without root.
        if (net) argv.insert(argv.begin(), {"ip", "netns", "exec", net->first()});
        return argv;
    }
    // Runs one owner command to its end, beside the service in the same namespace, so loopback
    // reaches it. The working folder matters to commands that are given relative paths.
    util::RunResult run(const std::vector<std::string>& args,
                        std::optional<fs::path> cwd = std::nullopt) {
        std::vector<std::string> argv{PROGRAM};
        argv.insert(argv.end(), args.begin(), args.end());
        util::RunOptions o;
        o.timeout = 60s;
        o.env = env;
        o.cwd = cwd;
        return util::run(inside(argv), o);
    }
    // Started once nogui.txt is there; false when the program ended first.
    bool start() {
        util::SpawnOptions o;
        o.env = env;
        o.capture_stdout = true;
        o.capture_stderr = true;
        // A file left from an earlier start would end the wait below at once, before this service
        // has written its own.
        fs::remove(data / "nogui.txt");
        service = util::spawn(inside({PROGRAM, "--nogui"}), o);
        // The wait ends on the file or on the death of the program, so an early failure does not
        // cost the full 30 seconds. running() is then asked again because both can be true: a file
        // written by a program that has since ended still counts as a failed start.
        return wait_for([&] { return fs::exists(data / "nogui.txt") || !service.running(); },
                        30s) &&
               service.running();
    }
    // What the service printed, once it has ended.
    std::pair<std::string, std::string> stop() {
        // A second call gives two empty strings, so a test that wants to look at the output must
        // keep what the first call returned.
        if (service.pid() <= 0) return {};
        // SIGTERM lets the service end in its own way, and only one still running after 10 seconds
        // is killed. A service that has already ended gets no signal.
        if (service.running()) {
            ::kill(service.pid(), SIGTERM);
            if (!wait_for([&] { return !service.running(); }, 10s)) service.kill();
        }
        // Read after the end, when nothing more can be printed, and before the next line replaces
        // the Child that the output is read from.
        auto printed = std::make_pair(service.read_all_stdout(), service.read_all_stderr());
        service = util::Child();
        return printed;
    }
    // Reads the file afresh on each call, so a wait that polls it sees what the service has
    // rewritten.
    std::string nogui() const { return read_text(data / "nogui.txt"); }
    // A phone's request from the other namespace: the status, then the body.
    std::pair<std::string, Json> phone(int port, const std::string& path, const Json& body,
                                       const std::string& token = "") {
        // curl writes the body, a newline and then the status, so a refusal without a body comes
        // out as "\n403". The proxy is switched off because the address exists only between the
        // two namespaces.
        std::vector<std::string> argv{"curl", "-s", "--noproxy", "*", "--max-time", "20",
                                      "-w", "\n%{http_code}", "-X", "POST", "--data-binary",
                                      body.dump(), "-H", "Content-Type: application/json"};
        if (!token.empty()) argv.insert(argv.end(), {"-H", "Authorization: Bearer " + token});
        argv.push_back("http://" + std::string(SERVICE_IP) + ":" + std::to_string(port) + path);
        util::RunOptions o;
        // Longer than curl's own limit of 20 seconds, so curl gives up first and still prints its
        // status line, 000 when there was no answer.
        o.timeout = 30s;
        std::string out = util::run(net->in_second(argv), o).out;
        // The last newline is the one added by -w; the body may hold others before it. For "\n403"
        // the cut is 0, which leaves an empty body and the status "403".
        auto cut = out.rfind('\n');
        if (cut == std::string::npos) return {out, Json()};
        // Parsing without exceptions turns an empty or non-JSON body into a discarded value, so
        // the caller can still check the status.
        return {out.substr(cut + 1), Json::parse(out.substr(0, cut), nullptr, false)};
    }
    // Reads what is on disk, not what a command printed. Settings without the key give null, which
    // is not equal to the empty array expected after the last folder is removed.
    Json stored_folders() {
        return Json::parse(read_text(data / "config.json"), nullptr, false).value("music_folders",
                                                                                  Json());
    }
};

// The newline closes the port number: without it the line for port 3456 would also be found in one
// for 34564.
std::string address_line(int port) {
    return "  http://" + std::string(SERVICE_IP) + ":" + std::to_string(port) + "\n";
}

}  // namespace

TEST_F(Owner, EveryPhonePairsWithACodeAskedForAndTheJournalNeverSeesOne) {
    if (!isolate()) GTEST_SKIP() << "needs root for network namespaces";
    const int remote_port = elvoria::testing::free_port();
    // Written before start(), so that the service opens the port that phone() will call.
    write_text(data / "config.json",
               Json{{"remote_port", remote_port}, {"port", elvoria::testing::free_port()}}.dump());
    ASSERT_TRUE(start());
    EXPECT_NE(nogui().find(address_line(remote_port)), std::string::npos) << nogui();
    // The first code comes with the start itself; the later ones have to be asked for with --pair.
    std::vector<std::string> codes{pairing_code(nogui())};
    ASSERT_EQ(codes[0].size(), 6u) << nogui();

    for (const char* name : {"first", "second", "third"}) {
        // On the first round codes holds just the code from the start. Later rounds find an empty
        // entry at the back, added at the end of the round before, and fill it with the code asked
        // for.
        if (codes.size() > 1) {
            // The code before was spent: nothing valid until the owner asks.
            EXPECT_EQ(pairing_code(nogui()), "") << name;
            auto asked = run({"--pair"});
            ASSERT_EQ(asked.exit_code, 0) << name << asked.err;
            EXPECT_NE(asked.out.find(address_line(remote_port)), std::string::npos) << asked.out;
            ASSERT_EQ(pairing_code(asked.out).size(), 6u) << asked.out;
            codes.back() = pairing_code(asked.out);
            // Read without a wait: when --pair returns, the running service must already show the
            // same code in nogui.txt.
            EXPECT_EQ(pairing_code(nogui()), codes.back()) << name;
        }
        auto [status, paired] = phone(remote_port, "/remote/pair", {{"code", codes.back()}, {"name", name}});
        ASSERT_EQ(status, "200") << name << paired.dump();
        EXPECT_TRUE(paired.contains("token")) << name;
        // A code pairs one phone. Sent again straight after its success, the same code is refused.
        EXPECT_EQ(phone(remote_port, "/remote/pair", {{"code", codes.back()}, {"name", "again"}}).first,
                  "403")
            << name;
        // The file may be rewritten a moment after the phone has its answer, hence the wait. The
        // next round relies on it when it expects to find no code.
        EXPECT_TRUE(wait_for([&] { return nogui().find(NO_CODE) != std::string::npos; }, 5s))
            << name << ": " << nogui();
        codes.push_back("");
    }
    // Drops the empty entry of the last round. An empty string is found at position 0 of any text,
    // so it would fail the search of the output at the end.
    codes.pop_back();

    // Only the PC's own user asks: the published key, from loopback.
    const Json record = Json::parse(read_text(data / "instance-1.json"));
    // Starts at the port, so that the same tail can follow the loopback address and the LAN
    // address.
    const std::string command = ":" + std::to_string(record["port"].get<int>()) + "/app/command/";
    const std::string key = record["key"].get<std::string>();
    util::RunOptions ro;
    ro.timeout = 30s;
    auto status_of = [&](const std::vector<std::string>& argv) {
        return util::run(argv, ro).out;
    };
    // The body is thrown away, which leaves the three-digit status as the whole output.
    const std::vector<std::string> get{"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}",
                                       "--noproxy", "*", "--max-time", "20"};
    auto with = [&](std::string url) {
        auto argv = get;
        argv.push_back(std::move(url));
        return argv;
    };
    EXPECT_EQ(status_of(inside(with("http://127.0.0.1" + command + key + "x/pair"))), "404");
    // Right key, wrong side. Any result but 200 will do, including curl's 000 when no connection
    // is made at all.
    EXPECT_NE(status_of(net->in_second(with("http://" + std::string(SERVICE_IP) + command + key +
                                            "/pair"))),
              "200");
    EXPECT_EQ(pairing_code(nogui()), "") << "a refused request made a code";
    // Comes after the refused requests, because once it succeeds a valid code stands in nogui.txt
    // and the check that they made none could no longer hold.
    EXPECT_EQ(status_of(inside(with("http://127.0.0.1" + command + key + "/pair"))), "200");
    EXPECT_EQ(pairing_code(nogui()).size(), 6u);

    // Ends the service so that its output is complete, and also leaves no instance for the last
    // --pair to find.
    auto [out, err] = stop();
    // The journal keeps stdout: the addresses are there, no code is.
    EXPECT_EQ(out.rfind("Elvoria 0.13.0 sans interface (--nogui)\n", 0), 0u) << out;
    EXPECT_NE(out.find(address_line(remote_port)), std::string::npos) << out;
    // Covers the codes the three phones used, whether shown at the start or asked for later.
    for (const auto& code : codes) EXPECT_EQ(out.find(code), std::string::npos) << out;
    EXPECT_EQ(out.find("Code"), std::string::npos) << out;

    // With nobody to ask, the reason goes to stderr and stdout stays empty, so a script reading
    // the code gets nothing.
    auto alone = run({"--pair"});
    EXPECT_EQ(alone.exit_code, 1);
    EXPECT_EQ(alone.out, "");
    EXPECT_EQ(alone.err,
              "Elvoria : Aucune instance d'Elvoria ne tourne : lancez d'abord elvoria --nogui\n");
}

// Broken settings run on the defaults (the ports too: hence the namespace of its own),
// and a service beyond the instance limit says who serves instead of vanishing.
TEST_F(Owner, SetAsideSettingsAndASecondServiceAreSaid) {
    if (!isolate()) GTEST_SKIP() << "needs root for network namespaces";
    // The JSON breaks off in the middle, so even the port it seems to name must not be used.
    write_text(data / "config.json", "{\"remote_port\": 12");
    ASSERT_TRUE(start());
    // The same sentence is expected in two places: as a line of nogui.txt, and on stderr with
    // "Elvoria : " before it.
    const std::string notice = "Réglages illisibles mis de côté dans " +
                               (data / "config.json.bad").string() +
                               " : les réglages par défaut s'appliquent";
    EXPECT_NE(nogui().find(notice + "\n"), std::string::npos) << nogui();
    EXPECT_NE(pairing_code(nogui()), "");

    // Shares the data folder with the running service, so it finds the only allowed slot taken and
    // ends by itself.
    auto second = run({"--nogui"});
    EXPECT_EQ(second.exit_code, 1);
    // The port is a literal here because the broken settings left the service on its default, not
    // on one the test picked.
    EXPECT_EQ(second.err, "Elvoria : une autre instance sert déjà les téléphones (max_instances "
                          "atteint) :\n" +
                              address_line(34564))
        << second.err;
    EXPECT_TRUE(service.running());

    auto [out, err] = stop();
    EXPECT_NE(err.find("Elvoria : " + notice + "\n"), std::string::npos) << err;
}

TEST_F(Owner, FolderAddedToARunningServiceIsIndexedAtOnce) {
    if (!isolate()) GTEST_SKIP() << "needs root for network namespaces";
    const fs::path music = base / "Musique";
    fs::create_directories(music);
    // Two tones of one second each, made by sox from no input; they are the two tracks counted
    // later.
    for (const char* name : {"un.wav", "deux.wav"}) {
        util::RunOptions o;
        o.timeout = 30s;
        auto made = util::run({"sox", "-n", "-r", "44100", "-c", "2", (music / name).string(),
                               "synth", "1", "sine", "440"},
                              o);
        ASSERT_TRUE(made.ok()) << made.err;
    }
    const int remote_port = elvoria::testing::free_port();
    write_text(data / "config.json",
               Json{{"remote_port", remote_port}, {"port", elvoria::testing::free_port()}}.dump());
    ASSERT_TRUE(start());
    // Pairs only to get a token: the track count is read through the remote interface, as a phone
    // would see it.
    auto [status, paired] =
        phone(remote_port, "/remote/pair", {{"code", pairing_code(nogui())}, {"name", "p"}});
    ASSERT_EQ(status, "200") << paired.dump();
    const std::string token = paired.value("token", std::string());
    // A reply that lacks stats or tracks counts as -1, so it cannot pass for the 0 of an empty
    // library.
    auto tracks = [&] {
        return phone(remote_port, "/remote/rpc/status", Json::array(), token)
            .second.value("stats", Json::object())
            .value("tracks", Json(-1));
    };
    EXPECT_EQ(tracks(), 0);

    // Given relative to the working folder, stored absolute.
    auto added = run({"--add-folder", "Musique"}, base.path());
    ASSERT_EQ(added.exit_code, 0) << added.err;
    EXPECT_EQ(added.out, music.string() + "\n");
    // The command returns before the indexing is known to be done, so the count is polled.
    EXPECT_TRUE(wait_for([&] { return tracks() == 2; }, 60s)) << tracks();
    EXPECT_EQ(stored_folders(), Json::array({music.string()}));
    EXPECT_EQ(run({"--folders"}).out, music.string() + "\n");

    // A refused folder must leave the stored list as it was, which the line after the message
    // checks.
    auto missing = run({"--add-folder", (base / "Absent").string()});
    EXPECT_EQ(missing.exit_code, 1);
    EXPECT_EQ(missing.err, "Elvoria : " + (base / "Absent").string() + " n'existe pas\n");
    EXPECT_EQ(stored_folders(), Json::array({music.string()}));

    // The switch prints the folders that remain; with the only one gone that is nothing, and the
    // settings keep an empty array.
    auto removed = run({"--remove-folder", music.string()});
    ASSERT_EQ(removed.exit_code, 0) << removed.err;
    EXPECT_EQ(removed.out, "");
    EXPECT_EQ(stored_folders(), Json::array());
}

// With nothing running the switches edit config.json, keeping every other setting.
TEST_F(Owner, FolderSwitchesWithoutAnInstanceEditTheSettings) {
    // isolate() is not called, so net stays null and the commands run directly, without root.
    fs::create_directories(base / "a");
    // b exists but only b/c is ever added, which gives the later --remove-folder b a real folder
    // that is not in the list.
    fs::create_directories(base / "b" / "c");
    write_text(base / "file.txt", "not a folder");
    write_text(data / "config.json", "{\"remote_port\": 4321, \"music_folders\": []}");
    const std::string a = (base / "a").string(), c = (base / "b" / "c").string();
    // The steps run in order on one config.json, so folders is the state after all steps so far.
    // For instance "./a/" is cleaned to the path already stored and leaves the list at one entry.
    struct Step {
        std::vector<std::string> args;
        int exit;
        // err leaves out the "Elvoria : " prefix and the newline, which the loop adds; empty means
        // that nothing may appear on stderr.
        std::string out, err;
        Json folders;
    } steps[] = {
        {{"--add-folder", "a"}, 0, a + "\n", "", {a}},
        {{"--add-folder", "./a/"}, 0, a + "\n", "", {a}},
        {{"--add-folder", c}, 0, a + "\n" + c + "\n", "", {a, c}},
        {{"--add-folder", "nowhere"}, 1, "", (base / "nowhere").string() + " n'existe pas", {a, c}},
        {{"--add-folder", "file.txt"}, 1, "", (base / "file.txt").string() + " n'est pas un dossier",
         {a, c}},
        {{"--add-folder"}, 1, "", "l'option --add-folder demande un dossier", {a, c}},
        {{"--remove-folder", "b"}, 1, "", (base / "b").string() + " n'est pas un dossier de musique",
         {a, c}},
        {{"--folders"}, 0, a + "\n" + c + "\n", "", {a, c}},
        {{"--remove-folder", "a"}, 0, c + "\n", "", {c}},
    };
    for (const auto& step : steps) {
        // Run from base, so that the relative "a" means base/a.
        auto r = run(step.args, base.path());
        const std::string what = step.args.back();
        EXPECT_EQ(r.exit_code, step.exit) << what << r.err;
        EXPECT_EQ(r.out, step.out) << what;
        EXPECT_EQ(r.err, step.err.empty() ? "" : "Elvoria : " + step.err + "\n") << what;
        EXPECT_EQ(stored_folders(), step.folders) << what;
    }
    // This port appears in no step, so it can only still be here if each rewrite carried the other
    // settings over.
    EXPECT_EQ(Json::parse(read_text(data / "config.json"))["remote_port"], 4321);
    EXPECT_FALSE(fs::exists(data / "library.db"));  // nothing else started
}
