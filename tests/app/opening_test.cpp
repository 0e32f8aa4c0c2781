// Files named on the command line, and those a later start leaves for the running copy.
#include "elvoria/app/opening.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tests/support/temp_dir.hpp"

using namespace elvoria;
using elvoria::testing::TempDir;
using elvoria::testing::write_text;
namespace fs = std::filesystem;

TEST(Opening, ArgumentsNameExistingRegularFilesOnly) {
    TempDir dir;
    write_text(dir / "music" / "a.flac", "x");
    write_text(dir / "music" / "b c.mod", "x");
    const std::string odd("\xff\xfe.sid", 6);  // Linux names need not be UTF-8
    write_text(dir / "music" / odd, "x");
    fs::create_directories(dir / "music" / "folder.mp3");
    ASSERT_EQ(::mkfifo((dir / "music" / "pipe.mp3").c_str(), 0600), 0);

    auto files =
        app::file_arguments({"--nogui", "a.flac", "./b c.mod", odd, "folder.mp3", "pipe.mp3",
                             "missing.mp3", (dir / "music" / "a.flac").string(), "../music/a.flac"},
                            dir / "music");
    const fs::path m = dir / "music";
    EXPECT_EQ(files, (std::vector<fs::path>{m / "a.flac", m / "b c.mod", m / odd, m / "a.flac",
                                            m / "a.flac"}));
}

TEST(Opening, HandedOverFilesAreTakenOnceInOrder) {
    TempDir data;
    EXPECT_TRUE(app::take_handed_over(data.path()).empty());  // no folder yet
    const std::string odd("/music/\xff name\n.sid", 17);
    app::hand_over(data.path(), {"/music/one.flac", odd});
    app::hand_over(data.path(), {});
    // Make the second request visibly later, whatever the clock's resolution.
    app::hand_over(data.path(), {"/music/two.mod"});
    auto requests = data.path() / "open-requests";
    std::vector<fs::path> lists;
    for (const auto& e : fs::directory_iterator(requests)) lists.push_back(e.path());
    ASSERT_EQ(lists.size(), 2u);
    for (const auto& l : lists)
        if (fs::file_size(l) == std::string("/music/two.mod").size() + 1)
            fs::last_write_time(l, fs::last_write_time(l) + std::chrono::seconds(5));
    // A request still being written is not read.
    write_text(requests / "half.list.part", std::string("/music/half.mp3"));

    EXPECT_EQ(app::take_handed_over(data.path()),
              (std::vector<fs::path>{"/music/one.flac", odd, "/music/two.mod"}));
    EXPECT_TRUE(app::take_handed_over(data.path()).empty());
}
