// The browser on real sockets, against a fake responder across a veth pair: the three
// speaker families' service types, and the awkward packets real networks carry.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include "elvoria/outputs/mdns/browser.hpp"
#include "elvoria/util/json.hpp"
#include "tests/mdns/link.hpp"

namespace elvoria::outputs::mdns {
namespace {

using namespace std::chrono_literals;
using testing::Link;
using testing::RESPONDER_IP;

// Drives Browser and browse() over a Link against a Python responder that reads its services and
// quirks from a JSON file. The fixture makes the namespace pair, writes the file and waits for the
// child's "ready", so that a test creates its browser when the fake is already up. household() is
// the common input and expect_household() its matching expectation; the parameterised suites vary
// what lies around them: packet layout, a holder of port 5353, or the source of the answers. Tests
// that use Browser directly listen for a fixed time before they read names, events or services.
const std::string MUSC = "_musc._tcp.local.";
const std::string CAST = "_googlecast._tcp.local.";
const std::string RAOP = "_raop._tcp.local.";
const std::string AIRPLAY = "_airplay._tcp.local.";

std::filesystem::path fake_script() {
    return std::filesystem::path(ELVORIA_SOURCE_DIR) / "tests" / "fakes" / "mdns_responder.py";
}

Json service(const std::string& instance, const std::string& type, const std::string& host,
             int port, std::vector<std::string> txt, std::vector<std::string> addresses = {}) {
    // An empty list means the default address, so a service without any address cannot be
    // described through this helper.
    if (addresses.empty()) addresses.push_back(RESPONDER_IP);
    return Json{{"instance", instance}, {"type", type},           {"host", host},
                {"port", port},         {"addresses", addresses}, {"txt", txt}};
}

// A speaker of each family, as such devices announce themselves.
Json household() {
    return Json::array({
        service("Kitchen", MUSC, "bluesound-kitchen.local.", 11000, {"version=4.2", "model=NODE"}),
        service("Living Room TV", CAST, "9a8b7c6d.local.", 8009,
                {"id=9a8b7c6d5e4f", "fn=Living Room TV", "md=Chromecast Ultra", "ve=05"}),
        service("AABBCCDDEEFF@Den 2.0", RAOP, "den.local.", 7000,
                {"txtvers=1", "am=AudioAccessory5,1", "et=0,3,5"}),
        service(
            "Den 2.0", AIRPLAY, "den.local.", 7000,
            {"deviceid=AA:BB:CC:DD:EE:FF", "model=AudioAccessory5,1", "manufacturer=Apple Inc."}),
    });
}

class MdnsBrowser : public ::testing::Test {
  protected:
    void SetUp() override {
        // The check comes before the Link is made, as that is what needs the rights. A skip here
        // leaves out the test body, but TearDown still runs, with link_ null and config_ empty.
        if (!testing::can_make_namespaces()) GTEST_SKIP() << "needs root for network namespaces";
        link_ = std::make_unique<Link>();
    }
    void TearDown() override {
        // Dropping the link kills the fake first, and then its configuration file goes. The error
        // code keeps a failed removal from throwing.
        link_.reset();
        std::error_code ec;
        if (!config_.empty()) std::filesystem::remove(config_, ec);
    }
    // Starts the fake with the services and quirks given.
    void responder(Json services, Json quirks = Json::object()) {
        // The quirks are the base and ip and services are written over them, so a quirk under
        // either of those two keys would be lost.
        Json cfg = quirks;
        cfg["ip"] = RESPONDER_IP;
        cfg["services"] = std::move(services);
        std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        // Parameterised tests have names such as "FindsTheThreeFamilies/plain", and the slash
        // would otherwise be taken for a folder in the path below. The process id keeps runs side
        // by side apart.
        std::replace(test.begin(), test.end(), '/', '_');
        config_ = std::filesystem::temp_directory_path() /
                  ("elvoria-mdns-" + std::to_string(::getpid()) + "-" + test + ".json");
        // The stream is a temporary that closes at the end of the statement, so the file is
        // complete when the fake starts.
        std::ofstream(config_) << cfg.dump();
        auto& child = link_->spawn({"/usr/bin/python3", fake_script().string(), config_.string()});
        ASSERT_TRUE(Link::wait_line(child, "ready", 10s)) << "the fake responder did not start";
    }
    BrowseOptions options() const { return {{link_->browser_interface()}}; }

