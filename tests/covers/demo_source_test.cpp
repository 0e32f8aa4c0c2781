/*
 * Tests how a cover picture for retro music is found: first the pure steps (title cleaning,
 * composer matching, type filter, page and record parsing), then DemoSource::find from track to
 * image bytes. The find tests share DemoServices, which points the CSDb and Demozoo addresses at
 * one fake host, so it has to be constructed before the source is used. A SID track goes through
 * search page, record and picture; module and Amiga tracks go through a music search, the
 * "Featured in" panel of a matching music page or else a production search, then the production's
 * record and picture.
 */
#include "elvoria/covers/demo_source.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "elvoria/util/http_client.hpp"
#include "tests/fakes/fake_http.hpp"

namespace elvoria::covers {
namespace {

using testing::FakeHttp;
using testing::FakeRequest;
using testing::FakeResponse;

// The prefix and the extension come off once and without regard to case: "it.s3m.mod" loses "it."
// and ".mod" and stays "s3m", although that is itself a format name. A counter is cut when it
// closes the title, so "(2/7) extra" stays whole. "model" shows that a format name needs its dot
// to count as a prefix.
TEST(CleanTitle, PrefixExtensionCounterAndUnderscores) {
    const std::pair<const char*, const char*> cases[] = {
        {"mod.blue_sky", "blue sky"},
        {"MOD.Blue_Sky", "Blue Sky"},
        {"Cool Tune (2/7)", "Cool Tune"},
        {"Cool Tune (Subtune 3 / 12)", "Cool Tune"},
        {"Cool Tune(song 1/2)", "Cool Tune"},
        {"Cool Tune (2/7) extra", "Cool Tune (2/7) extra"},
        {"axel_f.xm", "axel f"},
        {"tune.FC13", "tune"},
        {"tune.fc", "tune"},
        {"  spaced   out__title  ", "spaced out title"},
        {"it.s3m.mod", "s3m"},
        {"model", "model"},
        {"a", "a"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(clean_title(in), out) << in;
}

// Names match as a whole, by the handle in parentheses, or by the same words in another order. Two
// names that hold no letters or digits, such as "---" twice, are not the same person, or tracks
// without a composer would match each other.
TEST(SamePerson, NamesHandlesAndWords) {
    const std::tuple<const char*, const char*, bool> cases[] = {
        {"Jane Doe", "Doe Jane", true},
        {"Jane Doe", "Doe_Jane", true},
        {"Rob Hubbard (Hubbard)", "Hubbard", true},
        {"Jeroen Tel", "JEROEN TEL", true},
        {"Martin Galway", "Ben Daglish", false},
        {"", "Anyone", false},
        {"---", "---", false},
        {"Tom &amp; Jerry", "Tom & Jerry", true},
        {"Al Bo", "Bo Al", false},  // words of two letters do not count
    };
    for (const auto& [a, b, same] : cases) EXPECT_EQ(same_person(a, b), same) << a << " / " << b;
    // Entities are decoded before the reduction: &#233; becomes a letter outside ASCII and is
    // dropped, &#x41; becomes "A" and is lowered to "a", and the space disappears, which leaves
    // "excutera".
    EXPECT_EQ(normalise_name("Ex&#233;cuter &#x41;"), "excutera");
}

// An excluded word outweighs an accepted one: "Demo collection" is refused although "Demo" alone
// would pass.
TEST(GoodType, ProductionTypes) {
    EXPECT_TRUE(good_type("C64 Demo"));
    EXPECT_TRUE(good_type("Crack intro"));
    EXPECT_TRUE(good_type("Game"));
    EXPECT_FALSE(good_type("Music Collection"));
    EXPECT_FALSE(good_type("Diskmag"));
    EXPECT_FALSE(good_type("Demo collection"));
    EXPECT_FALSE(good_type("Graphics"));
}

// Builds one result row in the order the parser expects: the HVSC download link, the link with the
// SID id, then " by " and the author. An empty author puts the closing tag right after " by ",
// which the parser test uses as a row to be refused.
std::string sid_row(const std::string& path, const std::string& id, const std::string& name,
                    const std::string& author) {
    return "<tr><td><a href=\"https://hvsc.csdb.dk" + path +
           "\">download</a></td>\n<td><a href=\"/sid/?id=" + id + "\">" + name + "</a>\n by " +
           author + "</td></tr>\n";
}

TEST(SidRows, ParsedFromTheSearchPage) {
    std::string html =
        "<html><table>" + sid_row("/MUSICIANS/H/Hubbard_Rob/Commando.sid", "111", "Commando", "") +
        "<A HREF=\"http://hvsc.csdb.dk/MUSICIANS/G/Galway/Wizball.sid\">x</A> <a "
        "href=\"https://csdb.dk/sid/?id=222\">Wizball</a> by Martin Galway<br>" +
        "<a href=\"https://hvsc.csdb.dk/notes.txt\">n</a><a href=\"/sid/?id=333\">No</a> by X<" +
        "</table>";
    // The first row has no author before the next markup, so it is no row.
    auto rows = parse_sid_rows(html);
    // The surviving row is the second, written with upper-case markup and a plain http download
    // link, so neither may matter to the parser. The third has a complete id, name and author, but
    // its download is a .txt and not a .sid.
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].hvsc_path, "/MUSICIANS/G/Galway/Wizball.sid");
    EXPECT_EQ(rows[0].id, "222");
    EXPECT_EQ(rows[0].name, "Wizball");
    EXPECT_EQ(rows[0].author, "Martin Galway");

    // Forty valid rows are more than the parser hands back; the result stops at SEARCH_ROWS, so
    // the constant has to stay at or below 40 for this check to hold.
    std::string many;
    for (int i = 0; i < 40; ++i)
        many += "<a href=\"https://hvsc.csdb.dk/T/t" + std::to_string(i) +
                ".sid\">d</a> <a href=\"/sid/?id=" + std::to_string(i) + "\">T</a> by A" +
                std::to_string(i) + "<br>";
    EXPECT_EQ(parse_sid_rows(many).size(), SEARCH_ROWS);
}

// An empty year leaves out the whole ReleaseYear element instead of writing an empty one. The
// blanks around the screenshot address are deliberate input: the expected addresses have none, so
// the picker must trim them.
std::string release(const std::string& name, const std::string& type, const std::string& year,
                    const std::string& shot) {
    return "<Release><Name>" + name + "</Name><Type>" + type + "</Type>" +
           (year.empty() ? "" : "<ReleaseYear>" + year + "</ReleaseYear>") + "<ScreenShot> " +
           shot + " </ScreenShot></Release>";
}

// Candidates are first narrowed by type and by the address of the picture, then ranked by name and
// year. A release named like the tune wins even when it is later: 1990 beats 1987 in the first
// case. Names are compared in normalised form, so "COOL tune!" from 1989 beats "Cool Tune" from
// 1991.
TEST(CsdbScreenshot, SameNameFirstThenEarliestYear) {
    const std::string site = "https://csdb.dk";
    auto doc = [](const std::string& releases) {
        return "<?xml version=\"1.0\"?><CSDbData><SID><Name>Cool Tune</Name><UsedIn>" + releases +
               "</UsedIn></SID></CSDbData>";
    };
    struct Case {
        const char* name;
        std::string releases;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"same name before an earlier other one",
         release("Other", "Demo", "1987", site + "/a.png") +
             release("Cool Tune", "Intro", "1990", site + "/b.png"),
         site + "/b.png"},
        {"earliest of the same name",
         release("Cool Tune", "Demo", "1991", site + "/c.png") +
             release("COOL tune!", "Demo", "1989", site + "/d.png"),
         site + "/d.png"},
        {"missing year counts as last",
         release("Cool Tune", "Demo", "", site + "/e.png") +
             release("Cool Tune", "Demo", "2001", site + "/f.png"),
         site + "/f.png"},
        {"collections and diskmags never",
         release("Cool Tune", "Music Collection", "1980", site + "/g.png") +
             release("Cool Tune", "Diskmag", "1980", site + "/h.png") +
             release("X", "Crack", "1999", site + "/i.png"),
         site + "/i.png"},
        {"screenshots elsewhere are ignored",
         release("Cool Tune", "Demo", "1990", "https://evil.example/x.png"), std::nullopt},
        {"plain http on the site is ignored",
         release("Cool Tune", "Demo", "1990", "http://csdb.dk/x.png"), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(pick_csdb_screenshot(doc(c.releases), site), c.expected);
    }
    // A release without any fields and a text that is not XML both give no picture rather than an
    // exception.
    EXPECT_EQ(pick_csdb_screenshot("<CSDbData><Release/></CSDbData>", site), std::nullopt);
    EXPECT_EQ(pick_csdb_screenshot("not xml <<<", site), std::nullopt);
}

TEST(DemozooPages, FeaturedPanelAndProductionScreenshot) {
    std::string page =
        "<a href=\"/productions/1/\">before</a><h3 class=\"panel__title\">Featured in</h3><ul>"
        "<li><a href=\"/productions/42/\">A</a><a href=\"/productions/42/\">A again</a>"
        "<a href=\"/productions/7/screenshots/\">no</a><a href=\"/productions/8/\">B</a>"
        "<a href=\"/productions/9/\">C</a><a href=\"/productions/10/\">D</a></ul>"
        "<h3 class=\"panel__title\">Credits</h3><a href=\"/productions/99/\">after</a>";
    // Links count between the panel's heading and the next one, so 1 and 99 fall outside. The
    // repeated 42 is taken once, the link to /screenshots/ is skipped, and the list ends after
    // three ids, which leaves out 10.
    EXPECT_EQ(featured_productions(page), (std::vector<std::string>{"42", "8", "9"}));
    EXPECT_TRUE(featured_productions("<html>no panel</html>").empty());

    const std::string media = "https://media.demozoo.org";
    Json good = Json::parse(R"({"supertype":"production","types":[{"name":"Demo"}],"screenshots":[
        {"standard_url":"https://elsewhere.org/a.png"},
        {"standard_url":"","original_url":"https://media.demozoo.org/b.png"}]})");
    // The first screenshot is passed over because of its host. The second has an empty
    // standard_url, so its original_url is used instead; an empty string must count as missing
    // here.
    EXPECT_EQ(production_screenshot(good, media), media + "/b.png");
    // The next two records are copies of the good one with a single field changed, so the refusal
    // can come from nothing but the supertype or the type.
    Json music = good;
    music["supertype"] = "music";
    EXPECT_EQ(production_screenshot(music, media), std::nullopt);
    Json pack = good;
    pack["types"] = Json::parse(R"([{"name":"Pack"}])");
    EXPECT_EQ(production_screenshot(pack, media), std::nullopt);
    Json elsewhere = Json::parse(R"({"supertype":"production","types":[{"name":"Demo"}],
        "screenshots":[{"standard_url":"https://other.host/x.png"}]})");
    EXPECT_EQ(production_screenshot(elsewhere, media), std::nullopt);
}

