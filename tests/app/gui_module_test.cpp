// The window's toolkit lives in a module beside the program (lib/elvoria). Without it,
// or with a damaged one, the command-line paths still run and the window says why it
// cannot open.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>

#include "elvoria/util/process.hpp"
#include "elvoria/window/shell_module.hpp"
#include "tests/support/processes.hpp"
#include "tests/support/temp_dir.hpp"

using namespace elvoria;
using elvoria::testing::read_text;
using elvoria::testing::TempDir;
using elvoria::testing::wait_for;
using elvoria::testing::write_text;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The program as an install without its module would have it: <base>/bin/elvoria.
fs::path lone_program(const fs::path& base) {
    // Builds <base>/bin/elvoria without a lib folder beside it, so the module is absent unless a
    // test puts one there. The hard link gives the program a real path inside the temporary
    // install without copying its bytes.
    fs::create_directories(base / "bin");
    fs::path program = base / "bin" / "elvoria";
    std::error_code ec;
    // The error_code overload keeps a failed link from throwing. Linking fails, for example, when
    // the temporary folder lies on another filesystem, and then the program is copied instead. An
    // error in that copy does throw and fails the test.
    fs::create_hard_link(elvoria::testing::PROGRAM, program, ec);
    if (ec) fs::copy_file(elvoria::testing::PROGRAM, program);
    return program;
}

// Takes the install root, not the program: the bin/elvoria part is added here because
// shell_module_path works from the program's own path. With base /usr the result is
// /usr/lib/elvoria/elvoria-gtk.so.
fs::path module_at(const fs::path& base) {
    return window::shell_module_path(base / "bin" / "elvoria");
}

util::RunOptions in_data(const fs::path& data_home) {
    util::RunOptions o;
    o.timeout = 60s;
    // The program keeps its files in an Elvoria folder below XDG_DATA_HOME, so tests look for them
    // in data_home / "Elvoria". Both display variables are emptied to keep a run off the
    // developer's desktop. ELVORIA_LANG must stay the last entry, because
    // WindowSaysWhyItCannotOpen replaces env.back() to change the language.
    o.env = {{"XDG_DATA_HOME", data_home.string()},
             {"DISPLAY", ""},
             {"WAYLAND_DISPLAY", ""},
             {"ELVORIA_LANG", "fr"}};
    return o;
}

}  // namespace

TEST(GuiModule, LiesBesideTheBinFolder) {
    EXPECT_EQ(window::shell_module_path("/usr/bin/elvoria"),
              fs::path("/usr/lib/elvoria/elvoria-gtk.so"));
    EXPECT_EQ(module_at(ELVORIA_BINARY_DIR),
              fs::path(ELVORIA_BINARY_DIR "/lib/elvoria/elvoria-gtk.so"));
    EXPECT_TRUE(fs::is_regular_file(module_at(ELVORIA_BINARY_DIR))) << "the build puts it there";
}

