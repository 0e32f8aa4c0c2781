// The pure pieces of the media server: URL grammar, client admission, byte ranges,
// extensions, and the page stamping.
#include <gtest/gtest.h>

#include <set>

#include "elvoria/server/audio_source.hpp"
#include "elvoria/server/net.hpp"
#include "elvoria/server/transcode.hpp"
#include "elvoria/server/url.hpp"
#include "elvoria/server/web_files.hpp"

using namespace elvoria;
using namespace elvoria::server;
using Segments = std::vector<std::string>;

// The query and fragment are cut off first, then percent escapes are decoded, and only then is the
// path split at slashes. An encoded slash therefore separates like a plain one, while "/x%3Fy?z"
// keeps its encoded question mark and gives "x?y". A ".." stays an ordinary segment, since the
// split resolves nothing. Broken escapes such as "%zz" and "%4" are kept as written.
TEST(UrlGrammar, SplitDecodesThenSplitsAndDropsEmptySegments) {
    struct Case {
        std::string target;
        Segments expected;
    } cases[] = {
        {"/", {}},
        {"//m///tok//track/12.mp3", {"m", "tok", "track", "12.mp3"}},
        {"/ui/index.html?v=3#top", {"ui", "index.html"}},
        {"/ui/%2e%2e/config.json", {"ui", "..", "config.json"}},
        {"/ui/..%2Fconfig.json", {"ui", "..", "config.json"}},
        {"/a%20b/%zz/%4", {"a b", "%zz", "%4"}},
        {"/x%3Fy?z", {"x?y"}},
        {"/%25", {"%"}},
        {"", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(split_path(c.target), c.expected) << c.target;
}

TEST(UrlGrammar, IdsCountsAndExtensions) {
    // An id is an optional minus and digits, and the whole text must match. The result has to be
    // wider than 32 bits, because twelve nines are still a valid id.
    EXPECT_EQ(parse_id("12"), 12);
    EXPECT_EQ(parse_id("-4"), -4);
    EXPECT_EQ(parse_id("999999999999"), 999999999999);
    // Thirteen digits are refused by length, before any question of overflow arises. A plus sign,
    // an exponent, a leading space or a lone minus makes the text no id at all, instead of being
    // skipped.
    for (const char* bad : {"", "-", "abc", "1234567890123", "+3", "1e3", " 1", "--1", "1-"})
        EXPECT_FALSE(parse_id(bad)) << bad;

    // The second argument is the largest number of digits allowed, the third the exact ending. Six
    // nines pass and seven digits do not; a sign, a missing number or an ending in another case is
    // refused.
    EXPECT_EQ(parse_count("61.wav", 6, ".wav"), 61);
    EXPECT_EQ(parse_count("999999.wav", 6, ".wav"), 999999);
    for (const char* bad : {"-5.wav", "1234567.wav", ".wav", "5.WAV", "5.mp3", "5"})
        EXPECT_FALSE(parse_count(bad, 6, ".wav")) << bad;

    // Only the last dot counts, so "12.tar.mp3" loses just ".mp3", and a name that is nothing but
    // an extension becomes empty.
    EXPECT_EQ(strip_extension("12.mp3"), "12");
    EXPECT_EQ(strip_extension("12"), "12");
    EXPECT_EQ(strip_extension("12.tar.mp3"), "12.tar");
    EXPECT_EQ(strip_extension(".mp3"), "");
}

TEST(UrlGrammar, TokenComparisonAndShape) {
    // These cases pin down the answers only, as time is not measured here. Unequal lengths are
    // simply unequal, even when one text begins with the other, and two empty texts are equal.
    EXPECT_TRUE(equal_constant_time("abc", "abc"));
    EXPECT_FALSE(equal_constant_time("abc", "abd"));
    EXPECT_FALSE(equal_constant_time("abc", "abcd"));
    EXPECT_FALSE(equal_constant_time("", "a"));
    EXPECT_TRUE(equal_constant_time("", ""));

    // The set drops duplicates, so its final size equals the number of rounds only if no token
    // came twice.
    std::set<std::string> seen;
    for (int i = 0; i < 50; ++i) {
        std::string t = random_token();
        // A token is 22 characters from a 64-character alphabet, which leaves room for 132 bits,
        // and it can stand in a URL path without escaping.
        ASSERT_EQ(t.size(), 22u);
        for (char c : t)
            EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') << t;
        seen.insert(t);
    }
    EXPECT_EQ(seen.size(), 50u);
}

TEST(ClientAdmission, Table) {
    struct Case {
        // Host names, short forms and text with a trailing space are no addresses and are refused,
        // never trimmed or completed.
        const char* ip;
        bool allowed;
    } cases[] = {
        {"127.0.0.1", true},
        {"127.8.9.10", true},
        {"::1", true},
        {"10.1.2.3", true},
        {"172.16.0.1", true},
        {"172.31.255.255", true},
        {"172.32.0.1", false},
        {"192.168.1.20", true},
        {"::ffff:192.168.1.20", true},
        {"::ffff:8.8.8.8", false},
        {"169.254.3.4", true},
        {"fe80::1", true},
        {"fd12:3456::1", true},
        {"fc00::1", true},
        {"100.100.1.1", true},
        {"100.64.0.1", true},
        {"100.127.255.255", true},
        {"100.128.0.1", false},
        {"100.63.255.255", false},
        {"192.0.2.7", true},
        {"198.51.100.1", true},
        {"203.0.113.9", true},
        {"198.18.0.1", true},
        {"2001:db8::1", true},
        {"8.8.8.8", false},
        {"1.1.1.1", false},
        {"2a00:1450::1", false},
        {"2001:4860::8888", false},
        {"ff02::1", false},
        {"224.0.0.251", false},
        {"", false},
        {"localhost", false},
        {"256.1.1.1", false},
        {"1.2.3", false},
        {"127.0.0.1 ", false},
        {"::ffff:127.0.0.1", true},
        {"192.0.0.9", false},
        {"192.0.0.8", true},
        {"2001:4:112::1", false},
        {"2001:2::1", true},
        {"3fff::1", true},
        {"0.1.2.3", true},
    };
    for (const auto& c : cases) EXPECT_EQ(is_allowed_client(c.ip), c.allowed) << c.ip;
    EXPECT_TRUE(is_loopback("127.0.0.1"));
    EXPECT_TRUE(is_loopback("::ffff:127.0.0.1"));
    EXPECT_TRUE(is_loopback("::1"));
    EXPECT_FALSE(is_loopback("192.168.1.20"));
    EXPECT_FALSE(is_loopback("junk"));
}

TEST(ClientAdmission, LocalAddressTowardsLoopback) {
    // The answer is the machine's own address on the way to the given peer, which for loopback is
    // loopback again. An unreadable peer is an exception, so callers never receive an empty
    // address.
    EXPECT_EQ(local_ip_towards("127.0.0.1"), "127.0.0.1");
    EXPECT_THROW(local_ip_towards("not an address"), std::system_error);
}

// The parser has three outcomes: a range with both ends inclusive, nothing (send the whole body),
// or Unsatisfiable. A suffix counts from the end, so "bytes=-500" of 1000 bytes starts at 1000 -
// 500 = 500 and ends at 999. Ends past the file are pulled back to 999, and numbers too long for
// an integer act as very large ones instead of wrapping. A list throws only when all its ranges
// miss the file.
TEST(ByteRanges, ThousandByteFile) {
    using R = std::optional<ByteRange>;
    struct Case {
        std::optional<std::string> header;
        R expected;
    } ok[] = {
        {std::nullopt, std::nullopt},
        {"", std::nullopt},
        {"bytes=0-", ByteRange{0, 999}},
        {"  bytes=0-  ", ByteRange{0, 999}},
        {"bytes=-500", ByteRange{500, 999}},
        {"bytes=-5000", ByteRange{0, 999}},
        {"bytes=0-99999", ByteRange{0, 999}},
        {"bytes=10-19", ByteRange{10, 19}},
        {"bytes=999-999", ByteRange{999, 999}},
        {"bytes=5-99999999999999999999999", ByteRange{5, 999}},
        {"bytes=-99999999999999999999999", ByteRange{0, 999}},
    };
    for (const auto& c : ok) {
        // The view borrows the string in the table, which outlives the call. It stays unset for
        // the row without a header, so a missing header and an empty one are both tried.
        std::optional<std::string_view> h;
        if (c.header) h = *c.header;
        EXPECT_EQ(parse_range(h, 1000), c.expected) << c.header.value_or("<none>");
    }
    // What is not one well-formed range is answered with the whole body.
    for (const char* whole :
         {"bytes=500-100", "bytes=-", "bytes=- ", "bytes=0-1,5-6", "bytes=2000-,0-5", "bytes=0-1,x",
          "bytes=0-1,,5-6", "items=0-5", "bytes = 0-5", "bytes=0 -5", "Bytes=0-5", "bytes=a-5",
          "bytes=5", "bytes=-5-6"})
        EXPECT_EQ(parse_range(std::string_view(whole), 1000), std::nullopt) << whole;
    // Only ranges that are all beyond the end are refused.
    for (const char* bad :
         {"bytes=1000-", "bytes=1000-1000", "bytes=-0", "bytes=99999999999999999999999-",
          "bytes=1000-,2000-3000", "bytes=-0, 5000-"})
        EXPECT_THROW(parse_range(std::string_view(bad), 1000), Unsatisfiable) << bad;
}

TEST(ByteRanges, EmptyBodyRefusesEveryRange) {
    // An empty body has no first byte, so even "bytes=0-" cannot be met, while a request without a
    // range still gets the empty body.
    EXPECT_EQ(parse_range(std::nullopt, 0), std::nullopt);
    for (const char* any : {"bytes=0-", "bytes=-1", "bytes=-500", "bytes=0-0"})
        EXPECT_THROW(parse_range(std::string_view(any), 0), Unsatisfiable) << any;
}

// The two functions are inverse to each other, so one table serves both directions. The rows
// include the epoch itself, the leap day of 2000 (a century year that has one) and the last second
// of a year.
TEST(HttpDates, EnglishFixedFormBothWays) {
    struct Case {
        std::int64_t seconds;
        const char* text;
    } cases[] = {{784111777, "Sun, 06 Nov 1994 08:49:37 GMT"},
                 {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
                 {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},
                 {1798761599, "Thu, 31 Dec 2026 23:59:59 GMT"}};
    for (auto c : cases) {
        EXPECT_EQ(http_date(c.seconds), c.text);
        EXPECT_EQ(parse_http_date(c.text), c.seconds) << c.text;
    }
    // The obsolete forms and anything near them are no date: their condition is dropped.
    for (const char* bad : {"Sunday, 06-Nov-94 08:49:37 GMT", "Sun Nov  6 08:49:37 1994",
                            "Sun, 06 Nov 1994 08:49:37 UTC", "Sun, 06 Nov 1994 8:49:37 GMT",
                            "Sun, 06 Foo 1994 08:49:37 GMT", "Sun, 06 Nov 1994 24:49:37 GMT",
                            "Sun, 00 Nov 1994 08:49:37 GMT", "", "yesterday"})
        EXPECT_EQ(parse_http_date(bad), std::nullopt) << bad;
}

TEST(HttpConditions, TagsAndDatesAgainstAFile) {
    // The tag is stored with its quotes, and the date both as text and as seconds, so that either
    // form of condition can be compared.
    const Validators v{"\"1a-3e8-99\"", "Sun, 06 Nov 1994 08:49:37 GMT", 784111777};
    struct Case {
        const char* header;
        bool hits;
    } none_match[] = {{"\"1a-3e8-99\"", true},
                      {"W/\"1a-3e8-99\"", true},
                      {"*", true},
                      {"\"x\", \"1a-3e8-99\"", true},
                      {" \"x\" ,W/\"1a-3e8-99\" ", true},
                      {"\"1a-3e8-98\"", false},
                      {"1a-3e8-99", false},
                      {"", false}};
    // This comparison is the weak one: a "W/" prefix is ignored, a star matches whatever the file
    // is, and one match anywhere in a list is enough. A tag without quotes matches nothing.
    for (auto c : none_match) EXPECT_EQ(none_match_hits(c.header, v.etag), c.hits) << c.header;
    // If-Range decides whether a part may be joined to bytes the client already has, so it needs a
    // strong tag or the very same date. One second later already fails, and so does an obsolete
    // date form.
    Case if_range[] = {{"\"1a-3e8-99\"", true},
                       {"W/\"1a-3e8-99\"", false},  // a weak tag never vouches for bytes
                       {"\"1a-3e8-98\"", false},
                       {"Sun, 06 Nov 1994 08:49:37 GMT", true},
                       {"Sun, 06 Nov 1994 08:49:38 GMT", false},
                       {"Sunday, 06-Nov-94 08:49:37 GMT", false},
                       {"", false}};
    for (auto c : if_range) EXPECT_EQ(if_range_holds(c.header, v), c.hits) << c.header;
}

TEST(ServedExtension, RetroKindsAreMp3OthersKeepTheirOwn) {
    // The kind decides before the path does: sid and midi are served as MP3 whatever their file is
    // called. Other tracks, also those without a kind, keep their own extension in lower case. In
    // "/m/x.y/Song.M4a" the dot in the folder name plays no part.
    EXPECT_EQ(served_extension(Json{{"kind", "sid"}, {"path", "/m/Tune.sid"}}), ".mp3");
    EXPECT_EQ(served_extension(Json{{"kind", "midi"}, {"path", "/m/a.mid"}}), ".mp3");
    EXPECT_EQ(served_extension(Json{{"path", "/m/Song.FLAC"}}), ".flac");
    EXPECT_EQ(served_extension(Json{{"kind", "audio"}, {"path", "/m/x.y/Song.M4a"}}), ".m4a");
    EXPECT_EQ(served_extension(Json{{"kind", "audio"}, {"path", "/m/noext"}}), "");
    EXPECT_EQ(audio_mime_type(".FLAC"), "audio/flac");
    EXPECT_EQ(audio_mime_type(".xyz"), "application/octet-stream");
}

// A copy is needed for FLAC and WAV files above 48000 Hz or above 16 bits; either one is enough. A
// missing or null value counts as not high, so null with 24 bits still needs a copy because of the
// bits. The other formats in the table are left alone at any rate, and so is a sid track.
TEST(HighResolution, WhichTracksNeedACopy) {
    struct Case {
        Json track;
        bool needs;
    } cases[] = {
        {{{"path", "/a/x.flac"}, {"sample_rate", 44100}, {"bits", 24}}, true},
        {{{"path", "/a/x.WAV"}, {"sample_rate", 96000}, {"bits", 16}}, true},
        {{{"path", "/a/x.flac"}, {"sample_rate", 48000}, {"bits", 16}}, false},
        {{{"path", "/a/x.mp3"}, {"sample_rate", 96000}, {"bits", 24}}, false},
        {{{"path", "/a/x.m4a"}, {"sample_rate", 192000}, {"bits", 24}}, false},
        {{{"path", "/a/x.flac"}}, false},
        {{{"path", "/a/x.flac"}, {"sample_rate", nullptr}, {"bits", 24}}, true},
        {{{"kind", "sid"}, {"path", "/a/x.flac"}, {"sample_rate", 96000}}, false},
        {{{"kind", "audio"}, {"path", "/a/x.flac"}, {"sample_rate", 88200}}, true},
    };
    for (const auto& c : cases) EXPECT_EQ(needs_compat(c.track), c.needs) << c.track.dump();
    // High rates go down within their own family, so that the division is whole: 176400 / 4 =
    // 44100 and 192000 / 4 = 48000. Rates of 48000 or less are kept, and 50000, which belongs to
    // neither family, becomes 48000.
    struct Rate {
        int in, out;
    } rates[] = {{88200, 44100}, {176400, 44100}, {352800, 44100}, {96000, 48000}, {192000, 48000},
                 {32000, 32000}, {48000, 48000},  {44100, 44100},  {50000, 48000}};
    for (auto r : rates) EXPECT_EQ(target_rate(r.in), r.out) << r.in;
}

TEST(WebFiles, OnlyBareScriptAndStyleNamesAreStamped) {
    // Left alone are a name with a folder, a second dot or a full URL, an attribute that merely
    // ends in "src", an image, and a value whose closing quote is missing.
    const std::string page =
        "<script type=\"module\" src=\"app.js\"></script>\n"
        "<link rel=\"stylesheet\" href=\"css/x.css\">\n"
        "<link rel=\"stylesheet\" href=\"style.css\">\n"
        "<script src=\"vendor.min.js\"></script>\n"
        "<img src=\"logo.png\"><a href=\"https://x.org/a.js\">x</a>\n"
        "<div data-src=\"other.js\"></div><link href=\"my_file-2.css\">\n"
        "<script src=\"unterminated.js";
    const std::string expected =
        "<script type=\"module\" src=\"app.js?v=77\"></script>\n"
        "<link rel=\"stylesheet\" href=\"css/x.css\">\n"
        "<link rel=\"stylesheet\" href=\"style.css?v=77\">\n"
        "<script src=\"vendor.min.js\"></script>\n"
        "<img src=\"logo.png\"><a href=\"https://x.org/a.js\">x</a>\n"
        "<div data-src=\"other.js\"></div><link href=\"my_file-2.css?v=77\">\n"
        "<script src=\"unterminated.js";
    EXPECT_EQ(stamp_index(page, 77), expected);
}

TEST(WebFiles, ContentTypes) {
    // The type follows from the extension in any case of letters. Text types name their charset,
    // and an unknown or missing extension falls back to plain bytes.
    EXPECT_EQ(web_content_type("a/app.js"), "text/javascript; charset=utf-8");
    EXPECT_EQ(web_content_type("index.html"), "text/html; charset=utf-8");
    EXPECT_EQ(web_content_type("x.CSS"), "text/css; charset=utf-8");
    EXPECT_EQ(web_content_type("m.webmanifest"), "application/manifest+json");
    EXPECT_EQ(web_content_type("i.png"), "image/png");
    EXPECT_EQ(web_content_type("blob.bin"), "application/octet-stream");
    EXPECT_EQ(web_content_type("noext"), "application/octet-stream");
}