// CSDb and Demozoo on one fake host; routes answer by path.
struct DemoServices {
    std::map<std::string, FakeResponse> routes;  // path (+ "?" + selected param) to answer
    // Declared after routes because the handler reads them: members are destroyed in reverse
    // order, so the fake host goes away before the map it answers from.
    FakeHttp http{[this](const FakeRequest& r) { return answer(r); }};
    // The third argument of setenv overwrites values left by an earlier test. Nothing restores
    // them afterwards, and the base address belongs to this instance, so a source must not be used
    // beyond the life of its DemoServices.
    DemoServices() {
        setenv("ELVORIA_CSDB_URL", http.base().c_str(), 1);
        setenv("ELVORIA_DEMOZOO_URL", http.base().c_str(), 1);
        setenv("ELVORIA_DEMOZOO_MEDIA_URL", (http.base() + "/media").c_str(), 1);
    }
    // Looks for the most specific route first: path plus the value of "id", then of "supertype",
    // then the path alone, and otherwise answers 404. The key holds the value without its name: a
    // request for /webservice/ with id=1 finds "/webservice/?1". No lock guards the map, so tests
    // change it between calls of find, not during one.
    FakeResponse answer(const FakeRequest& r) {
        for (const char* key : {"id", "supertype"}) {
            auto it = routes.find(r.path + "?" + r.param(key));
            if (!r.param(key).empty() && it != routes.end()) return it->second;
        }
        auto it = routes.find(r.path);
        return it != routes.end() ? it->second : FakeResponse{404, ""};
    }
};

