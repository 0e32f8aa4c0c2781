/*
 * Checks where CoverService finds an album's picture: the music folder, the tags of a track, its
 * own cache, a download, or a generated image for retro tunes. Tests build albums on disk, scan
 * them into a real Library, then call get() with a wait, or backfill() and progress(). The fake
 * server answers according to a mode set per album title and counts the searches, which shows
 * whether the service asked again or relied on what it had recorded. Modes are filled before the
 * service starts, since tests write them without the lock that the server side takes.
 */
#include "elvoria/covers/cover_service.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <taglib/attachedpictureframe.h>
#include <taglib/id3v2tag.h>
#include <taglib/mpegfile.h>

#include <future>

#include "elvoria/library/library.hpp"
#include "elvoria/server/media_server.hpp"
#include "elvoria/util/crypto.hpp"
#include "elvoria/util/http_client.hpp"
#include "tests/covers/images.hpp"
#include "tests/fakes/fake_http.hpp"
#include "tests/library/fixtures.hpp"
#include "tests/support/temp_dir.hpp"

namespace elvoria::covers {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakeHttp;
using testing::FakeRequest;
using testing::FakeResponse;

// What the fake MusicBrainz and cover archive do for one album title.
enum class Online { found, none, rate_once, drop_once, slow, huge };

// Members are destroyed in reverse order, so the maps and the mutex used by answer() are declared
// before http and outlive it. Online and demo are atomic because the service may read them from
// its own threads while a test flips them.
class Covers : public ::testing::Test {
  protected:
    void SetUp() override {
        music = dir / "music";
        fs::create_directories(music);
        setenv("ELVORIA_MUSICBRAINZ_URL", http.base().c_str(), 1);
        setenv("ELVORIA_COVERARTARCHIVE_URL", http.base().c_str(), 1);
        setenv("ELVORIA_CSDB_URL", http.base().c_str(), 1);
        lib = std::make_unique<library::Library>(dir / "library.db", fake.hooks());
    }
    void TearDown() override {
        // The service holds a reference to the library, so it has to be gone before the library
        // is.
        covers.reset();
        lib.reset();
    }

    FakeResponse answer(const FakeRequest& r) {
        std::lock_guard lock(mutex);
        if (r.path == "/ws/2/release-group/") {
            std::string q = r.param("query");
            // The title sits between the first 14 characters of the query and the text `" AND`.
            // For "Online" that text is at index 20, so 20 - 14 = 6 characters are taken.
            std::string title = q.substr(14, q.find("\" AND") - 14);
            // Counted before the mode is looked at, so refused and dropped searches count too; a
            // retry after one failure therefore shows as 2.
            ++searches[title];
            // A title without a mode behaves like an album the site doesn't know.
            auto mode = modes.count(title) ? modes[title] : Online::none;
            if (mode == Online::rate_once && searches[title] == 1) return {429, ""};
            if (mode == Online::drop_once && searches[title] == 1) return FakeResponse::dropped();
            if (mode == Online::none) return {200, R"({"release-groups":[]})", "application/json"};
            // The id is the SHA-1 of the title, which lets the image request below be traced back
            // to its album. The "once" modes also end here from their second search on.
            return {200,
                    R"({"release-groups":[{"id":")" + util::sha1_hex(title) + R"(","score":100}]})",
                    "application/json"};
        }
        if (r.path.rfind("/release-group/", 0) == 0) {
            for (const auto& [title, mode] : modes) {
                if (r.path.find(util::sha1_hex(title)) == std::string::npos) continue;
                // 11 << 20 is 11 MiB, a size the service is expected to refuse.
                if (mode == Online::huge) return {200, std::string(11 << 20, 'x'), "image/jpeg"};
                FakeResponse img{200, front(title), "image/jpeg"};
                // Seconds long, so that a short wait woken late on a loaded machine
                // still ends before it.
                if (mode == Online::slow) {
                    // "Slow" gives a 17-byte picture, which is nine pieces of at most 2 bytes, 250
                    // ms apart: about 2 seconds.
                    img.chunk = 2;
                    img.trickle = 250ms;
                }
                return img;
            }
        }
        // Pages are matched by exact path; whatever is left gets a 404.
        if (auto it = pages.find(r.path); it != pages.end()) return it->second;
        return {404, ""};
    }
    // Begins with the bytes that open a JPEG file and ends with the title, so a test can tell
    // which album's picture it was given.
    static std::string front(const std::string& title) { return "\xFF\xD8\xFF-front-of-" + title; }

