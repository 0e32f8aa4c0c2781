// The converter and UADE lines of the diagnostic, from the real program.
#include <gtest/gtest.h>

#include "elvoria/util/process.hpp"
#include "tests/support/processes.hpp"
#include "tests/support/temp_dir.hpp"

namespace {
namespace fs = std::filesystem;
using elvoria::testing::read_text;
using elvoria::testing::TempDir;
using elvoria::testing::write_text;

// Runs the real program with --check and compares the lines of the diagnostic it writes about the
// converters and UADE. diagnostic returns the file as lines, adding the given variables to a base
// environment without a display; the test indexes into that list, so the order of lines is part of
// what is checked. One run has a UADE prefix laid out with a link to the uade123 under
// tests/fakes, and a second run turns UADE off with ELVORIA_NO_UADE.
std::vector<std::string> diagnostic(const fs::path& base,
                                    std::vector<std::pair<std::string, std::string>> env) {
    elvoria::util::RunOptions o;
    o.timeout = std::chrono::seconds(60);
    o.env = {{"XDG_DATA_HOME", base.string()}, {"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}};
    o.env.insert(o.env.end(), env.begin(), env.end());
    auto r = elvoria::util::run(
        elvoria::testing::offline({ELVORIA_BINARY_DIR "/bin/elvoria", "--check"}), o);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::vector<std::string> lines;
    std::string text = read_text(base / "Elvoria" / "diagnostic.txt"), line;
    for (char c : text) {
        // A line counts once its newline is reached; text after the last newline is dropped.
        if (c == '\n') {
            lines.push_back(line);
            line.clear();
        } else {
            line += c;
        }
    }
    return lines;
}

TEST(CheckRetro, ToolsModulesSidAndUadeLinesBeforeAudio) {
    if (!elvoria::testing::can_isolate_network())
        GTEST_SKIP() << "needs root for a network namespace";
    TempDir base;
    auto prefix = base / "uade";
    fs::create_directories(prefix / "bin");
    fs::create_symlink(fs::path(ELVORIA_SOURCE_DIR) / "tests" / "fakes" / "uade123",
                       prefix / "bin" / "uade123");
    write_text(prefix / "share" / "uade" / "eagleplayer.conf", "prefixes=mdat\n");

    auto lines = diagnostic(base.path(), {{"ELVORIA_UADE_PREFIX", prefix.string()}});
    ASSERT_GE(lines.size(), 7u);
    EXPECT_EQ(lines[2], "Outils : " ELVORIA_BINARY_DIR "/bin/tools");
    const bool openmpt = fs::exists("/usr/bin/openmpt123");
    // The expected start depends on whether openmpt123 is installed on this machine; the number of
    // formats is left open when it is.
    EXPECT_EQ(lines[3].rfind(openmpt ? "Modules (openmpt123) : True - "
                                     : "Modules (openmpt123) : False - 0 formats",
                             0),
              0u)
        << lines[3];
    EXPECT_EQ(lines[3].substr(lines[3].size() - 8), " formats");
    EXPECT_EQ(lines[4], std::string("SID C64 (sidplayfp) : ") +
                            (fs::exists("/usr/bin/sidplayfp") ? "True" : "False"));
    EXPECT_EQ(lines[5], "Formats Amiga (UADE, Linux) : True");
    EXPECT_EQ(lines[6].rfind("Audio : ", 0), 0u);

    // A fresh data folder, so the lines read next cannot come from the first run.
    TempDir other;
    auto off = diagnostic(other.path(),
                          {{"ELVORIA_UADE_PREFIX", prefix.string()}, {"ELVORIA_NO_UADE", "1"}});
    ASSERT_GE(off.size(), 6u);
    // The prefix is still complete here, so False comes from the switch alone.
    EXPECT_EQ(off[5], "Formats Amiga (UADE, Linux) : False");
}

}  // namespace
