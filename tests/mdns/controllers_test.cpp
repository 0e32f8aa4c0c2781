// Browsers nobody here wrote, Debian's python3-zeroconf and npm's bonjour-service, browse
// what the fake responder announces as they would a real speaker's, across a veth pair
// the test makes; then our browser is held to what they found.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "elvoria/outputs/mdns/browser.hpp"
#include "elvoria/util/json.hpp"
#include "elvoria/util/process.hpp"
#include "tests/mdns/link.hpp"

namespace elvoria::outputs::mdns {
namespace {

using namespace std::chrono_literals;
using testing::BROWSER_IP;
using testing::Link;
using testing::RESPONDER_IP;

// Checks the fake responder with two independent mDNS browsers, then checks our own browser
// against the same speakers. SPEAKERS is the shared truth: responder() writes it to a JSON file
// and starts the fake on the far side of the link, a browser looks for one type at a time from the
// near side, and the answer is compared with the speaker. Each test repeats this for the ways of
// answering in WAYS that suit its browser. The link has to exist before responder() is called, and
// it is replaced after each way so that the old responder is gone before the next starts.
std::filesystem::path source() {
    return ELVORIA_SOURCE_DIR;
}

bool has_zeroconf() {
    // Tries the import in the same interpreter that later runs the browse script, so a package
    // installed only for another Python does not count.
    util::RunOptions o;
    o.timeout = std::chrono::seconds(20);
    return util::run({"/usr/bin/python3", "-c", "import zeroconf"}, o).ok();
}
bool has_bonjour() {
    return util::find_on_path("node") &&
           std::filesystem::exists(source() / "tests/e2e/node_modules/bonjour-service");
}

// One speaker per type, as such devices announce themselves.
struct Speaker {
    // Type and protocol are kept without underscores, as the bonjour script takes them; the other
    // users build "_musc._tcp.local." from "musc" and "tcp". The host keeps its final dot.
    std::string instance, type, protocol, host;
    int port;
    // Must be listed in sorted order, because the test of our own browser sorts what it found
    // before comparing.
    std::vector<std::string> txt;
};
const Speaker SPEAKERS[] = {
    {"Kitchen", "musc", "tcp", "bluesound-kitchen.local.", 11000, {"model=NODE", "version=4.2"}},
    {"Living Room TV",
     "googlecast",
     "tcp",
     "9a8b7c6d.local.",
     8009,
     {"fn=Living Room TV", "id=9a8b7c6d5e4f", "md=Chromecast Ultra", "ve=05"}},
    {"AABBCCDDEEFF@Den", "raop", "tcp", "den.local.", 7000, {"am=AudioAccessory5,1", "txtvers=1"}},
};

class MdnsControllers : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!elvoria::testing::can_make_namespaces())
            GTEST_SKIP() << "needs root for network namespaces";
        // Drops the old link before making the new one. A plain assignment would construct the
        // second while the first, with its children, was still alive.
        link_.reset();
        link_ = std::make_unique<Link>();
    }
    void TearDown() override {
        // The link goes first, which kills the responder before its configuration file is removed.
        // The error code keeps a failed removal from throwing, and config_ is empty if no
        // responder was started.
        link_.reset();
        std::error_code ec;
        if (!config_.empty()) std::filesystem::remove(config_, ec);
    }
    // The quirks become the top level of the configuration, with the address and services added.
    // "minimal" is also copied into each service, false when absent, while "compress" stays at the
    // top level only.
    void responder(const Json& quirks) {
        Json cfg = quirks;
        cfg["ip"] = RESPONDER_IP;
        cfg["services"] = Json::array();
        for (const auto& s : SPEAKERS)
            cfg["services"].push_back(Json{{"instance", s.instance},
                                           {"type", "_" + s.type + "._" + s.protocol + ".local."},
                                           {"host", s.host},
                                           {"port", s.port},
                                           {"addresses", {RESPONDER_IP}},
                                           {"txt", s.txt},
                                           {"minimal", quirks.value("minimal", false)}});
        config_ = std::filesystem::temp_directory_path() /
                  ("elvoria-mdns-controllers-" + std::to_string(::getpid()) + ".json");
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before the responder is started and reads it.
        std::ofstream(config_) << cfg.dump();
        auto& child =
            link_->spawn({"/usr/bin/python3", (source() / "tests/fakes/mdns_responder.py").string(),
                          config_.string()});
        ASSERT_TRUE(Link::wait_line(child, "ready", 10s)) << "the fake responder did not start";
    }
    // A browser program on the browser's side; its JSON answer.
    Json run(std::vector<std::string> argv) {
        // Names the browser's namespace explicitly, so the program runs there whichever namespace
        // the thread that forks it is in.
        argv.insert(argv.begin(), {"ip", "netns", "exec", link_->browser_namespace()});
        util::RunOptions o;
        o.timeout = std::chrono::seconds(40);
        auto r = util::run(argv, o);
        // An ASSERT can't be used in a function that returns a value. A failure is recorded here,
        // and output that is not JSON becomes an empty array, which expect_found then rejects by
        // its size.
        EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
        try {
            return Json::parse(r.out);
        } catch (const std::exception&) {
            ADD_FAILURE() << "not JSON: " << r.out << r.err;
            return Json::array();
        }
    }
    void expect_found(const Json& found, const Speaker& s, const std::string& host_key,
                      const std::string& name) {
        // Must stop here unless there is exactly one result, since found[0] is read next.
        ASSERT_EQ(found.size(), 1u) << found.dump();
        const Json& f = found[0];
        EXPECT_EQ(f["name"], name);
        // Only a browser that reports "resolved" can fail this; without the key the default of
        // true applies.
        ASSERT_TRUE(f.value("resolved", true)) << f.dump();
        // The two programs write the host differently: under "server" it keeps the final dot, as
        // in "den.local.", under "host" it is expected without it, as "den.local".
        EXPECT_EQ(f[host_key],
                  s.host.substr(0, host_key == "host" ? s.host.size() - 1 : s.host.size()));
        EXPECT_EQ(f["port"], s.port);
        EXPECT_EQ(f["addresses"], Json({RESPONDER_IP}));
        EXPECT_EQ(f["txt"], Json(s.txt));
    }

    std::unique_ptr<Link> link_;
    std::filesystem::path config_;
};

