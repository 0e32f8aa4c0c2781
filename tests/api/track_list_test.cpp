// The track list written straight from the query against the records built one by one:
// the page must get the same text, whatever the rows hold.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "elvoria/api/api.hpp"
#include "elvoria/api/decorate.hpp"
#include "elvoria/core/config.hpp"
#include "elvoria/library/library.hpp"
#include "elvoria/library/sqlite.hpp"
#include "elvoria/server/media_server.hpp"
#include "tests/support/temp_dir.hpp"

using namespace elvoria;
using elvoria::testing::TempDir;
namespace sql = elvoria::library::sql;

namespace {

// Both lookups return nullopt, so no image ever comes from here. What a test can vary is
// demo_enabled(), which lets the two ways of writing the list be compared with demo covers on and
// off.
class DemoCovers final : public server::CoverProvider {
  public:
    // Public and mutable: a test flips it through the fixture's covers pointer, and the media
    // server, which was given the same object, sees the change.
    bool demo = true;
    std::optional<server::Image> get(std::int64_t, std::chrono::milliseconds) override {
        return std::nullopt;
    }
    std::optional<server::Image> get_track(std::int64_t, std::chrono::milliseconds) override {
        return std::nullopt;
    }
    bool demo_enabled() override { return demo; }
};

// Values as SQLite stores them, blobs and odd types included: the SQL text of each
// column is written into the insert as it stands.
struct Odd {
    std::int64_t id;
    std::string path;       // SQL literal
    std::string title;      // SQL literal
    std::string album_key;  // SQL literal
    // From here on the fields have defaults, and aggregate initialisation lets a row stop early.
    // Row 6 ends after its duration of 1e-7, so its year is NULL, its rate 44100, its bits 16 and
    // its dup 0.
    std::string kind = "'audio'";
    std::string subsong = "0";
    std::string duration = "NULL";
    std::string year = "NULL";
    std::string sample_rate = "44100";
    std::string bits = "16";
    // Either 0 or the id of another track. Row 9 holds 2 and so refers to row 2; row 10 holds 999,
    // an id no row has, so its reference leads nowhere.
    std::string dup = "0";
};

// Built once and shared by the tests. SetUp inserts every row, and RecordsCallersReadTheSameList
// compares its count with size(), so a row added here is covered without further edits. Ids must
// stay unique and below 1000, where the rows of LongLists begin.
const std::vector<Odd>& odd_rows() {
    static const std::vector<Odd> rows = {
        {1, "'/m/a/plain.mp3'", "'Plain'", "'art' || char(31) || 'alb'", "'audio'", "0", "300",
         "'1987'"},
        // Invalid UTF-8 of several sorts, in the title and in the extension the URL takes.
        {2, "'/m/a/bad' || x'ff' || '.FL' || x'e9' || 'AC'", "x'ff' || 'x' || x'c0af'",
         "'art' || char(31) || 'alb'", "'audio'", "0", "0.1", "NULL", "96000", "24"},
        {3, "'/m/a/cut.flac'", "'abc' || x'e282'", "'art' || char(31) || 'alb'", "'audio'", "0",
         "1e300", "'0000'", "44100", "24"},
        {4, "'/m/a/surrogate.wav'", "x'eda080' || 'é' || x'f4908080'", "'art' || char(31) || 'alb'",
         "'audio'", "0", "-0.0", "''", "'abc'", "'x'"},
        // Quotes, backslashes, control characters, a NUL, DEL and a four-byte character.
        {5, "'/m/b/q\"uo\\te.ogg'",
         "'say \"hi\" \\ ' || char(1) || char(9) || char(10) || "
         "char(127) || '😀'",
         "'b' || char(31) || 'b'", "'sid'", "2", "123456789.123", "'19x'", "48000.5", "24"},
        {6, "'/m/b/nul.mp3'", "'a' || char(0) || 'b'", "'b' || char(31) || 'b'", "'module'", "1",
         "1e-7"},
        {7, "'/m/c/noalbum'", "x'41ff42'", "'no such key'", "'audio'", "0", "100000.0"},
        {8, "'/m/c/.hidden'", "'dot'", "'no such key'", "x'617564696f'"},
        // A lower-quality copy of 2 and a piece of a multi-piece file.
        {9, "'/m/a/low.mp3'", "'Low'", "'art' || char(31) || 'alb'", "'audio'", "0", "5", "NULL",
         "44100", "16", "2"},
        {10, "'/m/a/dangling.mp3'", "'Gone'", "'art' || char(31) || 'alb'", "'audio'", "0", "5",
         "NULL", "44100", "16", "999"},
        {11, "'/m/a/file.'", "''", "''", "'stream'", "3", "1.5", "NULL", "0", "0"},
    };
    return rows;
}

// Member order matters. Members are destroyed in reverse, so api goes before the media server and
// library it points to, media goes before the library its lambda calls, and dir goes last, after
// everything that was given a path inside it.
struct TrackList : ::testing::Test {
    TempDir dir;
    Config config{dir / "config.json"};
    std::shared_ptr<DemoCovers> covers = std::make_shared<DemoCovers>();
    std::unique_ptr<library::Library> lib;
    std::unique_ptr<server::MediaServer> media;
    std::unique_ptr<api::Api> api;

