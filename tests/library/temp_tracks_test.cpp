// Temporary tracks for files outside the library.

#include <gtest/gtest.h>

#include <thread>

#include "elvoria/library/library.hpp"
#include "fixtures.hpp"
#include "tests/support/temp_dir.hpp"

namespace elvoria::library {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;

// Keeps the order and any repeats of the records, so a comparison checks their sequence as well as
// which ids came back.
std::vector<std::int64_t> ids(const Json& records) {
    std::vector<std::int64_t> out;
    for (const auto& r : records) out.push_back(r["id"].get<std::int64_t>());
    return out;
}

TEST(FileTracks, NegativeIdsStablePerVersionOfTheFile) {
    TempDir dir;
    testing::FakeRetro fake;
    Library lib(dir / "library.db", fake.hooks());
    auto a = dir / "out" / "a.mp3";
    auto g = dir / "out" / "g.spc";
    testing::write_mp3(a);
    testing::write_text(g, R"({"title":"G","songs":2})");
    testing::write_text(dir / "out" / "notes.txt", "x");

    // Four paths give three records: the text file and the absent file are left out, while the two
    // songs of g.spc take an id each. So a.mp3 is -1 and g.spc is -2 and -3.
    Json first = lib.file_tracks({a, dir / "out" / "notes.txt", g, dir / "out" / "gone.mp3"});
    EXPECT_EQ(ids(first), (std::vector<std::int64_t>{-1, -2, -3}));
    EXPECT_EQ(first[0]["ephemeral"], true);
    EXPECT_FALSE(first[0].contains("junk"));
    EXPECT_FALSE(first[0].contains("dup"));
    EXPECT_EQ(first[2]["title"], "G (2/2)");

    // Ids already given are found again, and the result follows the order of this request rather
    // than the order of registration.
    EXPECT_EQ(ids(lib.file_tracks({g, a})), (std::vector<std::int64_t>{-2, -3, -1}));
    EXPECT_EQ((*lib.track(-3))["subsong"], 2);
    EXPECT_EQ(ids(lib.subsongs_of(-2)), (std::vector<std::int64_t>{-2, -3}));
    EXPECT_EQ(lib.subsongs_of(-1).size(), 0u);
    // -9 was not given to any track, so it is dropped without a placeholder and the other two keep
    // the order asked for.
    EXPECT_EQ(ids(lib.tracks_by_ids({-3, -9, -1})), (std::vector<std::int64_t>{-3, -1}));

    lib.set_duration(-1, 12.5);
    EXPECT_EQ((*lib.track(-1))["duration"], 12.5);

    // A later modification time makes the same path a new version, which takes the next free id,
    // -4, instead of reusing -1.
    fs::last_write_time(a, fs::last_write_time(a) + std::chrono::seconds(5));
    EXPECT_EQ(ids(lib.file_tracks({a})), std::vector<std::int64_t>{-4});
    EXPECT_TRUE(lib.track(-1));  // the old version stays in the store

    // Records handed out are copies.
    Json copy = *lib.track(-4);
    copy["title"] = "changed";
    EXPECT_NE((*lib.track(-4))["title"], "changed");
}

TEST(FileTracks, LibraryRowsWinAndAmigaAndSidFilesAreRegisteredTogether) {
    TempDir dir;
    testing::FakeRetro fake;
    Library lib(dir / "library.db", fake.hooks());
    auto music = dir / "music";
    testing::write_mp3(music / "in.mp3");
    // The scan must be finished before the lookup, as the stored row has to exist for its positive
    // id to win over a temporary negative one.
    lib.start_scan(music);
    ASSERT_TRUE(lib.wait_scan());
    auto stored = lib.file_tracks({music / "in.mp3"});
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_GT(stored[0]["id"].get<std::int64_t>(), 0);

    auto out = dir / "elsewhere";
    testing::write_text(out / "x.amg", R"({"title":"X"})");
    testing::write_text(out / "y.amg", R"({"title":"Y"})");
    testing::write_text(out / "s.sid", R"({"title":"S","md5":"m","songs":2})");
    testing::write_text(out / "DOCUMENTS" / "Songlengths.md5", R"({"m":[30,40]})");
    testing::write_text(out / "bad.mod", R"({"fail":"broken"})");
    fake.uade["x.amg"] = UadeInfo{1, 3, 0};
    // x.amg has subsongs 1 to 3 and fills places 0 to 2, bad.mod fails and adds nothing, y.amg
    // takes place 3 and s.sid places 4 and 5, six in total. Both .amg files share a single uade
    // call.
    Json t = lib.file_tracks({out / "x.amg", out / "bad.mod", out / "y.amg", out / "s.sid"}, 99);
    EXPECT_EQ(fake.uade_calls, 1);
    ASSERT_EQ(t.size(), 6u);
    EXPECT_EQ(t[0]["title"], "X (1/3)");
    EXPECT_EQ(t[3]["title"], "Y");
    EXPECT_EQ(t[4]["duration"], 30.0);
    EXPECT_EQ(t[5]["duration"], 40.0);
}

TEST(FileTracks, ConcurrentCallersGetDistinctIdsAndOneVersionPerFile) {
    TempDir dir;
    testing::FakeRetro fake;
    Library lib(dir / "library.db", fake.hooks());
    std::vector<fs::path> files;
    for (int i = 0; i < 20; ++i) {
        files.push_back(dir / "o" / (std::to_string(i) + ".mp3"));
        testing::write_mp3(files.back());
    }
    std::vector<Json> results(4);
    std::vector<std::thread> threads;
    // The vector has its final size before the threads start and each thread writes its own slot,
    // so no lock is needed. k is captured by value because the loop goes on changing it.
    for (int k = 0; k < 4; ++k) threads.emplace_back([&, k] { results[k] = lib.file_tracks(files); });
    for (auto& t : threads) t.join();
    for (int k = 1; k < 4; ++k) EXPECT_EQ(ids(results[k]), ids(results[0]));
    auto all = ids(results[0]);
    // Sorting brings equal ids side by side, which std::unique needs to find a repeat.
    std::sort(all.begin(), all.end());
    EXPECT_EQ(std::unique(all.begin(), all.end()), all.end());
    EXPECT_EQ(all.size(), 20u);
}

}  // namespace
}  // namespace elvoria::library