// Each way a responder may answer: everything at once, the PTR alone (the rest on
// request), names compressed.
const Json WAYS[] = {Json::object(), Json{{"minimal", true}}, Json{{"compress", true}}};

}  // namespace

TEST_F(MdnsControllers, ZeroconfResolvesEveryAnnouncedSpeaker) {
    if (!has_zeroconf()) GTEST_SKIP() << "python3-zeroconf (scripts/install-deps) missing";
    for (const auto& way : WAYS) {
        SCOPED_TRACE(way.dump());
        responder(way);
        for (const auto& s : SPEAKERS) {
            std::string type = "_" + s.type + "._" + s.protocol + ".local.";
            Json found =
                run({"/usr/bin/python3", (source() / "tests/mdns/zeroconf_browse.py").string(),
                     type, "2", BROWSER_IP});
            // A failed ASSERT inside expect_found leaves only that function, so the TTL check
            // below needs its own guard against an empty answer.
            expect_found(found, s, "server", s.instance + "." + type);
            // Records naming a host live 120 s, the others 75 minutes (RFC 6762, 10).
            if (!found.empty()) {
                EXPECT_EQ(found[0]["ttls"],
                          Json({{"ptr", 4500}, {"srv", 120}, {"txt", 4500}, {"a", 120}}));
            }
        }
        link_.reset();
        link_ = std::make_unique<Link>();
    }
}

TEST_F(MdnsControllers, BonjourServiceFindsEveryAnnouncedSpeaker) {
    if (!has_bonjour()) GTEST_SKIP() << "node or bonjour-service (npm ci in tests/e2e) missing";
    // It never asks for what a PTR answer leaves out, relying on the SRV, TXT and
    // addresses that real responders add to it: the PTR-alone quirk is not for it.
    for (const auto& way : {WAYS[0], WAYS[2]}) {
        SCOPED_TRACE(way.dump());
        responder(way);
        for (const auto& s : SPEAKERS) {
            // This script takes the bare type and protocol, and it reports the instance alone as
            // the name, where zeroconf gives the instance followed by the full type.
            Json found = run({"node", (source() / "tests/mdns/bonjour_browse.mjs").string(), s.type,
                              s.protocol, "3", BROWSER_IP});
            expect_found(found, s, "host", s.instance);
        }
        link_.reset();
        link_ = std::make_unique<Link>();
    }
}

TEST_F(MdnsControllers, OurBrowserFindsWhatTheyFind) {
    for (const auto& way : WAYS) {
        SCOPED_TRACE(way.dump());
        responder(way);
        for (const auto& s : SPEAKERS) {
            std::string type = "_" + s.type + "._" + s.protocol + ".local.";
            // Runs in the test's own process, whose thread entered the browser's namespace when
            // the link was made, so no `ip netns exec` is needed. The search is limited to the
            // link's interface.
            auto found = browse({type}, 1500ms, 3s, {{link_->browser_interface()}});
            ASSERT_EQ(found.size(), 1u) << type;
            EXPECT_EQ(found[0].instance, s.instance);
            EXPECT_EQ(found[0].host, s.host);
            EXPECT_EQ(found[0].port, s.port);
            EXPECT_EQ(found[0].addresses, std::vector<std::string>{RESPONDER_IP});
            // The browser returns split pairs, so they are joined to "key=value" again and sorted
            // to match the lists in SPEAKERS.
            std::vector<std::string> txt;
            for (const auto& p : found[0].txt) txt.push_back(p.key + "=" + p.value);
            std::sort(txt.begin(), txt.end());
            EXPECT_EQ(txt, s.txt);
        }
        link_.reset();
        link_ = std::make_unique<Link>();
    }
}

}  // namespace elvoria::outputs::mdns
