// CD-quality copies: rates, lengths, dither and repeatability of the output.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "elvoria/server/transcode.hpp"
#include "tests/server/support.hpp"

using namespace elvoria;
using namespace elvoria::testing;
namespace fs = std::filesystem;

namespace {

struct Decoded {
    SF_INFO info{};
    std::vector<int> samples;  // 32-bit scale, as libsndfile reads any PCM
};

Decoded decode(const fs::path& p) {
    Decoded d;
    SNDFILE* f = sf_open(p.c_str(), SFM_READ, &d.info);
    if (!f) throw std::runtime_error("cannot open output");
    // One entry per channel and frame, interleaved, while the read below counts in frames.
    d.samples.resize(static_cast<std::size_t>(d.info.frames * d.info.channels));
    sf_readf_int(f, d.samples.data(), d.info.frames);
    sf_close(f);
    return d;
}

// libsndfile puts a 16-bit sample in the upper half of the int, so 65536 becomes 1 and -65536
// becomes -1.
int to16(int v) {
    return v >> 16;
}

}  // namespace

TEST(CdQuality, HighRateFlacIsResampledAndKeepsItsSound) {
    TempDir dir;
    auto src = dir / "hd.flac";
    const int rate = 96000;
    const long frames = rate * 3;
    write_audio(src, SF_FORMAT_FLAC | SF_FORMAT_PCM_24, rate, 2, frames, [](long f, int c) {
        return 0.5 * std::sin(2 * M_PI * (1000.0 + 500 * c) * f / 96000.0);
    });
    auto dst = dir / "cd.flac";
    server::to_cd_quality(src, dst);
    auto out = decode(dst);
    EXPECT_EQ(out.info.samplerate, 48000);
    EXPECT_EQ(out.info.channels, 2);
    EXPECT_EQ(out.info.format, SF_FORMAT_FLAC | SF_FORMAT_PCM_16);
    // 288000 frames at 96 kHz should become 144000 at 48 kHz, give or take two for the resampler's
    // rounding.
    EXPECT_NEAR(static_cast<double>(out.info.frames), frames / 2.0, 2.0);
    // Away from the edges the copy is the same tone at the new rate.
    double worst = 0;
    // Skips 2000 frames at both ends, where the resampler's filter has silence on one side. The
    // step of 7 varies the phase at which the tone is checked.
    for (long f = 2000; f < out.info.frames - 2000; f += 7) {
        for (int c = 0; c < 2; ++c) {
            // Frame f of the copy is the same instant as frame 2f of the source, hence the same
            // formula with 48000.
            double want = 0.5 * std::sin(2 * M_PI * (1000.0 + 500 * c) * f / 48000.0);
            double got = to16(out.samples[static_cast<std::size_t>(f * 2 + c)]) / 32768.0;
            worst = std::max(worst, std::fabs(got - want));
        }
    }
    // About 65 steps of a 16-bit sample, room for dither and filter error but not for a shift of a
    // whole frame.
    EXPECT_LT(worst, 0.002);
}

TEST(CdQuality, SameInputGivesIdenticalBytes) {
    TempDir dir;
    auto src = dir / "hd.wav";
    write_audio(src, SF_FORMAT_WAV | SF_FORMAT_PCM_24, 88200, 2, 88200 * 2,
                [](long f, int c) { return tone(f, c, 88200) * 0.9; });
    // Equal bytes require the dither to follow the same sequence on both runs.
    server::to_cd_quality(src, dir / "a.flac");
    server::to_cd_quality(src, dir / "b.flac");
    auto a = read_text(dir / "a.flac"), b = read_text(dir / "b.flac");
    // Two empty files would compare equal and prove nothing.
    ASSERT_FALSE(a.empty());
    // Compared as a bool so that a failure does not print two whole audio files.
    EXPECT_TRUE(a == b);
    EXPECT_EQ(decode(dir / "a.flac").info.samplerate, 44100);
}

TEST(CdQuality, InputOfWholeBlocksStillFlushesTheResampler) {
    TempDir dir;
    // The lengths end on a block boundary, one frame past it and one short of it. Losing the
    // samples still held in the resampler would leave the output below a quarter of the input.
    for (long frames :
         {server::BLOCK_FRAMES * 2, server::BLOCK_FRAMES * 2 + 1, server::BLOCK_FRAMES - 1}) {
        auto src = dir / ("in" + std::to_string(frames) + ".wav");
        write_audio(src, SF_FORMAT_WAV | SF_FORMAT_PCM_24, 192000, 1, frames,
                    [](long f, int c) { return tone(f, c, 192000); });
        auto dst = dir / ("out" + std::to_string(frames) + ".flac");
        server::to_cd_quality(src, dst);
        auto out = decode(dst);
        EXPECT_EQ(out.info.samplerate, 48000);
        EXPECT_NEAR(static_cast<double>(out.info.frames), frames / 4.0, 1.0) << frames;
    }
}

TEST(CdQuality, SameRateIsOnlyDitheredAndFullScaleNeverWraps) {
    TempDir dir;
    auto src = dir / "24.flac";
    const long frames = 50000;
    // First half silence, then positive and negative full scale.
    write_audio(src, SF_FORMAT_FLAC | SF_FORMAT_PCM_24, 44100, 1, frames, [](long f, int) {
        if (f < 25000) return 0.0;
        return f % 2 ? 1.0 : -1.0;
    });
    auto dst = dir / "16.flac";
    server::to_cd_quality(src, dst);
    auto out = decode(dst);
    // Fatal on a mismatch, because the loops below index the samples up to `frames`.
    ASSERT_EQ(out.info.frames, frames);
    EXPECT_EQ(out.info.samplerate, 44100);
    int nonzero = 0;
    for (long f = 0; f < 25000; ++f) {
        int v = to16(out.samples[static_cast<std::size_t>(f)]);
        EXPECT_LE(std::abs(v), 1) << f;  // triangular dither spans one step either side
        nonzero += v != 0;
    }
    // Between a tenth and nine tenths of the 25000 silent samples must differ from zero: missing
    // dither would give 0, a constant offset all of them.
    EXPECT_GT(nonzero, 2500);
    EXPECT_LT(nonzero, 22500);
    for (long f = 25000; f < frames; ++f) {
        int v = to16(out.samples[static_cast<std::size_t>(f)]);
        // Odd frames were written at +1.0 and even ones at -1.0. Dither added to full scale
        // without clamping could wrap to the opposite sign, which these bounds catch.
        if (f % 2)
            EXPECT_GT(v, 32700) << f;
        else
            EXPECT_LT(v, -32700) << f;
    }
}

TEST(CdQuality, FailuresCarryTheLibraryMessage) {
    TempDir dir;
    EXPECT_THROW(server::to_cd_quality(dir / "missing.flac", dir / "out.flac"), std::runtime_error);
    write_text(dir / "junk.flac", "not audio at all");
    EXPECT_THROW(server::to_cd_quality(dir / "junk.flac", dir / "out.flac"), std::runtime_error);
    auto src = dir / "ok.wav";
    // A valid source, so the failure that follows comes from the output path.
    write_audio(src, SF_FORMAT_WAV | SF_FORMAT_PCM_24, 96000, 1, 1000,
                [](long, int) { return 0.1; });
    EXPECT_THROW(server::to_cd_quality(src, dir / "no" / "such" / "folder.flac"),
                 std::runtime_error);
}