    // Works in a fixed order: a Library is opened and closed so that the tables exist, the odd
    // rows go in through a plain connection, and only then is the library reopened for the tests.
    // The plain inserts let a column hold bytes and types exactly as written in odd_rows().
    void SetUp() override {
        { library::Library create(dir / "library.db"); }
        {
            sql::Db db(dir / "library.db");
            for (const auto& r : odd_rows())
                db.exec(
                    "INSERT INTO tracks (id, path, subsong, mtime, title, artist, "
                    "album_artist, album, album_key, duration, year, added_at, kind, "
                    "sample_rate, bits, dup) VALUES (" +
                    std::to_string(r.id) + ", " + r.path + ", " + r.subsong + ", 1, " + r.title +
                    ", 'Art', 'Art', 'Alb', " + r.album_key + ", " + r.duration + ", " + r.year +
                    ", 1, " + r.kind + ", " + r.sample_rate + ", " + r.bits + ", " + r.dup + ")");
        }
        lib = std::make_unique<library::Library>(dir / "library.db");
        // The inserts above went round the library, so the albums have to be derived from the
        // tracks here.
        lib->rebuild_albums();
        {
            // An album key no album carries any more.
            sql::Db db(dir / "library.db");
            // Rows 7 and 8 keep this key, which leaves them pointing at a missing album. The
            // delete has to follow rebuild_albums(), which works from the tracks that still carry
            // the key.
            db.exec("DELETE FROM albums WHERE key = 'no such key'");
        }
        // A toggle, so each id is listed once; a second mention would undo the first.
        for (std::int64_t id : {2, 5, 6, 9}) lib->toggle_favorite(id);
        // Track 5 is listed twice on purpose, so that its plays differ from those of 1 and 11,
        // while the other rows have none.
        for (std::int64_t id : {1, 5, 5, 11}) lib->record_play(id);
        auto* l = lib.get();
        // The lambda holds a bare pointer to the library, so lib must not be reset or replaced
        // while media is alive.
        media = std::make_unique<server::MediaServer>([l](std::int64_t id) { return l->track(id); },
                                                      0, covers, nullptr, dir / "web");
        api = std::make_unique<api::Api>(config, dir / "debug.log",
                                         api::Services{lib.get(), media.get(), nullptr, nullptr});
    }
};

TEST_F(TrackList, WrittenStraightOutEqualsTheBuiltRecords) {
    struct Case {
        const char* name;
        // Json rather than a string, because a scope is either a name such as "all" or a filter
        // object, as in the last case.
        Json scope;
        std::int64_t offset;
        std::optional<std::int64_t> limit;
        bool hide_dups;
        bool demo;
    };
    const Case cases[] = {
        {"everything", "all", 0, std::nullopt, false, false},
        {"duplicates hidden", "all", 0, std::nullopt, true, false},
        {"demo covers", "all", 0, std::nullopt, true, true},
        {"retro scope", "retro", 0, std::nullopt, false, true},
        {"a page of it", "all", 2, 4, true, false},
        {"past the end", "all", 50, std::nullopt, false, false},
        {"filter object", Json{{"scope", "all"}, {"years", {"1987", ""}}}, 0, std::nullopt, false,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both switches live in objects shared by all the cases, so each pass sets both; otherwise
        // a case would inherit the setting of the one before.
        lib->hide_dups = c.hide_dups;
        covers->demo = c.demo;
        // The reference text. The replace handler turns invalid UTF-8 into U+FFFD, where the
        // default strict one would throw on such bytes. The comparison is on text, so key order,
        // number format and escapes must match too.
        const std::string built = api::Decorator(*lib, *media)
                                      .tracks(lib->all_tracks(c.scope, c.offset, c.limit))
                                      .dump(-1, ' ', false, Json::error_handler_t::replace);
        const std::string written =
            api::decorated_tracks_json(*lib, *media, c.scope, c.offset, c.limit);
        EXPECT_EQ(written, built);
        // What the page asks for goes the same way.
        Json args = Json::array({c.scope, c.offset});
        // Without a limit the argument is left off, not sent as null: "a page of it" sends
        // ["all",2,4], "everything" sends ["all",0].
        if (c.limit) args.push_back(*c.limit);
        EXPECT_EQ(api->call_json("tracks", args.dump()), built);
    }
}

TEST_F(TrackList, RecordsCallersReadTheSameList) {
    // The count below expects all 11 rows, so copies such as row 9 must not be hidden.
    lib->hide_dups = false;
    const Json got = api->call("tracks", Json::array({"all"}));
    ASSERT_TRUE(got.is_array());
    EXPECT_EQ(got.size(), odd_rows().size());
    // Dumped and parsed again so that invalid bytes are already replaced; the records as built
    // could still hold the raw bytes and compare unequal.
    const Json built = Json::parse(api::Decorator(*lib, *media)
                                       .tracks(lib->all_tracks("all"))
                                       .dump(-1, ' ', false, Json::error_handler_t::replace));
    EXPECT_EQ(got, built);
    // Checked on its own because the equality above would also hold if both sides carried the
    // path.
    for (const auto& t : got) EXPECT_FALSE(t.contains("path")) << t.dump();
}

// An offset of -1 makes the call fail. call_text() reports that in its return value, as an object
// whose single key is "error", and does not throw.
TEST_F(TrackList, FailuresBecomeTheErrorMapping) {
    const Json got = Json::parse(api->call_text("tracks", Json::array({"all", -1})));
    ASSERT_TRUE(got.contains("error")) << got.dump();
    EXPECT_EQ(got.size(), 1u);
}

}  // namespace

namespace {

// Enough rows, in enough albums, that every long list takes many parts.
struct LongLists : TrackList {
    // Ids run from 1000 to 5999, clear of the odd rows. Ten rows share an album title, but the
    // artist is part of the album key: row 37 is 'Artist 37' with 'Album 3', so every row has a
    // key of its own and the album and artist lists grow long too.
    static constexpr int ROWS = 5000;
    void SetUp() override {
        TrackList::SetUp();
        {
            sql::Db db(dir / "library.db");
            // One transaction for all the inserts; otherwise SQLite would commit each of the 5000
            // separately, which is far slower.
            db.exec("BEGIN");
            for (int i = 0; i < ROWS; ++i) {
                const std::string n = std::to_string(i);
                const std::string artist = "'Artist " + n + "'";
                const std::string album = "'Album " + std::to_string(i / 10) + "'";
                db.exec(
                    "INSERT INTO tracks (id, path, subsong, mtime, title, artist, "
                    "album_artist, album, album_key, duration, added_at, kind, sample_rate, "
                    "bits, dup) VALUES (" +
                    std::to_string(1000 + i) + ", '/m/long/" + n + ".flac', 0, 1, 'Tune \"" + n +
                    "\" é', " + artist + ", " + artist + ", " + album + ", " + artist +
                    " || char(31) || " + album + ", 200, 1, 'audio', 96000, 24, 0)");
            }
            db.exec("COMMIT");
        }
        lib->rebuild_albums();
    }
};

TEST_F(LongLists, ListsGoOutInBoundedPartsWithTheSameText) {
    lib->hide_dups = false;
    api::Decorator d(*lib, *media);
    Json artists = lib->artists("all");
    // The cover is attached by hand to match what the "artists" call returns. An artist without an
    // album_id passes null to cover().
    for (auto& artist : artists) artist["cover"] = d.cover(artist.value("album_id", Json()));
    struct Case {
        const char* method;
        Json args;
        std::string built;
    };
    // Each expected text is built before any streaming starts. The "albums" call passes only the
    // sort, so it also checks that the arguments left out mean the same as nullopt and "all".
    const Case cases[] = {
        {"tracks", Json::array({"all"}),
         d.tracks(lib->all_tracks("all")).dump(-1, ' ', false, Json::error_handler_t::replace)},
        {"albums", Json::array({"title"}),
         d.albums(lib->albums("title", std::nullopt, "all"))
             .dump(-1, ' ', false, Json::error_handler_t::replace)},
        {"artists", Json::array({"all"}),
         artists.dump(-1, ' ', false, Json::error_handler_t::replace)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method);
        std::vector<std::string> parts;
        // Each part is copied into a string, since a string_view does not own its bytes.
        api->call_stream(c.method, c.args,
                         [&parts](std::string_view part) { parts.emplace_back(part); });
        std::string joined;
        std::size_t largest = 0;
        for (const auto& p : parts) {
            joined += p;
            largest = std::max(largest, p.size());
        }
        EXPECT_EQ(joined, c.built);
        EXPECT_EQ(api->call_text(c.method, c.args), c.built);
        // Held a part at a time, never the whole answer.
        ASSERT_GT(c.built.size(), 8 * api::STREAM_CHUNK);
        // Follows from the size limit below: a text of over 8 chunks, in parts of at most 4, needs
        // at least 2 parts.
        EXPECT_GE(parts.size(), c.built.size() / (4 * api::STREAM_CHUNK));
        EXPECT_LE(largest, 4 * api::STREAM_CHUNK);
        // Parts end between records, where an address is never cut.
        for (std::size_t i = 0; i + 1 < parts.size(); ++i) EXPECT_EQ(parts[i].back(), '}') << i;
    }
}

TEST_F(LongLists, AReceiverTakingItsTimeDoesNotHoldTheLibrary) {
    // While a part is being sent (a phone on a slow network), another caller's library
    // work goes on.
    for (const char* method : {"tracks", "albums", "artists"}) {
        SCOPED_TRACE(method);
        int parts = 0;
        bool others_went_on = false;
        std::atomic<bool> done{false};
        std::thread other;
        api->call_stream(method, Json::array(), [&](std::string_view) {
            // Only the second part starts the other thread, so the answer is under way by then
            // and, as checked below, not yet at its end.
            if (++parts != 2) return;
            other = std::thread([&] {
                lib->record_play(1000);
                done = true;
            });
            // Waits at most 500 times 10 ms, about 5 seconds. If the library were held during
            // sending, record_play() could not finish, and the test would fail here instead of
            // hanging.
            for (int i = 0; i < 500 && !done; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            // Noted before the sink returns; later the other thread could finish simply because
            // the stream had ended.
            others_went_on = done;
        });
        // Joined outside the sink, because a join inside it would wait forever if the stream held
        // what record_play() needs. It must still happen in this pass, as the thread uses its
        // local variables.
        if (other.joinable()) other.join();
        EXPECT_GT(parts, 2);
        EXPECT_TRUE(others_went_on);
    }
}

TEST_F(LongLists, AFailureAfterTheFirstPartCutsTheAnswer) {
    // The sink fails once the answer is under way: the caller must learn that what it
    // sent is incomplete, not get an error mapping glued to half a list.
    int parts = 0;
    // The sink's runtime_error has to arrive as StreamBroken with its message kept. An exception
    // of another type is not caught here and fails the test.
    try {
        api->call_stream("tracks", Json::array({"all"}), [&parts](std::string_view) {
            if (++parts == 2) throw std::runtime_error("gone");
        });
        ADD_FAILURE() << "the cut went unnoticed";
    } catch (const api::StreamBroken& e) {
        EXPECT_STREQ(e.what(), "gone");
    }
    // Shows that the sink is not called again once it has thrown, not even with an error text.
    EXPECT_EQ(parts, 2);
    // A failure before anything went out is the usual error mapping.
    std::string text;
    // The offset of -1 fails before any part is sent, so the error object goes through the sink as
    // ordinary text and nothing is thrown.
    api->call_stream("tracks", Json::array({"all", -1}),
                     [&text](std::string_view part) { text += part; });
    EXPECT_TRUE(Json::parse(text).contains("error")) << text;
}

}  // namespace
