// The folder walk's listing threads: the same walk read ahead or in line, a folder that
// cannot be listed among others, threads started once for several walks.

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

#include "elvoria/library/walk.hpp"
#include "tests/support/temp_dir.hpp"

namespace elvoria::library {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;

// Deletes a tree by descriptors: its deepest paths are too long to be named whole.
void remove_tree_at(int parent, const char* name) {
    int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
        // The stream takes over fd, so closedir closes it too. Until then fd remains the parent
        // for the recursive calls and the deletions.
        DIR* d = ::fdopendir(fd);
        while (dirent* e = ::readdir(d)) {
            std::string n = e->d_name;
            if (n == "." || n == "..") continue;
            if (e->d_type == DT_DIR)
                remove_tree_at(fd, e->d_name);
            else
                ::unlinkat(fd, e->d_name, 0);
        }
        ::closedir(d);
    }
    ::unlinkat(parent, name, AT_REMOVEDIR);
}

struct Tree {
    TempDir dir;
    // Counts the chain folders whose full path is still shorter than PATH_MAX; the test derives
    // the expected number of files from it.
    int levels_listable = 0;

    // Twenty ordinary folders, then a chain of folders whose full path outgrows the
    // system's limit (listing the deepest ones fails), then one more ordinary folder.
    Tree() {
        // Numbering from a10 to a29 keeps the names equally wide, so alphabetical and numerical
        // order agree.
        for (int i = 0; i < 20; ++i) {
            std::string a = "a" + std::to_string(10 + i);
            testing::write_text(dir / a / "f.mp3", "");
            testing::write_text(dir / a / "sub" / "g.mp3", "");
        }
        testing::write_text(dir / "z" / "h.mp3", "");
        const std::string long_name(200, 'x');
        int fd = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ::mkdirat(fd, "deep", 0755);
        int at = ::openat(fd, "deep", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ::close(fd);
        std::size_t length = (dir / "deep").string().size();
        // Each level adds 201 characters, a slash and the name. With a PATH_MAX of 4096 and a
        // starting length of 30, level 20 is at 4050 and still counts, level 21 is at 4251 and
        // does not, which makes 21 listable levels.
        for (int level = 0; level < 30; ++level) {
            if (length < PATH_MAX) ++levels_listable;
            ::close(::openat(at, "n.mp3", O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
            ::mkdirat(at, long_name.c_str(), 0755);
            // Each folder is opened relative to its parent's descriptor, because its whole path
            // would be refused once it passes the limit.
            int next = ::openat(at, long_name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            ::close(at);
            at = next;
            length += 1 + long_name.size();
        }
        ::close(at);
    }
    // This body runs before the member dir is destroyed, so the over-long chain is already gone by
    // then.
    ~Tree() {
        int fd = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        remove_tree_at(fd, "deep");
        ::close(fd);
    }
};

TEST(Walker, ReadAheadOrInLineWalksAlikeAndSurvivesAnUnlistableFolder) {
    Tree tree;
    ASSERT_GT(tree.levels_listable, 0);
    ASSERT_LT(tree.levels_listable, 30);
    struct Mode {
        const char* name;
        std::chrono::nanoseconds slow_listing;
        bool threads;
    };
    // A tree just written is in memory: its listings never wait, so however slow the
    // scheduler makes them (a busy machine) they stay in line.
    const Mode modes[] = {{"every listing read ahead", std::chrono::nanoseconds(0), true},
                          {"every listing in line", std::chrono::hours(1), false},
                          {"slow listings that never wait", std::chrono::nanoseconds(1), false}};
    std::vector<std::string> first_mode;
    for (const auto& mode : modes) {
        SCOPED_TRACE(mode.name);
        std::vector<std::string> seen;
        std::vector<int> errors;
        WalkCallbacks cb;
        cb.file = [&](const fs::path& p, double) {
            std::string rel = p.lexically_relative(tree.dir.path()).string();
            seen.push_back(rel.rfind("deep", 0) == 0 ? "deep:" + std::to_string(rel.size()) : rel);
        };
        cb.failed = [&](const fs::path&, int error) { errors.push_back(error); };
        Walker walker(cb, mode.slow_listing);
        walker.walk(tree.dir.path());
        const std::size_t threads = walker.threads_started();
        const std::vector<std::string> once = seen;
        walker.walk(tree.dir.path());
        EXPECT_EQ(walker.threads_started(), threads) << "started once, kept for the next walk";
        EXPECT_EQ(mode.threads, threads > 0);

        ASSERT_EQ(seen.size(), 2 * once.size());
        EXPECT_TRUE(std::equal(once.begin(), once.end(), seen.begin() + once.size()));
        ASSERT_EQ(once.size(), 40u + tree.levels_listable + 1);
        EXPECT_EQ(once.front(), "a10/f.mp3");
        EXPECT_EQ(once[1], "a10/sub/g.mp3");
        EXPECT_EQ(once.back(), "z/h.mp3") << "the folder after the unlistable one is walked";
        EXPECT_EQ(errors, std::vector<int>(2, ENAMETOOLONG));
        if (first_mode.empty())
            first_mode = once;
        else
            EXPECT_EQ(once, first_mode);
    }
}

}  // namespace
}  // namespace elvoria::library
