/*
 * Checks how lyrics are found for a track: LRC text is parsed into timed lines, then sources are
 * tried in turn. A lookup goes from the side-car file to the file's tags, then to the cache and
 * the online service. The fixture gives each test its own folder, library and fake HTTP server,
 * and tests change the server's routes between calls to steer the answer. Results are JSON values
 * whose "source" and "found" fields show where the search stopped. Several tests use text just at
 * or beyond the parser's bounds to see which source takes over.
 */
#include "elvoria/library/lyrics.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <taglib/id3v2tag.h>
#include <taglib/mpegfile.h>
#include <taglib/synchronizedlyricsframe.h>

#include "elvoria/library/library.hpp"
#include "tests/fakes/fake_http.hpp"
#include "tests/library/fixtures.hpp"
#include "tests/support/deep_json.hpp"
#include "tests/support/temp_dir.hpp"

namespace elvoria::library {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakeHttp;
using testing::FakeRequest;
using testing::FakeResponse;

using Lines = std::vector<LyricLine>;

// A line with several time tags gives one pair per tag, so "[00:12][00:45] Chorus " becomes 12 and
// 45 with the same trimmed words. Pairs are sorted by time, and lines with equal times keep their
// order in the text. The offset tag shifts nothing: [00:01] stays at 1 second despite +100.
TEST(ParseLrc, TimeTagsGiveSortedPairs) {
    const std::pair<const char*, Lines> cases[] = {
        {"[01:02.50]Some words", {{62.5, "Some words"}}},
        {"[00:12][00:45] Chorus ", {{12, "Chorus"}, {45, "Chorus"}}},
        {"[ar:Someone]\n[offset:+100]\n[00:01]x", {{1, "x"}}},
        {"[1:05,5]comma", {{65.5, "comma"}}},
        {"[00:03]b\r\n[00:01]a\r[00:02]", {{1, "a"}, {2, ""}, {3, "b"}}},
        {"[00:05]first\n[00:05]second", {{5, "first"}, {5, "second"}}},
        {"[999:59.999]late", {{999 * 60 + 59.999, "late"}}},
        {"no tags at all", {}},
        // Not time tags: too many digits, missing parts, a stray bracket.
        {"[1234:00]a\n[00:123]b\n[00:]c\n[:00]d\n[00:00.1234]e\n[00:00", {}},
        {"words [00:07] in the middle", {{7, "words  in the middle"}}},
        {"[[00:01]]odd", {{1, "[]odd"}}},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        auto got = parse_lrc(text);
        ASSERT_EQ(got.size(), expected.size());
        for (size_t i = 0; i < got.size(); ++i) {
            // Times are sums of minutes and fractions in floating point, so they are compared with
            // a tolerance and not for equality.
            EXPECT_NEAR(got[i].first, expected[i].first, 1e-9);
            EXPECT_EQ(got[i].second, expected[i].second);
        }
    }
}

// Each tag is the shortest accepted form, five bytes, so a small text can ask for very many pairs.
std::string tags(std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += "[0:0]";
    return out;
}

// Every line brings one time tag of its own. Words that hold LRC_MAX_TAGS - 1 more tags therefore
// make a line exactly at the tag bound.
std::string lrc_lines(std::size_t n, const std::string& words) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += "[00:01]" + words + "\n";
    return out;
}

// Counts the words once per pair, as they are copied for each tag, so this measures the output and
// not the input.
std::size_t produced_bytes(const Lines& pairs) {
    std::size_t bytes = 0;
    for (const auto& p : pairs) bytes += p.second.size();
    return bytes;
}