Json sid_track(const std::string& title, const std::string& artist, const std::string& path) {
    return Json{{"kind", "sid"}, {"title", title}, {"artist", artist}, {"path", path}};
}

// Both titles are longer than one character until they are cleaned: "mod.x" and "x (1/2)" each
// shrink to "x". The length therefore has to be checked after cleaning, and before the first
// request.
TEST(DemoSource, OneCharacterTitleAsksNothing) {
    DemoServices s;
    DemoSource source;
    EXPECT_FALSE(source.find(sid_track("mod.x", "A", "/m/x.sid")));
    EXPECT_FALSE(source.find(Json{{"kind", "module"}, {"title", "x (1/2)"}}));
    EXPECT_TRUE(s.http.requests().empty());
}

// The two rows are set against each other: the first has the right composer and title but another
// file, the second has the right file but a wrong name and author. The Windows path has to be
// reduced to its part from MUSICIANS on, with forward slashes, to equal
// "/MUSICIANS/D/Doe/Cool_Tune.sid" and lead to id 1.
TEST(DemoSource, HvscPathWinsOverSameComposerAndName) {
    DemoServices s;
    std::string site = s.http.base();
    s.routes["/search/"] = {
        200,
        sid_row("/MUSICIANS/D/Doe/Cool_Tune_2.sid", "2", "Cool Tune", "Jane Doe") +
            sid_row("/MUSICIANS/D/Doe/Cool_Tune.sid", "1", "Other", "Someone Else"),
        "text/html"};
    auto record = [&](const std::string& shot) {
        return FakeResponse{200,
                            "<CSDbData><SID><Name>Cool Tune</Name><UsedIn>" +
                                release("Cool Tune", "Demo", "1990", site + shot) +
                                "</UsedIn></SID></CSDbData>",
                            "application/xml"};
    };
    s.routes["/webservice/?1"] = record("/shot1.png");
    s.routes["/webservice/?2"] = record("/shot2.png");
    s.routes["/shot1.png"] = {200, "SHOT-ONE", "image/png"};
    s.routes["/shot2.png"] = {200, "SHOT-TWO", "image/png"};
    DemoSource source;
    auto shot = source.find(
        sid_track("Cool Tune", "Jane Doe", "D:\\HVSC\\C64Music\\MUSICIANS\\D\\Doe\\Cool_Tune.sid"));
    ASSERT_TRUE(shot);
    EXPECT_EQ(*shot, "SHOT-ONE");
    // Three requests are expected in this order: search page, record, picture. The gaps between
    // them are taken from arrival times, where a slow delivery of one request can shorten the gap
    // to the next; hence the bound of 1470 ms under a spacing of 1500.
    auto reqs = s.http.requests();
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_EQ(reqs[0].param("seinsel"), "sids");
    EXPECT_EQ(reqs[0].param("search"), "Cool Tune");
    EXPECT_EQ(reqs[0].headers.at("accept"), "text/html");
    EXPECT_EQ(reqs[1].param("type"), "sid");
    EXPECT_EQ(reqs[1].param("depth"), "2");
    EXPECT_EQ(reqs[1].headers.at("accept"), "application/xml");
    EXPECT_EQ(reqs[2].headers.at("accept"), "image/*");
    // Only the cleaned title left the PC: no path, no composer.
    for (const auto& r : reqs) {
        EXPECT_EQ(r.query.find("Doe"), std::string::npos) << r.query;
        EXPECT_EQ(r.query.find("HVSC"), std::string::npos) << r.query;
    }
    // One request every 1.5 s at most.
    for (size_t i = 1; i < reqs.size(); ++i)
        EXPECT_GE(reqs[i].at - reqs[i - 1].at, std::chrono::milliseconds(1470));  // arrival, not departure
}