    // One MP3 album in its own folder; `picture` goes to cover.jpg when not empty.
    fs::path add_album(const std::string& artist, const std::string& album,
                       const std::string& picture = "") {
        fs::path folder = music / (artist + " - " + album);
        fs::create_directories(folder);
        fs::path file = folder / "01.mp3";
        testing::write_mp3(file, 0.2);
        // The track title is "One" in each of these albums, so track_id("One") can't tell them
        // apart; album titles have to differ within a test.
        testing::tag_file(file, {{"TITLE", "One"}, {"ARTIST", artist}, {"ALBUM", album}});
        if (!picture.empty()) testing::write_text(folder / "cover.jpg", picture);
        return file;
    }
    fs::path add_retro(const std::string& name, const std::string& kind_ext,
                       const std::string& album) {
        // The file holds JSON in place of a real tune, and the album name is also its folder name.
        // scan() picks up the retro folder only once it exists.
        fs::path file = dir / "retro" / album / (name + kind_ext);
        testing::write_text(
            file, Json{{"title", name}, {"artist", "Jane Doe"}, {"album", album}, {"duration", 5}}
                      .dump());
        return file;
    }
    void scan() {
        std::vector<fs::path> folders{music};
        if (fs::exists(dir / "retro")) folders.push_back(dir / "retro");
        // A failed ASSERT leaves only this helper, not the test that called it.
        ASSERT_TRUE(lib->start_scan(folders));
        ASSERT_TRUE(lib->wait_scan(120s));
    }
    CoverService& service(bool cache = true, server::FolderReader music_folders = {}) {
        // The old service is destroyed before the new one opens the same cache folder. A reference
        // returned earlier is dangling after this call.
        covers.reset();
        covers = std::make_unique<CoverService>(
            *lib, cache ? std::optional(dir / "covers") : std::nullopt,
            [this] { return online.load(); }, nullptr, [this] { return demo.load(); },
            std::make_shared<DemoSource>(), std::move(music_folders));
        // Both pauses are short enough for retries to fit in the waits of the tests, yet far
        // longer than the 20 ms polling step, so a paused state can be observed.
        covers->set_pauses(400ms, 200ms);
        return *covers;
    }
    std::int64_t album_id(const std::string& title) {
        for (const auto& a : lib->albums())
            if (a["title"] == title) return a["id"].get<std::int64_t>();
        // Marks the test as failed but lets it go on with -1, because a fatal assertion can't be
        // used in a function that returns a value.
        ADD_FAILURE() << "no album " << title;
        return -1;
    }
    std::int64_t track_id(const std::string& title) {
        for (const auto& t : lib->all_tracks("all"))
            if (t["title"] == title) return t["id"].get<std::int64_t>();
        ADD_FAILURE() << "no track " << title;
        return -1;
    }
    int searched(const std::string& title) {
        std::lock_guard lock(mutex);
        return searches[title];
    }
    bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
        auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (done()) return true;
            std::this_thread::sleep_for(20ms);
        }
        // One last look after the deadline, in case the condition came true during the final
        // sleep.
        return done();
    }
    bool backfill_finished() {
        return wait_until([&] {
            Json p = covers->progress();
            // Running is also false before a pass has begun, when the phase is still empty, so
            // both are needed. A finished earlier pass matches too: waiting for a second one
            // relies on backfill() or rescan() updating the progress before returning.
            return p["phase"] == "downloading" && p["running"] == false;
        });
    }

    testing::TempDir dir;
    fs::path music;
    testing::FakeRetro fake;
    std::unique_ptr<library::Library> lib;
    std::atomic<bool> online{true}, demo{false};
    std::mutex mutex;
    std::map<std::string, Online> modes;
    std::map<std::string, int> searches;
    std::map<std::string, FakeResponse> pages;
    FakeHttp http{[this](const FakeRequest& r) { return answer(r); }};
    std::unique_ptr<CoverService> covers;
};

