// Retro tracks through the running media server, with curl as the client.
#include <gtest/gtest.h>

#include <future>

#include "elvoria/retro/mp3_encode.hpp"
#include "tests/playback/renderer_fixture.hpp"
#include "tests/playback/retro_fixtures.hpp"
#include "tests/playback/served_renderer.hpp"
#include "tests/server/support.hpp"

namespace elvoria::retro {
namespace {

namespace fs = std::filesystem;
using elvoria::testing::curl;
using elvoria::testing::fake;

using elvoria::testing::ServedRenderer;

// One address, one type and the same bytes from the first request to the last: a
// player that starts during the conversion and seeks after it reads one file.
TEST(RetroRoutes, SidIsServedAsItsMp3WhileSidplayfpRunsAndAfter) {
    ServedRenderer r;
    if (!r.f.tools.has_sidplay()) GTEST_SKIP() << "sidplayfp missing";
    elvoria::testing::write_psid(r.f.dir / "tone.sid");
    r.start();
    // The duration alone fixes the size promised in the headers: 20 s at 44100 Hz is 882000
    // samples, or 765.6 frames of 1152, which cbr_frames rounds to 766.
    r.s->add(5, {{"path", (r.f.dir / "tone.sid").string()},
                 {"kind", "sid"},
                 {"mtime", 1.0},
                 {"duration", 20}});
    const std::uint64_t size = cbr_bytes(cbr_frames(20 * 44100));
    // A range well ahead of the encoder waits for it, then succeeds.
    auto ahead = std::async(std::launch::async, [&] {
        // Runs beside the whole-file request because it blocks: at 192 kbit/s, or 24000 bytes a
        // second, byte 400000 lies about 16.7 s into the tune.
        return curl(r.s->m("track/5"), {"-r", "400000-400999"});
    });
    auto whole = curl(r.s->m("track/5"));
    EXPECT_EQ(whole.status, 200);
    EXPECT_EQ(whole.header("content-type"), "audio/mpeg");
    EXPECT_EQ(whole.header("content-length"), std::to_string(size));
    EXPECT_EQ(whole.body.size(), size);
    auto part = ahead.get();
    EXPECT_EQ(part.status, 206);
    EXPECT_EQ(part.header("content-range"), "bytes 400000-400999/" + std::to_string(size));
    EXPECT_EQ(part.body, whole.body.substr(400000, 1000));
    // The last valid offset is size - 1, so a range starting at size asks for nothing that exists
    // and is refused.
    EXPECT_EQ(curl(r.s->m("track/5"), {"-r", std::to_string(size) + "-"}).status, 416);
    // Once the job is over, the same URL is the cached MP3 with those very bytes.
    r.f.renderer->render(r.s->tracks[5]);
    auto later = curl(r.s->m("track/5"), {"-r", "300000-"});
    EXPECT_EQ(later.status, 206);
    EXPECT_EQ(later.header("content-type"), "audio/mpeg");
    EXPECT_EQ(later.header("content-range"),
              "bytes 300000-" + std::to_string(size - 1) + "/" + std::to_string(size));
    EXPECT_EQ(later.body, whole.body.substr(300000));
    EXPECT_EQ(fs::file_size(r.f.renderer->output_path(r.s->tracks[5])), size);
}

TEST(RetroRoutes, AmigaStreamsChunkedAndARejectedFileBreaksTheTransfer) {
    ServedRenderer r;
    // Atomic since the test thread flips it while the converter that reads it may be called from
    // the server's side.
    std::atomic<bool> reject{false};
    r.f.conv.amiga = [&](const Json&, const fs::path& raw, const fs::path&, int,
                         const std::vector<std::string>&) {
        util::SpawnOptions so;
        so.capture_stderr = true;
        // Writes no PCM at all and exits 1 with "bad" as its message, hence capture_stderr above.
        if (reject)
            return util::spawn(
                {fake("slow_pcm_writer"), raw.string(), "raw", "0", "1", "0", "0", "1", "bad"}, so);
        // Two seconds of 16-bit stereo at 44100 Hz are 352800 bytes, written in ten steps with
        // pauses so that the request arrives while the conversion still runs.
        return util::spawn(
            {fake("slow_pcm_writer"), raw.string(), "raw", "352800", "35280", "0.05"}, so);
    };
    r.start();
    r.s->add(6, {{"path", "/m/mdat.tune"}, {"kind", "amiga"}, {"mtime", 1.0}});
    auto got = curl(r.s->m("track/6"), {"-r", "100-200"});
    EXPECT_EQ(got.status, 200) << "a range is ignored while converting";
    EXPECT_EQ(got.header("transfer-encoding"), "chunked");
    EXPECT_EQ(got.header("content-type"), "audio/wav");
    EXPECT_EQ(got.body.size(), 44u + 352800u);
    EXPECT_EQ(got.body.substr(0, 44), stream_wav_header());
    // render() returns once the MP3 is in the cache, so the next request finds a file of known
    // length and needs no chunks.
    r.f.renderer->render(r.s->tracks[6]);
    auto later = curl(r.s->m("track/6"));
    EXPECT_EQ(later.header("content-type"), "audio/mpeg");
    EXPECT_FALSE(later.has("transfer-encoding"));

    reject = true;
    // A path of its own keeps this track from being answered with the MP3 cached for the tune
    // above.
    r.s->add(7, {{"path", "/m/mdat.junk"}, {"kind", "amiga"}, {"mtime", 1.0}});
    auto broken = curl(r.s->m("track/7"));
    // The status goes out before the converter's failure is known, so it stays 200 and the client
    // has to learn of the failure from the body's missing end.
    EXPECT_EQ(broken.status, 200);
    EXPECT_NE(broken.exit_code, 0) << "no last chunk: curl sees a broken transfer";
}

TEST(RetroRoutes, AModuleThatCannotConvertIs415AndATrackerModulePlays) {
    ServedRenderer r;
    elvoria::testing::write_mod(r.f.dir / "a.mod");
    elvoria::testing::write_text(r.f.dir / "bad.mod", std::string(3000, '\x11'));
    r.start();
    r.s->add(8, {{"path", (r.f.dir / "a.mod").string()}, {"kind", "module"}, {"mtime", 1.0}});
    r.s->add(9, {{"path", (r.f.dir / "bad.mod").string()}, {"kind", "module"}, {"mtime", 1.0}});
    auto ok = curl(r.s->m("track/8"));
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(ok.header("content-type"), "audio/mpeg");
    EXPECT_EQ(ok.header("accept-ranges"), "bytes");
    // Unlike the rejected Amiga tune, this failure is known before any header is sent, so it can
    // be told as a status.
    EXPECT_EQ(curl(r.s->m("track/9")).status, 415);
}

TEST(RetroRoutes, CompatRouteServesTheCdQualityCopy) {
    ServedRenderer r;
    r.start();
    elvoria::testing::write_audio(
        r.f.dir / "hi.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_24, 96000, 2, 48000,
        [](long i, int c) { return elvoria::testing::tone(i, c, 96000); });
    r.s->add(10, {{"path", (r.f.dir / "hi.flac").string()},
                  {"kind", "audio"},
                  {"mtime", 1.0},
                  {"sample_rate", 96000},
                  {"bits", 24}});
    auto url = r.s->media->compat_url(r.s->tracks[10]);
    ASSERT_TRUE(url.has_value());
    auto got = curl(*url);
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.header("content-type"), "audio/flac");
    // Calling compat() directly must lead to the bytes the route sent; the count below shows that
    // both used one file and that no partial copy stayed behind.
    EXPECT_EQ(got.body, elvoria::testing::read_text(r.f.renderer->compat(r.s->tracks[10])));
    EXPECT_EQ(
        std::distance(fs::directory_iterator(r.f.renderer->hd_dir()), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace elvoria::retro
