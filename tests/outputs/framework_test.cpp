// The shared pieces of the other speakers: local addresses, time texts, the end watch,
// command values and the registry's discovery, merging and look-up.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "elvoria/outputs/end_watch.hpp"
#include "elvoria/outputs/output.hpp"
#include "elvoria/outputs/registry.hpp"

using namespace elvoria;
using namespace elvoria::outputs;

namespace {

TEST(IsLocal, PrivateLoopbackAndLinkLocalAddressesOnly) {
    struct Case {
        const char* host;
        bool local;
    } cases[] = {
        {"192.168.1.20:80", true},
        {"192.168.1.20", true},
        {"10.1.2.3", true},
        {"172.16.0.1", true},
        {"172.31.255.255", true},
        {"172.32.0.1", false},
        {"127.0.0.1", true},
        {"169.254.3.4", true},
        {"fe80::1", true},
        {"fd12:3456::1", true},
        {"::1", true},
        {"100.64.0.1", false},
        {"100.127.255.254", false},
        {"::ffff:100.64.0.1", false},
        {"8.8.8.8", false},
        {"2a00:1450:4007:80e::200e", false},
        {"speaker.local", false},
        {"localhost", false},
        {"", false},
        {"192.168.1.20:80:1", false},
        {"300.1.1.1", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_local(c.host), c.local) << c.host;
}

// Fractions are cut, not rounded: 205.9 becomes 205, that is 3 x 60 + 25. Missing and negative
// times both give zero. Hours are neither padded nor wrapped at a day, so 360000 s reads as 100
// hours.
TEST(TimeTexts, HoursMinutesSecondsBothWays) {
    struct Hms {
        std::optional<double> seconds;
        const char* text;
    } hms[] = {{205.9, "0:03:25"},  {std::nullopt, "0:00:00"}, {-4, "0:00:00"},
               {3723.5, "1:02:03"}, {95, "0:01:35"},           {360000, "100:00:00"}};
    for (const auto& c : hms) EXPECT_EQ(_hms(c.seconds), c.text) << c.text;

    // The way back accepts one, two or three fields: 2:30 is 2 x 60 + 30 = 150. One bad field
    // voids the whole text, so 1:x:3 gives 0 and not 3603, and surrounding blanks are ignored.
    struct Sec {
        std::optional<std::string_view> text;
        double seconds;
    } secs[] = {{"1:02:03.5", 3723.5},  {"95", 95},       {"2:30", 150},         {"", 0},
                {std::nullopt, 0},      {"abc", 0},       {"0:00:07.250", 7.25}, {"1:x:3", 0},
                {"NOT_IMPLEMENTED", 0}, {" 0:01:00 ", 60}};
    for (const auto& c : secs) EXPECT_DOUBLE_EQ(_seconds(c.text), c.seconds) << c.seconds;
}

TEST(EndWatch, EndsOnlyAfterPlayingThenStoppingBeyondTheGrace) {
    using namespace std::chrono;
    // Times are computed from t0 and passed in, so the test covers seconds of playback without
    // sleeping. The stop seen at 2 s still falls within the grace; the same stop at 4 s counts as
    // the end.
    auto t0 = EndWatch::Clock::now();
    EndWatch w;
    w.reset(t0);
    EXPECT_FALSE(w.update(true, false, t0 + milliseconds(500)));
    EXPECT_FALSE(w.update(false, true, t0 + seconds(2)));
    EXPECT_TRUE(w.update(false, true, t0 + seconds(4)));

    w.reset(t0);
    EXPECT_FALSE(w.update(false, true, t0 + seconds(10))) << "never played since the reset";

    // Play then stop at 10 s would count as an end, but user_stopped() comes in between. The mark
    // holds until the next reset, after which the same sequence ends normally.
    w.reset(t0);
    w.update(true, false, t0 + seconds(1));
    w.user_stopped();
    EXPECT_FALSE(w.update(false, true, t0 + seconds(10)));
    w.reset(t0 + seconds(10));
    w.update(true, false, t0 + seconds(11));
    EXPECT_TRUE(w.update(false, true, t0 + seconds(15))) << "a reset forgets the user's stop";
}

// Unlike _seconds, which turns unreadable text into 0, a command value that is no number throws,
// and so does null. Volumes are clamped to 0..100 and cut to an integer: 42.7 gives 42, not 43.
TEST(CommandValues, NumbersOrTheirTextVolumesClamped) {
    EXPECT_DOUBLE_EQ(command_seconds(Json(12.5)), 12.5);
    EXPECT_DOUBLE_EQ(command_seconds(Json("95")), 95);
    EXPECT_THROW(command_seconds(Json("soon")), std::runtime_error);
    EXPECT_THROW(command_seconds(Json(nullptr)), std::runtime_error);
    EXPECT_EQ(command_volume(Json("130")), 100);
    EXPECT_EQ(command_volume(Json(-3)), 0);
    EXPECT_EQ(command_volume(Json(42.7)), 42);
    try {
        unknown_command("dance");
        // Reached only if nothing was thrown; without it the test would pass silently in that
        // case.
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "commande inconnue : dance");
    }
}

// A device that only remembers who it is.
class Plain : public Output {
  public:
    Plain(std::string id, std::string name, std::string host, std::string kind = "dlna")
        : Output(std::move(id), std::move(name), std::move(host), "Acme Box"),
          kind_(std::move(kind)) {}
    std::string kind() const override { return kind_; }
    void play(const Media&) override {}
    // Every command is refused through the shared helper, so this device accepts none.
    void command(const std::string& cmd, const Json&) override { unknown_command(cmd); }
    Json state() override { return Json::object(); }