TEST_F(Covers, FolderPicturesBecomeThumbnailsReadOnce) {
    online = false;
    add_album("Artist", "Big", testing::make_jpeg(1200, 900));
    std::string small = testing::make_jpeg(500, 500);
    add_album("Artist", "Small", small);
    add_album("Artist", "Text", "this is not a picture");
    scan();
    auto& c = service();

    auto big = c.get(album_id("Big"), 0ms);
    ASSERT_TRUE(big);
    EXPECT_EQ(big->mime, "image/jpeg");
    // The longer side is brought down to 600 and the proportions are kept: 1200 x 900 is halved to
    // 600 x 450. The 500 x 500 picture is under that limit and comes back byte for byte.
    EXPECT_EQ(testing::jpeg_size(big->bytes), (std::pair{600, 450}));
    auto kept = c.get(album_id("Small"), 0ms);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->bytes, small);
    // An undecodable picture is served as it is.
    auto text = c.get(album_id("Text"), 0ms);
    ASSERT_TRUE(text);
    EXPECT_EQ(text->bytes, "this is not a picture");

    // The folder is not read again: the thumbnail stands for this version of the file.
    fs::remove(music / "Artist - Big" / "cover.jpg");
    auto& again = service();
    auto from_thumb = again.get(album_id("Big"), 0ms);
    ASSERT_TRUE(from_thumb);
    EXPECT_EQ(from_thumb->bytes, big->bytes);
    EXPECT_TRUE(http.requests().empty());
}

// A set of discs keeps its cover above its disc folders; any other sub-folder is an
// album of its own and borrows nothing from the folder above.
TEST_F(Covers, DiscFoldersTakeTheCoverOfTheFolderAbove) {
    online = false;
    struct Case {
        const char* folder;
        bool served;
    };
    // Upper or lower case makes no difference, and a space or underscore may stand before the
    // number. "CD2 - Live" passes because the number ends at a space; "CD2000hits" fails because
    // letters follow it directly, "CDs" and "Discography" because there is no number.
    const Case cases[] = {
        {"CD1", true},         {"cd 2", true},         {"Disc 2", true},  {"DISK 1", true},
        {"Disque 1", true},    {"CD2 - Live", true},   {"Disc_03", true}, {"Extras", false},
        {"CD2000hits", false}, {"Discography", false}, {"CDs", false},
    };
    std::map<std::string, std::string> pictures;
    int n = 0;
    for (const auto& c : cases) {
        const std::string album = "Set " + std::to_string(++n);
        fs::path set = music / album;
        fs::path file = set / c.folder / "01.mp3";
        testing::write_mp3(file, 0.2);
        testing::tag_file(file, {{"TITLE", "One"}, {"ARTIST", "Artist"}, {"ALBUM", album}});
        // Widths run from 41 to 51, so each set has its own picture and a cover borrowed from the
        // wrong set would show.
        pictures[album] = testing::make_jpeg(40 + n, 40);
        testing::write_text(set / "cover.jpg", pictures[album]);
    }
    scan();
    for (bool cache : {true, false}) {
        SCOPED_TRACE(cache ? "with a cache folder" : "without one");
        // Emptied on each round so that an earlier answer can't stand in for a fresh search of the
        // folders.
        fs::remove_all(dir / "covers");
        auto& c = service(cache, [this] { return std::vector<fs::path>{music}; });
        n = 0;
        for (const auto& k : cases) {
            SCOPED_TRACE(k.folder);
            // The numbering restarts and follows the same order as above, which is what ties "Set
            // 1" to "CD1".
            const std::string album = "Set " + std::to_string(++n);
            auto image = c.get(album_id(album), 0ms);
            ASSERT_EQ(image.has_value(), k.served);
            if (image) {
                EXPECT_EQ(image->bytes, pictures[album]);
            }
        }
    }
    // A disc folder's own picture still comes first.
    const std::string own = testing::make_jpeg(30, 30);
    // The last round ran without a cache and left no cover folder, so the service built next has
    // to look at the disk again.
    testing::write_text(music / "Set 1" / "CD1" / "folder.jpg", own);
    auto image = service().get(album_id("Set 1"), 0ms);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->bytes, own);
    EXPECT_TRUE(http.requests().empty());
}

