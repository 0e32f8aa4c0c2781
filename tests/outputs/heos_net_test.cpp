// HEOS found by SSDP in network namespaces the test makes: the fake answers both the HEOS
// search and the renderer search, and must be listed once, under its own family.
#include <gtest/gtest.h>

#include "elvoria/outputs/dlna/discover.hpp"
#include "elvoria/outputs/heos/heos.hpp"
#include "tests/mdns/link.hpp"
#include "tests/outputs/fake_device.hpp"
#include "tests/support/temp_dir.hpp"

using namespace elvoria;
using namespace elvoria::outputs;

TEST(HeosNet, APlayerAnsweringAsRendererTooIsListedOnceAsHeos) {
    if (!elvoria::testing::can_make_namespaces())
        GTEST_SKIP() << "needs root for network namespaces";
    elvoria::testing::TempDir dir;
    // Children are forked by one long-lived thread made at the first spawn: made inside the
    // namespace, it would put every later child of this process there.
    util::spawn({"/bin/true"}).wait();
    elvoria::testing::Link link;
    Json config{{"ip", elvoria::testing::RESPONDER_IP},
                {"port", heos::HEOS_PORT},
                {"ssdp", Json::object()},
                {"players",
                 {{{"pid", 31},
                   {"name", "Salon"},
                   {"model", "HEOS 1"},
                   {"ip", elvoria::testing::RESPONDER_IP}}}},
                {"groups", Json::array()}};
    elvoria::testing::FakeDevice fake("heos_device.py", config, dir.path(),
                                      {"ip", "netns", "exec", link.responder_namespace()});
    auto discovery = std::make_shared<heos::HeosDiscovery>();
    std::vector<Family> families;
    families.push_back(dlna::dlna_family());
    families.push_back(heos::heos_family(discovery));
    Outputs registry(std::move(families));
    // Without the HEOS family the same player is a plain renderer.
    EXPECT_EQ(dlna::discover_dlna(1.5).size(), 1u);
    Json found = registry.discover(1.5);
    ASSERT_EQ(found.size(), 1u) << found.dump();
    EXPECT_EQ(found[0]["uid"], "heos:31");
    EXPECT_EQ(found[0]["kind"], "heos");
    EXPECT_EQ(found[0]["ip"], elvoria::testing::RESPONDER_IP);
    EXPECT_TRUE(registry.errors().empty());
    registry.shutdown();
}