  private:
    std::string kind_;
};
// Behaves like Plain but has another dynamic type, which is the one difference the object-keeping
// test needs.
class Other : public Plain {
    using Plain::Plain;
};

// A family whose answer the test changes between discoveries.
struct Scripted {
    // Shared, because the registry gets a copy of the Family: a test that assigns *next later
    // still changes what that copy answers. An empty function means no devices.
    std::shared_ptr<std::function<Devices()>> next = std::make_shared<std::function<Devices()>>();
    Family family(const std::string& key) {
        Family f;
        f.key = key;
        auto n = next;
        f.discover = [n](double) { return (*n) ? (*n)() : Devices{}; };
        return f;
    }
};

// Keeps the order of the records, so comparing with a list also checks the sorting.
std::vector<std::string> uids(const Json& records) {
    std::vector<std::string> out;
    for (const auto& r : records) out.push_back(r["uid"]);
    return out;
}

TEST(Registry, AFailingOrLateFamilyHidesNoOther) {
    Scripted dlna, slow;
    *dlna.next = [] {
        return Devices{std::make_shared<Plain>("dlna:b", "bravo", "10.0.0.2"),
                       std::make_shared<Plain>("dlna:a", "Alpha", "10.0.0.3")};
    };
    *slow.next = [] {
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        return Devices{std::make_shared<Plain>("cast:x", "Late", "10.0.0.9")};
    };
    auto family = [](std::string key, std::function<Devices(double)> discover) {
        Family f;
        f.key = std::move(key);
        f.discover = std::move(discover);
        return f;
    };
    Family broken =
        family("bluos", [](double) -> Devices { throw SaidError("mDNS indisponible"); });
    struct Nameless : std::exception {
        const char* what() const noexcept override { return ""; }
    };
    Family nameless = family("heos", [](double) -> Devices { throw Nameless(); });
    Outputs registry({slow.family("chromecast"), dlna.family("dlna"), broken, nameless});
    registry.late_margin = std::chrono::milliseconds(200);
    Json found = registry.discover(0.1);
    EXPECT_EQ(uids(found), (std::vector<std::string>{"dlna:a", "dlna:b"})) << found.dump();
    auto errors = registry.errors();
    EXPECT_EQ(errors.size(), 2u);
    // A failure worded for the listener is shown; any other only in the debug log.
    EXPECT_EQ(errors["bluos"], "mDNS indisponible");
    EXPECT_EQ(errors["heos"], "la recherche n'a pas abouti");
    // The diagnostic keeps the family's own words.
    auto causes = registry.causes();
    EXPECT_EQ(causes["bluos"], "mDNS indisponible");
    EXPECT_NE(causes["heos"].find("Nameless"), std::string::npos) << causes["heos"];
    EXPECT_EQ(errors.count("chromecast"), 0u) << "a late family reports nothing";
    EXPECT_EQ(found[0], Json({{"uid", "dlna:a"},
                              {"name", "Alpha"},
                              {"kind", "dlna"},
                              {"model", "Acme Box"},
                              {"ip", "10.0.0.3"}}));
}

TEST(Registry, KeepsTheSameObjectOnlyForTheSameHostAndClass) {
    Scripted dlna;
    auto a = std::make_shared<Plain>("dlna:a", "Alpha", "10.0.0.3");
    auto b = std::make_shared<Plain>("dlna:b", "Bravo", "10.0.0.4");
    auto c = std::make_shared<Plain>("dlna:c", "Charlie", "10.0.0.5");
    *dlna.next = [&] { return Devices{a, b, c}; };
    Outputs registry({dlna.family("dlna")});
    registry.discover(0);
    *dlna.next = [&] {
        return Devices{std::make_shared<Plain>("dlna:a", "Alpha renamed", "10.0.0.3"),
                       std::make_shared<Plain>("dlna:b", "Bravo", "10.0.0.44"),
                       std::make_shared<Other>("dlna:c", "Charlie", "10.0.0.5")};
    };
    registry.discover(0);
    EXPECT_EQ(registry.get("dlna:a"), a);
    EXPECT_EQ(registry.get("dlna:a")->name(), "Alpha renamed");
    EXPECT_NE(registry.get("dlna:b"), b);
    EXPECT_EQ(registry.get("dlna:b")->host, "10.0.0.44");
    EXPECT_NE(registry.get("dlna:c"), c);

    *dlna.next = [] { return Devices{}; };
    // A device missing from the latest discovery can no longer be looked up, even though the test
    // still holds its object.
    registry.discover(0);
    try {
        registry.get("dlna:a");
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Appareil introuvable, relancez la recherche.");
    }
}

TEST(Registry, NativelyDrivenHostsAreListedOnceUnderTheirOwnFamily) {
    Scripted dlna, heos;
    *dlna.next = [] {
        return Devices{
            std::make_shared<Plain>("dlna:h", "Den (DLNA)", "10.0.0.7"),
            std::make_shared<Plain>("linkplay:h", "Den (LinkPlay)", "10.0.0.7", "linkplay"),
            std::make_shared<Plain>("dlna:p", "Patio", "10.0.0.8"),
            std::make_shared<Plain>("dlna:q", "Porch", "10.0.0.12")};
    };
    *heos.next = [] {
        return Devices{std::make_shared<Plain>("heos:1", "Den", "10.0.0.7", "heos")};
    };
    Family d = dlna.family("dlna");
    d.shadowed_kinds = {"dlna"};
    Family h = heos.family("heos");
    h.native = true;
    h.native_hosts = [] { return std::vector<std::string>{"10.0.0.8"}; };
    Outputs registry({d, h});
    // The order is by name: Den, Den (LinkPlay), Porch. Sorting by uid would have put dlna:q
    // first.
    EXPECT_EQ(uids(registry.discover(0)),
              (std::vector<std::string>{"heos:1", "linkplay:h", "dlna:q"}));
    // The first registry was built from a copy of h, so the change needs a new one. Without the
    // host list dlna:p comes back, making four; dlna:h stays hidden because the native device
    // itself was found.
    h.native_hosts = []() -> std::vector<std::string> { throw std::runtime_error("gone"); };
    Outputs again({d, h});
    EXPECT_EQ(uids(again.discover(0)).size(), 4u) << "a failing host list is ignored";
}

// Plain overrides none of the grouping methods, so these calls show what a device without groups
// answers by default, both through the registry and directly.
TEST(Registry, GroupingNeedsADeviceWithGroups) {
    Scripted dlna;
    *dlna.next = [] { return Devices{std::make_shared<Plain>("dlna:a", "Alpha", "10.0.0.3")}; };
    Outputs registry({dlna.family("dlna")});
    registry.discover(0);
    auto device = registry.get("dlna:a");
    for (auto call : std::vector<std::function<void()>>{
             [&] { registry.set_group("dlna:a", {}); }, [&] { device->players(); },
             [&] { device->volumes(); }, [&] { device->set_member_volume("x", 3); }}) {
        try {
            call();
            ADD_FAILURE();
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "pas de groupes sur cet appareil");
        }
    }
    EXPECT_THROW(registry.set_group("dlna:zz", {}), std::runtime_error);
}

