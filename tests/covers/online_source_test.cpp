/*
 * Checks the search for album covers online and the HTTP client beneath it. OnlineSource asks for
 * release groups by artist and title, tries a simplified title when the full one finds nothing,
 * then requests the front image of the matches and follows its redirect. One fake server plays
 * both services, and environment variables point the source at it, so each test creates Services
 * before OnlineSource. The outcome is an image, nothing, or an exception, and the tests fix which
 * failure gives which. The last tests call the client directly for address checks, deadlines and
 * redirects.
 */
#include "elvoria/covers/online_source.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>

#include <nlohmann/json.hpp>

#include "elvoria/util/http_client.hpp"
#include "tests/fakes/fake_http.hpp"

namespace elvoria::covers {
namespace {

using testing::FakeHttp;
using testing::FakeRequest;
using testing::FakeResponse;

// The gap left by a removed part closes to a single space, and the ends are trimmed. A bracket
// that never closes stays as it is, and a title that is all brackets becomes empty.
TEST(SimplifyTitle, DropsBracketedParts) {
    const std::pair<const char*, const char*> cases[] = {
        {"Night Songs (Deluxe Edition) [Remastered]", "Night Songs"},
        {"Live [Disc 2] in Paris", "Live in Paris"},
        {"(Intro)", ""},
        {"Open (bracket", "Open (bracket"},
        {"Plain", "Plain"},
        {"  A (b)  ", "A"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(simplify_title(in), out) << in;
}

// A title is any tag text: a long run of brackets that never close is read once, not
// once per bracket.
TEST(SimplifyTitle, LongUnclosedRunsTakeLinearTime) {
    // Scanning to the end again from every bracket would take about n * n / 2 steps, 20 billion
    // here, far beyond the two seconds allowed.
    const std::size_t n = 200000;
    const std::string open_run = "Title " + std::string(n, '[');
    // Either closing sign ends either opening one. In the second case the first '[' is closed by
    // the ')' after x, so the whole run goes and "Title end" is left.
    const std::pair<std::string, std::string> cases[] = {
        {open_run, open_run},
        {open_run + " (x) end", "Title end"},
        {std::string(n, '(') + ")", ""},
    };
    auto start = std::chrono::steady_clock::now();
    for (const auto& [in, out] : cases) EXPECT_EQ(simplify_title(in), out) << in.substr(0, 20);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

// A bare quote would end the phrase early, so quotes and backslashes each get a backslash in
// front. The added ones must not be escaped a second time.
TEST(LuceneQuote, EscapesQuotesAndBackslashes) {
    EXPECT_EQ(lucene_quote("plain"), "\"plain\"");
    EXPECT_EQ(lucene_quote("say \"hi\""), "\"say \\\"hi\\\"\"");
    EXPECT_EQ(lucene_quote("a\\b"), "\"a\\\\b\"");
}

TEST(ReleaseGroups, ScoreOf85OrMoreInAnswerOrder) {
    // The score may be a number or a string, and an entry without one is dropped. The result b, d,
    // e has scores 85, 100 and 99, so the order is that of the answer and not of the score.
    auto ids = parse_release_groups(
        R"({"release-groups":[{"id":"a","score":84},{"id":"b","score":85},{"id":"c"},)"
        R"({"id":"d","score":"100"},{"id":"e","score":99}]})");
    EXPECT_EQ(ids, (std::vector<std::string>{"b", "d", "e"}));
    // A JSON answer without the list means no match, while text that is not JSON throws, so a busy
    // service is not taken for an unknown album.
    EXPECT_TRUE(parse_release_groups(R"({"count":0})").empty());
    EXPECT_THROW(parse_release_groups("<html>busy</html>"), std::exception);
}

// MusicBrainz and the Cover Art Archive on one fake host; `groups` maps a searched
// release-group title to the answer's entries, `fronts` an id to its front answer.
struct Services {
    std::map<std::string, std::string> groups;
    std::map<std::string, FakeResponse> fronts;
    FakeResponse search_failure{0};  // status 0: none
    // Declared last because its handler reads the members above: it starts after they exist and
    // stops before they are destroyed.
    FakeHttp http{[this](const FakeRequest& r) { return answer(r); }};

    // One address ends with a slash and the other does not. Both must lead to the same kind of
    // path, since a doubled slash would match none of the routes in answer().
    Services() {
        setenv("ELVORIA_MUSICBRAINZ_URL", http.base().c_str(), 1);
        setenv("ELVORIA_COVERARTARCHIVE_URL", (http.base() + "/").c_str(), 1);
    }
    // The maps are read here without a lock, so a test must fill them before it calls find.
    FakeResponse answer(const FakeRequest& r) {
        if (r.path == "/ws/2/release-group/") {
            if (search_failure.status) return search_failure;
            std::string q = r.param("query");
            // The title must open the query and be followed by its closing quote. "Night Songs"
            // therefore does not match a search for "Night Songs (Deluxe Edition)", which gets an
            // empty list.
            for (const auto& [title, entries] : groups)
                if (q.find("releasegroup:\"" + title + "\"") == 0)
                    return {200, R"({"release-groups":[)" + entries + "]}", "application/json"};
            return {200, R"({"release-groups":[]})", "application/json"};
        }
        if (r.path == "/img") return {200, "IMAGEBYTES", "image/jpeg"};
        const std::string prefix = "/release-group/";
        if (r.path.rfind(prefix, 0) == 0) {
            // Takes the part between the prefix and the next slash: "/release-group/g1/x" gives
            // "g1". An id without an entry falls through to 404, meaning no cover.
            std::string id =
                r.path.substr(prefix.size(), r.path.find('/', prefix.size()) - prefix.size());
            auto it = fronts.find(id);
            if (it != fronts.end()) return it->second;
        }
        return {404, ""};
    }
    std::vector<FakeRequest> searches() const {
        std::vector<FakeRequest> out;
        for (auto& r : http.requests())
            if (r.path == "/ws/2/release-group/") out.push_back(r);
        return out;
    }
};

TEST(OnlineSource, SearchesTheTitleThenItsSimpleFormAndFollowsTheRedirect) {
    Services s;
    s.groups["Night Songs"] = R"({"id":"g1","score":100})";
    // The redirect leads back to the same fake server, and it is followed, unlike those to another
    // port of this computer in a later test.
    s.fronts["g1"] = {302, "", "text/plain", s.http.base() + "/img"};
    OnlineSource source;
    auto image = source.find("Cinderella", "Night Songs (Deluxe Edition) [Remastered]");
    ASSERT_TRUE(image);
    EXPECT_EQ(*image, "IMAGEBYTES");
    auto searches = s.searches();
    ASSERT_EQ(searches.size(), 2u);
    EXPECT_EQ(
        searches[0].param("query"),
        "releasegroup:\"Night Songs (Deluxe Edition) [Remastered]\" AND artist:\"Cinderella\"");
    EXPECT_EQ(searches[1].param("query"), "releasegroup:\"Night Songs\" AND artist:\"Cinderella\"");
    EXPECT_EQ(searches[0].query.substr(searches[0].query.find("&fmt")), "&fmt=json&limit=5");
    EXPECT_EQ(searches[0].headers.at("user-agent"),
              "Elvoria/0.13.0 (lecteur de musique personnel)");
    EXPECT_EQ(searches[0].headers.at("accept"), "application/json");
    // Two searches leave at least the interval apart; the image that follows does not wait.
    auto all = s.http.requests();
    // Paced at 1.1 s when sent; arrival times at the fake may come a few ms closer.
    EXPECT_GE(searches[1].at - searches[0].at, std::chrono::milliseconds(1080));
    // The limit is below the 1.1 s pace, so it would fail if the front request or the image were
    // held back like a search.
    EXPECT_LT(all.back().at - searches[1].at, std::chrono::milliseconds(900));
    // The last request is the redirected image, so the one before it is the request for the front
    // itself.
    EXPECT_EQ(all[all.size() - 2].headers.at("accept"), "image/*");
}

TEST(OnlineSource, EscapedTitleInTheQuery) {
    Services s;
    OnlineSource source;
    EXPECT_FALSE(source.find("A\\B", "Say \"Hi\""));
    EXPECT_EQ(s.searches().at(0).param("query"),
              "releasegroup:\"Say \\\"Hi\\\"\" AND artist:\"A\\\\B\"");
}

// A 404 means that a group has no cover, and the next group is tried. Any other failure is
// remembered: if no later group gives an image, find throws ImageUnavailable, even when the last
// answer was a 404. An empty result therefore means that no front request failed.
TEST(OnlineSource, FrontImageOutcomes) {
    struct Case {
        const char* name;
        std::string groups;
        std::map<std::string, FakeResponse> fronts;
        enum { image, none, unavailable } expected;
    };
    const Case cases[] = {
        {"score 84 is never tried",
         R"({"id":"low","score":84})",
         {{"low", {200, "LOW"}}},
         Case::none},
        {"every front 404", R"({"id":"a","score":90},{"id":"b","score":90})", {}, Case::none},
        {"404 then a front",
         R"({"id":"a","score":90},{"id":"b","score":90})",
         {{"b", {200, "B"}}},
         Case::image},
        {"503 front, none after",
         R"({"id":"a","score":90})",
         {{"a", {503, ""}}},
         Case::unavailable},
        {"500 then 404",
         R"({"id":"a","score":90},{"id":"b","score":90})",
         {{"a", {500, ""}}},
         Case::unavailable},
        {"dropped connection",
         R"({"id":"a","score":90})",
         {{"a", FakeResponse::dropped()}},
         Case::unavailable},
        {"11 MiB front",
         R"({"id":"a","score":90})",
         {{"a", {200, std::string(11 << 20, 'x')}}},
         Case::unavailable},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Services s;
        s.groups["Album"] = c.groups;
        s.fronts = c.fronts;
        OnlineSource source;
        switch (c.expected) {
            case Case::image:
                EXPECT_TRUE(source.find("Artist", "Album"));
                break;
            case Case::none:
                EXPECT_FALSE(source.find("Artist", "Album"));
                break;
            case Case::unavailable:
                EXPECT_THROW(source.find("Artist", "Album"), ImageUnavailable);
                break;
        }
    }
}

// A failed search is passed on with its own exception type, not turned into ImageUnavailable as a
// failed front is.
TEST(OnlineSource, SearchFailuresReachTheCaller) {
    {
        Services s;
        s.search_failure = {429, ""};
        OnlineSource source;
        // EXPECT_THROW checks only the type, so the exception is caught by hand to read its
        // status.
        try {
            source.find("A", "B");
            FAIL() << "no error";
        } catch (const util::HttpError& e) {
            EXPECT_EQ(e.status, 429);
        }
    }
    {
        Services s;
        s.search_failure = {200, "<html>maintenance</html>", "text/html"};
        OnlineSource source;
        EXPECT_THROW(source.find("A", "B"), nlohmann::json::exception);
    }
    {
        Services s;
        // Spaces alone are not valid JSON, so getting DownloadTooLong shows that the size limit
        // acts before the text is parsed.
        s.search_failure = {200, std::string(11 << 20, ' '), "application/json"};
        OnlineSource source;
        try {
            source.find("A", "B");
            FAIL() << "no error";
        } catch (const util::DownloadTooLong& e) {
            EXPECT_STREQ(e.what(), "téléchargement trop long");
        }
    }
    {
        Services s;
        s.search_failure = FakeResponse::dropped();
        OnlineSource source;
        EXPECT_THROW(source.find("A", "B"), util::NetworkError);
    }
}

TEST(OnlineSource, ARedirectIntoThisComputerIsNotFollowed) {
    // Another service of this computer, which a cover service must not reach.
    FakeHttp inside([](const FakeRequest&) { return FakeResponse{200, "SECRET", "image/jpeg"}; });
    const std::string port = std::to_string(inside.port());
    const std::string targets[] = {
        "http://127.0.0.1:" + port + "/secret",
        "http://localhost:" + port + "/secret",
        "http://cache.localhost:" + port + "/secret",
        "http://127.1:" + port + "/secret",
        "http://2130706433:" + port + "/secret",
        "http://[::ffff:127.0.0.1]:" + port + "/secret",
    };
    for (const auto& target : targets) {
        SCOPED_TRACE(target);
        Services s;
        s.groups["Album"] = R"({"id":"g1","score":100})";
        s.fronts["g1"] = {302, "", "text/plain", target};
        OnlineSource source;
        EXPECT_THROW(source.find("Artist", "Album"), ImageUnavailable);
        // The exception alone could also come after a connection. The empty list shows that the
        // refusal came before any request was sent.
        EXPECT_TRUE(inside.requests().empty());
    }
}

TEST(HttpGet, OnlyPublicAddressesAreOpenToRedirects) {
    struct Case {
        const char* ip;
        bool open;
    };
    const Case cases[] = {
        {"93.184.216.34", true},
        {"2a00:1450:4007:80e::200e", true},
        {"8.8.8.8", true},
        {"::ffff:93.184.216.34", true},
        {"127.0.0.1", false},
        {"127.255.0.9", false},
        {"10.1.2.3", false},
        {"172.16.0.1", false},
        {"172.31.255.255", false},
        {"172.32.0.1", true},
        {"192.168.1.20", false},
        {"169.254.10.1", false},
        {"100.64.0.1", false},
        {"100.127.255.1", false},
        {"100.128.0.1", true},
        {"0.0.0.0", false},
        {"224.0.0.251", false},
        {"255.255.255.255", false},
        {"::1", false},
        {"::", false},
        {"fc00::1", false},
        {"fdab::2", false},
        {"fe80::1", false},
        {"ff02::fb", false},
        {"::ffff:127.0.0.1", false},
        {"::ffff:10.0.0.1", false},
        {"::ffff:192.168.0.1", false},
        {"::127.0.0.1", false},
        {"localhost", false},
        {"example.org", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(util::is_public_address(c.ip), c.open) << c.ip;
}

TEST(HttpGet, SlowBodyMeetsItsDeadline) {
    FakeHttp http([](const FakeRequest&) {
        // The body is 64 chunks at 50 ms each, about 3.2 s in all. Data keeps arriving, so only a
        // deadline on the whole download can end it, and the 3 s check below would notice a full
        // read.
        FakeResponse r{200, std::string(64 * 1024, 'x')};
        r.chunk = 1024;
        r.trickle = std::chrono::milliseconds(50);
        return r;
    });
    util::HttpOptions o;
    o.deadline = std::chrono::milliseconds(700);
    auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(util::http_get(http.base() + "/slow", o), util::DownloadTooLong);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
}

TEST(HttpGet, RedirectLoopsAndOtherSchemesAreRefused) {
    // The loop redirects to its own path and must end after a limited number of steps. Any other
    // path redirects to a file address, which must be refused and not opened.
    FakeHttp http([&](const FakeRequest& r) {
        if (r.path == "/loop") return FakeResponse{302, "", "text/plain", "/loop"};
        return FakeResponse{302, "", "text/plain", "file:///etc/passwd"};
    });
    util::HttpOptions o;
    EXPECT_THROW(util::http_get(http.base() + "/loop", o), std::runtime_error);
    EXPECT_THROW(util::http_get(http.base() + "/file", o), std::runtime_error);
}

}  // namespace
}  // namespace elvoria::covers
