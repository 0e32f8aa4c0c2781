// SSDP discovery in network namespaces the test makes: a host that floods the search
// with answers, drips its descriptions or names other hosts, beside one that behaves.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "elvoria/outputs/dlna/discover.hpp"
#include "elvoria/outputs/dlna/ssdp.hpp"
#include "elvoria/outputs/dlna/upnp.hpp"
#include "tests/outputs/fake_renderer.hpp"
#include "tests/support/netns.hpp"

using namespace elvoria;
using namespace elvoria::outputs;
using namespace elvoria::outputs::dlna;
using elvoria::testing::AVT1;
using elvoria::testing::description;
using elvoria::testing::FakeRenderer;

namespace {

const std::string PROGRAM_IP = "10.79.0.1";
const std::string GOOD_IP = "10.79.0.2";
const std::string BAD_IP = "10.79.0.3";

struct SsdpNet : ::testing::Test {
    std::unique_ptr<elvoria::testing::NamespacePair> net;
    std::vector<std::unique_ptr<FakeRenderer>> hosts;

    void SetUp() override {
        if (!elvoria::testing::can_make_namespaces())
            GTEST_SKIP() << "needs root for network namespaces";
        // Children are forked by a thread made at the first spawn: made here, outside.
        util::spawn({"/bin/true"}).wait();
        net = std::make_unique<elvoria::testing::NamespacePair>(
            'f', PROGRAM_IP, std::vector<std::string>{GOOD_IP, BAD_IP});
        net->enter_first();
    }
    void TearDown() override {
        hosts.clear();
        net.reset();
    }
    // A fake renderer on `ip` of the far side, answering searches with `locations`.
    FakeRenderer& host(const std::string& ip, Json docs, Json locations, double delay = 0,
                       Json extra = Json::object()) {
        Json config{{"bind", ip},
                    {"docs", std::move(docs)},
                    {"ssdp", {{"locations", std::move(locations)}, {"delay", delay}}}};
        config.update(extra);
        hosts.push_back(std::make_unique<FakeRenderer>(config, net->in_second({})));
        return *hosts.back();
    }
    // The renderer that behaves; it answers after the others.
    FakeRenderer& good() {
        return host(GOOD_IP,
                    {{"/real.xml", description("uuid:real", "Salon", {{AVT1, "/ctl/avt"}})}},
                    {"/real.xml"}, 0.5);
    }
    // Many made-up renderers on the other address.
    static std::pair<Json, Json> fakes(int n) {
        Json docs = Json::object(), locations = Json::array();
        for (int i = 0; i < n; ++i) {
            std::string path = "/f" + std::to_string(i) + ".xml";
            docs[path] = description("uuid:fake-" + std::to_string(i), "Fake " + std::to_string(i),
                                     {{AVT1, "/ctl/avt"}});
            locations.push_back(path);
        }
        return {docs, locations};
    }
};

bool listed(const Devices& found, const std::string& id) {
    for (const auto& d : found)
        if (d->id == id) return true;
    return false;
}

std::size_t on_host(const Devices& found, const std::string& host) {
    std::size_t n = 0;
    for (const auto& d : found) n += d->host == host;
    return n;
}

TEST_F(SsdpNet, AFloodingHostCannotHideTheRealRenderer) {
    auto [docs, locations] = fakes(300);
    host(BAD_IP, docs, locations);
    good();
    Devices found = discover_dlna(2.0);
    EXPECT_TRUE(listed(found, "dlna:uuid:real"));
    EXPECT_LE(on_host(found, BAD_IP), SsdpAnswers::PER_HOST);
}

TEST_F(SsdpNet, ASlowHostCostsOnlyItsOwnDevicesAndNoTime) {
    auto [docs, locations] = fakes(20);
    Json drip = Json::object();
    for (const auto& l : locations) drip[l.get<std::string>()] = 1.0;  // a byte a second
    host(BAD_IP, docs, locations, 0, {{"drip", drip}});
    good();
    const DlnaOptions options;
    const auto start = std::chrono::steady_clock::now();
    Devices found = discover_dlna(2.0, options);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(listed(found, "dlna:uuid:real"));
    EXPECT_EQ(on_host(found, BAD_IP), 0u);
    // The search, the slow host's budget, the fetch begun at its end, and some slack.
    EXPECT_LT(took, std::chrono::seconds(2) + options.fetch_budget + std::chrono::seconds(3) +
                        std::chrono::seconds(1));
}

TEST_F(SsdpNet, ALocationMustBeOnTheAnsweringHost) {
    const std::string elsewhere[] = {
        "http://127.0.0.1:8080/own.xml",
        "http://localhost:8080/own.xml",
        "http://" + BAD_IP + ":8080/other.xml",
        "http://" + GOOD_IP + "@127.0.0.1:8080/own.xml",
        "http://[::1]:8080/own.xml",
    };
    Json locations = Json::array({"/real.xml"});
    for (const auto& l : elsewhere) locations.push_back(l);
    auto& real =
        host(GOOD_IP, {{"/real.xml", description("uuid:real", "Salon", {{AVT1, "/ctl/avt"}})}},
             locations);
    EXPECT_EQ(ssdp_search(RENDERER, 1.5), std::vector<std::string>{real.url("/real.xml")});
}

}  // namespace