TEST(GuiModule, CheckAndHeadlessRunWithoutIt) {
    TempDir base;
    fs::path program = lone_program(base / "install");
    // Guards the premise: with a module in place, the checks below would pass without proving
    // anything.
    ASSERT_FALSE(fs::exists(module_at(base / "install")));

    // The diagnostic runs a discovery: in a network namespace of its own.
    if (geteuid() == 0 && util::find_on_path("unshare")) {
        // A new network namespace has no way out to the real network, so the discovery cannot
        // reach devices around the test machine. Creating one needs privileges, hence the root
        // condition; for an ordinary user this part is skipped and the headless part still runs.
        auto r = util::run({"unshare", "-n", program.string(), "--check"}, in_data(base.path()));
        EXPECT_EQ(r.exit_code, 0) << r.err;
        // The leading newline in the searched text requires the entry to start a line of its own.
        // The library's version after the dash is left open.
        EXPECT_NE(read_text(base / "Elvoria" / "diagnostic.txt").find("\nAudio : libsndfile-"),
                  std::string::npos);
    }

    // Must be on disk before the spawn, since the program started below takes its ports from it.
    write_text(base / "Elvoria" / "config.json", elvoria::testing::private_ports_config());
    util::SpawnOptions o;
    o.env = in_data(base.path()).env;
    o.capture_stderr = true;
    util::Child child = util::spawn({program.string(), "--nogui"}, o);
    fs::path nogui = base / "Elvoria" / "nogui.txt";
    // The appearance of nogui.txt is the sign that the headless start got through. On a timeout
    // the child is killed before its stderr is collected, so the reading does not wait on a
    // program that still holds the pipe open.
    bool ready = wait_for([&] { return fs::exists(nogui); }, 30s);
    if (!ready) {
        child.kill();
        FAIL() << "no nogui.txt; stderr:\n" << child.read_all_stderr(20000);
    }
    // rfind with position 0 can match only at the start, which makes this a prefix test. The
    // version is spelled out, so this line has to follow a version change.
    EXPECT_EQ(read_text(nogui).rfind("Elvoria 0.13.0 sans interface (--nogui)\n", 0), 0u);
    ::kill(child.pid(), SIGTERM);
    ASSERT_TRUE(wait_for([&] { return !child.running(); }, 10s));
    // Exit code 0 shows that SIGTERM led to an orderly end and not to death by the signal.
    EXPECT_EQ(child.wait(), 0);
}

TEST(GuiModule, WindowSaysWhyItCannotOpen) {
    struct Case {
        const char* name;
        // Receives the module's full path, whose parent folders do not exist yet. The texts below
        // stop just before the point where the message names that path.
        std::function<void(const fs::path& module)> place;
        std::string fr, en;
    } cases[] = {
        {"absent", [](const fs::path&) {},
         "Impossible d'ouvrir une fenêtre : module graphique absent (",
         "Cannot open a window: the graphical module is missing ("},
        {"not a library", [](const fs::path& m) { write_text(m, "not an ELF file\n"); },
         "Impossible d'ouvrir une fenêtre : module graphique illisible (",
         "Cannot open a window: the graphical module cannot be loaded ("},
        {"a library without the entry",
         [](const fs::path& m) {
             // copy_file does not create missing folders, so lib/elvoria has to be made first.
             fs::create_directories(m.parent_path());
             fs::copy_file(ELVORIA_BINARY_DIR "/tests/app/no_entry_module.so", m);
         },
         "Impossible d'ouvrir une fenêtre : module graphique illisible (",
         "Cannot open a window: the graphical module cannot be loaded ("},
        {"another version",
         [](const fs::path& m) {
             fs::create_directories(m.parent_path());
             fs::copy_file(ELVORIA_BINARY_DIR "/tests/app/other_shell_module.so", m);
         },
         "Impossible d'ouvrir une fenêtre : le module graphique ",
         "Cannot open a window: the graphical module "},
    };
    for (const auto& c : cases) {
        for (const char* lang : {"fr", "en"}) {
            // A fresh install and data folder for each pair of case and language, so no module or
            // setting is carried over from the run before.
            TempDir base;
            fs::path program = lone_program(base / "install");
            c.place(module_at(base / "install"));
            write_text(base / "Elvoria" / "config.json", elvoria::testing::private_ports_config());
            auto o = in_data(base.path());
            o.env.back() = {"ELVORIA_LANG", lang};
            auto r = util::run({program.string()}, o);
            const std::string& expected = std::string(lang) == "fr" ? c.fr : c.en;
            EXPECT_EQ(r.exit_code, 1) << c.name;
            // Prefix and path are searched as one string: the message must name the very module
            // path that was tried, directly after the wording for this case and language.
            EXPECT_NE(r.err.find(expected + module_at(base / "install").string()),
                      std::string::npos)
                << c.name << " (" << lang << "): " << r.err;
            // One line, and nothing left running behind it.
            EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << c.name << ": " << r.err;
        }
    }
}