// Repeated tags multiply the words: 4000 tags before 40000 letters is a text of 60000 bytes that
// would yield 160 million. A text beyond a bound is refused as a whole and not cut short, while
// one exactly at the bound is read in full.
TEST(ParseLrc, WhatOneReadingProducesIsBounded) {
    struct Case {
        const char* what;
        std::string text;
        std::optional<std::size_t> pairs;  // nothing: refused
    } cases[] = {
        {"tags times a long line", tags(4000) + std::string(40000, 'a'), std::nullopt},
        {"bytes beyond the bound", lrc_lines(2, tags(LRC_MAX_TAGS - 1) + std::string(30000, 'b')),
         std::nullopt},
        {"one tag too many", tags(LRC_MAX_TAGS + 1) + "words", std::nullopt},
        {"one line too many", lrc_lines(LRC_MAX_LINES + 1, "x"), std::nullopt},
        {"empty words, many tags", tags(100000), std::nullopt},
        {"tags at the bound", tags(LRC_MAX_TAGS) + "chorus", LRC_MAX_TAGS},
        {"lines at the bound", lrc_lines(LRC_MAX_LINES, "la la"), LRC_MAX_LINES},
        {"brackets without tags", std::string(2 << 20, '['), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto parsed = parse_lrc(c.text);
        EXPECT_LE(parsed.size(), LRC_MAX_LINES);
        EXPECT_LE(produced_bytes(parsed), LRC_MAX_BYTES);
        // parse_lrc returns an empty list for refused text as well as for text without tags. Only
        // read_lrc tells them apart: no value when refused, an empty list when there was nothing
        // to find, as with the two MiB of brackets.
        EXPECT_EQ(parsed.size(), c.pairs.value_or(0));
        auto read = read_lrc(c.text);
        EXPECT_EQ(read.has_value(), c.pairs.has_value());
    }
    auto chorus = parse_lrc(tags(LRC_MAX_TAGS) + "chorus");
    for (const auto& [t, w] : chorus) EXPECT_EQ(w, "chorus");
}

// Fixture whose server answers from a table of paths. Tests fill the table with set(), and the
// server's handler reads it through answer(), both under the same mutex.
class Lyrics : public ::testing::Test {
  protected:
    void SetUp() override {
        // The server's address is known only once http exists, and each test has a new one, so the
        // last argument makes setenv replace the value left by the test before.
        setenv("ELVORIA_LRCLIB_URL", http.base().c_str(), 1);
        lib = std::make_unique<Library>(dir / "library.db");
    }
    // Routes match on the path alone, without the query. A path that no test has set answers 404,
    // which the lookup reads as "nothing here".
    FakeResponse answer(const FakeRequest& r) {
        std::lock_guard lock(mutex);
        auto it = routes.find(r.path);
        return it == routes.end() ? FakeResponse{404, ""} : it->second;
    }
    // Builds the track's JSON without adding it to the library. The audio file is written only
    // when absent, so a second call with the same name keeps the tags already put in it. The
    // duration is just the value reported and need not match the file.
    Json track(const std::string& file, double duration = 215.5) {
        fs::path p = dir / file;
        if (!fs::exists(p)) testing::write_mp3(p, 0.2);
        return Json{{"id", 1},           {"path", p.string()},  {"subsong", 0},
                    {"kind", "audio"},   {"artist", "Singer"},  {"title", "Song"},
                    {"album", "Record"}, {"duration", duration}};
    }
    void set(const std::string& path, FakeResponse res) {
        std::lock_guard lock(mutex);
        routes[path] = std::move(res);
    }

    // The order of these members matters. They are destroyed in reverse, so http goes before the
    // routes and mutex its handler uses, and the library goes before the folder that holds its
    // database.
    testing::TempDir dir;
    std::unique_ptr<Library> lib;
    std::mutex mutex;
    std::map<std::string, FakeResponse> routes;
    FakeHttp http{[this](const FakeRequest& r) { return answer(r); }};
};

TEST_F(Lyrics, SidecarFileComesFirst) {
    Json t = track("a.mp3");
    testing::tag_file(t["path"].get<std::string>(), {{"LYRICS", "from the tags"}});
    // The text starts with a UTF-8 byte order mark, which has to be dropped. Text in front of a
    // time tag counts as part of the words, so the mark would otherwise end up in "second".
    testing::write_text(dir / "a.lrc", "\xEF\xBB\xBF[00:20]second\n[00:10]first\n");
    Json r = get_lyrics(*lib, t, false);
    EXPECT_EQ(r["source"], "lrc");
    EXPECT_EQ(r["found"], true);
    EXPECT_EQ(r["synced"], Json::parse(R"([[10.0,"first"],[20.0,"second"]])"));
    EXPECT_EQ(r["plain"], "first\nsecond");

    // Without any time tag the side-car still wins over the tags, as plain text with its outer
    // white space trimmed. The new content shows at once, so the side-car is read again on each
    // lookup.
    testing::write_text(dir / "a.lrc", "  just words\nand more\n");
    r = get_lyrics(*lib, t, false);
    EXPECT_EQ(r["source"], "lrc");
    EXPECT_EQ(r["synced"], nullptr);
    EXPECT_EQ(r["plain"], "just words\nand more");
}

TEST_F(Lyrics, EmptySidecarHidesTheTagsAndTheLookupGoesOn) {
    Json t = track("b.mp3");
    testing::tag_file(t["path"].get<std::string>(), {{"LYRICS", "from the tags"}});
    testing::write_text(dir / "b.lrc", "");
    // An empty side-car gives a result with "found" false, not an absent one. That difference is
    // what stops the tags from being read while still letting the online lookup run.
    auto file = from_file(t["path"].get<std::string>());
    ASSERT_TRUE(file);
    EXPECT_EQ((*file)["found"], false);
    set("/api/get", {200, R"({"plainLyrics":"online words"})", "application/json"});
    Json r = get_lyrics(*lib, t, true);
    EXPECT_EQ(r["source"], "lrclib");
    EXPECT_EQ(r["plain"], "online words");
}

TEST_F(Lyrics, HugeSidecarIsReadUpToItsLimit) {
    Json t = track("c.mp3");
    std::string big;
    while (big.size() < (10u << 20)) big += "[00:01.00]la la la la la la\n";
    testing::write_text(dir / "c.lrc", big);
    Json r = get_lyrics(*lib, t, false);
    ASSERT_EQ(r["source"], "lrc");
    size_t lines = r["synced"].size();
    // Whole lines up to the limit, and the cut last one when its time tag survived.
    const size_t line = std::string("[00:01.00]la la la la la la\n").size();
    // A line is 28 bytes and its tag the first 10, so a remainder of 9 leaves an unclosed tag and
    // adds no line. The sum holds only while SIDECAR_LIMIT is smaller than the file and the lines
    // read stay within LRC_MAX_LINES.
    EXPECT_EQ(lines, SIDECAR_LIMIT / line + (SIDECAR_LIMIT % line >= 10 ? 1 : 0));
}

TEST_F(Lyrics, AnIndexedTracksSidecarIsReadOnlyWhereItLeadsWithinTheMusicFolders) {
    const fs::path music = dir / "music", other = dir / "other", elsewhere = dir / "elsewhere";
    for (const auto& d : {music, other, elsewhere}) fs::create_directories(d);
    // A share mounted elsewhere, listed through a link.
    fs::create_directory_symlink(other, dir / "share");
    testing::write_text(elsewhere / "settings.json", "{\"secret\": \"token\"}");
    testing::write_text(music / "words.lrc", "[00:01]inside");
    testing::write_text(other / "shared.lrc", "[00:02]shared");
    // The second folder is named by its link, while the side-car's target is the real path under
    // "other". The "shared" case passes only if both sides are resolved before they are compared.
    const util::FolderReader folders = [&] { return std::vector<fs::path>{music, dir / "share"}; };
    struct Case {
        const char* what;
        fs::path target;  // what the side-car links to
        // The sign selects the rule: a positive id is an indexed track, whose side-car must lead
        // into a music folder, and a negative one is a temporary track, which is not held to those
        // folders.
        int id;
        const char* source;
        const char* plain;
    } cases[] = {
        {"link outside", elsewhere / "settings.json", 1, "tags", "from the tags"},
        {"link within", music / "words.lrc", 2, "lrc", "inside"},
        {"link into another folder", other / "shared.lrc", 3, "lrc", "shared"},
        {"link to a folder", music, 4, "tags", "from the tags"},
        {"temporary track, link outside", elsewhere / "settings.json", -5, "lrc",
         "{\"secret\": \"token\"}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case needs its own file name, because create_symlink fails when the link already
        // exists.
        const std::string name = "t" + std::to_string(std::abs(c.id));
        Json t = track("music/" + name + ".mp3");
        t["id"] = c.id;
        testing::tag_file(t["path"].get<std::string>(), {{"LYRICS", "from the tags"}});
        fs::create_symlink(c.target, music / (name + ".lrc"));
        Json r = get_lyrics(*lib, t, false, folders);
        EXPECT_EQ(r["source"], c.source);
        EXPECT_EQ(r["plain"], c.plain);
    }
}

TEST_F(Lyrics, TextThatMultipliesReadsAsNoLyricsFromItsSource) {
    // One tag over the bound is enough for a refusal, so each source holding this text counts as
    // having no lyrics.
    const std::string multiplying = tags(LRC_MAX_TAGS + 1) + std::string(1000, 'm');
    // A side-car beyond the bounds: the tags come next.
    Json a = track("m1.mp3");
    testing::tag_file(a["path"].get<std::string>(), {{"LYRICS", "[00:03]from the tags"}});
    testing::write_text(dir / "m1.lrc", multiplying);
    Json r = get_lyrics(*lib, a, false);
    EXPECT_EQ(r["source"], "tags");
    EXPECT_EQ(r["synced"], Json::parse(R"([[3.0,"from the tags"]])"));

    // Tags beyond the bounds: the service comes next.
    Json b = track("m2.mp3");
    testing::tag_file(b["path"].get<std::string>(), {{"LYRICS", multiplying}});
    set("/api/get", {200, R"({"plainLyrics":"online words"})", "application/json"});
    r = get_lyrics(*lib, b, true);
    EXPECT_EQ(r["source"], "lrclib");
    EXPECT_EQ(r["plain"], "online words");

    // An answer beyond the bounds is no lyrics, kept as such.
    Json c = track("m3.mp3");
    set("/api/get", {200, Json{{"syncedLyrics", multiplying}, {"plainLyrics", "x"}}.dump(),
                     "application/json"});
    // The refused synced text decides for the whole answer: the plain "x" beside it is not used
    // instead.
    r = get_lyrics(*lib, c, true);
    EXPECT_EQ(r["found"], false);
    EXPECT_EQ(r["source"], "lrclib");
    auto cached = lyrics_cache(*lib, c["path"].get<std::string>());
    ASSERT_TRUE(cached);
    EXPECT_EQ((*cached)["found"], false);
}

TEST_F(Lyrics, CachedLinesNestedTooDeepReadAsNone) {
    // The table may come from a restored archive.
    const std::string path = (dir / "restored.mp3").string();
    for (const auto& deep : elvoria::testing::deep_documents()) {
        SCOPED_TRACE(deep.substr(0, 12));
        // The plain text is passed empty, so it is made from the lines and saved as "line". That
        // is why it survives when only the synced column is spoiled below.
        save_lyrics(*lib, path, 0, lyrics_result({{1.0, "line"}}, "", "lrclib"));
        {
            // The raw write goes around save_lyrics, so it takes the library's own mutex, which
            // here hides the fixture's member of the same name. The block releases it before the
            // cache is read again.
            auto [db, mutex] = lib->backup_db();
            std::lock_guard lock(mutex);
            db.prepare("UPDATE lyrics SET synced = ? WHERE path = ?")
                .bind(1, deep)
                .bind(2, path)
                .step();
        }
        auto cached = lyrics_cache(*lib, path);
        ASSERT_TRUE(cached);
        EXPECT_EQ((*cached)["synced"], nullptr);
        EXPECT_EQ((*cached)["plain"], "line");
    }
}

TEST_F(Lyrics, TagsHoldPlainSyncedOrLrcText) {
    Json plain = track("plain.mp3");
    testing::tag_file(plain["path"].get<std::string>(), {{"LYRICS", "line one\nline two"}});
    auto r = from_file(plain["path"].get<std::string>());
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)["source"], "tags");
    EXPECT_EQ((*r)["plain"], "line one\nline two");
    EXPECT_EQ((*r)["synced"], nullptr);

    Json synced = track("synced.mp3");
    {
        TagLib::MPEG::File f(synced["path"].get<std::string>().c_str());
        // addFrame hands the frame over to the tag, which deletes it, so it must not be deleted
        // here.
        auto* sylt = new TagLib::ID3v2::SynchronizedLyricsFrame;
        // Times are in milliseconds in the frame and in seconds in the result: 1500 becomes 1.5.
        sylt->setTimestampFormat(TagLib::ID3v2::SynchronizedLyricsFrame::AbsoluteMilliseconds);
        TagLib::ID3v2::SynchronizedLyricsFrame::SynchedTextList list;
        list.append({1500, " hello "});
        list.append({3000, "world"});
        sylt->setSynchedText(list);
        f.ID3v2Tag(true)->addFrame(sylt);
        ASSERT_TRUE(f.save());
    }
    r = from_file(synced["path"].get<std::string>());
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)["synced"], Json::parse(R"([[1.5,"hello"],[3.0,"world"]])"));

    fs::path flac = dir / "x.flac";
    testing::write_pcm(flac, 0.2);
    testing::tag_file(flac, {{"LYRICS", "[00:02]two\n[00:01]one"}});
    r = from_file(flac);
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)["source"], "tags");
    EXPECT_EQ((*r)["synced"], Json::parse(R"([[1.0,"one"],[2.0,"two"]])"));

    // A file without lyrics, or one that is not audio, gives no value at all, unlike the empty
    // side-car, which gives a result with nothing found.
    EXPECT_FALSE(from_file(track("none.mp3")["path"].get<std::string>()));
    testing::write_text(dir / "junk.mp3", "not audio at all");
    EXPECT_FALSE(from_file(dir / "junk.mp3"));
}

