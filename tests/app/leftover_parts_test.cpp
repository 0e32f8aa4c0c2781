// Part files left by a --backup or a restore staging that was killed: the next run
// of the same command, or the next start, removes them, and never one that a run
// still under way is writing.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include "tests/support/processes.hpp"
#include "tests/support/temp_dir.hpp"

using namespace elvoria;
using elvoria::testing::PROGRAM;
using elvoria::testing::read_text;
using elvoria::testing::TempDir;
using elvoria::testing::wait_for;
using elvoria::testing::write_text;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::vector<std::pair<std::string, std::string>> env_of(const fs::path& base) {
    return {{"XDG_DATA_HOME", base.string()},
            {"ELVORIA_LANG", "fr"},
            {"DISPLAY", ""},
            {"ELVORIA_NO_UADE", "1"}};
}

util::RunResult run(const fs::path& base, std::vector<std::string> args) {
    util::RunOptions o;
    o.timeout = 60s;
    o.env = env_of(base);
    args.insert(args.begin(), PROGRAM);
    return util::run(args, o);
}

// A lock held as a run under way holds it, from a descriptor of our own.
struct Held {
    int fd;
    explicit Held(const fs::path& path) : fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
        if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) ADD_FAILURE() << "cannot lock " << path;
    }
    ~Held() {
        if (fd >= 0) ::close(fd);
    }
};

// Starts the program headless and stops it once it is serving.
void start_once(const fs::path& base) {
    write_text(base / "Elvoria" / "config.json", elvoria::testing::private_ports_config());
    util::SpawnOptions o;
    o.env = env_of(base);
    fs::remove(base / "Elvoria" / "nogui.txt");
    util::Child child = util::spawn({PROGRAM, "--nogui"}, o);
    ASSERT_TRUE(wait_for(
        [&] { return fs::exists(base / "Elvoria" / "nogui.txt") || !child.running(); }, 30s));
    ::kill(child.pid(), SIGTERM);
    ASSERT_TRUE(wait_for([&] { return !child.running(); }, 10s));
    EXPECT_EQ(child.wait(), 0);
}

}  // namespace

TEST(LeftoverParts, BackupRemovesWhatKilledRunsLeftAndKeepsALiveOne) {
    TempDir base;
    const fs::path dest = base / "full.zip";
    struct Name {
        std::string name;
        bool removed;
    };
    const Name names[] = {
        {"full.zip.part.a1B2c3", true},   {"full.zip.part.ZZZZZZ", true},
        {"full.zip.part.0_9-xY", true},   {"full.zip.part.abcdefg", false},
        {"full.zip.part.abcde", false},   {"full.zip.partial", false},
        {"other.zip.part.a1B2c3", false}, {"full.zip.part", false},
        {"xfull.zip.part.a1B2c3", false},
    };
    for (const auto& n : names) write_text(base / n.name, std::string(4096, 'p'));
    // A link of that shape is not followed: what it leads to stays.
    write_text(base / "elsewhere.txt", "kept");
    fs::create_symlink(base / "elsewhere.txt", base / "full.zip.part.LiNk00");
    // The part file of another --backup to the same place, still being written.
    write_text(base / "full.zip.part.LiVe01", "in progress");
    Held live(base / "full.zip.part.LiVe01");

    auto r = run(base.path(), {"--backup", dest.string()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(read_text(dest).substr(0, 4), std::string("PK\x03\x04"));
    for (const auto& n : names) EXPECT_EQ(!fs::exists(base / n.name), n.removed) << n.name;
    EXPECT_EQ(read_text(base / "full.zip.part.LiVe01"), "in progress");
    EXPECT_EQ(read_text(base / "elsewhere.txt"), "kept");
    // This run's own part file became the archive: no other is left.
    std::vector<std::string> expected{"full.zip.part.LiNk00", "full.zip.part.LiVe01"};
    for (const auto& n : names)
        if (!n.removed && n.name.rfind("full.zip.part.", 0) == 0) expected.push_back(n.name);
    std::sort(expected.begin(), expected.end());
    std::vector<std::string> parts;
    for (const auto& e : fs::directory_iterator(base.path()))
        if (e.path().filename().string().rfind("full.zip.part.", 0) == 0)
            parts.push_back(e.path().filename().string());
    std::sort(parts.begin(), parts.end());
    EXPECT_EQ(parts, expected);
}

TEST(LeftoverParts, AHalfStagedRestoreIsRemovedByTheNextRestoreAndAtStart) {
    struct Case {
        const char* name;
        bool staging_under_way;  // another instance holds the staging lock
        bool by_restore;         // removed by --restore rather than by a start
    };
    const Case cases[] = {
        {"next --restore", false, true},
        {"next start", false, false},
        {"start while another instance stages", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir base;
        const fs::path data = base / "Elvoria";
        const fs::path part = data / "import-pending.part";
        write_text(part / "library.db", std::string(8192, 'h'));
        write_text(part / "covers" / (std::string(40, 'a') + ".img"), "half");
        std::optional<Held> staging;
        if (c.staging_under_way) staging.emplace(data);
        if (c.by_restore) {
            write_text(base / "text.zip", "not an archive");
            auto r = run(base.path(), {"--restore", (base / "text.zip").string()});
            EXPECT_EQ(r.exit_code, 1);
            EXPECT_EQ(r.err, "Elvoria : Ce fichier n'est pas une sauvegarde Elvoria.\n");
        } else {
            start_once(base.path());
        }
        EXPECT_EQ(fs::exists(part), c.staging_under_way);
        EXPECT_FALSE(fs::exists(data / "import-pending"));
    }
}
