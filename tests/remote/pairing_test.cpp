/*
 * Exercises pairing with no network involved: a six-character code is issued, traded once for a
 * token, and that token is then checked, refreshed or revoked, with the outcome read back from the
 * configuration. The fixture replaces both clocks with plain variables, so expiry and last-seen
 * times move by arithmetic instead of waiting. A successful pairing spends its code, so a test
 * that pairs again first asks for a new one. A test without the fixture covers how a list of
 * network interfaces becomes an ordered list of addresses.
 */
#include "elvoria/remote/pairing.hpp"

#include <gtest/gtest.h>

#include "elvoria/api/api.hpp"
#include "elvoria/core/config.hpp"
#include "elvoria/core/i18n.hpp"
#include "elvoria/remote/addresses.hpp"
#include "tests/support/temp_dir.hpp"

using namespace elvoria;
using elvoria::testing::read_text;
using elvoria::testing::TempDir;
using namespace std::chrono_literals;

namespace {

// Member order matters: the API is built on the configuration, and the pairing object on both, so
// each must be declared after what it refers to and is destroyed before it.
struct Fixture : ::testing::Test {
    TempDir dir;
    Config config{dir / "config.json"};
    api::Api api{config, dir / "debug.log"};
    std::chrono::steady_clock::time_point mono{};
    double wall = 1'700'000'000;
    // The lambdas read the members through `this` at call time, so a test moves pairing's clocks
    // just by changing `mono` or `wall`.
    remote::Pairing pairing{config, api, [] { return 8765; }, [this] { return mono; },
                            [this] { return wall; }};
    // Must never return the real code: "000000" serves unless that is the code itself, when
    // "000001" does.
    std::string wrong(const std::string& code) { return code == "000000" ? "000001" : "000000"; }
};

}  // namespace

TEST_F(Fixture, RightCodePairsOnceAndStoresOnlyTheDigest) {
    std::string code = pairing.new_code()["code"];
    ASSERT_EQ(code.size(), 6u);
    // The blanks on both sides of the code must not stop it from matching.
    auto token = pairing.pair(" " + code + " ", "Pixel de Léa", "192.168.1.20");
    ASSERT_TRUE(token);
    EXPECT_EQ(token->size(), 43u);
    EXPECT_FALSE(pairing.pair(code, "second phone", "192.168.1.21"));  // one device per code

    Json devices = config.get("remote_devices");
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0]["hash"], remote::token_hash(*token));
    EXPECT_EQ(devices[0]["name"], "Pixel de Léa");
    EXPECT_EQ(devices[0]["id"].get<std::string>().size(), 12u);
    // Searches the raw file rather than one parsed key, so the token fails the test wherever it is
    // written.
    EXPECT_EQ(read_text(dir / "config.json").find(*token), std::string::npos);
    EXPECT_FALSE(pairing.devices()[0].contains("hash"));

    auto device = pairing.check(*token);
    ASSERT_TRUE(device);
    EXPECT_EQ((*device)["id"], devices[0]["id"]);
    EXPECT_FALSE(pairing.check(""));
    EXPECT_FALSE(pairing.check(*token + "x"));

    pairing.revoke(devices[0]["id"]);
    EXPECT_FALSE(pairing.check(*token));
}

TEST_F(Fixture, TriesAndExpiry) {
    // Four wrong codes, then the right one pairs.
    std::string code = pairing.new_code()["code"];
    for (int i = 0; i < 4; ++i) EXPECT_FALSE(pairing.pair(wrong(code), "p", "ip"));
    EXPECT_TRUE(pairing.pair(code, "p", "ip"));

    // Five wrong codes end it.
    code = pairing.new_code()["code"];
    for (int i = 0; i < 5; ++i) EXPECT_FALSE(pairing.pair(wrong(code), "p", "ip"));
    EXPECT_FALSE(pairing.pair(code, "p", "ip"));

    // Past its ten minutes the code is gone for good.
    code = pairing.new_code()["code"];
    mono += 601s;
    EXPECT_FALSE(pairing.pair(code, "p", "ip"));
    // Turning the clock back shows that the late try discarded the code; a plain comparison of
    // times would accept it again here.
    mono -= 601s;
    EXPECT_FALSE(pairing.pair(code, "p", "ip"));

    // A new code replaces the old one; a numeric code is read as text.
    std::string first = pairing.new_code()["code"];
    std::string second = pairing.new_code()["code"];
    // Two random codes can be equal, and then the first would rightly pair.
    if (first != second) {
        EXPECT_FALSE(pairing.pair(first, "p", "ip"));
    }
    // `std::stoi` drops leading zeros: "012345" would arrive as 12345, which is five characters
    // and no longer the code.
    if (second[0] != '0') {
        EXPECT_TRUE(pairing.pair(std::stoi(second), "p", "ip"));
    }
}