void embed_png(const fs::path& file, const std::string& png) {
    TagLib::MPEG::File f(file.c_str());
    auto* frame = new TagLib::ID3v2::AttachedPictureFrame;
    frame->setMimeType("image/png");
    frame->setType(TagLib::ID3v2::AttachedPictureFrame::FrontCover);
    frame->setPicture(TagLib::ByteVector(png.data(), static_cast<unsigned>(png.size())));
    // The tag is created if the file has none, and it takes ownership of the frame, which is why
    // the frame is never deleted here.
    f.ID3v2Tag(true)->addFrame(frame);
    ASSERT_TRUE(f.save());
}

TEST_F(Covers, EmbeddedPictureWinsAndMissingPictureLeavesAMarker) {
    online = false;
    fs::path file = add_album("Artist", "Embedded");
    std::string png = testing::make_png(700, 700);
    embed_png(file, png);
    add_album("Artist", "Bare");
    scan();
    auto& c = service();
    auto image = c.get(album_id("Embedded"), 0ms);
    ASSERT_TRUE(image);
    // The 700 x 700 PNG comes back as a JPEG of 600 x 600: a picture that has to shrink also
    // changes format.
    EXPECT_EQ(testing::jpeg_size(image->bytes), (std::pair{600, 600}));
    EXPECT_FALSE(c.get(album_id("Bare"), 2s));
    size_t markers = 0;
    // Adds 1 for each marker file. Only "Bare" should have left one, as "Embedded" had a picture.
    for (const auto& e : fs::directory_iterator(dir / "covers" / "local"))
        markers += e.path().extension() == ".none";
    EXPECT_EQ(markers, 1u);
    // A picture added later is found after the next backfill, which drops the markers.
    testing::write_text(music / "Artist - Bare" / "cover.jpg", testing::make_jpeg(100, 100));
    // The marker still answers for the album, so the new file isn't noticed yet.
    EXPECT_FALSE(c.get(album_id("Bare"), 0ms));
    // Markers are dropped even with downloads off, and before the call returns, since the next
    // get() doesn't wait.
    c.backfill();
    EXPECT_TRUE(c.get(album_id("Bare"), 0ms));
    EXPECT_TRUE(http.requests().empty());
}

// Album pictures go to every phone and speaker: a picture file or a track swapped for a
// link after the scan is read only when it leads to a file within the music folders.
TEST_F(Covers, PicturesBehindLinksAreReadOnlyWithinTheMusicFolders) {
    online = false;
    const fs::path outside = dir / "outside";
    testing::write_text(outside / "secret.txt", "settings: not a picture");
    testing::write_mp3(outside / "other.mp3", 0.2);
    embed_png(outside / "other.mp3", testing::make_png(50, 50));
    const std::string inside = testing::make_jpeg(40, 40);
    testing::write_text(music / "shared" / "front.jpg", inside);
    struct Case {
        const char* album;
        const char* link;  // the name replaced, in the album's folder
        fs::path target;
        bool served;
    };
    // Relative targets are resolved from the album's folder: two levels up from "Artist - Climb"
    // is the temporary folder, one level up from "Artist - Shared" is still the music folder.
    // "Swapped" replaces the track itself, whose embedded picture then lies elsewhere.
    const Case cases[] = {
        {"Leak", "cover.jpg", outside / "secret.txt", false},
        {"Climb", "cover.jpg", "../../outside/secret.txt", false},
        {"Swapped", "01.mp3", outside / "other.mp3", false},
        {"Shared", "cover.jpg", "../shared/front.jpg", true},
    };
    for (const auto& c : cases) add_album("Artist", c.album);
    scan();
    // The links are made after the scan, so the library already knows these albums from ordinary
    // files. For cover.jpg there is nothing to remove, which fs::remove accepts.
    for (const auto& c : cases) {
        fs::path name = music / (std::string("Artist - ") + c.album) / c.link;
        fs::remove(name);
        fs::create_symlink(c.target, name);
    }
    for (bool cache : {true, false}) {
        SCOPED_TRACE(cache ? "with a cache folder" : "without one");
        fs::remove_all(dir / "covers");
        auto& confined = service(cache, [this] { return std::vector<fs::path>{music}; });
        for (const auto& c : cases) {
            SCOPED_TRACE(c.album);
            auto image = confined.get(album_id(c.album), 0ms);
            EXPECT_EQ(image.has_value(), c.served);
            if (image && c.served) {
                // The linked picture is small, so it is expected unchanged, with or without a
                // cache.
                EXPECT_EQ(image->bytes, inside);
            }
        }
    }
}

