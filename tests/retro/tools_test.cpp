/*
 * Checks where the converters are looked for, which command lines are built for them and how they
 * are run. Tools::locate turns a folder, a platform and a lookup function into paths, the
 * ..._command functions turn those paths into argument lists, and _run starts a list and returns
 * the exit code and both outputs. The builders are first compared word by word without starting
 * anything. Their results are then run with the installed converters, where present, and with the
 * fake ones, so a changed option has to be matched in all three places.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "elvoria/retro/formats.hpp"
#include "elvoria/retro/tools.hpp"
#include "tests/retro/fixtures.hpp"

namespace elvoria::retro {
namespace {
namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_text;

TEST(ToolLocations, EachSystemLooksWhereItsInstallersPutTheTools) {
    const fs::path d = "/opt/app/tools";
    auto none = [](const std::string&) -> std::optional<fs::path> { return std::nullopt; };
    auto found = [](const std::string& name) -> std::optional<fs::path> {
        return fs::path("/found") / name;
    };

    // found is passed here, yet all paths lie below the tools folder: on Windows the search path
    // is not used.
    auto w = Tools::locate(d, Platform::windows, found);
    EXPECT_EQ(w.openmpt, d / "libopenmpt/openmpt123/amd64/openmpt123.exe");
    EXPECT_EQ(w.sidplay, d / "sidplayfp/sidplayfp.exe");
    EXPECT_EQ(w.zxtune, d / "zxtune/zxtune123.exe");
    EXPECT_EQ(w.vgmstream, d / "vgmstream/vgmstream-cli.exe");
    EXPECT_EQ(w.wildmidi, d / "wildmidi/wildmidi.exe");

    auto m = Tools::locate(d, Platform::macos, none);
    EXPECT_EQ(m.openmpt, d / "libopenmpt/openmpt123/openmpt123");
    EXPECT_EQ(m.sidplay, d / "sidplayfp/sidplayfp");
    // The fixed Homebrew path is a fallback for a failed search; with found the search result goes
    // first.
    EXPECT_EQ(m.wildmidi, "/opt/homebrew/bin/wildmidi");
    EXPECT_EQ(Tools::locate(d, Platform::macos, found).wildmidi, "/found/wildmidi");

    auto l = Tools::locate(d, Platform::linux_like, none);
    EXPECT_EQ(l.openmpt, "/usr/bin/openmpt123");
    EXPECT_EQ(l.sidplay, "/usr/bin/sidplayfp");
    EXPECT_EQ(l.wildmidi, "/usr/bin/wildmidi");
    EXPECT_EQ(l.zxtune, d / "zxtune/zxtune123");
    EXPECT_EQ(l.vgmstream, d / "vgmstream/vgmstream-cli");
    auto lf = Tools::locate(d, Platform::linux_like, found);
    EXPECT_EQ(lf.openmpt, "/found/openmpt123");
    EXPECT_EQ(lf.zxtune, d / "zxtune/zxtune123");  // never on the search path

    // The order is the order of preference: midi_config takes the first of these files that
    // exists.
    EXPECT_EQ(l.midi_patches,
              (std::vector<fs::path>{d / "freepats/freepats.cfg", "/etc/wildmidi/wildmidi.cfg",
                                     "/etc/timidity/freepats.cfg"}));
}

TEST(ToolLocations, PresenceIsARegularFileAndMidiNeedsBothProgramAndPatches) {
    TempDir t;
    Tools tools = Tools::locate(t.path(), Platform::windows);
    EXPECT_FALSE(tools.has_zxtune());
    fs::create_directories(tools.zxtune);  // a folder of that name is not the tool
    EXPECT_FALSE(tools.has_zxtune());
    // The folder has to go before a file of the same name can be written in its place.
    fs::remove(tools.zxtune);
    write_text(tools.zxtune, "x");
    EXPECT_TRUE(tools.has_zxtune());

    // Only b.cfg is written at first, so the later answers show that a missing entry is skipped
    // and that an earlier one wins once it exists. The same Tools object gives new answers, so
    // presence is looked up on each call and not remembered.
    tools.midi_patches = {t / "a.cfg", t / "b.cfg"};
    write_text(t / "b.cfg", "dir x\n");
    EXPECT_EQ(tools.midi_config(), std::nullopt) << "no WildMIDI yet";
    write_text(tools.wildmidi, "x");
    EXPECT_EQ(tools.midi_config(), t / "b.cfg");
    write_text(t / "a.cfg", "dir y\n");
    EXPECT_EQ(tools.midi_config(), t / "a.cfg");
}

TEST(ToolCommands, EveryCommandLineIsTheToolsOwnSyntax) {
    using V = std::vector<std::string>;
    EXPECT_EQ(openmpt_help_command("o"), (V{"o", "--help"}));
    EXPECT_EQ(openmpt_info_command("o", "a.mod", true),
              (V{"o", "--info", "--banner", "0", "--", "a.mod"}));
    // "--" ends the options; without it a file called "-a.mod" would be read as a switch.
    EXPECT_EQ(openmpt_info_command("o", "-a.mod", false), (V{"o", "--info", "--", "-a.mod"}));
    EXPECT_EQ(openmpt_info_command("o", "a.mod", true, true),
              (V{"o", "--info", "--message", "--banner", "0", "--", "a.mod"}));
    // The caller gives the number of plays, while openmpt123 wants the number of repeats after the
    // first play, so 2 becomes --repeat 1.
    EXPECT_EQ(
        openmpt_render_command("o", "out.wav", "a.mod", 2, true),
        (V{"o", "--batch", "--quiet", "--banner", "0", "--no-float", "--samplerate", "44100",
           "--repeat", "1", "--end-time", "1800", "--force", "-o", "out.wav", "--", "a.mod"}));
    // With the automatic clock and no song number, the -v and -o options are left out, so that the
    // tune's own settings apply.
    EXPECT_EQ(sidplay_command("s", "t.sid", "o.wav", 90, Clock::automatic, std::nullopt),
              (V{"s", "-q", "-m", "-t90", "-f44100", "-wo.wav", "t.sid"}));
    EXPECT_EQ(sidplay_command("s", "t.sid", "o.wav", 90, Clock::pal, 3),
              (V{"s", "-q", "-m", "-vpf", "-o3", "-t90", "-f44100", "-wo.wav", "t.sid"}));
    EXPECT_EQ(sidplay_command("s", "t.sid", "o.wav", 5, Clock::ntsc, std::nullopt)[3], "-vnf");
    EXPECT_EQ(
        zxtune_index_command("z", "/m/a.spc"),
        (V{"z", "--index", "filename=index.csv,csv=[Subpath]|[Title]|[Author]|[Program]|[Date]",
           "--quiet", "/m/a.spc"}));
    // The length must be a whole number of seconds: 179.6 is rounded to 180. The piece is not an
    // option of its own but is added to the path as "?#4".
    EXPECT_EQ(zxtune_render_command("z", "abc", 179.6, "/m/a.nsf", 4),
              (V{"z", "--wav", "filename=abc", "--core-options", "plugins.default_duration=180",
                 "--quiet", "/m/a.nsf?#4"}));
    // 0.2 would round to 0, so the result is raised to 1.
    EXPECT_EQ(zxtune_render_command("z", "abc", 0.2, "/m/a.nsf", std::nullopt)[4],
              "plugins.default_duration=1");
    EXPECT_EQ(vgmstream_info_command("v", "a.brstm"), (V{"v", "-m", "-I", "a.brstm"}));
    // One loop asked for still gives -l 2, while 3 stays 3: two is the least that is passed on.
    EXPECT_EQ(vgmstream_render_command("v", "o.wav", 1, std::nullopt, "a.brstm"),
              (V{"v", "-o", "o.wav", "-l", "2", "-f", "10", "a.brstm"}));
    EXPECT_EQ(vgmstream_render_command("v", "o.wav", 3, 2, "a.brstm"),
              (V{"v", "-o", "o.wav", "-l", "3", "-f", "10", "-s", "2", "a.brstm"}));
    EXPECT_EQ(wildmidi_render_command("w", "/p.cfg", "o.wav", "a.mid"),
              (V{"w", "-c", "/p.cfg", "-o", "o.wav", "-r", "44100", "a.mid"}));
}

TEST(ToolRun, CapturesBothOutputsAndKillsAToolThatNeverEnds) {
    // The shell's read meets the end of input at once, so x is empty; with an inherited terminal
    // it would wait for a key. An exit code other than 0 is returned and not thrown.
    auto r = _run({"sh", "-c", "read x; echo out \"$x\"; echo err >&2; exit 3"});
    EXPECT_EQ(r.exit_code, 3);
    EXPECT_EQ(r.out, "out \n") << "standard input is the null device";
    EXPECT_EQ(r.err, "err\n");

    auto start = std::chrono::steady_clock::now();
    try {
        // The background sleep inherits the shell's outputs. If only the shell were killed,
        // waiting for those outputs to close could last the full 30 seconds, which the 5 second
        // bound below would catch.
        _run({"sh", "-c", "sleep 30 & sleep 30"}, std::chrono::milliseconds(300));
        FAIL() << "no time-out";
    } catch (const util::ProcessError& e) {
        EXPECT_TRUE(e.timed_out());
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));

    TempDir t;
    // pwd may print the path with symbolic links resolved, hence the comparison with the canonical
    // form.
    EXPECT_EQ(_run({"pwd"}, std::chrono::seconds(5), t.path()).out,
              fs::canonical(t.path()).string() + "\n");
    // A program that cannot be started throws, unlike one that starts and then fails.
    EXPECT_THROW(_run({(t / "missing").string()}), util::ProcessError);
}

TEST(ToolRun, LastLineIsTheLastNonEmptyOne) {
    // A line of blanks counts as empty, so the search goes back past two of them to the error
    // text.
    EXPECT_EQ(last_line("a\nerror: bad file\n\n  \n"), "error: bad file");
    EXPECT_EQ(last_line(""), "");
}

// The real Debian converters accept the command lines built for them.
class RealConverters : public ::testing::Test {
  protected:
    void SetUp() override {
        tools_ = Tools::locate(t_ / "tools", Platform::linux_like);
        if (!tools_.has_openmpt() || !tools_.has_sidplay() || !tools_.midi_config())
            GTEST_SKIP()
                << "openmpt123, sidplayfp or wildmidi with freepats missing (scripts/install-deps)";
    }
    // A missing file counts as 0 bytes, so a failed rendering shows up as a failed comparison and
    // not as an exception.
    static std::uintmax_t size_of(const fs::path& p) {
        std::error_code ec;
        auto n = fs::file_size(p, ec);
        return ec ? 0 : n;
    }
    TempDir t_;
    Tools tools_;
};

TEST_F(RealConverters, OpenmptRendersAModuleToWav) {
    write_text(t_ / "a.mod", testing::protracker("Render"));
    Formats formats(tools_, nullptr);
    auto out = t_ / "a.wav";
    // The banner switch is passed only if this openmpt123 lists it in its help, because a version
    // without it would refuse the command line.
    auto r = _run(
        openmpt_render_command(tools_.openmpt, out, t_ / "a.mod", 1, formats.openmpt_has_banner()),
        std::chrono::seconds(120));
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_GE(size_of(out), 64u);
}

TEST_F(RealConverters, SidplayfpWritesAMonoWav) {
    write_text(t_ / "a.sid", testing::psid("Tune", "Me", "1990 Us"));
    auto out = t_ / "a.wav";
    auto r = _run(sidplay_command(tools_.sidplay, t_ / "a.sid", out, 1, Clock::pal, 1),
                  std::chrono::seconds(60));
    EXPECT_EQ(r.exit_code, 0) << r.err;
    auto wav = testing::read_text(out);
    ASSERT_GT(wav.size(), 44u);
    EXPECT_EQ(wav.substr(0, 4), "RIFF");
    // Byte 22 is the low byte of the channel count in a WAV header.
    EXPECT_EQ(wav[22], 1) << "one channel";
    // After the 44-byte header, one second of 16-bit mono sound at 44100 Hz takes 44100 * 2 =
    // 88200 bytes.
    EXPECT_GE(wav.size() - 44, 44100u * 2) << "at least the second asked for";
}

TEST_F(RealConverters, WildmidiRendersWithTheFirstPatchSet) {
    // one note of a second at 120 bpm (division 480)
    std::string events = std::string("\x00\x90\x3C\x64", 4) +
                         std::string("\x83\x60\x80\x3C\x00", 5) +
                         std::string("\x00\xFF\x2F\x00", 4);
    write_text(t_ / "a.mid", testing::midi(480, events));
    auto out = t_ / "a.wav";
    auto r =
        _run(wildmidi_render_command(tools_.wildmidi, *tools_.midi_config(), out, t_ / "a.mid"),
             std::chrono::seconds(60), t_.path());
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_GE(size_of(out), 1024u);
}

// The fakes honour the same command lines as the real tools, failures included.
TEST(FakeConverters, RenderingCommandLinesWriteTheirFiles) {
    testing::FakeTools fake;
    TempDir t;
    auto tools = fake.tools();
    write_text(t / "a.nsf", "NESM\n");
    write_text(t / "b.brstm", "RSTM\n");
    write_text(t / "bad.nsf", "FAKE:fail\n");

    // zxtune123 is given a bare name, to which ".wav" is added, so the working directory decides
    // where the file lands and must be the temporary folder.
    auto r = _run(zxtune_render_command(tools.zxtune, "out", 10, t / "a.nsf", 2),
                  std::chrono::seconds(10), t.path());
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_GE(fs::file_size(t / "out.wav"), 1024u);

    r = _run(vgmstream_render_command(tools.vgmstream, t / "v.wav", 2, 1, t / "b.brstm"),
             std::chrono::seconds(10));
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_GE(fs::file_size(t / "v.wav"), 1024u);

    r = _run(zxtune_render_command(tools.zxtune, "bad", 10, t / "bad.nsf", std::nullopt),
             std::chrono::seconds(10), t.path());
    EXPECT_NE(r.exit_code, 0);
    // A failed run must leave no file behind and must put a reason on the error output, from which
    // last_line takes the message.
    EXPECT_FALSE(fs::exists(t / "bad.wav"));
    EXPECT_NE(last_line(r.err), "");

    // The -l and -f options of the real builder are missing here, so the fake exits with 64. This
    // shows that the successful runs above really tested their arguments.
    r = _run({tools.vgmstream.string(), "-o", "x.wav", t.path() / "b.brstm"},
             std::chrono::seconds(10));
    EXPECT_EQ(r.exit_code, 64) << "a wrong command line is refused";
}

}  // namespace
}  // namespace elvoria::retro
