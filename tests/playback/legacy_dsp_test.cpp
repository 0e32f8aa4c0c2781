/*
 * Checks the cleaning of user options and the audio effects built from them: channel swap, stereo
 * widening with an echo, the LED low-pass filter and clipping. The effects are fed synthetic
 * signals, such as sines, impulses, seeded noise and square waves, whose results can be worked out
 * by hand. A LegacyDsp carries echo history and filter tail from one process call to the next, so
 * a run that must start from silence needs a fresh object or a copy of an unused one. Samples are
 * interleaved floats, and widening turns mono input into stereo output.
 */
#include "elvoria/retro/legacy_dsp.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace elvoria::retro {
namespace {

TEST(LegacyOptions, CleansEveryValueToTheAllowedSet) {
    struct Case {
        const char* raw;
        const char* clock;
        const char* led;
        bool reverse;
        bool wide;
        int loops;
    };
    // Loops end up between 1 and 10: numeric text is accepted, 2.7 is cut to 2, a number too long
    // for an integer goes to 10, and text that is no number gives 1. Clock and led match in lower
    // case only, which "ON" shows by falling back to "auto"; "PAL" falls back to the default that
    // happens to be "pal". The switches go by truthiness, so 1 and "yes" turn them on while 0 and
    // an empty string do not.
    const Case cases[] = {
        {"null", "pal", "auto", false, false, 1},
        {"{}", "pal", "auto", false, false, 1},
        {R"({"loops": "3"})", "pal", "auto", false, false, 3},
        {R"({"loops": 25})", "pal", "auto", false, false, 10},
        {R"({"loops": 0})", "pal", "auto", false, false, 1},
        {R"({"loops": -4})", "pal", "auto", false, false, 1},
        {R"({"loops": "x"})", "pal", "auto", false, false, 1},
        {R"({"loops": 2.7})", "pal", "auto", false, false, 2},
        {R"({"loops": "99999999999999999999"})", "pal", "auto", false, false, 10},
        {R"({"clock": "PAL", "led": "ON"})", "pal", "auto", false, false, 1},
        {R"({"clock": "ntsc", "led": "off"})", "ntsc", "off", false, false, 1},
        {R"({"clock": "auto", "led": "on"})", "auto", "on", false, false, 1},
        {R"({"clock": 3, "led": null})", "pal", "auto", false, false, 1},
        {R"({"reverse": 1, "wide": "yes"})", "pal", "auto", true, true, 1},
        {R"({"reverse": "", "wide": 0})", "pal", "auto", false, false, 1},
        {R"({"reverse": true, "wide": false, "loops": 10})", "pal", "auto", true, false, 10},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.raw);
        LegacyOptions o = legacy_options(Json::parse(c.raw));
        EXPECT_EQ(o.clock, c.clock);
        EXPECT_EQ(o.led, c.led);
        EXPECT_EQ(o.reverse, c.reverse);
        EXPECT_EQ(o.wide, c.wide);
        EXPECT_EQ(o.loops, c.loops);
    }
}

// Steady-state gain of the LED kernel for a sine of `hz`.
double led_gain(double hz, int rate = 44100) {
    // Mono with only the LED filter on, so nothing else changes the level.
    LegacyDsp dsp(rate, 1, false, false, true);
    const std::size_t n = 20000;
    std::vector<float> in(n);
    for (std::size_t i = 0; i < n; ++i)
        in[i] = static_cast<float>(0.5 * std::sin(2 * M_PI * hz * i / rate));
    std::vector<float> out = dsp.process(in);
    double peak = 0;
    // Only the second half is measured, which leaves out the filter's start from silence. Dividing
    // by the input's amplitude of 0.5 turns the peak into a gain, and that amplitude also keeps
    // the sine well away from the clip.
    for (std::size_t i = n / 2; i < n; ++i)
        peak = std::max(peak, std::abs(static_cast<double>(out[i])));
    return peak / 0.5;
}

TEST(LedFilter, IsALowPassAt3275Hz) {
    EXPECT_NEAR(led_gain(200), 1.0, 0.01);
    EXPECT_NEAR(led_gain(3275), std::sqrt(0.5), 0.02);  // -3 dB at the corner
    EXPECT_LT(led_gain(12000), 0.1);
    // The corner stays at 3275 Hz for another sample rate, so the kernel must be computed from the
    // rate and not be a fixed table.
    EXPECT_NEAR(led_gain(3275, 48000), std::sqrt(0.5), 0.02);
}

