/*
 * Encodes short generated sources with audio_to_mp3, then parses or decodes the MP3 to check its
 * format and length. Each test passes a factory that receives the source's rate and channel count
 * and returns the LegacyDsp the samples go through. The channel count after that processing, not
 * that of the source, decides whether the MP3 is mono. Sources and results live in a temporary
 * folder that belongs to the test.
 */
#include "elvoria/retro/mp3_encode.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "tests/playback/audio_fixtures.hpp"
#include "tests/support/temp_dir.hpp"

namespace elvoria::retro {
namespace {

using elvoria::testing::TempDir;

TEST(EncodeMp3, ConstantBitRateAtTheProcessingsRateAndChannels) {
    struct Case {
        int rate, channels;
        bool wide;
        int version;
        bool mono;
    };
    // The second and third cases share a mono source and differ only in wide, so the change from
    // mono to stereo can come only from the processing.
    const Case cases[] = {
        {44100, 2, false, 1, false},
        {44100, 1, false, 1, true},
        {44100, 1, true, 1, false},  // a mono SID with 3D becomes stereo
        {48000, 2, false, 1, false},
    };
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << c.rate << " Hz " << c.channels << " ch wide " << c.wide);
        const auto src = dir / "in.wav";
        const auto dst = dir / "out.mp3";
        elvoria::testing::write_wav(src, elvoria::testing::sine(c.rate / 2, c.channels, 440),
                                    c.channels, c.rate);
        auto info =
            audio_to_mp3(src, dst, [&](int r, int ch) { return LegacyDsp(r, ch, false, c.wide); });
        // The result counts the frames read from the source, without the encoder's delay and
        // padding, so an exact comparison works.
        EXPECT_EQ(info.frames, c.rate / 2);
        const auto frames = elvoria::testing::mp3_frames(dst);
        // An MPEG-1 Layer III frame holds 1152 samples: half a second at 44100 Hz is 22050 / 1152,
        // about 19 frames. The lower bound also keeps the loop below from passing on an empty
        // list.
        ASSERT_GT(frames.size(), 10u);
        for (const auto& f : frames) {
            ASSERT_EQ(f.version, c.version);
            ASSERT_EQ(f.layer, 3);
            ASSERT_EQ(f.kbps, 192);
            ASSERT_EQ(f.rate, c.rate);
            ASSERT_EQ(f.mono, c.mono);
        }
    }
}

TEST(AudioToMp3, RepeatsTheSourceEndToEndThroughOneProcessing) {
    TempDir dir;
    const auto src = dir / "in.wav";
    elvoria::testing::write_wav(src, elvoria::testing::sine(44100, 2, 330), 2);
    int factories = 0;
    auto factory = [&](int r, int ch) {
        ++factories;
        return LegacyDsp(r, ch, false, true);
    };
    for (int repeat : {1, 3}) {
        SCOPED_TRACE(repeat);
        const auto dst = dir / ("out" + std::to_string(repeat) + ".mp3");
        // Reset for each repeat count, so the check below sees the calls of one conversion only.
        factories = 0;
        audio_to_mp3(src, dst, factory, false, repeat);
        // One processing object must run across all repeats. A new one for each pass would restart
        // its state at every seam.
        EXPECT_EQ(factories, 1);
        auto decoded = elvoria::testing::decode_info(dst);
        EXPECT_EQ(decoded.channels, 2);
        // The encoder adds its delay and pads the last frame.
        EXPECT_NEAR(static_cast<double>(decoded.frames), 44100.0 * repeat, 3000.0);
    }
}

TEST(AudioToMp3, ReadsUadeRawPcm) {
    TempDir dir;
    const auto src = dir / "tune.raw";
    {
        // The inner block closes the stream before the conversion, so all buffered samples are on
        // disk when the file is read.
        std::ofstream raw(src, std::ios::binary);
        for (int i = 0; i < 22050; ++i) {
            // Both expressions stay within 16 bits: the left channel runs from 0 to 19900, the
            // right from -14950 to 0.
            std::int16_t s[2] = {static_cast<std::int16_t>(i % 200 * 100),
                                 static_cast<std::int16_t>(-i % 300 * 50)};
            raw.write(reinterpret_cast<const char*>(s), sizeof s);
        }
    }
    auto info = audio_to_mp3(
        src, dir / "out.mp3", [](int r, int ch) { return LegacyDsp(r, ch); }, true, 2);
    // Raw PCM has no header, so the rate and channel count come from the raw mode itself.
    EXPECT_EQ(info.rate, 44100);
    EXPECT_EQ(info.channels, 2);
    // info.frames covers one pass of the source, while the MP3 holds both: 2 x 22050 = 44100
    // frames.
    EXPECT_EQ(info.frames, 22050);
    auto decoded = elvoria::testing::decode_info(dir / "out.mp3");
    EXPECT_NEAR(static_cast<double>(decoded.frames), 44100.0, 3000.0);
}

TEST(AudioToMp3, FailuresCarryLibsndfilesMessage) {
    TempDir dir;
    auto plain = [](int r, int ch) { return LegacyDsp(r, ch); };
    EXPECT_THROW(audio_to_mp3(dir / "missing.wav", dir / "out.mp3", plain), std::runtime_error);
    elvoria::testing::write_text(dir / "junk.wav", std::string(300, 'x'));
    EXPECT_THROW(audio_to_mp3(dir / "junk.wav", dir / "out.mp3", plain), std::runtime_error);
    elvoria::testing::write_wav(dir / "ok.wav", elvoria::testing::sine(1000, 2, 440), 2);
    // Caught by hand rather than with EXPECT_THROW because the message must be looked at too.
    try {
        audio_to_mp3(dir / "ok.wav", dir / "no-such-dir" / "out.mp3", plain);
        FAIL() << "writing into a missing folder succeeded";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()), "");
    }
}

}  // namespace
}  // namespace elvoria::retro