// Neither path nor composer fits the row, yet its title does, and that is enough to go on to the
// record. The picture named there has no route and answers 404. That must surface as
// ImageUnavailable and not as an empty result, which would mean that no picture exists.
TEST(DemoSource, ScreenshotThatFailsIsUnavailable) {
    DemoServices s;
    std::string site = s.http.base();
    s.routes["/search/"] = {200, sid_row("/M/a.sid", "5", "Tune", "Composer"), "text/html"};
    s.routes["/webservice/"] = {200,
                                "<CSDbData><SID><Name>Tune</Name><UsedIn>" +
                                    release("Tune", "Demo", "1990", site + "/missing.png") +
                                    "</UsedIn></SID></CSDbData>",
                                "application/xml"};
    DemoSource source;
    EXPECT_THROW(source.find(sid_track("Tune", "Nobody", "/x/b.sid")), ImageUnavailable);
}

// The music search returns two entries, neither by Captain, so no music page may be opened. The
// production search then offers 30 for Amiga and 31 for MS-Dos; 30 has to be chosen, and 31 has no
// record route at all.
TEST(DemoSource, AmigaMusicWithoutTheComposerFallsBackToProductions) {
    DemoServices s;
    s.routes["/api/v1/productions/?music"] = {
        200,
        R"({"results":[{"id":1,"author_nicks":[{"name":"Other One"}]},{"id":2,"author_nicks":[{"name":"Someone"}]}]})",
        "application/json"};
    s.routes["/api/v1/productions/?production"] = {
        200,
        R"({"results":[{"id":30,"platforms":[{"name":"Amiga OCS/ECS"}],"types":[{"name":"Demo"}]},
                       {"id":31,"platforms":[{"name":"MS-Dos"}],"types":[{"name":"Demo"}]}]})",
        "application/json"};
    s.routes["/api/v1/productions/30/"] = {
        200,
        R"({"supertype":"production","types":[{"name":"Demo"}],"screenshots":[{"standard_url":")" +
            s.http.base() + R"(/media/s.png"}]})",
        "application/json"};
    s.routes["/media/s.png"] = {200, "AMIGA-SHOT", "image/png"};
    DemoSource source;
    auto shot =
        source.find(Json{{"kind", "module"}, {"title", "mod.space_debris"}, {"artist", "Captain"}});
    ASSERT_TRUE(shot);
    EXPECT_EQ(*shot, "AMIGA-SHOT");
    EXPECT_EQ(s.http.count("/music/"), 0u);
    EXPECT_EQ(s.http.requests().front().param("title"), "space debris");
}