// The fixed seed makes every run see the same samples, so a failure can be repeated.
std::vector<float> noise(std::size_t samples, unsigned seed = 7) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> u(-0.9f, 0.9f);
    std::vector<float> v(samples);
    for (auto& s : v) s = u(gen);
    return v;
}

// Takes the processor by value: each call works on its own copy and leaves the caller's state
// untouched, so one prototype can serve several comparisons.
std::vector<float> run_in_blocks(LegacyDsp dsp, const std::vector<float>& in,
                                 std::size_t block_frames) {
    std::vector<float> out;
    const std::size_t c = static_cast<std::size_t>(dsp.channels());
    // Steps in whole frames, block_frames times the channel count, so a block never splits a
    // stereo pair. The last block may be shorter: 70000 frames in blocks of 65536 leave one of
    // 4464.
    for (std::size_t pos = 0; pos < in.size(); pos += block_frames * c) {
        std::size_t end = std::min(in.size(), pos + block_frames * c);
        auto part = dsp.process(std::span<const float>(in.data() + pos, end - pos));
        out.insert(out.end(), part.begin(), part.end());
    }
    return out;
}

TEST(LegacyDsp, OutputDoesNotDependOnTheBlockSize) {
    struct Case {
        int channels;
        bool reverse, wide, led;
    };
    // Block sizes below the echo delay (529/661 frames) and the 255-frame filter tail
    // make the carried state span several blocks.
    const Case cases[] = {{2, false, false, true},
                          {1, false, true, false},
                          {2, false, true, false},
                          {2, true, true, true},
                          {1, false, true, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.channels << " ch reverse " << c.reverse << " wide "
                                          << c.wide << " led " << c.led);
        const auto in = noise(70000 * static_cast<std::size_t>(c.channels));
        LegacyDsp proto(44100, c.channels, c.reverse, c.wide, c.led);
        const auto whole = run_in_blocks(proto, in, 65536);
        // Counts frames first and then output channels: 70000 mono samples give 140000 when
        // widened, and 70000 when not.
        ASSERT_EQ(whole.size(), in.size() / c.channels * proto.out_channels());
        // With blocks of 100 frames, an echo of 529 frames reaches back over more than five
        // blocks, and with single frames the history grows one sample pair at a time.
        for (std::size_t bs : {std::size_t{1000}, std::size_t{100}, std::size_t{1}}) {
            if (bs == 1 && c.led) continue;  // too slow under the sanitizers, 100 covers it
            const auto parts = run_in_blocks(proto, in, bs);
            ASSERT_EQ(parts.size(), whole.size());
            double worst = 0;
            for (std::size_t i = 0; i < whole.size(); ++i)
                worst = std::max(worst, std::abs(static_cast<double>(whole[i]) - parts[i]));
            // The small tolerance allows for rounding that varies with the block size; history
            // lost at a block edge would show up as a far larger difference.
            EXPECT_LT(worst, 1e-5) << "block size " << bs;
        }
    }
}

TEST(LegacyDsp, MonoWideBecomesStereoWithSilentHistoryFirst) {
    LegacyDsp dsp(44100, 1, false, true, false);
    ASSERT_EQ(dsp.out_channels(), 2);
    // 661 frames are 15 ms at 44100 Hz, 661.5 with the half dropped.
    ASSERT_EQ(dsp.delay(), 661);
    const auto m = noise(3000);
    const auto out = run_in_blocks(dsp, m, 500);
    ASSERT_EQ(out.size(), 6000u);
    // Until the delay has filled there is no echo, so both sides carry the same input, already
    // scaled by 1.6 so that the level does not jump when the echo comes in.
    for (std::size_t i = 0; i < 661; ++i) {
        ASSERT_NEAR(out[2 * i], m[i] / 1.6f, 1e-6) << i;
        ASSERT_NEAR(out[2 * i + 1], m[i] / 1.6f, 1e-6) << i;
    }
    // The echo is added on the left and subtracted on the right, so it cancels when the two are
    // summed to mono. The division by 1.6 keeps the largest sum, 1 + 0.6, at full scale.
    for (std::size_t i = 661; i < 3000; ++i) {
        ASSERT_NEAR(out[2 * i], (m[i] + 0.6f * m[i - 661]) / 1.6f, 1e-6) << i;
        ASSERT_NEAR(out[2 * i + 1], (m[i] - 0.6f * m[i - 661]) / 1.6f, 1e-6) << i;
    }
}

