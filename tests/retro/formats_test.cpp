/*
 * Checks how Formats decides what kind of music a path holds and what it asks the converters to
 * find out. The free parsers for times, subsong numbers and format lists come first. The Detection
 * fixture then writes small files to a temporary folder and passes their paths to kind_of, whose
 * answer is handed on to codec_of and _display_name. Later tests build Formats around no
 * converter, a scripted one or the installed one. What a converter says about itself is shared
 * between objects of one process, yet has to stay tied to the converter it came from.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "elvoria/retro/formats.hpp"
#include "elvoria/retro/uade.hpp"
#include "tests/retro/fixtures.hpp"

namespace elvoria::retro {
namespace {
namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_text;

TEST(ParseTime, FoldsColonSeparatedParts) {
    // Each colon multiplies what came before by 60: 3 * 60 + 25.12 = 205.12, and 1:00:00 becomes
    // (1 * 60 + 0) * 60 + 0 = 3600.
    EXPECT_DOUBLE_EQ(_parse_time("03:25.120"), 205.12);
    EXPECT_DOUBLE_EQ(_parse_time("3:25"), 205);
    EXPECT_DOUBLE_EQ(_parse_time("1:00:00"), 3600);
    EXPECT_DOUBLE_EQ(_parse_time("42.5"), 42.5);
    // Unreadable text gives 0 rather than an error, so a caller cannot tell it from a real time of
    // zero.
    for (const char* bad : {"", "3:x", "3::1", "abc", "1.2.3", "-1:00", ":"})
        EXPECT_EQ(_parse_time(bad), 0) << bad;
}

TEST(RealSubsong, AddsTheOffsetOnlyForMultiPieceFiles) {
    // Subsong 0 means that no piece was chosen, so the offset of 5 is ignored and nothing is
    // returned.
    EXPECT_EQ(real_subsong(Json{{"subsong", 0}, {"sub_offset", 5}}), std::nullopt);
    EXPECT_EQ(real_subsong(Json::object()), std::nullopt);
    EXPECT_EQ(real_subsong(Json{{"subsong", 2}}), 2);
    // 1 + -1 = 0 is returned as a value: the test for "no piece" looks at the subsong before the
    // offset is added, not at the sum.
    EXPECT_EQ(real_subsong(Json{{"subsong", 1}, {"sub_offset", -1}}), 0);
}

TEST(ModuleFormats, TakesTheCommaListAfterTheMarker) {
    // The list may run over several lines. Entries are trimmed and lower-cased, and the blank one
    // between two commas is dropped.
    EXPECT_EQ(
        parse_module_formats("usage...\n Supported file formats: \n    MOD, s3m,\n xm , ,it\n"),
        (std::set<std::string>{"mod", "s3m", "xm", "it"}));
    EXPECT_TRUE(parse_module_formats("no list here").empty());
}

// Detection with every tool present: real openmpt123 and sidplayfp, fake zxtune123 and
// vgmstream-cli, WildMIDI with freepats, and a UADE that declares a few formats.
class Detection : public ::testing::Test {
  protected:
    // The order matters: the UADE folder is written before the bridge that is pointed at it, and
    // Formats takes a plain pointer to that bridge. After a skip uade_ and formats_ stay null,
    // which is harmless because the test body does not run.
    void SetUp() override {
        tools_ = fake_.tools();
        if (!tools_.has_openmpt() || !tools_.has_sidplay() || !tools_.midi_config())
            GTEST_SKIP() << "Debian converters missing (scripts/install-deps)";
        testing::make_uade_prefix(t_ / "uade", "# players\nprefixes=mdat,smpl,sid,dat,tfmx\n");
        uade_ = std::make_unique<UadeBridge>(
            testing::uade_options(t_.path(), {{"ELVORIA_UADE_PREFIX", (t_ / "uade").string()}}));
        formats_ = std::make_unique<Formats>(tools_, uade_.get());
    }
    fs::path file(const std::string& name, const std::string& content = "") {
        auto p = t_ / "music" / name;
        write_text(p, content);
        return p;
    }
    testing::FakeTools fake_;
    TempDir t_;
    Tools tools_;
    std::unique_ptr<UadeBridge> uade_;
    // Declared after uade_ and therefore destroyed before it, so the plain pointer inside never
    // outlives the bridge.
    std::unique_ptr<Formats> formats_;
};

TEST_F(Detection, KindCodecAndDisplayNameFollowNameAndMagic) {
    // An empty kind means the file is not playable, and codec and shown are then not compared. The
    // content is a std::string because a SID header holds zero bytes, at which a C string would
    // end.
    struct Case {
        const char* name;
        std::string content;
        std::optional<std::string> kind;
        const char* codec;
        const char* shown;
    };
    const std::string sid = testing::psid("T", "A", "1990");
    const std::string rsid = testing::psid("T", "A", "1990", 1, 1, "RSID");
    // Several rows come in pairs that differ in content alone. A .sid with the PSID magic is a C64
    // tune, one without it falls to the Amiga format SidMon, and a .dat counts only with a SID
    // magic, even though the UADE list declares "dat". MOD.tune and tune.mod show that the format
    // may stand before or after the name. The byte E9 alone is not valid UTF-8, so it is shown as
    // U+FFFD.
    const std::vector<Case> cases{
        {"Song.MP3", "", "audio", "MP3", "Song"},
        {"notes.txt", "", std::nullopt, "", ""},
        {"cover.jpg", "", std::nullopt, "", ""},
        {"Thumbs.db", "", std::nullopt, "", ""},
        {"desktop.ini", "", std::nullopt, "", ""},
        {"x.psflib", "PSF", std::nullopt, "", ""},
        {"Tune.SID", sid, "sid", "SID", "Tune"},
        {"SidMon.sid", "not a psid", "amiga", "SIDMON", "SidMon"},
        {"tune.dat", rsid, "sid", "DAT", "tune"},
        {"other.dat", "data", std::nullopt, "", ""},
        {"music.dsf", "XXXX", std::nullopt, "", ""},
        {"good.dsf", "PSF\x12", "game", "DSF", "good"},
        {"level.spc", "", "game", "SPC", "level"},
        {"theme.brstm", "", "stream", "BRSTM", "theme"},
        {"song.mid", "", "midi", "MID", "song"},
        {"MOD.tune", "", "module", "MOD", "tune"},
        {"tune.mod", "", "module", "MOD", "tune"},
        {"dance.it", "", "module", "IT", "dance"},
        {"mdat.Title", "", "amiga", "MDAT", "Title"},
        {"song.tfmx", "", "amiga", "TFMX", "song"},
        {"README", "", std::nullopt, "", ""},
        {"strange.xyz", "", std::nullopt, "", ""},
        {"caf\xe9.mod", "", "module", "MOD", "caf\xef\xbf\xbd"},
    };
    for (const auto& c : cases) {
        auto p = file(c.name, c.content);
        auto kind = formats_->kind_of(p);
        EXPECT_EQ(kind, c.kind) << c.name;
        if (kind && c.kind) {
            EXPECT_EQ(formats_->codec_of(p, *kind), c.codec) << c.name;
            EXPECT_EQ(formats_->_display_name(p, *kind), c.shown) << c.name;
        }
    }
}

TEST_F(Detection, ReadsFilesOnlyWhereTheNameCannotDecide) {
    // The counter is compared with its earlier value, so the test relies on differences and not on
    // a start at zero.
    auto before = formats_->detection_reads();
    for (const char* name : {"a.mp3", "b.mod", "c.spc", "d.mid", "e.brstm", "f.txt", "mdat.g"})
        formats_->kind_of(file(name));
    EXPECT_EQ(formats_->detection_reads(), before);
    for (const char* name : {"a.sid", "b.dat", "c.dsf"}) formats_->kind_of(file(name, "PSID"));
    // One read for each of the three names: .sid, .dat and .dsf are shared by unrelated formats,
    // so the first bytes must decide.
    EXPECT_EQ(formats_->detection_reads(), before + 3);
    // A missing file is simply not a SID; a FIFO is never opened for reading (it would
    // block until someone writes).
    EXPECT_EQ(formats_->kind_of(t_ / "nowhere" / "x.dsf"), std::nullopt);
    // mkfifo creates no parent folders; "music" exists because file() has already written there.
    // If a pipe were opened for reading in the normal way, the test would hang instead of failing.
    ASSERT_EQ(mkfifo((t_ / "music" / "pipe.sid").c_str(), 0600), 0);
    EXPECT_EQ(formats_->kind_of(t_ / "music" / "pipe.sid"), "amiga")
        << "no PSID magic: a SidMon name";
    ASSERT_EQ(mkfifo((t_ / "music" / "pipe.dat").c_str(), 0600), 0);
    EXPECT_EQ(formats_->kind_of(t_ / "music" / "pipe.dat"), std::nullopt);
    // The tag readers must keep the same rule as kind_of: with nothing read from the pipe, the
    // title comes from the file name.
    EXPECT_EQ(formats_->read_sid_tags(t_ / "music" / "pipe.sid", nullptr, 180)["title"], "pipe");
    ASSERT_EQ(mkfifo((t_ / "music" / "pipe.spc").c_str(), 0600), 0);
    EXPECT_EQ(formats_->read_game_tags(t_ / "music" / "pipe.spc")["duration"], 0.0);
}

TEST_F(Detection, AmigaTagsNameTheFormat) {
    auto tags = formats_->read_amiga_tags(file("mdat.Title"));
    EXPECT_EQ(tags["title"], "Title");
    EXPECT_EQ(tags["genre"], "Amiga MDAT");
    EXPECT_EQ(tags["duration"], 0.0);
    // The genre is "Amiga " plus the codec, and for a .sid without the magic that codec is SIDMON,
    // not SID.
    EXPECT_EQ(formats_->read_amiga_tags(file("x.sid", "nope"))["genre"], "Amiga SIDMON");
}

TEST(DetectionWithoutTools, EachKindNeedsItsConverter) {
    TempDir t;
    // The Windows layout looks only below the given folder, so converters installed on the test
    // machine cannot slip in.
    Tools none = Tools::locate(t / "tools", Platform::windows);  // nothing installed there
    // A patch set alone is not enough: d.mid stays without a kind because the WildMIDI program is
    // absent.
    none.midi_patches = {"/etc/timidity/freepats.cfg"};
    Formats formats(none, nullptr);
    write_text(t / "a.sid", testing::psid("T", "A", "1990"));
    for (const char* name : {"a.sid", "b.spc", "c.brstm", "d.mid", "e.mod", "MOD.x", "mdat.y"}) {
        // Keeps a.sid as written above, with a valid header, so that it is refused for want of a
        // converter and not for its content.
        if (!fs::exists(t / name)) write_text(t / name, "");
        EXPECT_EQ(formats.kind_of(t / name), std::nullopt) << name;
    }
    // Plain audio needs no converter, and the name alone decides: a.flac does not exist on disk.
    EXPECT_EQ(formats.kind_of(t / "a.flac"), "audio");
    EXPECT_TRUE(formats.module_extensions().empty());
}

TEST(ModuleBanner, LearntFromTheHelpText) {
    TempDir t;
    // An openmpt123 whose help lists --banner gets "--banner 0"; it logs its arguments.
    auto tool = t / "openmpt123";
    const std::string args = (t / "args").string();
    // Every call appends its arguments to a log, which the end of the test compares in full. Only
    // --help prints the format list; other calls print a title line.
    write_text(tool, "#!/bin/sh\necho \"$*\" >>" + args +
                         "\nif [ \"$1\" = --help ]; then echo ' --banner n  Set banner';"
                         " echo 'Supported file formats:'; echo ' mod, xm'; exit 0; fi\n"
                         "echo 'Title......: Fake'\n");
    fs::permissions(tool, fs::perms::owner_all);
    Tools tools =
        Tools::locate(t / "tools", Platform::linux_like,
                      [&](const std::string&) -> std::optional<fs::path> { return tool; });
    Formats formats(tools, nullptr);
    EXPECT_TRUE(formats.openmpt_has_banner());
    EXPECT_EQ(formats.module_extensions(), (std::set<std::string>{"mod", "xm"}));
    write_text(t / "a.mod", "x");
    EXPECT_EQ(formats.read_module_tags(t / "a.mod")["title"], "Fake");
    // A second object of the same process asks no more.
    EXPECT_EQ(Formats(tools, nullptr).module_extensions().size(), 2u);
    // One --help serves the banner question, both format lists and the second object, and the
    // switch learnt from it appears in the --info call.
    EXPECT_EQ(testing::read_text(t / "args"),
              "--help\n--info --banner 0 -- " + (t / "a.mod").string() + "\n");

    // The real Debian 12 openmpt123 has no such switch.
    Formats real(Tools::locate(t / "tools", Platform::linux_like), nullptr);
    // Runs in the same process as the scripted tool, so its answer for the banner and the formats
    // must not be reused here.
    if (real.tools().has_openmpt()) {
        EXPECT_FALSE(real.openmpt_has_banner());
        EXPECT_TRUE(real.module_extensions().count("mod"));
        EXPECT_TRUE(real.module_extensions().count("it"));
    }
}

TEST(ModuleFormatsConcurrency, FirstCallersOnManyThreadsAgree) {
    TempDir t;
    auto tool = t / "openmpt123";
    // The pause keeps the first query running while the other threads arrive, so that they meet an
    // answer that is not ready yet.
    write_text(tool,
               "#!/bin/sh\nsleep 0.2; echo 'Supported file formats:'; echo ' mod, s3m, xm'\n");
    fs::permissions(tool, fs::perms::owner_all);
    Formats formats(
        Tools::locate(t / "tools", Platform::linux_like,
                      [&](const std::string&) -> std::optional<fs::path> { return tool; }),
        nullptr);
    std::vector<std::thread> threads;
    // Sized before the threads start and never resized; each thread writes its own element, so no
    // lock is needed, and the results are read after all joins.
    std::vector<std::set<std::string>> seen(8);
    for (std::size_t i = 0; i < seen.size(); ++i)
        threads.emplace_back([&, i] { seen[i] = formats.module_extensions(); });
    for (auto& th : threads) th.join();
    for (const auto& s : seen) EXPECT_EQ(s, (std::set<std::string>{"mod", "s3m", "xm"}));
}

}  // namespace
}  // namespace elvoria::retro