TEST_F(Covers, WithoutCacheFolderThePictureIsReadEachTimeAndNothingDownloads) {
    add_album("Artist", "Folder", "\x89PNG-not-really");
    add_album("Artist", "Nothing");
    // The site would have this cover, so an empty answer shows that nothing was asked, not that
    // nothing was found.
    modes["Nothing"] = Online::found;
    scan();
    // Without a cache folder a download has nowhere to be kept, so none is started even though
    // online covers are on.
    auto& c = service(false);
    auto image = c.get(album_id("Folder"), 0ms);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->bytes, "\x89PNG-not-really");
    EXPECT_FALSE(c.get(album_id("Nothing"), 1s));
    EXPECT_FALSE(fs::exists(dir / "covers"));
    EXPECT_TRUE(http.requests().empty());
}

TEST_F(Covers, DownloadWithinTheWaitIsServedAndRecorded) {
    add_album("Band", "Online");
    modes["Online"] = Online::found;
    scan();
    auto& c = service();
    auto image = c.get(album_id("Online"), 8s);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->bytes, front("Online"));
    auto status =
        lib->online_cover_status(lib->album_row(album_id("Online"))->at("key").get<std::string>());
    // The result is recorded in the library under the album's key, not its id.
    ASSERT_TRUE(status);
    EXPECT_EQ((*status)["found"], true);
    // Another run serves the file on disk without asking again.
    auto& again = service();
    // A wait of 0 ms leaves no time for a download, so the picture has to come from the disk; the
    // search count stays at 1.
    auto disk = again.get(album_id("Online"), 0ms);
    ASSERT_TRUE(disk);
    EXPECT_EQ(disk->bytes, front("Online"));
    EXPECT_EQ(searched("Online"), 1);
}

TEST_F(Covers, UnknownAlbumsAndSwitchedOffDownloadsAskNothing) {
    add_album("Various Artists", "Hits");
    add_album("VARIOUS ARTISTS", "More");
    add_album("Someone", "Album inconnu");
    add_album("Someone", "Off");
    // The site would answer for all four, so a request made by mistake would bring back a picture.
    // The artist is recognised whatever its case, and "Album inconnu" is treated as no title at
    // all.
    for (auto t : {"Hits", "More", "Album inconnu", "Off"}) modes[t] = Online::found;
    scan();
    auto& c = service();
    for (auto t : {"Hits", "More", "Album inconnu"}) EXPECT_FALSE(c.get(album_id(t), 1s)) << t;
    online = false;
    EXPECT_FALSE(c.get(album_id("Off"), 1s));
    c.backfill();
    EXPECT_EQ(c.progress()["phase"], "");  // nothing to do, nothing started
    EXPECT_TRUE(http.requests().empty());
}

TEST_F(Covers, NotFoundIsRememberedUntilRescan) {
    add_album("Band", "Missing");
    modes["Missing"] = Online::none;
    scan();
    auto& c = service();
    EXPECT_FALSE(c.get(album_id("Missing"), 8s));
    // One attempt may send more than one search, so the count is kept as a baseline instead of
    // being compared with 1.
    EXPECT_GE(searched("Missing"), 1);
    int after_first = searched("Missing");
    EXPECT_FALSE(c.get(album_id("Missing"), 2s));
    c.backfill();
    ASSERT_TRUE(backfill_finished());
    // A recorded "not found" keeps the album out of the queue; rescan() below sets that aside and
    // asks again.
    EXPECT_EQ(c.progress()["queued"], 0);
    EXPECT_EQ(searched("Missing"), after_first);
    c.rescan();
    ASSERT_TRUE(backfill_finished());
    EXPECT_GT(searched("Missing"), after_first);
}

TEST_F(Covers, SlowDownloadOutlastsTheWaitAndGoesOn) {
    add_album("Band", "Slow");
    modes["Slow"] = Online::slow;
    scan();
    auto& c = service();
    // 200 ms against a download of about 2 seconds: the caller gets nothing, but the download
    // isn't cancelled and a later call that doesn't wait finds its result.
    EXPECT_FALSE(c.get(album_id("Slow"), 200ms));
    EXPECT_TRUE(wait_until([&] { return c.get(album_id("Slow"), 0ms).has_value(); }));
}

