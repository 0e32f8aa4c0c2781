// The packet reader: compression, bounds and lies in counts and lengths.
#include <gtest/gtest.h>

#include <functional>

#include "elvoria/outputs/mdns/message.hpp"
#include "tests/mdns/wire.hpp"

namespace elvoria::outputs::mdns {
namespace {

using testing::Wire;

// Builds DNS packets by hand with Wire and checks what parse_message makes of them, then checks
// the helpers for name text, TXT pairs and queries. A test fills a Wire in wire order and hands
// its bytes to read, which returns the Message under test. Faults come from a table: one
// parameterised test writes a good record, lets the table entry append its damage and expects the
// good record alone to survive. The query tests close the loop by parsing what build_query wrote.
const std::vector<std::string> TYPE{"_musc", "_tcp", "local"};
const std::vector<std::string> KITCHEN{"Kitchen", "_musc", "_tcp", "local"};
const std::vector<std::string> HOST{"kitchen-1", "local"};

Message read(const Wire& w) {
    return parse_message(w.b);
}

TEST(MdnsMessage, ReadsTheRecordsOfAnAnnouncement) {
    Wire w;
    // One answer and three additional records, so the section of a record follows from its
    // position: record 0 is an answer, records 1 to 3 are additional.
    w.header(0, 1, 0, 3);
    w.ptr(TYPE, KITCHEN);
    w.srv(KITCHEN, HOST, 11000);
    w.txt(KITCHEN, {"model=NODE", "flag"});
    w.a(HOST, {10, 0, 0, 7});
    auto m = read(w);
    ASSERT_FALSE(m.damaged);
    ASSERT_TRUE(m.response());
    ASSERT_EQ(m.records.size(), 4u);
    EXPECT_EQ(name_text(m.records[0].target), "Kitchen._musc._tcp.local.");
    EXPECT_EQ(m.records[0].section, Section::answer);
    EXPECT_FALSE(m.records[0].cache_flush);
    EXPECT_EQ(m.records[1].port, 11000);
    EXPECT_EQ(name_text(m.records[1].target), "kitchen-1.local.");
    EXPECT_TRUE(m.records[1].cache_flush);
    // The wire carries class 0x8001 here. The top bit must end up in cache_flush and be gone from
    // rclass.
    EXPECT_EQ(m.records[1].rclass, CLASS_IN);
    EXPECT_EQ(m.records[1].section, Section::additional);
    EXPECT_EQ(m.records[2].strings, (std::vector<std::string>{"model=NODE", "flag"}));
    EXPECT_EQ(m.records[3].address, "10.0.0.7");
    EXPECT_EQ(m.records[3].ttl, 120u);
}

TEST(MdnsMessage, FollowsCompressionPointersInNamesAndData) {
    Wire w;
    w.header(1, 3);
    auto q = w.name(TYPE);  // the question names the type
    w.u16(TYPE_PTR).u16(1);
    w.name({}, static_cast<std::uint16_t>(q));  // PTR owner: all pointer
    auto at = w.rr(TYPE_PTR, 4500);
    // The pointer leads back to the question name, so only the label Kitchen is written out. The
    // SRV owner below points at this name and thus needs two jumps to resolve.
    auto inst = w.name({"Kitchen"}, static_cast<std::uint16_t>(q));
    w.end(at);
    w.name({}, static_cast<std::uint16_t>(inst));  // SRV owner: pointer into PTR data
    at = w.rr(TYPE_SRV, 120, true);
    w.u16(0).u16(0).u16(11000);
    // The type name starts at q, and its first two labels take 6 and 5 bytes with their length
    // bytes, so "local" begins at q + 11.
    auto host = w.name({"kitchen-1"}, static_cast<std::uint16_t>(q + 11));  // "local"
    w.end(at);
    w.name({}, static_cast<std::uint16_t>(host));
    at = w.rr(TYPE_A, 120, true);
    w.u8(192).u8(168).u8(1).u8(20);
    w.end(at);
    auto m = read(w);
    ASSERT_FALSE(m.damaged);
    ASSERT_EQ(m.questions.size(), 1u);
    EXPECT_EQ(name_text(m.questions[0].name), "_musc._tcp.local.");
    ASSERT_EQ(m.records.size(), 3u);
    EXPECT_EQ(name_text(m.records[0].name), "_musc._tcp.local.");
    EXPECT_EQ(name_text(m.records[0].target), "Kitchen._musc._tcp.local.");
    EXPECT_EQ(name_text(m.records[1].name), "Kitchen._musc._tcp.local.");
    EXPECT_EQ(name_text(m.records[1].target), "kitchen-1.local.");
    EXPECT_EQ(name_text(m.records[2].name), "kitchen-1.local.");
    EXPECT_EQ(m.records[2].address, "192.168.1.20");
}

// Each packet is a good PTR record followed by one fault; the reader must keep the good
// record, drop the rest and say the packet is damaged.
struct Fault {
    // Also becomes the test's name, so two entries must still differ once their punctuation is
    // replaced.
    const char* what;
    std::function<void(Wire&)> write;
};
void PrintTo(const Fault& c, std::ostream* os) {
    *os << c.what;
}

class MdnsDamaged : public ::testing::TestWithParam<Fault> {};

TEST_P(MdnsDamaged, KeepsWhatCameBeforeTheFault) {
    Wire w;
    // Promises three answers though at most one good one is written, so the reader has to go on
    // into the fault. The last table entry adds nothing and relies on this count alone.
    w.header(0, 3);
    w.ptr(TYPE, KITCHEN);
    GetParam().write(w);
    auto m = read(w);
    EXPECT_TRUE(m.damaged);
    ASSERT_EQ(m.records.size(), 1u);
    EXPECT_EQ(name_text(m.records[0].target), "Kitchen._musc._tcp.local.");
}

const Fault FAULTS[] = {
    {"pointer to itself",
     [](Wire& w) {
         w.u16(static_cast<std::uint16_t>(0xC000 | w.size()));
         w.rr(TYPE_PTR, 10);
     }},
    {"two pointers to each other",
     [](Wire& w) {
         // The header and the good record take 66 bytes, so the first pointer sits at 66 and names
         // 68, and the second sits at 68 and names 66.
         auto a = w.size();
         w.u16(static_cast<std::uint16_t>(0xC000 | (a + 2)));
         w.u16(static_cast<std::uint16_t>(0xC000 | a));
     }},
    {"pointer forwards",
     [](Wire& w) {
         w.u16(static_cast<std::uint16_t>(0xC000 | (w.size() + 2)));
         w.name({"ahead"});
         w.rr(TYPE_PTR, 10);
     }},
    {"label after a pointer leads back to the pointer",
     [](Wire& w) {
         auto a = w.size();
         // Each round trip would add another "x" to the name, so the loop also grows the result.
         w.name({"x"}, static_cast<std::uint16_t>(a));
     }},
    {"pointer beyond the packet",
     [](Wire& w) {
         // 0x3FFF is the largest offset the 14 bits of a pointer can hold, far past the end of
         // this packet.
         w.u16(0xC000 | 0x3FFF);
         w.rr(TYPE_PTR, 10);
     }},
    {"pointer cut in half", [](Wire& w) { w.u8(0xC0); }},
    {"label longer than the packet", [](Wire& w) { w.u8(40).raw("short"); }},
    {"extended label type",
     [](Wire& w) {
         // The top two bits of 0x41 are 01, which is neither a plain label (00) nor a pointer
         // (11).
         w.u8(0x41).raw("x").u8(0);
         w.rr(TYPE_PTR, 10);
     }},
    {"name over 255 octets",
     [](Wire& w) {
         // Each label is within the limit of 63, but together they take 5 * 61 + 1 = 306 octets.
         std::vector<std::string> labels(5, std::string(60, 'a'));
         w.name(labels);
         w.rr(TYPE_PTR, 10);
     }},
    {"more than 127 labels",
     [](Wire& w) {
         std::vector<std::string> labels(128, "");
         // An empty label would be written as a zero byte, which ends the name. With one letter
         // each, 127 labels take 255 octets and the 128th makes 257.
         for (auto& l : labels) l = "a";
         w.name(labels);
         w.rr(TYPE_PTR, 10);
     }},
    {"data length beyond the packet",
     [](Wire& w) {
         w.name(KITCHEN);
         auto at = w.rr(TYPE_TXT, 10);
         w.u8(3).raw("a=b");
         w.end(at, 200);
     }},
    {"SRV whose target runs past its data length",
     [](Wire& w) {
         w.name(KITCHEN);
         auto at = w.rr(TYPE_SRV, 10);
         w.u16(0).u16(0).u16(80);
         w.name(HOST);
         // The real data is 6 + 17 = 23 bytes. A length of 8 ends two bytes into the host name.
         w.end(at, 8);
     }},
    {"PTR whose data length leaves bytes over",
     [](Wire& w) {
         w.name(TYPE);
         auto at = w.rr(TYPE_PTR, 10);
         w.name(KITCHEN);
         w.u8(0);
         w.end(at);
     }},
    {"TXT string past its data length",
     [](Wire& w) {
         w.name(KITCHEN);
         auto at = w.rr(TYPE_TXT, 10);
         w.u8(9).raw("a=b");
         w.end(at);
         // Puts more bytes after the TXT record, so the nine-byte string would still fit in the
         // packet and only the record's own length shows the fault.
         w.name(HOST);
         w.rr(TYPE_A, 10);
     }},
    {"A record of five bytes",
     [](Wire& w) {
         w.name(HOST);
         auto at = w.rr(TYPE_A, 10);
         w.u8(1).u8(2).u8(3).u8(4).u8(5);
         w.end(at);
     }},
    {"AAAA record of four bytes",
     [](Wire& w) {
         w.name(HOST);
         auto at = w.rr(TYPE_AAAA, 10);
         w.u32(1);
         w.end(at);
     }},
    {"record cut inside its header",
     [](Wire& w) {
         w.name(HOST);
         w.u16(TYPE_A).u16(1);
     }},
    {"counts that promise more records than come", [](Wire&) {}},
};

INSTANTIATE_TEST_SUITE_P(Faults, MdnsDamaged, ::testing::ValuesIn(FAULTS), [](const auto& info) {
    std::string n;
    // GoogleTest takes only letters, digits and underscores in these names: "pointer to itself"
    // becomes "pointer_to_itself".
    for (const char* c = info.param.what; *c; ++c)
        n += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
    return n;
});

TEST(MdnsMessage, AHeaderCutShortIsDamagedAndEmpty) {
    for (std::size_t n = 0; n < 12; ++n) {
        // Filled with 0xFF, so a count read from such a stub would be huge instead of zero.
        std::vector<std::uint8_t> p(n, 0xFF);
        auto m = parse_message(p);
        EXPECT_TRUE(m.damaged) << n;
        EXPECT_TRUE(m.records.empty());
    }
}

TEST(MdnsMessage, NamesWithDotsInALabelSurviveTheTextForm) {
    Name n{"Living Room 2.0", "back\\slash", "_raop", "_tcp", "local"};
    auto text = name_text(n);
    EXPECT_EQ(text, "Living Room 2\\.0.back\\\\slash._raop._tcp.local.");
    EXPECT_EQ(parse_name_text(text), n);
    EXPECT_EQ(parse_name_text("_musc._tcp.local"), parse_name_text("_musc._tcp.local."));
    EXPECT_EQ(parse_name_text("a\\032b.local."), (Name{"a b", "local"}));
    EXPECT_EQ(name_key(Name{"KiTchen", "LOCAL"}), "kitchen.local.");
}

TEST(MdnsMessage, TxtPairsFollowTheDnsSdRules) {
    // Seven strings give four pairs: the second model repeats a key in another case, "=nokey" has
    // no key and "" is empty. "a=b=c" splits at its first equals sign.
    auto p = txt_pairs({"Model=NODE", "model=other", "=nokey", "", "flag", "empty=", "a=b=c"});
    ASSERT_EQ(p.size(), 4u);
    EXPECT_EQ(p[0].key, "Model");
    EXPECT_EQ(p[0].value, "NODE");
    EXPECT_EQ(p[1].key, "flag");
    EXPECT_EQ(p[1].value, "");
    EXPECT_EQ(p[2].key, "empty");
    EXPECT_EQ(p[3].value, "b=c");
}

TEST(MdnsMessage, QueriesReadBackAsWritten) {
    Record known;
    known.name = parse_name_text("_raop._tcp.local.");
    known.type = TYPE_PTR;
    known.ttl = 3000;
    known.target = parse_name_text("AA@Den._raop._tcp.local.");
    auto q = build_query({{parse_name_text("_raop._tcp.local."), TYPE_PTR},
                          {parse_name_text("_airplay._tcp.local."), TYPE_PTR, CLASS_IN, true}},
                         {known}, 0x1234);
    auto m = parse_message(q);
    ASSERT_FALSE(m.damaged);
    EXPECT_FALSE(m.response());
    EXPECT_EQ(m.id, 0x1234);
    ASSERT_EQ(m.questions.size(), 2u);
    EXPECT_FALSE(m.questions[0].unicast);
    EXPECT_TRUE(m.questions[1].unicast);
    EXPECT_EQ(name_text(m.questions[1].name), "_airplay._tcp.local.");
    ASSERT_EQ(m.records.size(), 1u);
    EXPECT_EQ(name_text(m.records[0].target), "AA@Den._raop._tcp.local.");
    EXPECT_EQ(m.records[0].ttl, 3000u);
    // Known answers that do not fit are left out, and the count says so.
    std::vector<Record> many(200, known);
    // Even with both names squeezed into pointers a record takes 14 bytes, so 200 need 2800 and
    // cannot fit in 1460.
    auto big = build_query({{parse_name_text("_raop._tcp.local."), TYPE_PTR}}, many, 0, 1460);
    EXPECT_LE(big.size(), 1460u);
    auto mb = parse_message(big);
    EXPECT_FALSE(mb.damaged);
    EXPECT_GT(mb.records.size(), 10u);
    EXPECT_LT(mb.records.size(), 200u);
}

}  // namespace
}  // namespace elvoria::outputs::mdns