    std::unique_ptr<Link> link_;
    std::filesystem::path config_;
};

// The pointer leads into the vector passed in and is good for as long as that vector lives
// unchanged; null means no service has that exact escaped name.
const Service* find(const std::vector<Service>& found, const std::string& name) {
    for (const auto& s : found)
        if (s.name == name) return &s;
    return nullptr;
}

// A fatal assertion in here ends this helper and not the calling test, so the caller's clean-up
// after it still runs.
void expect_household(const std::vector<Service>& found) {
    ASSERT_EQ(found.size(), 4u);
    const auto* kitchen = find(found, "Kitchen." + MUSC);
    ASSERT_TRUE(kitchen);
    EXPECT_EQ(kitchen->instance, "Kitchen");
    EXPECT_EQ(kitchen->type, MUSC);
    EXPECT_EQ(kitchen->host, "bluesound-kitchen.local.");
    EXPECT_EQ(kitchen->port, 11000);
    EXPECT_EQ(kitchen->addresses, std::vector<std::string>{RESPONDER_IP});
    EXPECT_EQ(kitchen->property("model"), "NODE");
    EXPECT_EQ(kitchen->property("version"), "4.2");

    const auto* tv = find(found, "Living Room TV." + CAST);
    ASSERT_TRUE(tv);
    EXPECT_EQ(tv->port, 8009);
    EXPECT_EQ(tv->property("id"), "9a8b7c6d5e4f");
    EXPECT_EQ(tv->property("fn"), "Living Room TV");
    EXPECT_EQ(tv->property("md"), "Chromecast Ultra");

    // The full name carries the dot of "Den 2.0" escaped, while the instance field checked below
    // has it plain.
    const auto* raop = find(found, "AABBCCDDEEFF@Den 2\\.0." + RAOP);
    ASSERT_TRUE(raop);
    EXPECT_EQ(raop->instance, "AABBCCDDEEFF@Den 2.0");
    EXPECT_EQ(raop->property("et"), "0,3,5");
    const auto* airplay = find(found, "Den 2\\.0." + AIRPLAY);
    ASSERT_TRUE(airplay);
    EXPECT_EQ(airplay->host, "den.local.");
    EXPECT_EQ(airplay->property("deviceid"), "AA:BB:CC:DD:EE:FF");
    // Announced as "manufacturer": the lookup must not depend on the case of the key.
    EXPECT_EQ(airplay->property("Manufacturer"), "Apple Inc.");
}

struct Layout {
    const char* what;
    Json quirks;
};
void PrintTo(const Layout& c, std::ostream* os) {
    *os << c.what;
}

// WithParamInterface adds the parameter to a fixture that already derives from Test; TestWithParam
// would bring in a second Test base.
class MdnsLayouts : public MdnsBrowser, public ::testing::WithParamInterface<Layout> {};

// The same household however the responder lays out its packets.
TEST_P(MdnsLayouts, FindsTheThreeFamilies) {
    responder(household(), GetParam().quirks);
    auto found = browse({MUSC, CAST, RAOP, AIRPLAY}, 1500ms, 3s, options());
    expect_household(found);
}

const Layout LAYOUTS[] = {
    {"plain", Json::object()},
    {"compressed", Json{{"compress", true}}},
    {"additional_only", Json{{"additional_only", true}}},
    {"compressed_additional_only", Json{{"compress", true}, {"additional_only", true}}},
    {"behind_damaged_packets", Json{{"before", {"loop", "truncated"}}, {"compress", true}}},
    {"in_a_flood", Json{{"before", {"flood"}}, {"flood", 3000}}},
};

INSTANTIATE_TEST_SUITE_P(Packets, MdnsLayouts, ::testing::ValuesIn(LAYOUTS),
                         [](const auto& info) { return std::string(info.param.what); });

TEST_F(MdnsBrowser, NothingBehindAFaultIsBelieved) {
    responder(household(), Json{{"before", {"loop", "truncated"}}});
    Browser b({MUSC, CAST, RAOP, AIRPLAY}, options());
    std::this_thread::sleep_for(1500ms);
    auto names = b.names();
    // The loop packet's PTR record sits behind the fault; the cut packet's PTR record
    // came whole, its SRV record did not.
    EXPECT_EQ(std::count(names.begin(), names.end(), "Ghost." + MUSC), 0);
    EXPECT_EQ(std::count(names.begin(), names.end(), "Cut." + MUSC), 1);
    // Having a PTR record is enough to be listed but not to be resolved: without its SRV record
    // there is no host or port to give.
    EXPECT_FALSE(b.resolve("Cut." + MUSC, 1500ms));
    // The damaged packets must not stop the browser from reading the good ones.
    auto kitchen = b.resolve("Kitchen." + MUSC, 3s);
    ASSERT_TRUE(kitchen);
    EXPECT_EQ(kitchen->port, 11000);
}

TEST_F(MdnsBrowser, AsksForWhatTheAnnouncementLeftOut) {
    Json s = household();
    for (auto& one : s) one["minimal"] = true;
    responder(s);
    Browser b({MUSC}, options());
    std::this_thread::sleep_for(1000ms);
    // The exact list also shows that the three other families, announced by the same fake but not
    // browsed, are not listed.
    ASSERT_EQ(b.names(), std::vector<std::string>{"Kitchen." + MUSC});
    auto kitchen = b.resolve("Kitchen." + MUSC, 3s);
    ASSERT_TRUE(kitchen);
    EXPECT_EQ(kitchen->host, "bluesound-kitchen.local.");
    EXPECT_EQ(kitchen->addresses, std::vector<std::string>{RESPONDER_IP});
    EXPECT_EQ(kitchen->property("model"), "NODE");
    // A name of a type not browsed is resolved too.
    auto tv = b.resolve("Living Room TV." + CAST, 3s);
    ASSERT_TRUE(tv);
    EXPECT_EQ(tv->port, 8009);
}

TEST_F(MdnsBrowser, AGoodbyeIsReportedAsARemoval) {
    Json s = household();
    // Entry 0 of household() is Kitchen. The other services stay, so Living Room TV shows that one
    // goodbye takes nothing else along.
    s[0]["goodbye_after"] = 0.5;
    responder(s);
    Browser b({MUSC, CAST}, options());
    // Long enough for the goodbye and for the further second that the cache keeps a withdrawn
    // record.
    std::this_thread::sleep_for(3000ms);
    auto events = b.take_events();
    auto kind_of = [&](const std::string& name) {
        // Keeps order and repeats, so the comparisons below also fail on a second "added" or a
        // stray "updated".
        std::vector<ServiceEvent::Kind> k;
        for (const auto& e : events)
            if (e.name == name) k.push_back(e.kind);
        return k;
    };
    EXPECT_EQ(
        kind_of("Kitchen." + MUSC),
        (std::vector<ServiceEvent::Kind>{ServiceEvent::Kind::added, ServiceEvent::Kind::removed}));
    EXPECT_EQ(kind_of("Living Room TV." + CAST),
              std::vector<ServiceEvent::Kind>{ServiceEvent::Kind::added});
    EXPECT_EQ(b.names(), std::vector<std::string>{"Living Room TV." + CAST});
}

TEST_F(MdnsBrowser, PortsAndAddressesAsAnnounced) {
    responder(Json::array({
        service("NoPort", MUSC, "noport.local.", 0, {"a=1"}),
        service("Six", MUSC, "six.local.", 11000, {}, {"fd00::7"}),
        service("Both", MUSC, "both.local.", 11000, {}, {"fd00::8", RESPONDER_IP}),
    }));
    auto found = browse({MUSC}, 1000ms, 3s, options());
    ASSERT_EQ(found.size(), 3u);
    const auto* none = find(found, "NoPort." + MUSC);
    ASSERT_TRUE(none);
    // Port 0 is passed on as announced; the service is neither dropped nor held to be unresolved.
    EXPECT_EQ(none->port, 0);
    const auto* six = find(found, "Six." + MUSC);
    ASSERT_TRUE(six);
    EXPECT_EQ(six->addresses, std::vector<std::string>{"fd00::7"});
    const auto* both = find(found, "Both." + MUSC);
    ASSERT_TRUE(both);
    // Announced with the IPv6 address first, yet given with IPv4 first: the order is the browser's
    // and not the packet's.
    EXPECT_EQ(both->addresses, (std::vector<std::string>{RESPONDER_IP, "fd00::8"}));
    EXPECT_TRUE(both->txt.empty());
}

TEST_F(MdnsBrowser, AServiceWithoutTxtIsGivenAtTheEndOfTheWait) {
    Json s = household();
    // Null stands for no TXT record at all, unlike the empty list of "Both" above. The service
    // then never becomes complete, so resolve() uses up its wait and returns what it has, with
    // has_txt false.
    s[0]["txt"] = nullptr;
    responder(s);
    Browser b({MUSC}, options());
    std::this_thread::sleep_for(1000ms);
    const auto start = std::chrono::steady_clock::now();
    auto kitchen = b.resolve("Kitchen." + MUSC, 1500ms);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 1500ms);  // it waited for the TXT
    ASSERT_TRUE(kitchen);
    EXPECT_FALSE(kitchen->has_txt);
    EXPECT_EQ(kitchen->port, 11000);
    EXPECT_EQ(kitchen->addresses, std::vector<std::string>{RESPONDER_IP});
}

// A system responder already on port 5353: one that shares it, and one that keeps it
// to itself, which leaves the browser to ask from a port of its own.
struct Holder {
    const char* what;
    bool shares;
    Mode expected;
};
void PrintTo(const Holder& c, std::ostream* os) {
    *os << c.what;
}

class MdnsBesideAResponder : public MdnsBrowser, public ::testing::WithParamInterface<Holder> {};

TEST_P(MdnsBesideAResponder, StillFindsTheServices) {
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    int one = 1;
    // The options must be set before the bind. On Linux both sockets have to ask for sharing, so
    // when this one does not, no other IPv4 UDP socket in the namespace can take 5353, whatever
    // options it sets itself.
    if (GetParam().shares) {
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(MDNS_PORT);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    responder(household());
    {
        // The inner scope ends the browser before the holder's socket is closed, so the port stays
        // taken for the browser's whole life.
        Browser b({MUSC, CAST, RAOP, AIRPLAY}, options());
        EXPECT_EQ(b.mode(), GetParam().expected);
        std::this_thread::sleep_for(1500ms);
        // The vector is a temporary that lives until the call returns, which is as long as the
        // pointers from find() are used.
        expect_household(b.resolve_all(b.names(), 3s));
    }
    ::close(fd);
}

// Unicast answers carry short lifetimes (10 s at most); a long browse must not lose them.
TEST_F(MdnsBrowser, AOneShotQuerierKeepsItsServicesListed) {
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(MDNS_PORT);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // With a lifetime of 3 s, the wait of 10 s below spans three full lifetimes. A browser that
    // asked once and then just listened would have lost the service long before the end.
    responder(household(), Json{{"unicast_ttl", 3}});
    {
        Browser b({MUSC}, options());
        ASSERT_EQ(b.mode(), Mode::unicast);
        std::this_thread::sleep_for(10s);
        EXPECT_EQ(b.names(), std::vector<std::string>{"Kitchen." + MUSC});
        // The list at the end would not betray a service that dropped out and came back; the
        // events would.
        for (const auto& e : b.take_events())
            EXPECT_NE(e.kind, ServiceEvent::Kind::removed) << e.name;
    }
    ::close(fd);
}

const Holder HOLDERS[] = {
    {"sharing", true, Mode::multicast},
    {"exclusive", false, Mode::unicast},
};

INSTANTIATE_TEST_SUITE_P(Holders, MdnsBesideAResponder, ::testing::ValuesIn(HOLDERS),
                         [](const auto& info) { return std::string(info.param.what); });

// Answers count only when they come from port 5353 of a host on the link.
struct Source {
    const char* what;
    std::string ip;
    int port;
    bool believed;
};
void PrintTo(const Source& c, std::ostream* os) {
    *os << c.what;
}

class MdnsSources : public MdnsBrowser, public ::testing::WithParamInterface<Source> {};

TEST_P(MdnsSources, AnswersFromElsewhereAreIgnored) {
    // A program can send from an address just when its host has it, so it is added before the fake
    // starts. RESPONDER_IP is on the pair already.
    if (GetParam().ip != RESPONDER_IP) link_->add_responder_address(GetParam().ip + "/32");
    responder(household(), Json{{"source", {{"ip", GetParam().ip}, {"port", GetParam().port}}}});
    auto found = browse({MUSC, CAST, RAOP, AIRPLAY}, 1500ms, 2s, options());
    if (GetParam().believed)
        expect_household(found);
    else
        EXPECT_TRUE(found.empty()) << found.size() << " services believed";
}

// Each refused source differs from the accepted one in a single respect, port or address, so a
// failure points to the check concerned.
const Source SOURCES[] = {
    {"on_the_link", RESPONDER_IP, 5353, true},
    {"another_port", RESPONDER_IP, 5354, false},
    {"outside_the_subnet", "10.80.0.9", 5353, false},
};

INSTANTIATE_TEST_SUITE_P(Sources, MdnsSources, ::testing::ValuesIn(SOURCES),
                         [](const auto& info) { return std::string(info.param.what); });

TEST_F(MdnsBrowser, ABrowserThatCannotStartSaysSo) {
    // An unknown interface must be an error from the constructor, not a browser that quietly finds
    // nothing.
    EXPECT_THROW(Browser({MUSC}, BrowseOptions{{"no-such-if0"}}), MdnsError);
}

TEST_F(MdnsBrowser, ResolvingAfterCloseGivesNothingAtOnce) {
    responder(household());
    Browser b({MUSC}, options());
    std::this_thread::sleep_for(800ms);
    b.close();
    auto t = std::chrono::steady_clock::now();
    // "Nobody" is not among the announced services, so nothing heard earlier can answer for it. An
    // open browser would have to wait out the 3 s; a closed one has to return within 1 s.
    EXPECT_FALSE(b.resolve("Nobody." + MUSC, 3s));
    EXPECT_LT(std::chrono::steady_clock::now() - t, 1s);
    // A second close must do no harm, and the destructor still follows.
    b.close();
}

}  // namespace
}  // namespace elvoria::outputs::mdns
