// Paths that name no ordinary file, and music files that must never be opened for writing.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "elvoria/library/library.hpp"
#include "elvoria/library/tags.hpp"
#include "fixtures.hpp"
#include "tests/support/in_child.hpp"
#include "tests/support/temp_dir.hpp"

namespace elvoria::library {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;

// Whether `work` ends by itself within a few seconds (it runs in a child process, so
// that a thread stuck on a FIFO fails the test instead of hanging it).
bool ends_unaided(const std::function<void()>& work) {
    return testing::run_in_child(
               [&] {
                   work();
                   return std::string("ended");
               },
               std::chrono::seconds(5))
        .has_value();
}

class OddFiles : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(dir / "music");
        lib = std::make_unique<Library>(dir / "library.db", fake.hooks());
    }
    fs::path fifo(const std::string& name) {
        fs::path p = dir / "music" / name;
        EXPECT_EQ(::mkfifo(p.c_str(), 0644), 0);
        return p;
    }

    TempDir dir;
    testing::FakeRetro fake;
    std::unique_ptr<Library> lib;
};

TEST_F(OddFiles, FifoNamedLikeMusicOrAPlaylistNeverBlocks) {
    const fs::path mp3 = fifo("x.mp3");
    const fs::path m3u = fifo("list.m3u8");
    EXPECT_TRUE(ends_unaided([&] { lib->file_tracks({mp3}); }));
    EXPECT_TRUE(ends_unaided([&] { read_tags(fake.hooks(), mp3, "audio"); }));
    EXPECT_TRUE(ends_unaided([&] { extract_cover(mp3); }));
    EXPECT_TRUE(ends_unaided([&] {
        try {
            lib->import_m3u(m3u);
        } catch (const std::exception&) {
        }
    }));
    if (HasFailure()) return;
    // What they answer, now that they answer.
    EXPECT_EQ(lib->file_tracks({mp3}).size(), 0u);
    EXPECT_EQ(read_tags(fake.hooks(), mp3, "audio")["duration"], 0);
    EXPECT_FALSE(extract_cover(mp3));
    EXPECT_THROW(lib->import_m3u(m3u), std::exception);
}

TEST_F(OddFiles, FifoNamedLikeAFolderImageIsPassedOver) {
    const fs::path song = dir / "music" / "a.mp3";
    testing::write_mp3(song);
    const fs::path cover = fifo("cover.jpg");
    testing::write_text(dir / "music" / "folder.jpg", "JPEG");
    ASSERT_TRUE(ends_unaided([&] { extract_cover(song); }));
    auto found = extract_cover(song);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->data, "JPEG");
}

// Every open of the file for writing ends in an IN_CLOSE_WRITE event, written or not.
struct OpenWatch {
    int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    explicit OpenWatch(const fs::path& p) {
        EXPECT_GE(fd, 0);
        EXPECT_GE(::inotify_add_watch(fd, p.c_str(), IN_CLOSE_WRITE | IN_CLOSE_NOWRITE), 0);
    }
    ~OpenWatch() { ::close(fd); }
    // (closes after writing opens, closes after reading opens) since the last call.
    std::pair<int, int> closes() {
        std::pair<int, int> n{0, 0};
        alignas(inotify_event) char buf[4096];
        for (;;) {
            ssize_t got = ::read(fd, buf, sizeof buf);
            if (got <= 0) break;
            for (char* p = buf; p < buf + got;) {
                auto* e = reinterpret_cast<inotify_event*>(p);
                if (e->mask & IN_CLOSE_WRITE) ++n.first;
                if (e->mask & IN_CLOSE_NOWRITE) ++n.second;
                p += sizeof(inotify_event) + e->len;
            }
        }
        return n;
    }
};

TEST_F(OddFiles, MusicFilesAreOpenedReadOnly) {
    // One folder each, so that the scan of one leaves the other unread.
    const fs::path mp3 = dir / "music" / "a" / "a.mp3";
    const fs::path flac = dir / "music" / "b" / "b.flac";
    testing::write_mp3(mp3);
    testing::write_pcm(flac);
    testing::tag_file(mp3, {{"TITLE", "Song"}});
    testing::tag_file(flac, {{"TITLE", "Other"}});
    for (const auto& file : {mp3, flac}) {
        OpenWatch watch(file);
        const std::vector<std::pair<const char*, std::function<void()>>> readers = {
            {"tags", [&] { EXPECT_NE(read_tags(fake.hooks(), file, "audio")["title"], ""); }},
            {"cover", [&] { extract_cover(file); }},
            {"temporary track", [&] { EXPECT_EQ(lib->file_tracks({file}).size(), 1u); }},
        };
        for (const auto& [what, read] : readers) {
            read();
            auto [writing, reading] = watch.closes();
            EXPECT_EQ(writing, 0) << what << " " << file.filename();
            EXPECT_GT(reading, 0) << what << " " << file.filename();
        }
        ASSERT_TRUE(lib->start_scan(file.parent_path()));
        ASSERT_TRUE(lib->wait_scan(std::chrono::seconds(60)));
        EXPECT_EQ(lib->scan_status()["error"], "");
        auto [writing, reading] = watch.closes();
        EXPECT_EQ(writing, 0) << "scan " << file.filename();
        EXPECT_GT(reading, 0) << "scan " << file.filename();
    }
}

}  // namespace
}  // namespace elvoria::library