// A grouping family: members join the leader, and the relisting says who is left.
class Leader : public Plain {
  public:
    using Plain::Plain;
    bool groups() const override { return true; }
    void set_group(const std::vector<std::string>& members) override { joined = members; }
    std::vector<std::string> joined;
};

// The relisting builds a new Leader with the same uid, host and class, so the registry keeps the
// first object and takes over its name. Hall is absent from that answer and disappears. The DLNA
// family has no relist, and its Alpha stays as last discovered.
TEST(Registry, RegroupingRereadsTheGroupingFamilyOnly) {
    Scripted dlna, heos;
    auto leader = std::make_shared<Leader>("heos:1", "Den", "10.0.0.7", "heos");
    *heos.next = [&] {
        return Devices{leader, std::make_shared<Plain>("heos:2", "Hall", "10.0.0.9", "heos")};
    };
    *dlna.next = [] { return Devices{std::make_shared<Plain>("dlna:a", "Alpha", "10.0.0.3")}; };
    Family h = heos.family("heos");
    h.relist = [] {
        return std::optional<Devices>(
            Devices{std::make_shared<Leader>("heos:1", "Den + Hall", "10.0.0.7", "heos")});
    };
    Outputs registry({dlna.family("dlna"), h});
    registry.settle = std::chrono::milliseconds(0);
    registry.discover(0);
    Json after = registry.set_group("heos:1", {"heos:2"});
    EXPECT_EQ(leader->joined, std::vector<std::string>{"heos:2"});
    EXPECT_EQ(uids(after), (std::vector<std::string>{"dlna:a", "heos:1"}));
    EXPECT_EQ(after[1]["name"], "Den + Hall");
    EXPECT_EQ(registry.get("heos:1"), leader);
}

TEST(Registry, ShutdownReachesEveryFamilyEvenAfterAFailure) {
    int stopped = 0;
    Family a, b;
    a.key = "chromecast";
    b.key = "heos";
    // Counts before throwing, so a total of 2 shows that both families were reached; an exception
    // escaping shutdown() would fail the test as well.
    a.shutdown = [&] {
        ++stopped;
        throw std::runtime_error("already closed");
    };
    b.shutdown = [&] { ++stopped; };
    Outputs registry({a, b});
    registry.shutdown();
    EXPECT_EQ(stopped, 2);
}

}  // namespace