// Both cases end before any request: the "sid" kind has its own source name, and an empty artist
// reads as not found by the service. The online lookup is on by default, so the empty request list
// is a real check.
TEST_F(Lyrics, RetroTracksAndMissingArtistsAskNothing) {
    Json t = track("d.mp3");
    t["kind"] = "sid";
    EXPECT_EQ(get_lyrics(*lib, t)["source"], "legacy");
    t["kind"] = "audio";
    t["artist"] = "";
    Json r = get_lyrics(*lib, t);
    EXPECT_EQ(r["source"], "lrclib");
    EXPECT_EQ(r["found"], false);
    EXPECT_TRUE(http.requests().empty());
}

TEST_F(Lyrics, DurationIsRoundedHalfToEven) {
    set("/api/get", {200, R"({"plainLyrics":"x"})", "application/json"});
    // Halves go to the even neighbour, so 215.5 gives 216 but 214.5 gives 214, where rounding up
    // would give 215. Calling from_lrclib directly skips the cache, so both calls reach the
    // server.
    from_lrclib(track("e.mp3", 215.5));
    from_lrclib(track("e.mp3", 214.5));
    auto reqs = http.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].param("duration"), "216");
    EXPECT_EQ(reqs[1].param("duration"), "214");
    EXPECT_EQ(reqs[0].query, "artist_name=Singer&track_name=Song&album_name=Record&duration=216");
    EXPECT_EQ(reqs[0].headers.at("user-agent").rfind("Elvoria/0.13.0 (", 0), 0u);
}