// "Captain (Markus)" must match the nick "Captain" for music page 5 to be opened. The production
// search has no route here, so the picture can be reached through the panel alone. The panel's
// heading is an h2 without a class, unlike the one in the page test above.
TEST(DemoSource, AmigaFeaturedInPanelOfTheComposersMusic) {
    DemoServices s;
    s.routes["/api/v1/productions/?music"] = {
        200, R"({"results":[{"id":5,"author_nicks":[{"name":"Captain"}]}]})", "application/json"};
    s.routes["/music/5/"] = {
        200, "<h2>Featured in</h2><a href=\"/productions/77/\">x</a><div class=\"panel__title\">",
        "text/html"};
    s.routes["/api/v1/productions/77/"] = {
        200,
        R"({"supertype":"production","types":[{"name":"Trackmo"}],"screenshots":[{"standard_url":")" +
            s.http.base() + R"(/media/t.png"}]})",
        "application/json"};
    s.routes["/media/t.png"] = {200, "TRACKMO", "image/png"};
    DemoSource source;
    auto shot = source.find(
        Json{{"kind", "amiga"}, {"title", "Space Debris"}, {"artist", "Captain (Markus)"}});
    ASSERT_TRUE(shot);
    EXPECT_EQ(*shot, "TRACKMO");
}

// The route has no query part, so it answers music and production searches alike. A broken answer
// has to leave find as an exception, so that the caller can tell it from "nothing found".
TEST(DemoSource, UnreadableJsonReachesTheCaller) {
    DemoServices s;
    s.routes["/api/v1/productions/"] = {200, "<html>oops</html>", "text/html"};
    DemoSource source;
    EXPECT_THROW(source.find(Json{{"kind", "amiga"}, {"title", "Tune"}}),
                 nlohmann::json::exception);
    // Ten thousand opened and never closed arrays: the parser must end with an exception rather
    // than exhaust the stack.
    std::string deep(10000, '[');
    s.routes["/api/v1/productions/"] = {200, deep, "application/json"};
    EXPECT_THROW(source.find(Json{{"kind", "amiga"}, {"title", "Tune"}}), std::exception);
}

}  // namespace
}  // namespace elvoria::covers
