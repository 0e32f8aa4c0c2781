// What the browser keeps of what it hears, driven with a clock of the test's own.
#include <gtest/gtest.h>

#include <algorithm>

#include "elvoria/outputs/mdns/cache.hpp"
#include "tests/mdns/wire.hpp"

namespace elvoria::outputs::mdns {
namespace {

using testing::Wire;
using namespace std::chrono_literals;
using Kind = ServiceEvent::Kind;

// Feeds hand-built DNS packets to a Cache and checks what it keeps, reports and asks for. A test
// fills a Wire, parse_message turns its bytes into a message, and add takes that message with an
// explicit time, returning the events it caused; expire, called with a later time, returns the
// removals. Time moves only through those arguments, so lifetimes of seconds or hours are checked
// without waiting. Since a test's packets go into one cache, their order and their offsets from t0
// are part of what is tested.
const std::vector<std::string> TYPE{"_musc", "_tcp", "local"};
const std::vector<std::string> KITCHEN{"Kitchen", "_musc", "_tcp", "local"};
const std::vector<std::string> HOST{"kitchen-1", "local"};
const std::string NAME = "Kitchen._musc._tcp.local.";

struct Fixture : ::testing::Test {
    Cache cache{{"_musc._tcp.local."}};
    Clock::time_point t0 = Clock::now();

    // Calls add without a sender's address. The tests of the per-sender share call add themselves
    // and pass one, so a packet fed here may bring more instances than MAX_PER_SENDER.
    std::vector<ServiceEvent> feed(const Wire& w, Clock::duration at = 0s) {
        return cache.add(parse_message(w.b), t0 + at);
    }
    // All four records get the same TTL, so the whole service runs out at one moment. The PTR goes
    // out without the cache-flush bit, while Wire sets it by default on the SRV, TXT and A
    // records.
    static Wire announcement(std::uint16_t port = 11000, std::uint32_t ttl = 120) {
        Wire w;
        w.header(0, 1, 0, 3);
        w.ptr(TYPE, KITCHEN, ttl);
        w.srv(KITCHEN, HOST, port, ttl);
        w.txt(KITCHEN, {"model=NODE"}, ttl);
        w.a(HOST, {10, 0, 0, 7}, ttl);
        return w;
    }
};

using MdnsCache = Fixture;

TEST_F(MdnsCache, AnAnnouncementGivesOneCompleteService) {
    auto ev = feed(announcement());
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].kind, Kind::added);
    EXPECT_EQ(ev[0].name, NAME);
    EXPECT_EQ(ev[0].type, "_musc._tcp.local.");
    auto s = cache.service(NAME);
    ASSERT_TRUE(s);
    EXPECT_TRUE(Cache::complete(*s));
    EXPECT_EQ(s->instance, "Kitchen");
    EXPECT_EQ(s->host, "kitchen-1.local.");
    EXPECT_EQ(s->port, 11000);
    EXPECT_EQ(s->addresses, std::vector<std::string>{"10.0.0.7"});
    // Keys are matched without regard to case: the text says "model" and the lookup says "MODEL".
    EXPECT_EQ(s->property("MODEL"), "NODE");
    EXPECT_FALSE(s->property("name"));
    EXPECT_TRUE(cache.missing(NAME).empty());
    // Heard again: nothing new.
    EXPECT_TRUE(feed(announcement(), 1s).empty());
}

// The address comes first, before any record has tied its host to a service. The cache must not
// drop it as unrelated just because the SRV naming kitchen-1.local. stands two records later.
TEST_F(MdnsCache, AddressesBeforeTheirSrvInOnePacketAreKept) {
    Wire w;
    w.header(0, 0, 0, 4);
    w.a(HOST, {10, 0, 0, 9});
    w.txt(KITCHEN, {});
    w.srv(KITCHEN, HOST, 80);
    w.ptr(TYPE, KITCHEN);
    feed(w);
    auto s = cache.service(NAME);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->addresses, std::vector<std::string>{"10.0.0.9"});
    // The TXT record carries no strings, so an empty txt alone could also mean that none was
    // heard. has_txt tells the two apart, and complete is satisfied by a text that is present but
    // empty.
    EXPECT_TRUE(s->has_txt);
    EXPECT_TRUE(s->txt.empty());
    EXPECT_TRUE(Cache::complete(*s));
}

