// The fake Chromecast driven by Cast controllers nobody here wrote (pychromecast from
// Debian, castv2-client from npm), in network namespaces the test makes: what those
// libraries expect of real devices, the fake must do, or our own client's tests prove
// nothing.
#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>

#include "elvoria/util/json.hpp"
#include "elvoria/util/process.hpp"
#include "tests/outputs/fake_device.hpp"
#include "tests/support/netns.hpp"
#include "tests/support/temp_dir.hpp"

using namespace elvoria;
using elvoria::testing::FakeDevice;
using elvoria::testing::NamespacePair;
using elvoria::testing::TempDir;

namespace {

// Puts the controller and the device in two network namespaces: a library's script runs in the
// first, the fake Chromecast and its file server in the second. CastControllers builds the
// device's side in SetUp; drive() then runs a script to its end and turns the JSON lines it prints
// into steps found by name. The tests compare those steps with what the fake was set up to do, and
// the pychromecast one also counts, through told(), the messages the device logged.
const std::string CONTROLLER_IP = "10.81.0.1";
const std::string DEVICE_IP = "10.81.0.2";
const std::filesystem::path SOURCE = ELVORIA_SOURCE_DIR;

// A real import decides, so a package that is there but cannot load counts as missing. The
// interpreter is looked for first, and nothing is run where it does not exist.
bool has_pychromecast() {
    util::RunOptions o;
    o.timeout = std::chrono::seconds(20);
    return std::filesystem::exists("/usr/bin/python3") &&
           util::run({"/usr/bin/python3", "-c", "import pychromecast"}, o).exit_code == 0;
}

// The package is looked for in the source tree's own node_modules; a copy installed elsewhere does
// not count.
bool has_castv2() {
    return util::find_on_path("node") &&
           std::filesystem::exists(SOURCE / "tests/e2e/node_modules/castv2-client");
}

struct CastControllers : ::testing::Test {
    TempDir dir;
    std::unique_ptr<NamespacePair> net;
    std::unique_ptr<FakeDevice> fake;
    util::Child files;
    // The file server binds loopback inside the device's namespace, so this URL leads to the track
    // for the device, not for the controller that sends it.
    const std::string url = "http://127.0.0.1:8080/t.flac";

    // The order matters: certificate and track must be on disk before the processes that read them
    // start, and the namespaces must exist before anything runs in them. A skip or a failed ASSERT
    // returns at once and can leave net and fake null.
    void SetUp() override {
        if (!elvoria::testing::can_make_namespaces())
            GTEST_SKIP() << "needs root for network namespaces";
        auto keys = util::spawn({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                 "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2", "-subj",
                                 "/CN=Chromecast", "-keyout", (dir / "key.pem").string(), "-out",
                                 (dir / "cert.pem").string()});
        ASSERT_EQ(keys.wait(), 0);
        std::filesystem::create_directory(dir / "www");
        std::ofstream(dir / "www" / "t.flac") << std::string(6000, 'c');
        net = std::make_unique<NamespacePair>('k', CONTROLLER_IP, std::vector{DEVICE_IP});
        // The device's media, served beside it.
        util::SpawnOptions o;
        o.capture_stdout = true;
        // Python's -u matters because stdout is a pipe here: without it the greeting could sit in
        // a buffer and wait_line would run out its 20 seconds.
        files = util::spawn(
            net->in_second({"/usr/bin/python3", "-u", "-m", "http.server", "8080", "--bind",
                            "127.0.0.1", "--directory", (dir / "www").string()}),
            o);
        ASSERT_TRUE(wait_line(files, "Serving"));
        fake = std::make_unique<FakeDevice>("cast_device.py",
                                            Json{{"ip", DEVICE_IP},
                                                 {"port", 8009},
                                                 {"cert", (dir / "cert.pem").string()},
                                                 {"key", (dir / "key.pem").string()},
                                                 {"play_seconds", 3}},
                                            dir.path(), net->in_second({}));
    }
    // GoogleTest calls this even when SetUp skipped or failed, hence the test on the pid;
    // resetting a null pointer does nothing. What runs inside the namespaces goes before the
    // namespaces do.
    void TearDown() override {
        fake.reset();
        if (files.pid() > 0) files.kill();
        net.reset();
    }

    // Gives up after 20 seconds, or at once when the child closes its output. The pieces are
    // joined in seen, so a word cut between two reads, as "Ser" and "ving", is still found.
    static bool wait_line(util::Child& child, const std::string& text) {
        std::string seen;
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < end) {
            // The wait is cut into slices of 100 ms so that the deadline is looked at even when
            // the child prints nothing.
            pollfd p{child.stdout_fd(), POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            char buf[256];
            auto got = ::read(child.stdout_fd(), buf, sizeof buf);
            if (got <= 0) return false;
            seen.append(buf, static_cast<std::size_t>(got));
            if (seen.find(text) != std::string::npos) return true;
        }
        return false;
    }

