// `cmake --install` into a fresh prefix: the files a desktop reads are valid, and the
// installed program finds its page under share/ rather than beside itself.
#include <gtest/gtest.h>

#include <fstream>

#include "elvoria/util/json.hpp"
#include "elvoria/util/process.hpp"
#include "tests/support/processes.hpp"
#include "tests/support/temp_dir.hpp"

using namespace elvoria;
using elvoria::testing::read_text;
using elvoria::testing::TempDir;
using elvoria::testing::write_text;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Installs the build into an empty prefix for each test, then examines the files there and runs
// the installed program. The fixture owns one temporary folder that holds both the prefix and, for
// the tests that start the program, its data under xdg/Elvoria. No test therefore depends on what
// another installed or wrote. The small helpers above the fixture run a command, read a PNG's size
// and pick one value out of a desktop entry.
const std::string ID = "org.elvoria.Elvoria";

// Gives every command the same two-minute limit and leaves judging the exit code to the caller,
// who can then print the output that explains a failure.
util::RunResult run(const std::vector<std::string>& argv) {
    util::RunOptions o;
    o.timeout = 120s;
    return util::run(argv, o);
}

// Width and height from a PNG's IHDR chunk.
std::pair<int, int> png_size(const fs::path& file) {
    // A PNG starts with an 8-byte signature, a 4-byte chunk length and the 4 letters IHDR, so the
    // width is at byte 16 and the height at byte 20. The buffer starts as zeros, so a file that
    // cannot be opened gives 0 by 0 and fails the comparison.
    std::ifstream in(file, std::ios::binary);
    unsigned char b[24] = {};
    in.read(reinterpret_cast<char*>(b), sizeof b);
    auto be32 = [&](int at) {
        // PNG stores its integers with the highest byte first: 00 00 01 00 gives 1 << 8, or 256.
        return (b[at] << 24) | (b[at + 1] << 16) | (b[at + 2] << 8) | b[at + 3];
    };
    return {be32(16), be32(20)};
}

// The newline in the search keeps "Exec" from matching inside "TryExec", but it also means the
// entry must begin with a newline for its first line to be found. In "\nExec=elvoria %F\n" the
// match is at 0, the value starts at 6 and the next newline is at 16, which gives 10 characters. A
// missing key returns an empty string, and a last line without a newline is taken to its end.
std::string desktop_key(const std::string& entry, const std::string& key) {
    auto at = entry.find("\n" + key + "=");
    if (at == std::string::npos) return "";
    at += key.size() + 2;
    return entry.substr(at, entry.find('\n', at) - at);
}

// An assertion that fails in SetUp keeps the test body from running, so the tests can rely on a
// completed installation.
class Installed : public ::testing::Test {
  protected:
    TempDir dir;
    fs::path prefix;
    void SetUp() override {
        prefix = dir.path() / "prefix";
        auto r = run({"cmake", "--install", ELVORIA_BINARY_DIR, "--prefix", prefix.string()});
        ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    }
};

}  // namespace

TEST_F(Installed, LauncherIconsAndDescriptionAreValid) {
    const fs::path desktop = prefix / "share/applications" / (ID + ".desktop");
    const fs::path metainfo = prefix / "share/metainfo" / (ID + ".metainfo.xml");
    ASSERT_TRUE(fs::exists(desktop));
    ASSERT_TRUE(fs::exists(metainfo));

    auto d = run({"desktop-file-validate", desktop.string()});
    EXPECT_EQ(d.exit_code, 0) << d.out << d.err;
    // The validator can succeed and still print warnings, so silence is required as well as exit
    // code 0.
    EXPECT_EQ(d.out + d.err, "") << "warnings from desktop-file-validate";
    // With --no-net the validator does not try to reach the addresses in the description, so the
    // result does not depend on a connection.
    auto a = run({"appstreamcli", "validate", "--no-net", metainfo.string()});
    EXPECT_EQ(a.exit_code, 0) << a.out << a.err;

    const std::string entry = "\n" + read_text(desktop);
    EXPECT_EQ(desktop_key(entry, "Exec"), "elvoria %F");
    EXPECT_EQ(desktop_key(entry, "Categories"), "AudioVideo;Audio;Player;");
    const std::string mime = desktop_key(entry, "MimeType");
    // The closing semicolon is part of each search, so "audio/mpeg;" is not satisfied by a longer
    // type such as "audio/mpegurl;".
    for (const char* type :
         {"audio/mpeg;", "audio/flac;", "audio/prs.sid;", "audio/x-mod;", "audio/midi;"})
        EXPECT_NE(mime.find(type), std::string::npos) << type;
    // The release in the description follows the project's version.
    EXPECT_NE(read_text(metainfo).find("<release version=\"0.13.0\""), std::string::npos);

    const fs::path icons = prefix / "share/icons/hicolor";
    EXPECT_TRUE(fs::exists(icons / "scalable/apps" / (ID + ".svg")));
    for (int size : {16, 32, 48, 128, 256, 512}) {
        const fs::path png =
            icons / (std::to_string(size) + "x" + std::to_string(size)) / "apps" / (ID + ".png");
        ASSERT_TRUE(fs::exists(png)) << png;
        EXPECT_EQ(png_size(png), std::make_pair(size, size)) << png;
    }
}