TEST_F(Lyrics, SearchKeepsCloseDurationsAndPrefersSyncedLyrics) {
    struct Case {
        const char* name;
        std::string answer;
        double duration;
        Json expected_plain;  // null: not found
    };
    // Against a duration of 200, an entry at 211 is too far and one at 208 still counts. Among
    // those left, synced lyrics win first, then the smallest difference. A duration of 0 turns the
    // comparison off and the first entry with lyrics is taken.
    const Case cases[] = {
        {"11 seconds off", R"([{"duration":211,"plainLyrics":"far"}])", 200, nullptr},
        {"synced beats a closer plain one",
         R"([{"duration":200,"plainLyrics":"close"},{"duration":208,"syncedLyrics":"[00:01]synced"}])",
         200, "synced"},
        {"closer among plain ones",
         R"([{"duration":195,"plainLyrics":"five"},{"duration":201,"plainLyrics":"one"}])", 200,
         "one"},
        {"without duration the answer's order",
         R"([{"duration":5,"plainLyrics":"first"},{"plainLyrics":"b"}])", 0, "first"},
        {"entries without lyrics skipped",
         R"([{"duration":200},1,"x",{"duration":200,"plainLyrics":"ok"}])", 200, "ok"},
        {"instrumental", R"([{"duration":200,"plainLyrics":"la","instrumental":true}])", 200,
         nullptr},
        {"not a list", R"({"error":"x"})", 200, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        set("/api/get", {404, ""});
        set("/api/search", {200, c.answer, "application/json"});
        // The 404 from the exact lookup is what leads to the search.
        Json r = from_lrclib(track("f.mp3", c.duration));
        if (c.expected_plain.is_null()) {
            EXPECT_EQ(r["found"], false);
        } else {
            EXPECT_EQ(r["plain"], c.expected_plain);
        }
        EXPECT_EQ(r["source"], "lrclib");
    }
}

TEST_F(Lyrics, CacheKeepsAnswersAndErrorsAreNotKept) {
    Json t = track("g.mp3");
    set("/api/get", {500, ""});
    // A failed request and an unreadable answer both report "error" and leave no row, so the next
    // call asks again.
    EXPECT_EQ(get_lyrics(*lib, t)["source"], "error");
    set("/api/get", {200, "<html>not json</html>", "text/html"});
    EXPECT_EQ(get_lyrics(*lib, t)["source"], "error");
    EXPECT_FALSE(lyrics_cache(*lib, t["path"].get<std::string>()));

    set("/api/get", {200, R"({"instrumental":true})", "application/json"});
    Json r = get_lyrics(*lib, t);
    EXPECT_EQ(r["found"], false);
    auto cached = lyrics_cache(*lib, t["path"].get<std::string>());
    ASSERT_TRUE(cached);
    EXPECT_EQ((*cached)["found"], false);
    // A fresh "not found" is trusted: no new request.
    size_t before = http.requests().size();
    // The "fetched_at" field shows that the result came from the stored row.
    EXPECT_TRUE(get_lyrics(*lib, t).contains("fetched_at"));
    EXPECT_EQ(http.requests().size(), before);

    // A second file is needed, as the first now has a stored "not found" that would answer before
    // the service.
    Json other = track("h.mp3");
    set("/api/get",
        {200, R"({"syncedLyrics":"[00:01]a\n[00:02]b","plainLyrics":""})", "application/json"});
    EXPECT_EQ(get_lyrics(*lib, other)["found"], true);
    // With online lookups off, found lyrics still come from the cache.
    Json off = get_lyrics(*lib, other, false);
    EXPECT_EQ(off["found"], true);
    EXPECT_EQ(off["source"], "lrclib");
    EXPECT_EQ(off["synced"], Json::parse(R"([[1.0,"a"],[2.0,"b"]])"));
    EXPECT_EQ(off["plain"], "a\nb");
    // With lookups off and nothing stored, the source is "off", so this case differs from a
    // service that found nothing.
    EXPECT_EQ(get_lyrics(*lib, track("never.mp3"), false)["source"], "off");
}

}  // namespace
}  // namespace elvoria::library