TEST_F(MdnsCache, ChangesAreReportedAsUpdates) {
    feed(announcement());
    Wire w;
    w.header(0, 1);
    w.txt(KITCHEN, {"model=POWERNODE"});
    // The first text is two seconds old when the new one arrives, which puts it beyond the
    // one-second grace of the flush bit. It is retired at 3 s, one second after the flush.
    auto ev = feed(w, 2s);
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].kind, Kind::updated);
    // The cache-flush bit retires the old text a second later.
    EXPECT_EQ(cache.service(NAME)->property("model"), "POWERNODE");
    cache.expire(t0 + 2500ms);
    // At 2.5 s the old text is still within its last second, yet the service already shows the new
    // one alone; the check at 3.1 s makes sure that retiring the old text leaves the new one in
    // place.
    EXPECT_EQ(cache.service(NAME)->txt.size(), 1u);
    cache.expire(t0 + 3100ms);
    auto s = cache.service(NAME);
    ASSERT_EQ(s->txt.size(), 1u);
    EXPECT_EQ(s->property("model"), "POWERNODE");
}

TEST_F(MdnsCache, CacheFlushSparesRecordsOfTheSameSecond) {
    // Two addresses of one host in two packets a moment apart, both with the bit set.
    feed(announcement());
    Wire w;
    w.header(0, 1);
    w.a(HOST, {10, 0, 0, 8});
    // The first address is only 500 ms old here, so the flush bit on the second must not retire
    // it. Five seconds later both are still listed, whereas the two-second-old text of the test
    // above was replaced.
    feed(w, 500ms);
    cache.expire(t0 + 5s);
    EXPECT_EQ(cache.service(NAME)->addresses, (std::vector<std::string>{"10.0.0.7", "10.0.0.8"}));
}

// A goodbye is a record with TTL 0. It does not remove the PTR at once but leaves it one more
// second: heard at 10 s, the service is still listed at 10.5 s and removed by the expire at 11 s.
// Withdrawing the PTR alone is enough, although the SRV, TXT and address were announced for 120 s.
TEST_F(MdnsCache, AGoodbyeRemovesTheServiceASecondLater) {
    feed(announcement());
    Wire w;
    w.header(0, 1);
    w.ptr(TYPE, KITCHEN, 0);
    EXPECT_TRUE(feed(w, 10s).empty());
    EXPECT_TRUE(cache.expire(t0 + 10500ms).empty());
    EXPECT_EQ(cache.names().size(), 1u);
    auto ev = cache.expire(t0 + 11s);
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].kind, Kind::removed);
    EXPECT_EQ(ev[0].name, NAME);
    EXPECT_TRUE(cache.names().empty());
    // Announced anew, it comes back as added.
    auto again = feed(announcement(), 12s);
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0].kind, Kind::added);
}

TEST_F(MdnsCache, RecordsLiveTheirTtl) {
    feed(announcement(11000, 120));
    EXPECT_TRUE(cache.expire(t0 + 119s).empty());
    // The end is inclusive: a record with TTL 120 is alive at 119 s and gone at exactly 120 s.
    // Four records expire together but give a single removal, as events are counted by service.
    EXPECT_EQ(cache.expire(t0 + 120s).size(), 1u);
    EXPECT_EQ(cache.size(), 0u);
}

TEST_F(MdnsCache, NoRecordOutlivesTheLongestTtlWeHonour) {
    feed(announcement(11000, 0xFFFFFFFFu));
    EXPECT_EQ(cache.names().size(), 1u);
    // The announced TTL of 4294967295 s would last for more than a century. It is cut to MAX_TTL,
    // so an expire at that moment must already clear everything.
    auto ev = cache.expire(t0 + Cache::MAX_TTL);
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].kind, Kind::removed);
    EXPECT_EQ(cache.size(), 0u);
}

// With a TTL of 100 the PTR has 60 s left at 40 s, more than half, and is offered with that
// remaining time as its TTL. At 51 s only 49 s are left, so it is no longer offered and responders
// will answer again. Of the four records only one is listed.
TEST_F(MdnsCache, KnownAnswersAreThoseBeyondHalfTheirLife) {
    feed(announcement(11000, 100));
    ASSERT_EQ(cache.known_answers(t0 + 40s).size(), 1u);
    EXPECT_EQ(cache.known_answers(t0 + 40s)[0].ttl, 60u);
    EXPECT_TRUE(cache.known_answers(t0 + 51s).empty());
}

