// The real program on its command-line paths.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "elvoria/util/process.hpp"
#include "tests/support/processes.hpp"
#include "tests/support/temp_dir.hpp"

using namespace elvoria;
using elvoria::testing::read_text;
using elvoria::testing::TempDir;
using elvoria::testing::write_text;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using elvoria::testing::wait_for;

namespace {
using elvoria::testing::offline;
using elvoria::testing::PROGRAM;

// Options for a run whose data folder lies under base. Both display variables are emptied so that
// no window can open on a desktop machine. The language is left out, and tests that depend on it
// append ELVORIA_LANG.
util::RunOptions in_data(const fs::path& base) {
    util::RunOptions o;
    o.timeout = 60s;
    o.env = {{"XDG_DATA_HOME", base.string()}, {"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}};
    return o;
}

}  // namespace

// The network namespace makes the result predictable: on a real network the discovery could find
// devices, and the zero counts expected below would not hold.
TEST(CommandLine, CheckWritesTheDiagnostic) {
    if (!elvoria::testing::can_isolate_network())
        GTEST_SKIP() << "needs root for a network namespace";
    TempDir base;
    // The old content shows that the file is written anew, since its mere presence would prove
    // nothing.
    write_text(base / "Elvoria" / "diagnostic.txt", "stale");
    auto o = in_data(base.path());
    o.env.emplace_back("ELVORIA_LANG", "en");
    // The extra argument after --check must not change the outcome.
    auto r = util::run(offline({PROGRAM, "--check", "ignored-arg"}), o);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    std::string text = read_text(base / "Elvoria" / "diagnostic.txt");
    ASSERT_FALSE(text.empty());
    // Run from the build folder, where the tests find it.
    EXPECT_EQ(text.substr(0, text.find('\n')),
              "Elvoria 0.13.0 (run from its build folder " +
                  fs::canonical(fs::path(PROGRAM)).parent_path().parent_path().string() + ")");
    EXPECT_EQ(text.back(), '\n');
    EXPECT_NE(text.find("\nAudio : libsndfile-"), std::string::npos) << text;
    EXPECT_NE(text.find(" / soxr 0."), std::string::npos) << text;
    // The discovery comes last; nothing answers in an empty namespace.
    auto last = text.substr(text.rfind('\n', text.size() - 2) + 1);
    // The text ends in a newline, so the search for the line before starts one character earlier,
    // at size - 2. For "a\nb\n" that is index 2, the newline is found at 1 and the last line is
    // "b\n".
    EXPECT_EQ(last.rfind("Sorties : chromecast 0, dlna 0, airplay 0, heos 0, bluos 0, "
                         "musiccast 0, linkplay 0",
                         0),
              0u)
        << text;
    EXPECT_NE(last.find(" (libsndfile-"), std::string::npos) << last;
    // Nothing else starts: no settings file, no library.
    EXPECT_FALSE(fs::exists(base / "Elvoria" / "config.json"));
    EXPECT_FALSE(fs::exists(base / "Elvoria" / "library.db"));
}

// The folder cannot be made, and the user must get one readable line and exit code 1.
TEST(CommandLine, UncreatableDataFolderFailsWithOneMessage) {
    if (!elvoria::testing::can_isolate_network())
        GTEST_SKIP() << "needs root for a network namespace";
    TempDir base;
    // A plain file in the folder's place makes the creation fail even for root, whom missing
    // permissions would not stop.
    write_text(base / "Elvoria", "a file where the folder should be");
    auto r = util::run(offline({PROGRAM, "--check"}), in_data(base.path()));
    EXPECT_EQ(r.exit_code, 1);
    // Just the prefix is compared, because the reason after it is not fixed here.
    EXPECT_NE(r.err.find("Elvoria : "), std::string::npos);
    // One newline means one message: neither a second report of the same failure nor a trace.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
}

// Both usual ways to stop a program, SIGTERM and SIGINT, must lead to an orderly end. Each is
// paired with a language, so the two texts are covered by the same two runs.
TEST(CommandLine, NoguiWaitsAndEndsOnTermination) {
    struct Case {
        int sig;
        const char* lang;
        const char* head;
        const char* code;
    } cases[] = {
        {SIGTERM, "fr", "Elvoria 0.13.0 sans interface (--nogui)\n",
         "\nCode de jumelage (10 minutes) : "},
        {SIGINT, "en", "Elvoria 0.13.0 without a window (--nogui)\n",
         "\nPairing code (10 minutes): "},
    };
    for (const auto& [sig, lang, head, code] : cases) {
        TempDir base;
        // Valid settings can name ports of their own, so this test needs neither root nor a
        // network namespace, unlike the one on damaged settings.
        write_text(base / "Elvoria" / "config.json", elvoria::testing::private_ports_config());
        util::SpawnOptions o;
        o.env = {{"XDG_DATA_HOME", base.path().string()}, {"DISPLAY", ""}, {"ELVORIA_LANG", lang}};
        util::Child child = util::spawn({PROGRAM, "--nogui"}, o);
        fs::path nogui = base / "Elvoria" / "nogui.txt";
        // The program writes this file while starting, so its appearance serves as the sign that
        // it is up.
        ASSERT_TRUE(wait_for([&] { return fs::exists(nogui); }, 20s));
        const std::string text = read_text(nogui);
        EXPECT_EQ(text.rfind(head, 0), 0u) << text;
        EXPECT_NE(text.find(code), std::string::npos) << text;
        // A program that wrote its file and then ended would pass the checks above. The pause
        // gives it time to do so before it is looked at again.
        std::this_thread::sleep_for(200ms);
        // Stops the test here if the program has ended, so that no signal goes to a process that
        // is gone.
        ASSERT_TRUE(child.running());
        ::kill(child.pid(), sig);
        // The bounded wait comes before wait(), so a program that ignores the signal fails the
        // test after 10 s instead of blocking it.
        ASSERT_TRUE(wait_for([&] { return !child.running(); }, 10s)) << "signal " << sig;
        // Exit code 0 means the signal was handled; the default action would have killed the
        // process.
        EXPECT_EQ(child.wait(), 0);
    }
}

TEST(CommandLine, DamagedSettingsNeverStopTheProgram) {
    // Damaged settings mean the default ports: a network namespace of our own keeps
    // them from clashing with anything running here.
    if (geteuid() != 0 || !util::find_on_path("unshare")) GTEST_SKIP() << "needs root for unshare";
    // Three kinds of damage: JSON cut off in the middle, valid JSON that is a list instead of an
    // object, and a string with the lone byte E9, which is not valid UTF-8.
    for (const char* text : {"{\"port\": 87", "[1, 2]", "{\"language\": \"fr\xE9\"}"}) {
        TempDir base;
        write_text(base / "Elvoria" / "config.json", text);
        util::SpawnOptions o;
        o.env = {{"XDG_DATA_HOME", base.path().string()}, {"DISPLAY", ""}};
        // unshare replaces itself with the program, so child.pid() is the program's own and
        // SIGTERM reaches it directly.
        util::Child child = util::spawn({"unshare", "-n", PROGRAM, "--nogui"}, o);
        fs::path nogui = base / "Elvoria" / "nogui.txt";
        ASSERT_TRUE(wait_for([&] { return fs::exists(nogui); }, 20s)) << text;
        // The damaged file is kept aside byte for byte, so the user can still recover settings
        // from it.
        EXPECT_EQ(read_text(base / "Elvoria" / "config.json.bad"), text);
        ::kill(child.pid(), SIGTERM);
        ASSERT_TRUE(wait_for([&] { return !child.running(); }, 10s));
        EXPECT_EQ(child.wait(), 0) << text;
    }
}

// No switch means window mode, and in_data leaves it no display. The whole of standard error is
// compared, so messages from a window toolkit would fail the test as well.
TEST(CommandLine, WindowModeWithoutDisplayFailsClearly) {
    for (const auto& [lang, expected] :
         {std::pair{"fr",
                    "Elvoria : Impossible d'ouvrir une fenêtre : aucun affichage disponible\n"},
          std::pair{"en", "Elvoria: Cannot open a window: no display available\n"}}) {
        TempDir base;
        auto o = in_data(base.path());
        o.env.emplace_back("ELVORIA_LANG", lang);
        auto r = util::run({PROGRAM}, o);
        EXPECT_EQ(r.exit_code, 1) << lang;
        EXPECT_EQ(r.err, expected) << lang;
    }
}

// An empty folder in a case means that no settings file exists, and then the environment decides
// the language. The other cases set the two against each other: "fr" in the environment and "en"
// in the file must give English.
TEST(CommandLine, HelpAndVersionSpeakTheInterfaceLanguage) {
    struct Case {
        std::string env_lang, folder, setting, arg, expected_start, expected_part;
    } cases[] = {
        {"fr", "", "", "--help", "Utilisation : elvoria", "  --nogui    fonctionne sans fenêtre"},
        {"en", "", "", "--help", "Usage: elvoria", "  --check    writes diagnostic.txt"},
        // The stored setting wins over the environment, as in the window.
        {"fr", "Elvoria", "en", "--help", "Usage: elvoria", "  --version  shows the version"},
        // Also where the folder still has its former name, which stays as it is.
        {"fr", "Tessaly", "en", "--help", "Usage: elvoria", "  --help     shows this help"},
        {"en", "", "", "--version", "Elvoria 0.13.0\n", "Built with GCC "},
        {"fr", "", "", "--version", "Elvoria 0.13.0\n", "Compilé avec GCC "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arg + " " + c.env_lang + " " + c.folder);
        TempDir base;
        if (!c.folder.empty())
            write_text(base / c.folder / "config.json", "{\"language\": \"" + c.setting + "\"}");
        auto o = in_data(base.path());
        o.env.emplace_back("ELVORIA_LANG", c.env_lang);
        // --nogui comes along to show that help and version win over it. Otherwise the program
        // would start and wait for a signal until the timeout.
        auto r = util::run({PROGRAM, c.arg, "--nogui"}, o);
        EXPECT_EQ(r.exit_code, 0) << c.arg << r.err;
        EXPECT_EQ(r.out.rfind(c.expected_start, 0), 0u) << r.out;
        // The compiler's version follows this part and differs between machines, so it is left out
        // of the comparison.
        EXPECT_NE(r.out.find(c.expected_part), std::string::npos) << r.out;
        // Nothing else started: the data folder was neither made nor moved.
        std::vector<std::string> left;
        // A full listing catches anything the run may have created, whatever its name. The
        // iteration order is unspecified, hence the sort before comparing.
        for (const auto& e : fs::recursive_directory_iterator(base.path()))
            left.push_back(fs::relative(e.path(), base.path()).string());
        std::sort(left.begin(), left.end());
        const auto expected = c.folder.empty()
                                  ? std::vector<std::string>{}
                                  : std::vector<std::string>{c.folder, c.folder + "/config.json"};
        EXPECT_EQ(left, expected);
    }
}

// A mistyped switch is reported, yet the switches after it still work: --check runs and writes its
// file, which is also why the namespace is needed.
TEST(CommandLine, UnknownSwitchesAreNamedAndStillIgnored) {
    if (!elvoria::testing::can_isolate_network())
        GTEST_SKIP() << "needs root for a network namespace";
    for (const auto& [lang, said] :
         {std::pair{"fr", "Elvoria : option inconnue --chek, ignorée (voir --help)\n"},
          std::pair{"en", "Elvoria: unknown option --chek, ignored (see --help)\n"}}) {
        TempDir base;
        auto o = in_data(base.path());
        o.env.emplace_back("ELVORIA_LANG", lang);
        // "-x" and "--" are passed as well, but standard error must hold the line about --chek and
        // nothing more.
        auto r = util::run(offline({PROGRAM, "--chek", "--check", "-x", "--"}), o);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.err, said);
        EXPECT_TRUE(fs::exists(base / "Elvoria" / "diagnostic.txt"));
    }
}
