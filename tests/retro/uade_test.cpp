/*
 * Checks the UADE bridge from its text helpers up to the child processes it starts. The first
 * tests feed strings or empty files to the parsing, path and companion functions. The Bridge
 * fixture then runs a fake uade123 from a temporary prefix, with a clock the tests move by hand,
 * so probing, retries, batch queries and playback can be seen without the real player. A bridge
 * must probe successfully before it handles names, answers queries or spawns. The last tests set
 * the platform to Windows and compare the WSL command texts, then run the integrated bundle.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "elvoria/retro/uade.hpp"
#include "tests/retro/fixtures.hpp"

namespace elvoria::retro {
namespace {
namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::TempDir;
using testing::write_text;

// Each line shows one way a list ends or loses a name. TXT is dropped as too generic, whatever its
// case, and the text after # is ignored. A blank closes the list, so "prefixes= x" yields nothing
// and ",, dat ," yields only empty pieces, which are skipped.
TEST(EagleplayerConf, PrefixesWithoutCommentsOrGenericNames) {
    auto names = parse_eagleplayer_conf(
        "SidMon1\tprefixes=sid1,smn,TXT #sidmon\n"
        "# prefixes=commented\n"
        "TFMX prefixes=mdat,tfx\tcomment\n"
        "Empty prefixes= x\n"
        "Other prefixes=,, dat ,\n");
    EXPECT_EQ(names, (std::set<std::string>{"sid1", "smn", "mdat", "tfx"}));
}

// The drive letter is lowered and becomes a folder under /mnt, with either kind of slash accepted.
// Network shares, relative paths, Linux paths and "C:rel", which has no slash after the colon,
// have no such form and must throw with the path in the message.
TEST(UadePaths, WslFormsAndShellQuoting) {
    EXPECT_EQ(windows_to_wsl("D:\\Music\\a.mod"), "/mnt/d/Music/a.mod");
    EXPECT_EQ(windows_to_wsl("c:/Users/x"), "/mnt/c/Users/x");
    for (const char* bad : {"\\\\nas\\share\\a.mod", "Music\\a.mod", "/home/a.mod", "C:rel"}) {
        try {
            windows_to_wsl(bad);
            ADD_FAILURE() << bad;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()),
                      std::string("chemin non convertible pour WSL : ") + bad);
        }
    }
    // A single quote cannot be escaped inside single quotes in a shell, so the text is closed, an
    // escaped quote is added, and the quoting is reopened.
    EXPECT_EQ(_sh_quote("it's mine.mod"), "'it'\\''s mine.mod'");
}

// Names are compared without case, either by what follows the first part or by what precedes the
// extension. "mdat.Title" finds "smpl.title" through the shared "title". "title.sng" finds
// "title.ins" by stem and "b.sng" because both end in "sng". A name without a dot has no
// companions.
TEST(UadeCompanions, SameBodyOrSameStem) {
    TempDir t;
    for (const char* n :
         {"mdat.Title", "smpl.title", "mdat.other", "title.sng", "title.ins", "b.sng", "readme"})
        write_text(t / n, "");
    auto names = [](const std::vector<fs::path>& v) {
        std::set<std::string> s;
        for (const auto& p : v) s.insert(p.filename().string());
        return s;
    };
    EXPECT_EQ(names(companions(t / "mdat.Title")), (std::set<std::string>{"smpl.title"}));
    EXPECT_EQ(names(companions(t / "title.sng")), (std::set<std::string>{"title.ins", "b.sng"}));
    EXPECT_TRUE(companions(t / "readme").empty());
    // With title.ins and b.sng this makes fourteen candidates, of which eight at most are
    // returned.
    for (int i = 0; i < 12; ++i) write_text(t / ("x" + std::to_string(i) + ".sng"), "");
    EXPECT_EQ(companions(t / "title.sng").size(), 8u);
}

// A marker line opens the block of one key, and the lines after it belong to that file. Key 3 is
// not in the map, so its block is dropped. The first piece comes from min, not cur: "cur 2 min 1
// max  4" gives 1 to 4. The line with "cur x" does not match, so that range stays 0 to 0 while the
// duration is kept.
TEST(UadeGetInfo, ParsesBlocksOfKnownKeysOnly) {
    std::map<std::string, fs::path> keys{{"0", "/m/a"}, {"1", "/m/b"}};
    auto info = parse_get_info(
        "subsongs: cur 1 min 1 max 9\n"  // before any marker: ignored
        "@@@ 0\n"
        "subsongs: cur 2 min 1 max  4\n"
        "uade: {'uade:duration': 61.5}\n"
        "@@@ 3\n"
        "subsongs: cur 1 min 1 max 7\n"
        "@@@ 1 \r\n"
        "'uade:duration' : 12\n"
        "subsongs: cur x min 1 max 2\n",
        keys);
    // The size is asserted first because operator[] would add an empty entry for a missing path.
    ASSERT_EQ(info.size(), 2u);
    EXPECT_EQ(info["/m/a"], (UadeInfo{1, 4, 61.5}));
    EXPECT_EQ(info["/m/b"], (UadeInfo{0, 0, 12}));
}

// A hostile file must not turn into millions of tracks: 65535 pieces at most, as the
// other readers allow.
TEST(UadeGetInfo, SubsongRangeIsCappedAt65535Pieces) {
    // The cap counts pieces, not the highest number, so the last one kept is min + 65535 - 1:
    // 65535 from 1, and 65539 from 5. The range 0 to 65534 already holds exactly 65535 and is left
    // alone.
    std::map<std::string, fs::path> keys{{"0", "/m/a"}, {"1", "/m/b"}, {"2", "/m/c"}};
    auto info = parse_get_info(
        "@@@ 0\nsubsongs: cur 1 min 1 max 4000000000\n"
        "@@@ 1\nsubsongs: cur 5 min 5 max 70000\n"
        "@@@ 2\nsubsongs: cur 0 min 0 max 65534\n",
        keys);
    EXPECT_EQ(info["/m/a"], (UadeInfo{1, 65535, 0}));
    EXPECT_EQ(info["/m/b"], (UadeInfo{5, 65539, 0}));
    EXPECT_EQ(info["/m/c"], (UadeInfo{0, 65534, 0})) << "exactly 65535 pieces is kept";
}

// A bridge on the Linux layout with the fake uade123 under ELVORIA_UADE_PREFIX.
class Bridge : public ::testing::Test {
  protected:
    std::unique_ptr<UadeBridge> bridge(const std::string& conf = "prefixes=mdat,smpl,tfmx\n",
                                       std::map<std::string, std::string> env = {}) {
        // An existing prefix is kept as it is, and conf is then ignored. Tests that damage the
        // prefix first, or ask for a second bridge, depend on this.
        if (!fs::exists(t_ / "uade")) testing::make_uade_prefix(t_ / "uade", conf);
        // emplace does not replace a prefix the caller has already put in env.
        env.emplace("ELVORIA_UADE_PREFIX", (t_ / "uade").string());
        auto o = testing::uade_options(t_.path(), env);
        // The clock reads now_ at each call, so a test moves time for a live bridge by changing
        // the member. The bridge must not outlive the fixture.
        o.clock = [this] { return now_; };
        return std::make_unique<UadeBridge>(o);
    }
    fs::path conf() const { return t_ / "uade" / "share" / "uade" / "eagleplayer.conf"; }
    fs::path music(const std::string& name, const std::string& content = "") {
        write_text(t_ / "music" / name, content);
        return t_ / "music" / name;
    }
    TempDir t_;
    double now_ = 36000;  // 10:00:00
};

TEST_F(Bridge, LocationsOfALinuxPrefix) {
    auto b = bridge();
    EXPECT_EQ(b->mode(), "Linux");
    EXPECT_FALSE(b->native());
    EXPECT_EQ(b->prefix(), t_ / "uade");
    EXPECT_EQ(b->uade_bin(), (t_ / "uade" / "bin" / "uade123").string());
    EXPECT_EQ(b->eagleplayer_conf(), conf().string());
    // Both halves matter to the probe: a failing test means the player is absent, a failing cat
    // means the installation is incomplete, and the output of cat is the list of formats.
    EXPECT_EQ(b->probe_script(),
              "test -x " + _sh_quote(b->uade_bin()) + " && cat " + _sh_quote(conf().string()));
    EXPECT_EQ(b->run_env(), (std::vector<std::pair<std::string, std::string>>{
                                {"LD_LIBRARY_PATH", (t_ / "uade" / "lib").string()}}));
    EXPECT_EQ(b->distro(), "Ubuntu");
    // Asking for locations and scripts must not start a probe, so the state is still unknown here.
    EXPECT_EQ(b->known_state(), std::nullopt);

    UadeBridge none(
        testing::uade_options(t_.path(), {{"ELVORIA_UADE_PREFIX", (t_ / "empty").string()}}));
    // Without a usable prefix in the environment the bridge falls back to system locations, so
    // these checks hold only on a machine that has no UADE there.
    if (!fs::exists("/usr/bin/uade123") && !fs::exists("/usr/local/bin/uade123") &&
        !fs::exists("/opt/elvoria/uade/bin/uade123")) {
        EXPECT_EQ(none.prefix(), std::nullopt);
        EXPECT_EQ(none.uade_bin(), "uade123");
        EXPECT_EQ(none.eagleplayer_conf(), "/nonexistent");
        EXPECT_TRUE(none.run_env().empty());
    }
}

// A declared name counts as a prefix ("MDAT.Title") or as an extension ("song.JC"), in any case. A
// bare "mdat" has no dot and is refused, and txt is filtered out although the configuration lists
// it.
TEST_F(Bridge, ProbeLearnsTheFormatsOnce) {
    auto b = bridge("prefixes=mdat,smpl,tfmx,txt\nJamCracker prefixes=jam,jc\n");
    EXPECT_TRUE(b->available());
    EXPECT_EQ(b->known_state(), true);
    EXPECT_EQ(b->last_error(), "");
    EXPECT_EQ(b->formats(), (std::set<std::string>{"mdat", "smpl", "tfmx", "jam", "jc"}));
    EXPECT_TRUE(b->handles("MDAT.Title"));
    EXPECT_TRUE(b->handles("song.JC"));
    EXPECT_FALSE(b->handles("mdat"));
    EXPECT_FALSE(b->handles("readme.txt"));
    EXPECT_TRUE(b->handles_extension("tfmx"));
    EXPECT_FALSE(b->handles_extension("mod"));
    fs::remove(conf());  // a success is final
    now_ += 1000;
    EXPECT_TRUE(b->available());
}

TEST_F(Bridge, AFailedProbeIsRetriedAMinuteAfterItStarted) {
    auto b = bridge("# nothing declared\n");
    EXPECT_FALSE(b->available());
    EXPECT_EQ(b->last_error(), "liste des formats UADE vide");
    // The list is repaired before the first retry, so the refusal at 30 seconds can only be the
    // remembered failure, not a new probe.
    write_text(conf(), "prefixes=mdat\n");
    now_ += 30;
    EXPECT_FALSE(b->available()) << "10:00:30 is too early";
    now_ += 31;
    EXPECT_TRUE(b->available()) << "10:01:01 probes again";
}

TEST_F(Bridge, AProbeThatTimesOutIsRepeatedByTheNextCall) {
    testing::make_uade_prefix(t_ / "uade", "");
    fs::remove(conf());
    ASSERT_EQ(mkfifo(conf().c_str(), 0600), 0);  // cat waits for a writer forever
    auto o = testing::uade_options(t_.path(), {{"ELVORIA_UADE_PREFIX", (t_ / "uade").string()}});
    o.probe_timeout = std::chrono::milliseconds(500);
    std::vector<double> times{36000, 36120};  // the probe "ends" at 10:02:00
    std::size_t call = 0;
    // The first reading is 36000 and all later ones are 36120. Counted from the start of the
    // probe, 120 seconds have passed and the next call may retry; counted from its end, none would
    // have, and the last check would fail.
    o.clock = [&] { return times[std::min(call++, times.size() - 1)]; };
    UadeBridge b(o);
    EXPECT_FALSE(b.available());
    EXPECT_EQ(b.last_error(), "UADE ne répond pas (plus de 120 s)");
    // The pipe is removed before writing, since opening it for writing would wait for a reader.
    fs::remove(conf());
    write_text(conf(), "prefixes=mdat\n");
    EXPECT_TRUE(b.available());
}

TEST_F(Bridge, MissingUadeAndSwitchedOffUade) {
    auto missing = bridge("prefixes=mdat\n");
    fs::remove(t_ / "uade" / "bin" / "uade123");
    EXPECT_FALSE(missing->available());
    // Outside Windows it is the player itself that is missing, not WSL.
    const std::string player = (t_ / "uade" / "bin" / "uade123").string();
    EXPECT_EQ(missing->last_error(), "UADE introuvable : " + player + " n'est pas installé");
    EXPECT_FALSE(missing->handles("mdat.x"));
    // Queries answer with nothing when UADE is absent, whereas spawn throws, as it has no child to
    // return.
    EXPECT_TRUE(missing->get_info({music("mdat.x")}, t_ / "st").empty());
    EXPECT_TRUE(missing->describe(music("mdat.x")).empty());
    try {
        missing->spawn(music("mdat.x"), t_ / "o.raw", t_ / "st2");
        ADD_FAILURE() << "spawn without UADE";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "UADE n'est pas installé");
    }
    {
        // Found before the language is chosen, said in the one chosen since.
        const char* saved = i18n::LANG.load();
        i18n::LANG.store("en");
        EXPECT_EQ(missing->last_error(), "UADE not found: " + player + " is not installed");
        // The language is global to the process, and other tests expect the French texts.
        i18n::LANG.store(saved);
    }

    auto off = bridge("prefixes=mdat\n", {{"ELVORIA_NO_UADE", "1"}});
    EXPECT_FALSE(off->available());
    EXPECT_EQ(off->last_error(), "désactivé (ELVORIA_NO_UADE)");
    // Unlike a failed probe, being switched off does not expire with time.
    now_ += 1e6;
    EXPECT_FALSE(off->available());

    auto o = testing::uade_options(t_.path());
    o.find_program = [](const std::string&) -> std::optional<fs::path> { return std::nullopt; };
    UadeBridge nobash(o);
    EXPECT_FALSE(nobash.available());
    EXPECT_EQ(nobash.last_error(), "bash introuvable");
}

TEST_F(Bridge, StderrOfAFailedProbeIsQuoted) {
    testing::make_uade_prefix(t_ / "uade", "");
    fs::remove(conf());  // cat fails and says why
    // The prefix already exists, so the helper does not write the removed configuration back.
    auto b = bridge();
    EXPECT_FALSE(b->available());
    EXPECT_THAT(b->last_error(),
                HasSubstr("UADE incomplet : " + conf().string() + " illisible (cat: "));
    EXPECT_THAT(b->last_error(), HasSubstr("No such file or directory)"));
}

// With no option list the arguments get --pal; a given list replaces that default, even when it is
// empty. Only recognised options pass: "--headphones" and "--pal;rm" disappear, while "--ntsc" and
// "--force-led=1" stay. Without a subsong there is no -s.
TEST_F(Bridge, ConversionArgumentsAndScript) {
    auto b = bridge();
    using V = std::vector<std::string>;
    EXPECT_EQ(b->_args("a.mod", "/o.raw", std::nullopt, 300, std::nullopt),
              (V{"--one", "--pal", "-e", "raw", "-f", "/o.raw", "-t", "1200", "-w", "300", "-y",
                 "5", "a.mod"}));
    EXPECT_EQ(b->_args("a.mod", "/o.raw", 2, 60,
                       V{"--ntsc", "--force-led=1", "--headphones", "--pal;rm"}),
              (V{"--one", "--ntsc", "--force-led=1", "-s", "2", "-e", "raw", "-f", "/o.raw", "-t",
                 "1200", "-w", "60", "-y", "5", "a.mod"}));
    auto script =
        b->_script("/st/x y", b->_args("it's mine.mod", "/c/o k.raw", std::nullopt, 300, V{}));
    EXPECT_EQ(script, "cd '/st/x y' && " + _sh_quote(b->uade_bin()) +
                          " --one -e raw -f '/c/o k.raw' -t 1200 -w 300 -y 5 'it'\\''s mine.mod'");
    EXPECT_EQ(b->_timeout(15), "timeout 15");
}

// A missing file and one the player rejects are left out of the result without spoiling the
// others. Entries are keyed by the original paths, not the staged ones, and the staging folder is
// gone afterwards.
TEST_F(Bridge, GetInfoForManyFilesInOneRun) {
    auto b = bridge();
    auto a = music("mdat.a", "SUBSONGS:1 3\nDURATION:61.5\n");
    auto c = music("mdat.c", "");
    auto bad = music("mdat.bad", "FAKE:fail\n");
    auto gone = t_ / "music" / "mdat.gone";
    auto staging = t_ / "staging";
    auto info = b->get_info({a, gone, c, bad}, staging);
    EXPECT_EQ(info.size(), 2u);
    EXPECT_EQ(info[a], (UadeInfo{1, 3, 61.5}));
    EXPECT_EQ(info[c], (UadeInfo{1, 1, 0}));
    EXPECT_FALSE(fs::exists(staging));
    EXPECT_TRUE(b->get_info({}, staging).empty());
}

TEST_F(Bridge, GetInfoSurvivesAFileThatHangs) {
    auto o = testing::uade_options(t_.path(), {{"ELVORIA_UADE_PREFIX", (t_ / "uade").string()}});
    testing::make_uade_prefix(t_ / "uade", "prefixes=mdat\n");
    // The limit applies per file: the hanging one comes first and is cut off, and the run must
    // still reach the second.
    o.info_seconds = 1;
    UadeBridge b(o);
    auto hang = music("mdat.h", "FAKE:hang\n");
    auto ok = music("mdat.o", "SUBSONGS:0 2\n");
    auto info = b.get_info({hang, ok}, t_ / "staging");
    EXPECT_EQ(info.count(hang), 0u);
    EXPECT_EQ(info[ok], (UadeInfo{0, 2, 0}));
}

TEST_F(Bridge, DescribeGivesTheSheetDetails) {
    auto b = bridge();
    auto d = b->describe(music("mdat.Song", "SUBSONGS:2 5\n"));
    EXPECT_EQ(d["playername"], "FakePlayer");
    EXPECT_EQ(d["formatname"], "Fake Format");
    EXPECT_EQ(d["modulename"], "mdat.Song");
    // The count includes both ends, 5 - 2 + 1 = 4, followed by the range; a single piece is shown
    // as a bare "1".
    EXPECT_EQ(d["subsongs"], "4 (2 à 5)");
    EXPECT_EQ(b->describe(music("mdat.one", ""))["subsongs"], "1");
    EXPECT_TRUE(b->describe(music("mdat.f", "FAKE:fail\n")).empty());
    EXPECT_TRUE(b->describe(t_ / "music" / "missing").empty());
    // describe works in a temporary folder of its own, which must be gone even after a failure.
    for (const auto& e : fs::directory_iterator(fs::temp_directory_path()))
        EXPECT_NE(e.path().filename().string().rfind("elvoria-info-", 0), 0u) << e.path();
}

TEST_F(Bridge, SpawnStagesCompanionsAndInstrumentsAndStreamsPcm) {
    auto b = bridge();
    auto song = music("it's mdat.Title", "NEEDS:smpl.title\nNEEDS:Instruments/piano.ss\n");
    music("smpl.title", "samples");
    write_text(t_ / "music" / "Instruments" / "piano.ss", "x");
    auto staging = t_ / "staging";
    auto out = t_ / "out dir" / "a.raw";
    fs::create_directories(out.parent_path());
    auto child = b->spawn(song, out, staging, 2, 300, std::vector<std::string>{"--ntsc"});
    // Stderr is drained before waiting; a child blocked on a full pipe would otherwise never exit.
    std::string err = child.read_all_stderr();
    EXPECT_EQ(child.wait(), 0) << err;
    EXPECT_EQ(last_line(err), "uade123: done");
    EXPECT_EQ(fs::file_size(out), 35280u);
    EXPECT_TRUE(fs::exists(staging / "smpl.title"));
    EXPECT_TRUE(fs::exists(staging / "Instruments" / "piano.ss"));

    // The companion is never created, so staging succeeds but the player fails, and the last line
    // of its stderr carries the reason.
    auto lonely = music("mdat.lonely", "NEEDS:smpl.lonely\n");
    auto failed = b->spawn(lonely, t_ / "b.raw", t_ / "staging2");
    std::string why = failed.read_all_stderr();
    EXPECT_NE(failed.wait(), 0);
    EXPECT_EQ(last_line(why), "uade123: missing companion smpl.lonely");

    EXPECT_THROW(b->spawn(t_ / "music" / "mdat.none", t_ / "c.raw", t_ / "staging3"),
                 fs::filesystem_error);
}

TEST_F(Bridge, WarmUpProbesInTheBackground) {
    auto b = bridge();
    b->warm_up();
    b->warm_up();
    // The state reads false while the probe runs, then its outcome.
    for (int i = 0; i < 200 && b->known_state() != true; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    EXPECT_EQ(b->known_state(), true);
}

TEST(WindowsModes, WslCommandsAndScripts) {
    TempDir t;
    auto o = testing::uade_options(t.path(), {{"ELVORIA_WSL_DISTRO", "Debian"}}, Platform::windows);
    UadeBridge wsl(o);
    EXPECT_EQ(wsl.mode(), "WSL");
    EXPECT_FALSE(wsl.native());
    EXPECT_EQ(wsl.distro(), "Debian");
    EXPECT_EQ(wsl.uade_bin(), "~/.local/bin/uade123");
    // The tilde stays outside quotes so that the shell inside WSL expands it to the home folder
    // there.
    EXPECT_EQ(wsl.probe_script(),
              "test -x ~/.local/bin/uade123 && cat ~/.local/share/uade/eagleplayer.conf");
    EXPECT_EQ(
        wsl.shell_command("true"),
        (std::vector<std::string>{"wsl.exe", "-d", "Debian", "--exec", "bash", "-lc", "true"}));
    EXPECT_EQ(wsl.host_path("D:\\Music\\a.mod"), "/mnt/d/Music/a.mod");
    EXPECT_EQ(wsl._script("C:\\Users\\me\\st",
                          wsl._args("a b.mod", wsl.host_path("C:\\c\\o.raw"), 1, 300, {})),
              "cd '/mnt/c/Users/me/st' && ~/.local/bin/uade123 --one --pal -s 1 -e raw -f "
              "'/mnt/c/c/o.raw' -t 1200 "
              "-w 300 -y 5 'a b.mod'");
    // Each file has its own folder, whose name without the slash is printed after @@@ as the key
    // parse_get_info looks up. The timeout bounds each file separately, so one that hangs does not
    // stop the loop.
    EXPECT_EQ(wsl.get_info_script("C:\\st"),
              "cd '/mnt/c/st' && for d in */; do echo \"@@@ ${d%/}\"; timeout 5 "
              "~/.local/bin/uade123 -g \"$d\"* "
              "2>/dev/null; done");
    EXPECT_TRUE(wsl.run_env().empty());
    EXPECT_FALSE(wsl.available()) << "no wsl.exe here";
    EXPECT_EQ(wsl.last_error(), "WSL n'est pas installé");
    EXPECT_EQ(UadeBridge(testing::uade_options(t.path(), {}, Platform::windows)).distro(),
              "Ubuntu");
}