TEST_F(MdnsCache, ServiceRecordsAreDueForRefreshAtFourFifthsOfTheirLife) {
    EXPECT_FALSE(cache.refresh_due(t0));
    feed(announcement(11000, 10));
    // Four fifths of a TTL of 10 is 8 s. The due time must lie strictly after the time passed in,
    // which is why asking at 8 s itself gives nothing.
    EXPECT_EQ(cache.refresh_due(t0), t0 + 8s);
    EXPECT_FALSE(cache.refresh_due(t0 + 8s));  // past: the round that asked is done
    Wire bye;
    bye.header(0, 1);
    bye.ptr(TYPE, KITCHEN, 0);
    feed(bye, 1s);
    EXPECT_FALSE(cache.refresh_due(t0 + 1s));  // gone in a second: nothing to refresh
}

// Questions come in two rounds, because the host is unknown until the SRV arrives. With only the
// PTR the cache asks for SRV and TXT; once the SRV names kitchen-1.local., it asks for that host's
// A and AAAA.
TEST_F(MdnsCache, MissingPartsBecomeQuestions) {
    Wire w;
    w.header(0, 1);
    w.ptr(TYPE, KITCHEN);
    feed(w);
    auto q = cache.missing(NAME);
    ASSERT_EQ(q.size(), 2u);
    EXPECT_EQ(q[0].type, TYPE_SRV);
    EXPECT_EQ(q[1].type, TYPE_TXT);
    Wire s;
    s.header(0, 2);
    s.srv(KITCHEN, HOST, 80);
    s.txt(KITCHEN, {"a=1"});
    feed(s);
    q = cache.missing(NAME);
    ASSERT_EQ(q.size(), 2u);
    EXPECT_EQ(name_text(q[0].name), "kitchen-1.local.");
    EXPECT_EQ(q[0].type, TYPE_A);
    EXPECT_EQ(q[1].type, TYPE_AAAA);
}

TEST_F(MdnsCache, UnrelatedAnswersAreNotKept) {
    Wire w;
    const int n = 3000;
    w.header(0, n);
    for (int i = 0; i < n; ++i) {
        std::string label = "printer" + std::to_string(i);
        switch (i % 4) {
            case 0:
                w.ptr({"_ipp", "_tcp", "local"}, {label, "_ipp", "_tcp", "local"});
                break;
            case 1:
                w.srv({label, "_ipp", "_tcp", "local"}, {label, "local"}, 631);
                break;
            case 2:
                // No SRV that the cache keeps names this host, so its address belongs to nothing.
                w.a({label, "local"}, {10, 0, 0, 1});
                break;
            // Claims to be ours but points outside the type.
            case 3:
                w.ptr(TYPE, {label, "_ipp", "_tcp", "local"});
                break;
        }
    }
    EXPECT_TRUE(feed(w).empty());
    EXPECT_EQ(cache.size(), 0u);
    EXPECT_TRUE(cache.names().empty());
}

// Every PTR is valid and of the browsed type, so only the limit on services can stop them. Each
// service has a single record here, so size equal to MAX_SERVICES shows that the records beyond
// the limit are not stored either.
TEST_F(MdnsCache, AFloodOfOurTypeIsBounded) {
    Wire w;
    const int n = 6000;
    w.header(0, n);
    for (int i = 0; i < n; ++i) w.ptr(TYPE, {"s" + std::to_string(i), "_musc", "_tcp", "local"});
    feed(w);
    EXPECT_EQ(cache.names().size(), Cache::MAX_SERVICES);
    EXPECT_EQ(cache.size(), Cache::MAX_SERVICES);
}

TEST_F(MdnsCache, ServicesThatCameAndWentLeaveRoomForNewOnes) {
    // A long browse on a busy network: thousands of short-lived instances over time.
    auto at = 0s;
    for (int round = 0; round < 12; ++round) {
        Wire w;
        w.header(0, 500);
        for (int i = 0; i < 500; ++i)
            w.ptr(TYPE,
                  {"r" + std::to_string(round) + "s" + std::to_string(i), "_musc", "_tcp", "local"},
                  1);
        // Twelve rounds of 500 make 6000 instances, the number that overfills the cache in the
        // flood test. If expired instances still counted against the limit, a later round would
        // report fewer than 500.
        EXPECT_EQ(feed(w, at).size(), 500u) << "round " << round;
        at += 2s;
        EXPECT_EQ(cache.expire(t0 + at).size(), 500u);
    }
    auto ev = feed(announcement(), at);
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].name, NAME);
}