TEST_F(Covers, SimultaneousRequestsShareOneDownload) {
    add_album("Band", "Shared");
    modes["Shared"] = Online::slow;
    scan();
    auto& c = service();
    auto id = album_id("Shared");
    // The slow mode keeps the first download running for over 2 seconds, long enough for the
    // second call to join it, while 8 s leaves both time to receive the picture.
    auto a = std::async(std::launch::async, [&] { return c.get(id, 8s); });
    auto b = std::async(std::launch::async, [&] { return c.get(id, 8s); });
    auto ra = a.get(), rb = b.get();
    ASSERT_TRUE(ra);
    ASSERT_TRUE(rb);
    EXPECT_EQ(ra->bytes, front("Shared"));
    EXPECT_EQ(searched("Shared"), 1);
    EXPECT_EQ(http.count("/release-group/"), 1u);
}

TEST_F(Covers, NetworkFailurePausesThenResumesWithTheSameAlbum) {
    add_album("Band", "Flaky");
    modes["Flaky"] = Online::drop_once;
    scan();
    auto& c = service();
    c.backfill();
    // The "offline" key is present only during the pause, so a missing key is read as false.
    EXPECT_TRUE(wait_until([&] { return c.progress().value("offline", false); }, 5s));
    EXPECT_TRUE(backfill_finished());
    Json p = c.progress();
    EXPECT_FALSE(p.contains("offline"));
    EXPECT_EQ(p["found"], 1);
    // The dropped search and its retry. The album is asked for again after the pause rather than
    // skipped.
    EXPECT_EQ(searched("Flaky"), 2);
}

TEST_F(Covers, RateLimitRetriesTheSameAlbum) {
    add_album("Band", "Busy");
    modes["Busy"] = Online::rate_once;
    scan();
    auto& c = service();
    // The wait has to cover the refused search, the pause and the second attempt.
    auto image = c.get(album_id("Busy"), 8s);
    ASSERT_TRUE(image);
    EXPECT_EQ(searched("Busy"), 2);
}

TEST_F(Covers, BackfillAfterScanCountsItsWorkAndSurvivesABadAlbum) {
    add_album("A", "Local", testing::make_jpeg(50, 50));
    add_album("B", "Found");
    add_album("C", "Absent");
    add_album("D", "Huge");
    modes["Found"] = Online::found;
    modes["Absent"] = Online::none;
    modes["Huge"] = Online::huge;
    auto& c = service();
    // The service is created before the scan here, so that the end of the scan starts the backfill
    // by itself. The callback holds a reference to c, so service() must not be called again before
    // the scan ends.
    lib->on_scan_done.push_back([&c] { c.backfill(); });
    scan();
    ASSERT_TRUE(backfill_finished());
    Json p = c.progress();
    EXPECT_EQ(p["total"], 4);
    EXPECT_EQ(p["checked"], 4);
    // All four albums are checked, but "Local" has its own picture, which leaves three to ask for.
    // Done counts all three outcomes, found only the one that brought a picture.
    EXPECT_EQ(p["queued"], 3);
    EXPECT_EQ(p["done"], 3);
    EXPECT_EQ(p["found"], 1);
    // The unavailable image records nothing, so the next pass tries again.
    EXPECT_FALSE(
        lib->online_cover_status(lib->album_row(album_id("Huge"))->at("key").get<std::string>()));
    EXPECT_TRUE(c.get(album_id("Found"), 0ms));
    c.backfill();
    ASSERT_TRUE(backfill_finished());
    // Only "Huge" is left: "Found" has its picture and "Absent" is remembered as missing.
    EXPECT_EQ(c.progress()["queued"], 1);
}