TEST(LegacyDsp, StereoWideCrossesTheEchoBetweenChannels) {
    LegacyDsp dsp(44100, 2, false, true, false);
    ASSERT_EQ(dsp.delay(), 529);
    // An impulse on the left only: the left hears it at once, the right 12 ms later.
    std::vector<float> in(2 * 2000, 0.0f);
    in[0] = 1.0f;
    const auto out = dsp.process(in);
    // A left sample of 1 has a half-sum of 0.5 and a half-difference of 0.5, the latter scaled by
    // 0.8 to 0.4. That makes 0.72 on the left and 0.08 on the right at once. At frame 529 the
    // right gets the echo, 0.25 / 1.25 = 0.2, and the left gets none.
    EXPECT_NEAR(out[0], (0.5f + 0.4f) / 1.25f, 1e-6);
    EXPECT_NEAR(out[1], (0.5f - 0.4f) / 1.25f, 1e-6);
    EXPECT_NEAR(out[2 * 529], 0.0f, 1e-6);
    EXPECT_NEAR(out[2 * 529 + 1], 0.25f / 1.25f, 1e-6);
}

TEST(LegacyDsp, ReverseSwapsStereoAndLeavesMonoAlone) {
    const std::vector<float> stereo = {0.1f, -0.2f, 0.3f, 0.4f};
    EXPECT_EQ(LegacyDsp(44100, 2, true).process(stereo),
              (std::vector<float>{-0.2f, 0.1f, 0.4f, 0.3f}));
    const std::vector<float> mono = {0.1f, -0.2f, 0.3f};
    LegacyDsp m(44100, 1, true);
    // With one channel there is nothing to swap, so reverse alone leaves the processor inactive
    // and the samples pass through exactly as they came.
    EXPECT_FALSE(m.active());
    EXPECT_EQ(m.process(mono), mono);
}

TEST(LegacyDsp, FullScaleSquareWaveIsClipped) {
    // The filter's overshoot on the edges would go past full scale without the clip.
    for (bool wide : {false, true}) {
        LegacyDsp dsp(44100, 2, false, wide, true);
        std::vector<float> in(2 * 8820);
        // Both channels flip sign every 100 frames, which gives the filter many steep edges to
        // overshoot on.
        for (std::size_t i = 0; i < in.size() / 2; ++i)
            in[2 * i] = in[2 * i + 1] = (i / 100) % 2 ? -1.0f : 1.0f;
        const auto out = dsp.process(in);
        float lo = 0, hi = 0;
        for (float s : out) lo = std::min(lo, s), hi = std::max(hi, s);
        EXPECT_GE(lo, -1.0f);
        EXPECT_LE(hi, 1.0f);
        // Exactly 1.0 shows that the clip was reached; without this check a filter that merely
        // stayed below the ceiling would pass too.
        EXPECT_EQ(hi, 1.0f) << "the overshoot should reach the ceiling";
    }
}

TEST(LegacyDsp, KindsGetTheirOwnProcessing) {
    LegacyOptions all;
    all.reverse = true;
    all.wide = false;
    all.led = "on";
    struct Case {
        const char* kind;
        bool active;
    };
    // Reverse acts on modules and Amiga tunes only; the LED filter on modules only.
    for (const Case& c : {Case{"module", true}, Case{"amiga", true}, Case{"sid", false},
                          Case{"game", false}, Case{"stream", false}, Case{"midi", false}}) {
        SCOPED_TRACE(c.kind);
        // Wide is off at this point, as it would make other kinds active as well and hide which
        // ones react to reverse and LED.
        EXPECT_EQ(dsp_for(c.kind, all, 44100, 2).active(), c.active);
    }
    // Two stereo frames with a single sample on the left. The exact comparison works as a test for
    // filtering, because the LED filter would spread that sample and change its value.
    const std::vector<float> impulse = {1.0f, 0.0f, 0.0f, 0.0f};
    // Amiga: reversed, but never filtered.
    EXPECT_EQ(dsp_for("amiga", all, 44100, 2).process(impulse),
              (std::vector<float>{0.0f, 1.0f, 0.0f, 0.0f}));
    all.reverse = false;
    all.wide = true;
    // Widening applies to kinds that ignore reverse and LED, and it raises a mono SID to two
    // channels.
    EXPECT_EQ(dsp_for("sid", all, 44100, 1).out_channels(), 2);
    EXPECT_TRUE(dsp_for("midi", all, 44100, 2).active());
}

TEST(LegacyDsp, RejectsChannelCountsMp3CannotCarry) {
    // The constructor itself refuses the count, so a bad layout is caught before any sample is
    // processed.
    EXPECT_THROW(LegacyDsp(44100, 6), std::invalid_argument);
    EXPECT_THROW(LegacyDsp(44100, 0), std::invalid_argument);
}

}  // namespace
}  // namespace elvoria::retro