TEST_F(MdnsCache, OneSenderCannotCrowdOutTheOthers) {
    // Made-up instances from one address, by PTR as a browse answer, or only as SRV and
    // TXT records, which a resolve would keep.
    struct Case {
        const char* what;
        bool ptr;
        int count;
    };
    const Case cases[] = {{"PTR records", true, 600}, {"SRV and TXT records", false, 2100}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new cache for each case, so that the share used up by the first does not affect the
        // second.
        Cache fresh{{"_musc._tcp.local."}};
        Wire w;
        w.header(0, static_cast<std::uint16_t>(c.count * (c.ptr ? 1 : 2)));
        for (int i = 0; i < c.count; ++i) {
            const std::vector<std::string> fake{"f" + std::to_string(i), "_musc", "_tcp", "local"};
            if (c.ptr) {
                w.ptr(TYPE, fake);
            } else {
                w.srv(fake, {"f" + std::to_string(i), "local"}, 1);
                w.txt(fake, {"x=y"});
            }
        }
        fresh.add(parse_message(w.b), t0, "10.0.0.66");
        if (c.ptr) {
            EXPECT_EQ(fresh.names().size(), Cache::MAX_PER_SENDER);
        }
        // An instance brings one record in the first case, and an SRV and a TXT in the second;
        // twice the share therefore bounds both.
        EXPECT_LE(fresh.size(), 2 * Cache::MAX_PER_SENDER);

        fresh.add(parse_message(announcement().b), t0, "10.0.0.7");
        auto names = fresh.names();
        EXPECT_NE(std::find(names.begin(), names.end(), NAME), names.end());
        auto kitchen = fresh.service(NAME);
        ASSERT_TRUE(kitchen);
        EXPECT_TRUE(Cache::complete(*kitchen));
    }
}

TEST_F(MdnsCache, AServiceThatLeftGivesItsSenderRoomAgain) {
    Wire w;
    const int n = static_cast<int>(Cache::MAX_PER_SENDER);
    w.header(0, static_cast<std::uint16_t>(n));
    for (int i = 0; i < n; ++i) w.ptr(TYPE, {"s" + std::to_string(i), "_musc", "_tcp", "local"}, 1);
    EXPECT_EQ(cache.add(parse_message(w.b), t0, "10.0.0.7").size(), Cache::MAX_PER_SENDER);
    // The sender's share is full, so its next instance is refused without an event. Once the
    // one-second records have expired, the same announcement from the same address is accepted.
    EXPECT_TRUE(cache.add(parse_message(announcement().b), t0, "10.0.0.7").empty())
        << "the sender has announced its share";
    EXPECT_EQ(cache.expire(t0 + 2s).size(), Cache::MAX_PER_SENDER);
    auto ev = cache.add(parse_message(announcement().b), t0 + 2s, "10.0.0.7");
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].name, NAME);
}

TEST_F(MdnsCache, RecordsOfOtherClassesOrQueriesAreIgnored) {
    Wire q;  // a query carrying the same records as known answers
    q.header(0, 1, 0, 0, 0x0000);
    q.ptr(TYPE, KITCHEN);
    EXPECT_TRUE(feed(q).empty());
    Wire chaos;
    chaos.header(0, 1);
    // Wire::ptr can only write class 1, so this record is put together by hand with class 3. The
    // target name is built in a Wire of its own because its length has to be written before it.
    chaos.name(TYPE);
    chaos.u16(TYPE_PTR).u16(3).u32(120);
    Wire target;
    target.name(KITCHEN);
    chaos.u16(static_cast<std::uint16_t>(target.size()))
        .raw(std::string(target.b.begin(), target.b.end()));
    EXPECT_TRUE(feed(chaos).empty());
    EXPECT_TRUE(cache.names().empty());
}

TEST_F(MdnsCache, AnInstanceAskedForByNameIsKeptOutsideTheBrowsedTypes) {
    cache.want_instance("Den._googlecast._tcp.local.");
    Wire w;
    w.header(0, 3);
    w.srv({"Den", "_googlecast", "_tcp", "local"}, {"den", "local"}, 8009);
    w.txt({"Den", "_googlecast", "_tcp", "local"}, {"fn=Den TV"});
    w.a({"den", "local"}, {10, 0, 0, 3});
    feed(w);
    // The lookup differs from the wanted name in case and lacks the final dot, and must still find
    // it. The type is the instance name without its first label.
    auto s = cache.service("den._GOOGLECAST._tcp.local");
    ASSERT_TRUE(s);
    EXPECT_TRUE(Cache::complete(*s));
    EXPECT_EQ(s->port, 8009);
    EXPECT_EQ(s->type, "_googlecast._tcp.local.");
    EXPECT_TRUE(cache.names().empty());  // not browsed, so not listed
}

}  // namespace
}  // namespace elvoria::outputs::mdns