TEST_F(Covers, RetroAlbumsGetTheGeneratedPictureOrTheirScreenshot) {
    add_album("Pop", "Normal");
    add_retro("Cool Tune", ".sid", "C64 Tunes");
    add_retro("Theme", ".spc", "Console");
    scan();
    auto& c = service();
    // The generated picture needs no download, so it is there without a wait; its text depends on
    // the kind of tune.
    auto svg = c.get(album_id("C64 Tunes"), 0ms);
    ASSERT_TRUE(svg);
    EXPECT_EQ(svg->mime, "image/svg+xml");
    EXPECT_NE(svg->bytes.find("COMMODORE 64"), std::string::npos);
    EXPECT_NE(c.get(album_id("Console"), 0ms)->bytes.find("VIDEO GAME"), std::string::npos);
    EXPECT_FALSE(c.demo_enabled());

    // With demo covers on, the track's screenshot is fetched and then shows the album.
    demo = true;
    EXPECT_TRUE(c.demo_enabled());
    std::string site = http.base();
    // The three pages form a chain: the search gives the tune's id, the web service gives the
    // address of its screenshot, and that address leads back to the fake server through site.
    pages["/search/"] = {200,
                         "<a href=\"https://hvsc.csdb.dk/X/Cool_Tune.sid\">d</a><a "
                         "href=\"/sid/?id=4\">Cool Tune</a> by "
                         "Jane Doe<br>",
                         "text/html"};
    pages["/webservice/"] = {
        200,
        "<CSDbData><SID><Name>Cool Tune</Name><UsedIn><Release><Name>Cool Tune</Name><Type>Demo</"
        "Type><ScreenShot>" +
            site + "/shot.png</ScreenShot></Release></UsedIn></SID></CSDbData>",
        "application/xml"};
    std::string png = testing::make_png(8, 8);
    pages["/shot.png"] = {200, png, "image/png"};
    auto shot = c.get_track(track_id("Cool Tune"), 15s);
    ASSERT_TRUE(shot);
    EXPECT_EQ(shot->bytes, png);
    EXPECT_EQ(shot->mime, "image/png");
    // The screenshot fetched for the track now takes the place of the generated picture for the
    // whole album.
    auto album = c.get(album_id("C64 Tunes"), 0ms);
    ASSERT_TRUE(album);
    EXPECT_EQ(album->bytes, png);
    // A console tune has no demo source: its track cover is the album's picture.
    auto console = c.get_track(track_id("Theme"), 0ms);
    ASSERT_TRUE(console);
    EXPECT_EQ(console->mime, "image/svg+xml");
    EXPECT_EQ(searched("Normal"), 0);
}

TEST_F(Covers, MediaServerAnswersCoverRoutesFromTheService) {
    add_album("Band", "Served", testing::make_jpeg(40, 30));
    add_album("Band", "Nothing");
    online = false;
    scan();
    // A service of its own, shared with the server, with downloads off: "Nothing" has to end in a
    // 404 without a request going out.
    auto shared = std::make_shared<CoverService>(*lib, dir / "covers", [] { return false; });
    server::MediaServer media([this](std::int64_t id) { return lib->track(id); }, 0, shared);
    media.start();
    util::HttpOptions o;
    std::string url = media.cover_url(album_id("Served"));
    // Compared with a freshly made picture, which relies on make_jpeg giving the same bytes for
    // the same size. An extension after the id doesn't change the answer.
    EXPECT_EQ(util::http_get(url, o), testing::make_jpeg(40, 30));
    EXPECT_EQ(util::http_get(url + ".jpg", o), testing::make_jpeg(40, 30));
    auto track = lib->track(track_id("One"));
    try {
        util::http_get(media.cover_url(album_id("Nothing")), o);
        // Reached only if http_get didn't throw, that is, if the server answered with success.
        ADD_FAILURE() << "no 404";
    } catch (const util::HttpError& e) {
        EXPECT_EQ(e.status, 404);
    }
    try {
        util::http_get(media.cover_url(999999), o);
        ADD_FAILURE() << "no 404";
    } catch (const util::HttpError& e) {
        EXPECT_EQ(e.status, 404);
    }
    std::string base = media.cover_url(1);
    // The track route is built from an album address: everything before "/cover/" is kept and
    // "/tcover/" plus the track id is put after it.
    std::string tcover = base.substr(0, base.rfind("/cover/")) + "/tcover/";
    // One track belongs to the album with a picture and the other to the album without, so a 404
    // is accepted along the way but at least one request has to succeed.
    bool served = false;
    for (const auto& t : lib->all_tracks("all")) {
        try {
            util::http_get(tcover + std::to_string(t["id"].get<std::int64_t>()), o);
            served = true;
        } catch (const util::HttpError& e) {
            EXPECT_EQ(e.status, 404);
        }
    }
    EXPECT_TRUE(served);
    media.stop();
}

}  // namespace
}  // namespace elvoria::covers
