// Conversions on a disk that fills up: run in a copy of this program inside a private
// mount namespace, with small tmpfs folders as the caches.
#include <gtest/gtest.h>
#include <sndfile.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "elvoria/retro/renderer.hpp"
#include "elvoria/util/process.hpp"
#include "tests/playback/audio_fixtures.hpp"
#include "tests/playback/renderer_fixture.hpp"
#include "tests/playback/retro_fixtures.hpp"

namespace elvoria::retro {
namespace {

namespace fs = std::filesystem;
using elvoria::testing::CollectSink;
using elvoria::testing::fake;
using elvoria::testing::RendererFixture;

// Each case's cache and the tmpfs size it gets: just too small for what it writes.
struct Disk {
    const char* name;
    const char* size;
};
constexpr Disk DISKS[] = {
    {"mp3", "1000k"},    // a 882 KB WAV fits, the MP3 made from it does not
    {"sid", "100k"},     // ten seconds of SID need 882 KB
    {"hd", "64k"},       // the CD-quality copy needs about 300 KB
    {"module", "200k"},  // thirty seconds of module need 5 MB
    {"amiga", "100k"},   // two seconds of UADE's PCM need 345 KB
};

const char* disk_root() {
    return std::getenv("ELVORIA_FULL_DISK_ROOT");
}

std::vector<std::string> entries(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (e.is_regular_file()) names.push_back(e.path().filename().string());
    return names;
}

std::unique_ptr<Renderer> renderer_on(const char* disk, RendererFixture& f) {
    return std::make_unique<Renderer>(
        fs::path(disk_root()) / disk, [] { return 1024; }, [] { return 300; },
        [] { return Json::object(); }, [] { return 2048; }, f.conv);
}

template <class F>
void expect_render_error(F&& f, const std::string& prefix) {
    try {
        f();
        ADD_FAILURE() << "no error";
    } catch (const RenderError& e) {
        EXPECT_EQ(std::string(e.what()).rfind(prefix, 0), 0u) << e.what();
    }
}

TEST(FullDiskInside, Mp3ThatDoesNotFitIsNeverCached) {
    if (!disk_root()) GTEST_SKIP() << "run by FullDisk.NothingShortIsEverCached";
    RendererFixture f;
    f.conv.module = [](const Json&, int, const fs::path& out) {
        return std::vector<std::string>{
            fake("slow_pcm_writer"), out.string(), "wav", "882000", "882000", "0"};
    };
    auto r = renderer_on("mp3", f);
    const Json track = {{"path", "/m.mod"}, {"kind", "module"}, {"mtime", 1.0}};
    // Read as it is encoded, the MP3 breaks off where the disk filled: never a whole
    // file that is short.
    for (int attempt = 0; attempt < 2; ++attempt)
        expect_render_error(
            [&] {
                auto s = r->source(track);
                auto& src = *std::get<std::shared_ptr<server::AudioSource>>(s);
                elvoria::testing::CollectSink sink;
                src.copy(sink, 0, *src.size());
            },
            "conversion MP3 impossible : ");
    expect_render_error([&] { r->render(track); }, "conversion MP3 impossible : ");
    EXPECT_EQ(entries(r->legacy_dir()), std::vector<std::string>{});
}

TEST(FullDiskInside, SidThatDoesNotFitFailsItsListenersInsteadOfPlayingSilence) {
    if (!disk_root()) GTEST_SKIP() << "run by FullDisk.NothingShortIsEverCached";
    RendererFixture f;
    if (!f.tools.has_sidplay()) GTEST_SKIP() << "sidplayfp missing";
    elvoria::testing::write_psid(f.dir / "tone.sid");
    auto r = renderer_on("sid", f);
    const Json track = {
        {"path", (f.dir / "tone.sid").string()}, {"kind", "sid"}, {"mtime", 1.0}, {"duration", 10}};
    auto src = std::get<std::shared_ptr<server::AudioSource>>(r->source(track));
    CollectSink sink;
    expect_render_error([&] { src->copy(sink, 0, *src->size()); }, "conversion du SID impossible");
    EXPECT_LT(sink.data.size(), 200000u) << "no silence was added after what fitted";
    expect_render_error([&] { r->render(track); }, "conversion du SID impossible");
    EXPECT_EQ(entries(r->legacy_dir()), std::vector<std::string>{});
}

TEST(FullDiskInside, CdQualityCopyThatDoesNotFitIsNeverCached) {
    if (!disk_root()) GTEST_SKIP() << "run by FullDisk.NothingShortIsEverCached";
    RendererFixture f;
    elvoria::testing::write_wav(f.dir / "hi.wav",
                                elvoria::testing::sine(192000, 2, 440, 0.5, 96000), 2, 96000);
    auto r = renderer_on("hd", f);
    const Json track = {{"path", (f.dir / "hi.wav").string()},
                        {"mtime", 3.0},
                        {"sample_rate", 96000},
                        {"bits", 24}};
    for (int attempt = 0; attempt < 2; ++attempt)
        expect_render_error([&] { r->compat(track); }, "conversion HD impossible : ");
    EXPECT_EQ(entries(r->hd_dir()), std::vector<std::string>{});
}

// openmpt123 exits 0 on a full disk and fixes its header up to the bytes that fitted.
TEST(FullDiskInside, ModuleCutByAFullDiskIsAFailure) {
    if (!disk_root()) GTEST_SKIP() << "run by FullDisk.NothingShortIsEverCached";
    RendererFixture f;
    if (!f.tools.has_openmpt()) GTEST_SKIP() << "openmpt123 missing";
    elvoria::testing::write_mod(f.dir / "long.mod", 4);
    auto r = renderer_on("module", f);
    const Json track = {
        {"path", (f.dir / "long.mod").string()}, {"kind", "module"}, {"mtime", 1.0}};
    expect_render_error([&] { r->render(track); }, std::strerror(ENOSPC));
    EXPECT_EQ(entries(r->legacy_dir()), std::vector<std::string>{});
}

// UADE's PCM has no header to tell a cut file from a short tune.
TEST(FullDiskInside, AmigaTuneCutByAFullDiskBreaksItsStream) {
    if (!disk_root()) GTEST_SKIP() << "run by FullDisk.NothingShortIsEverCached";
    RendererFixture f;
    f.conv.amiga = [](const Json&, const fs::path& raw, const fs::path&, int,
                      const std::vector<std::string>&) {
        util::SpawnOptions so;
        so.capture_stderr = true;
        // Like the fake, it carries on and exits 0 when its writes fail.
        return util::spawn({fake("slow_pcm_writer"), raw.string(), "raw", "352800", "17640", "0"},
                           so);
    };
    auto r = renderer_on("amiga", f);
    const Json track = {{"path", "/m/mdat.x"}, {"kind", "amiga"}, {"mtime", 1.0}};
    auto src = std::get<std::shared_ptr<server::AudioSource>>(r->source(track));
    CollectSink sink;
    expect_render_error([&] { src->copy(sink, 0, 0); }, std::strerror(ENOSPC));
    expect_render_error([&] { r->render(track); }, std::strerror(ENOSPC));
    EXPECT_EQ(entries(r->legacy_dir()), std::vector<std::string>{});
}

TEST(FullDisk, NothingShortIsEverCached) {
    if (disk_root()) GTEST_SKIP() << "inside already";
    if (::geteuid() != 0 || !util::find_on_path("unshare"))
        GTEST_SKIP() << "needs root and unshare";
    elvoria::testing::TempDir root;
    std::string script = "set -e; cd \"$0\"";
    std::vector<std::string> argv = {"unshare", "-m", "--propagation",     "private", "/bin/sh",
                                     "-c",      "",   root.path().string()};
    for (const auto& d : DISKS) {
        fs::create_directories(root / d.name);
        script += std::string("; mount -t tmpfs -o size=") + d.size + " none " + d.name;
    }
    script +=
        "; exec /proc/" + std::to_string(::getpid()) + "/exe --gtest_filter='FullDiskInside.*'";
    argv[6] = script;
    util::RunOptions o;
    o.timeout = std::chrono::seconds(240);
    o.env = {{"ELVORIA_FULL_DISK_ROOT", root.path().string()}};
    auto res = util::run(argv, o);
    // A chroot whose root is no mount point refuses private mounts from unshare itself.
    if (res.out.empty() &&
        (res.err.find("mount") != std::string::npos || res.err.rfind("unshare:", 0) == 0))
        GTEST_SKIP() << "cannot mount here: " << res.err;
    EXPECT_EQ(res.exit_code, 0) << res.out << res.err;
    EXPECT_NE(res.out.find("[  PASSED  ] 5 tests"), std::string::npos) << res.out;
}

}  // namespace
}  // namespace elvoria::retro