    // Runs the controller on the program's side; its steps by name.
    std::map<std::string, Json> drive(std::vector<std::string> argv) {
        std::vector<std::string> full{"ip", "netns", "exec", net->first()};
        full.insert(full.end(), argv.begin(), argv.end());
        util::RunOptions o;
        o.timeout = std::chrono::seconds(60);
        auto r = util::run(full, o);
        std::map<std::string, Json> steps;
        std::istringstream lines(r.out);
        for (std::string line; std::getline(lines, line);) {
            // With exceptions off, a line that is not JSON gives a discarded value, which is no
            // object, and is skipped. A step printed twice keeps its last object.
            auto j = Json::parse(line, nullptr, false);
            if (j.is_object() && j.contains("step")) steps[j["step"].get<std::string>()] = j;
        }
        std::string log;
        for (const auto& l : fake->log()) log += l + "\n";
        // An EXPECT rather than an ASSERT: the steps gathered so far are still returned. A step
        // the script never reached then reads as null and fails its own comparison in the test.
        EXPECT_EQ(r.exit_code, 0) << r.out << r.err << "\ndevice:\n" << log;
        return steps;
    }

    // Counts messages sent to an application (web-) or to the receiver itself. The spaces around
    // the type make it match as a whole word.
    std::size_t told(const std::string& type) {
        std::size_t n = 0;
        for (const auto& line : fake->log())
            if ((line.find(" " + type + " ") != std::string::npos && line.rfind("web-", 0) == 0) ||
                line.rfind("receiver-0 " + type + " ", 0) == 0)
                ++n;
        return n;
    }
};

}  // namespace

TEST_F(CastControllers, Pychromecast) {
    if (!has_pychromecast()) GTEST_SKIP() << "Debian's python3-pychromecast is not installed";
    auto s = drive({"/usr/bin/python3", (SOURCE / "tests/outputs/cast_pychromecast.py").string(),
                    DEVICE_IP, "8009", url});
    EXPECT_EQ(s["connected"]["volume"], 0.5);
    // The default media receiver runs, with the session and the media as they were loaded.
    EXPECT_EQ(s["active"]["app"], "CC1AD845");
    EXPECT_TRUE(s["active"]["session"].is_number_integer()) << s["active"].dump();
    EXPECT_EQ(s["active"]["content_id"], url);
    EXPECT_EQ(s["active"]["content_type"], "audio/flac");
    EXPECT_EQ(s["active"]["stream_type"], "BUFFERED");
    EXPECT_EQ(s["active"]["duration"], 3.0);
    // Every change the controller heard came pushed: it never asked once loaded.
    EXPECT_EQ(s["playing"]["heard"], true);
    EXPECT_EQ(s["paused"]["heard"], true);
    EXPECT_EQ(s["sought"]["heard"], true);
    // Playback may have moved on from the 1.5 seconds sought, but must still be short of the
    // track's 3.
    EXPECT_GE(s["sought"]["time"].get<double>(), 1.5);
    EXPECT_LT(s["sought"]["time"].get<double>(), 3.0);
    EXPECT_EQ(s["volume"]["level"], 0.25);
    EXPECT_EQ(s["finished"]["heard"], true);
    EXPECT_EQ(s["finished"]["reason"], "FINISHED");
    EXPECT_EQ(told("LAUNCH"), 1u);
    EXPECT_EQ(told("LOAD"), 1u);
    EXPECT_EQ(told("PAUSE"), 1u);
    EXPECT_EQ(told("SEEK"), 1u);
    EXPECT_EQ(told("SET_VOLUME"), 1u);
}

TEST_F(CastControllers, Castv2Client) {
    if (!has_castv2()) GTEST_SKIP() << "node or castv2-client (npm ci in tests/e2e) missing";
    // The second URL names a file the server's folder does not hold, since SetUp writes t.flac
    // alone.
    auto s = drive({"node", (SOURCE / "tests/outputs/cast_castv2.mjs").string(), DEVICE_IP, "8009",
                    url, "http://127.0.0.1:8080/missing.flac"});
    EXPECT_EQ(s["connected"]["volume"], 0.5);
    // The load's answer echoes the media as it was sent.
    EXPECT_TRUE(s["loaded"]["session"].is_number_integer()) << s["loaded"].dump();
    EXPECT_EQ(s["loaded"]["contentType"], "audio/flac");
    EXPECT_EQ(s["loaded"]["streamType"], "BUFFERED");
    EXPECT_EQ(s["loaded"]["duration"], 3);
    // The library hears only broadcast statuses: each change must reach every sender.
    EXPECT_EQ(s["playing"]["heard"], true);
    EXPECT_EQ(s["paused"]["heard"], true);
    // The state is still PAUSED, so the clock stands still and the position can be compared
    // exactly.
    EXPECT_EQ(s["sought"]["time"], 1.5);
    EXPECT_EQ(s["sought"]["state"], "PAUSED");
    EXPECT_EQ(s["resumed"]["heard"], true);
    EXPECT_EQ(s["volume"]["level"], 0.25);
    EXPECT_EQ(s["finished"]["heard"], true);
    EXPECT_EQ(s["finished"]["reason"], "FINISHED");
    // A URL the device cannot open: the load fails, and the session ends in error.
    EXPECT_EQ(s["bad url"]["load"], "Load failed");
    EXPECT_EQ(s["bad url"]["heard"], true);
    EXPECT_EQ(s["bad url"]["reason"], "ERROR");
}
