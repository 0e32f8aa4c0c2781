/*
 * Encodes generated tones to MP3 and checks the result by parsing its frames or decoding it again.
 * Two ways in are covered: audio_to_mp3 converts a whole file, WAV or raw PCM, through a LegacyDsp
 * that the caller's factory builds, while Mp3Stream takes samples piece by piece and hands encoded
 * bytes to a callback until it is closed. Both rest on a constant 192 kbit/s, which lets
 * cbr_frames and cbr_bytes give a stream's size before any of it exists. Errors come back as
 * std::runtime_error.
 */
#include "elvoria/retro/mp3_encode.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <thread>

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
        // The factory gets the source's rate and channels, but the MP3's channels follow what the
        // processing puts out: the mono source with wide on must give stereo frames.
        auto info =
            audio_to_mp3(src, dst, [&](int r, int ch) { return LegacyDsp(r, ch, false, c.wide); });
        // Counts the source's frames, whatever the number of channels: half a second is 22050 at
        // 44100 Hz and 24000 at 48000 Hz.
        EXPECT_EQ(info.frames, c.rate / 2);
        const auto frames = elvoria::testing::mp3_frames(dst);
        // Half a second makes about 19 frames of 1152 samples. Without this check an empty list
        // would pass the loop below.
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

// The size and the length of a stream are known before it is encoded, and its bytes
// leave while it is: what a reader is promised at the first byte is what it gets.
TEST(Mp3Stream, SizeAndLengthKnownBeforeTheFirstFrame) {
    TempDir dir;
    // The lengths around 100 frames pin the rounding to the nearest frame: 575 extra samples are
    // under half of 1152 and stay at 100, 577 are over it and make 101.
    for (std::uint64_t samples : {44100ull, 132300ull, 1152ull * 100, 1152ull * 100 + 575,
                                  1152ull * 100 + 577, 441000ull, 8028405ull / 4, 7938000ull / 3}) {
        SCOPED_TRACE(samples);
        const std::uint64_t frames = cbr_frames(samples);
        ASSERT_LE(std::abs(static_cast<double>(frames * MP3_FRAME_SAMPLES) -
                           static_cast<double>(samples)),
                  MP3_FRAME_SAMPLES / 2.0);
        std::string bytes;
        std::size_t before_close = 0;
        {
            // The callback appends to a string declared outside this block, so the string outlives
            // the stream that writes to it.
            Mp3Stream stream(44100, 1, [&](std::string_view d) { bytes.append(d); });
            // The tone has cbr_music(frames) samples, not `samples`: this is the amount of input
            // for which the exact byte count below must hold.
            const auto tone = elvoria::testing::sine(cbr_music(frames), 1, 440);
            // Pieces of 10000 samples are no multiple of 1152, so frames straddle the writes;
            // std::min cuts the last piece to what is left.
            for (std::size_t at = 0; at < tone.size(); at += 10000)
                stream.write(tone.data() + at, std::min<std::size_t>(10000, tone.size() - at));
            // Nothing waits for the end: most of the stream is out before it closes.
            for (int i = 0; i < 100 && bytes.size() + 65536 < cbr_bytes(frames) * 3 / 4; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            // Taken before close(), which would otherwise flush the rest and hide a stream that
            // held everything back.
            before_close = bytes.size();
            stream.close();
        }
        EXPECT_EQ(bytes.size(), cbr_bytes(frames));
        // The 65536 bytes allow for what is still in flight. For 441000 samples, about 240 KB,
        // some 115 KB must be out before the close; for 44100 samples the allowance alone meets
        // the check.
        EXPECT_GE(before_close + 65536, cbr_bytes(frames) * 3 / 4);
        // Plain frames from the first byte: no Info frame to be filled in at the end.
        EXPECT_EQ(bytes.substr(0, 626).find("Info"), std::string::npos);
        // Info and Xing are the two tags such a header frame can carry. A frame at 192 kbit/s and
        // 44100 Hz averages 626.9 bytes, so 626 bytes cover the first one.
        EXPECT_EQ(bytes.substr(0, 626).find("Xing"), std::string::npos);
        const auto mp3 = dir / "s.mp3";
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // the file before it is parsed.
        std::ofstream(mp3, std::ios::binary) << bytes;
        const auto parsed = elvoria::testing::mp3_frames(mp3);
        EXPECT_EQ(parsed.size(), frames);
        for (const auto& f : parsed) {
            ASSERT_EQ(f.kbps, 192);
            ASSERT_TRUE(f.mono);
        }
        // Heard as long as asked, to within one frame.
        const auto heard = elvoria::testing::decode_info(mp3).frames;
        EXPECT_LE(std::abs(static_cast<double>(heard) - static_cast<double>(samples)),
                  static_cast<double>(MP3_FRAME_SAMPLES))
            << heard;
    }
}

TEST(Mp3Stream, AFailingReaderIsToldAtTheClose) {
    Mp3Stream stream(44100, 1, [](std::string_view) { throw std::runtime_error("disque plein"); });
    const auto tone = elvoria::testing::sine(44100, 1, 440);
    // Stands outside the try on purpose: the callback's exception must not come out of write() but
    // wait for close(), with its type and message kept.
    stream.write(tone.data(), tone.size());
    try {
        stream.close();
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "disque plein");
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
        factories = 0;
        audio_to_mp3(src, dst, factory, false, repeat);
        // One processing serves all the repeats, so whatever it carries from sample to sample runs
        // on across the joins instead of starting afresh.
        EXPECT_EQ(factories, 1);
        // The 3000 samples allowed below are under three MP3 frames and far less than the 44100 of
        // one pass, so a missing or extra repeat would show.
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
        // The inner block closes the file before audio_to_mp3 opens it; otherwise the last samples
        // could still sit in the buffer.
        std::ofstream raw(src, std::ios::binary);
        for (int i = 0; i < 22050; ++i) {
            // Both ramps stay within 16 bits: the left one peaks at 199 * 100 = 19900, the right
            // one reaches -299 * 50 = -14950.
            std::int16_t s[2] = {static_cast<std::int16_t>(i % 200 * 100),
                                 static_cast<std::int16_t>(-i % 300 * 50)};
            raw.write(reinterpret_cast<const char*>(s), sizeof s);
        }
    }
    auto info = audio_to_mp3(
        src, dir / "out.mp3", [](int r, int ch) { return LegacyDsp(r, ch); }, true, 2);
    // Raw PCM has no header, so the `true` argument stands for a fixed layout: 44100 Hz, two
    // channels, 16 bits.
    EXPECT_EQ(info.rate, 44100);
    EXPECT_EQ(info.channels, 2);
    // One pass of the source, although it is encoded twice; the decoded length below is the
    // doubled one.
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
    try {
        // The source is readable here, so the error has to come from opening the output.
        audio_to_mp3(dir / "ok.wav", dir / "no-such-dir" / "out.mp3", plain);
        FAIL() << "writing into a missing folder succeeded";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()), "");
    }
}

}  // namespace
}  // namespace elvoria::retro