TEST_F(Installed, ServiceUnitStartsTheInstalledProgramHeadless) {
    const fs::path unit = prefix / "lib/systemd/user/elvoria.service";
    ASSERT_TRUE(fs::exists(unit));
    const std::string text = read_text(unit);
    // The unit must name the program by its full path in this very prefix. The newline after
    // --nogui makes sure that no other argument follows.
    EXPECT_NE(text.find("ExecStart=" + (prefix / "bin/elvoria").string() + " --nogui\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("Restart=on-failure"), std::string::npos);
    if (util::find_on_path("systemd-analyze")) {
        auto v = run({"systemd-analyze", "verify", unit.string()});
        EXPECT_EQ(v.exit_code, 0) << v.out << v.err;
    }
}

TEST_F(Installed, ProgramServesThePageFromShare) {
    ASSERT_TRUE(fs::exists(prefix / "share/elvoria/web/index.html"));
    // With no page beside the program, the answer in the end can only come from the copy under
    // share/.
    EXPECT_FALSE(fs::exists(prefix / "bin/web"));
    EXPECT_TRUE(fs::is_directory(prefix / "lib/elvoria/tools"));

    const fs::path data = dir.path() / "xdg" / "Elvoria";
    const int remote_port = elvoria::testing::free_port();
    // The ports have to be in the configuration before the program starts, and the remote one is
    // kept because the request below goes to it.
    write_text(data / "config.json",
               Json{{"remote_port", remote_port}, {"port", elvoria::testing::free_port()}}.dump());
    util::SpawnOptions options;
    options.env = {{"XDG_DATA_HOME", (dir.path() / "xdg").string()}, {"ELVORIA_NO_UADE", "1"}};
    util::Child child = util::spawn({(prefix / "bin/elvoria").string(), "--nogui"}, options);
    // The appearance of nogui.txt is taken as the sign that the service is up; it is awaited for
    // up to 30 seconds.
    const bool ready =
        elvoria::testing::wait_for([&] { return fs::exists(data / "nogui.txt"); }, 30s);
    std::string status;
    if (ready) {
        auto r = run({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}",
                      "http://127.0.0.1:" + std::to_string(remote_port) + "/ui/index.html"});
        status = r.out;
    }
    // The program is stopped before any assertion, since a failed ASSERT_TRUE would return at once
    // and skip this line.
    child.kill();
    ASSERT_TRUE(ready) << "the installed service did not start";
    EXPECT_EQ(status, "200");
}

TEST_F(Installed, WindowToolkitLivesInTheModuleTheProgramFinds) {
    const fs::path module = prefix / "lib/elvoria/elvoria-gtk.so";
    ASSERT_TRUE(fs::is_regular_file(module));
    auto program_libs = run({"ldd", (prefix / "bin/elvoria").string()});
    ASSERT_EQ(program_libs.exit_code, 0) << program_libs.err;
    auto module_libs = run({"ldd", module.string()});
    ASSERT_EQ(module_libs.exit_code, 0) << module_libs.err;
    // ldd also lists libraries that are pulled in through others, so the program must not reach
    // the toolkit even indirectly, while the module must.
    for (const char* lib : {"libgtk-3.so", "libwebkit2gtk-4.1.so", "libgio-2.0.so"}) {
        EXPECT_EQ(program_libs.out.find(lib), std::string::npos) << lib << " in\n" << program_libs.out;
        EXPECT_NE(module_libs.out.find(lib), std::string::npos) << lib << " not in\n" << module_libs.out;
    }

    // Without a display the toolkit itself refuses: the module was found and loaded.
    const fs::path data = dir.path() / "xdg" / "Elvoria";
    write_text(data / "config.json", elvoria::testing::private_ports_config());
    util::RunOptions o;
    o.timeout = 60s;
    // Both display variables are emptied so that the result is the same when the tests run inside
    // a desktop session. The language is fixed because the message is compared in French.
    o.env = {{"XDG_DATA_HOME", (dir.path() / "xdg").string()}, {"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""},
             {"ELVORIA_LANG", "fr"}, {"ELVORIA_NO_UADE", "1"}};
    auto r = util::run({(prefix / "bin/elvoria").string()}, o);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("aucun affichage disponible"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("module graphique"), std::string::npos) << r.err;
}

TEST_F(Installed, DiagnosticSaysTheProgramWasInstalledInThePrefix) {
    if (!elvoria::testing::can_isolate_network())
        GTEST_SKIP() << "needs root for a network namespace";
    util::RunOptions o;
    o.timeout = 60s;
    o.env = {{"XDG_DATA_HOME", (dir.path() / "xdg").string()},
             {"DISPLAY", ""},
             {"ELVORIA_LANG", "en"},
             {"ELVORIA_NO_UADE", "1"}};
    auto r =
        util::run(elvoria::testing::offline({(prefix / "bin/elvoria").string(), "--check"}), o);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const std::string text = read_text(dir.path() / "xdg" / "Elvoria" / "diagnostic.txt");
    // Only the first line is compared. The prefix is resolved with canonical() so that a symbolic
    // link in the temporary path does not make the two differ.
    EXPECT_EQ(text.substr(0, text.find('\n')), "Elvoria 0.13.0 (installed by cmake --install in " +
                                                   fs::canonical(prefix).string() + ")");
}