TEST_F(Fixture, DeviceNames) {
    // The language is shared by the whole process, so it is kept here and put back after the loop.
    const char* saved = i18n::LANG.load();
    struct Case {
        Json sent;
        const char* lang;
        std::string stored;
    } cases[] = {
        {"   ", "fr", "Appareil"},
        {nullptr, "en", "Device"},
        {std::string(100, 'n'), "fr", std::string(60, 'n')},
        {"  Tablette  ", "fr", "Tablette"},
    };
    // A blank or null name becomes the word for a device in the current language, and 100 letters
    // are cut to 60. Each row pairs one more device, so its name is read from the end of the list.
    for (const auto& c : cases) {
        i18n::LANG.store(c.lang);
        std::string code = pairing.new_code()["code"];
        ASSERT_TRUE(pairing.pair(code, c.sent, "ip"));
        EXPECT_EQ(config.get("remote_devices").back()["name"], c.stored);
    }
    i18n::LANG.store(saved);
}

TEST_F(Fixture, LastSeenIsRefreshedAtMostEveryFiveMinutes) {
    std::string code = pairing.new_code()["code"];
    auto token = *pairing.pair(code, "p", "ip");
    auto last_seen = [&] { return config.get("remote_devices")[0]["last_seen"].get<double>(); };
    wall += 100;
    pairing.check(token);
    EXPECT_EQ(last_seen(), 1'700'000'000);
    // Now 350 seconds past the stored time, above the limit of 300. Only 250 have passed since the
    // last check, so the interval runs from the stored time, not from that check.
    wall += 250;
    pairing.check(token);
    EXPECT_EQ(last_seen(), 1'700'000'350);
    wall += 10;
    pairing.check(token);
    EXPECT_EQ(last_seen(), 1'700'000'350);
}

TEST_F(Fixture, OnlyRemoteMethodsCanBeCalled) {
    Json refused = Json::parse(pairing.call("set_remote", Json::array({true})));
    EXPECT_EQ(refused["error"], tr("Fonction disponible seulement sur le PC"));
    Json pc_only = Json::parse(pairing.call("add_folder", Json::array({"/x"})));
    EXPECT_TRUE(pc_only.contains("error"));
    // The list is still empty, so the refused call changed nothing.
    EXPECT_EQ(config.get("music_folders"), Json::array());

    EXPECT_THROW(pairing.call("log_event", Json::array()), remote::BadArguments);
    EXPECT_THROW(pairing.call("log_event", Json::array({1, 2, 3})), remote::BadArguments);
    EXPECT_THROW(pairing.call("log_event", Json::object()), remote::BadArguments);  // no list, no arguments
    EXPECT_EQ(pairing.call("log_event", Json::array({"tap", "Pixel"})), "{}");
}

TEST(Addresses, MainFirstVirtualDroppedOverlayLast) {
    using remote::NetInterface;
    std::vector<NetInterface> ifaces = {
        {"lo", "lo", {"127.0.0.1"}},
        {"vEthernet (WSL)", "eth9", {"172.20.0.1"}},
        {"tailscale0", "tailscale0", {"100.101.102.103"}},
        {"eth0", "eth0", {"192.168.1.30", "169.254.3.4"}},
        {"wlan0", "wlan0", {"10.0.0.7", "8.8.4.4"}},
    };
    // The address given as the main one moves to the front, ahead of eth0; without it, as below,
    // the interfaces keep their order.
    EXPECT_EQ(remote::choose_addresses(ifaces, std::string("10.0.0.7")),
              (std::vector<std::string>{"10.0.0.7", "192.168.1.30", "100.101.102.103"}));
    EXPECT_EQ(remote::choose_addresses(ifaces, std::nullopt),
              (std::vector<std::string>{"192.168.1.30", "10.0.0.7", "100.101.102.103"}));
    // Only a virtual switch: better than nothing.
    EXPECT_EQ(remote::choose_addresses({ifaces[1], ifaces[1]}, std::nullopt),
              (std::vector<std::string>{"172.20.0.1"}));
    // The real machine: never loopback.
    for (const auto& a : remote::local_addresses(nullptr)) EXPECT_NE(a.rfind("127.", 0), 0u);
}

// What a headless service shows in nogui.txt follows whether a code is still good.
TEST_F(Fixture, ACodeIsGoneOnceSpentOrExpired) {
    EXPECT_FALSE(pairing.has_code());  // none before the first is asked for
    struct Case {
        const char* what;
        int wrong_tries;
        bool right_after;
        std::chrono::seconds later;
        bool left;
    } cases[] = {
        {"fresh", 0, false, 0s, true},
        {"four wrong tries", 4, false, 0s, true},
        {"five wrong tries", 5, false, 0s, false},
        {"paired", 0, true, 0s, false},
        {"just before its end", 0, false, 599s, true},
        {"past its ten minutes", 0, false, 601s, false},
    };
    for (const auto& c : cases) {
        mono = {};
        std::string code = pairing.new_code()["code"];
        for (int i = 0; i < c.wrong_tries; ++i) pairing.pair(wrong(code), "p", "ip");
        if (c.right_after) {
            ASSERT_TRUE(pairing.pair(code, "p", "ip")) << c.what;
        }
        mono += c.later;
        // For the expired row, this call at 601 seconds must drop the code for good, since the
        // next one asks again with the clock back at zero.
        EXPECT_EQ(pairing.has_code(), c.left) << c.what;
        // Time going back does not bring an ended code back.
        mono = {};
        EXPECT_EQ(pairing.has_code(), c.left) << c.what;
    }
}