TEST(WindowsModes, IntegratedBundleRunsUadeDirectly) {
    TempDir t;
    auto bundle = t / "tools" / "uade-win";
    // The tail of PATH lets the fake (a script here) find its helpers.
    auto o =
        testing::uade_options(t.path(), {{"PATH", "C:\\Windows:/usr/bin:/bin"}}, Platform::windows);
    {
        UadeBridge without(o);
        EXPECT_EQ(without.mode(), "WSL");
    }
    fs::create_directories(bundle / "bin");
    fs::create_symlink(testing::fakes_dir() / "uade123", bundle / "bin" / "uade123.exe");
    UadeBridge incomplete(o);
    EXPECT_EQ(incomplete.mode(), "intégré");
    EXPECT_TRUE(incomplete.native());
    EXPECT_FALSE(incomplete.available());
    EXPECT_THAT(incomplete.last_error(), HasSubstr("UADE intégré incomplet : "));
    EXPECT_THAT(incomplete.last_error(), HasSubstr("eagleplayer.conf : No such file or directory"));

    // A new bridge is made below because the incomplete one would keep its failed probe for a
    // minute.
    write_text(bundle / "share" / "uade" / "eagleplayer.conf", "prefixes=mdat\n");
    UadeBridge b(o);
    EXPECT_TRUE(b.available());
    auto env = b.run_env();
    ASSERT_EQ(env.size(), 2u);
    // The bundle's folder goes first, joined with the Windows separator. Linux splits the same
    // value at colons, so /usr/bin and /bin remain usable entries for the script.
    EXPECT_EQ(env[0], (std::pair<std::string, std::string>{
                          "PATH", (bundle / "bin").string() + ";C:\\Windows:/usr/bin:/bin"}));
    EXPECT_EQ(env[1],
              (std::pair<std::string, std::string>{"HOME", (t / "data" / "uade-home").string()}));
    EXPECT_TRUE(fs::is_directory(t / "data" / "uade-home"));

    // uade123.exe itself is a script here, so the integrated runs can be exercised.
    std::vector<fs::path> files;
    for (int i = 0; i < 6; ++i) {
        files.push_back(t / "m" / ("mdat.s" + std::to_string(i)));
        // File i holds i + 1 pieces, so a mix-up between files would show: files[5] must give 1 to
        // 6 and files[2] three pieces.
        write_text(files.back(), "SUBSONGS:1 " + std::to_string(i + 1) + "\n");
    }
    auto info = b.get_info(files, t / "staging");
    ASSERT_EQ(info.size(), 6u);
    EXPECT_EQ(info[files[5]], (UadeInfo{1, 6, 0}));
    EXPECT_EQ(b.describe(files[2])["subsongs"], "3 (1 à 3)");
    auto child = b.spawn(files[0], t / "o.raw", t / "st");
    child.read_all_stderr();
    EXPECT_EQ(child.wait(), 0);
    EXPECT_EQ(fs::file_size(t / "o.raw"), 35280u);
}

}  // namespace
}  // namespace elvoria::retro
