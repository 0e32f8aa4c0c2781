// A damaged source is an error, never a shorter copy.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <filesystem>

#include "elvoria/retro/renderer.hpp"
#include "tests/playback/audio_fixtures.hpp"
#include "tests/playback/renderer_fixture.hpp"

namespace elvoria::retro {
namespace {

namespace fs = std::filesystem;
using elvoria::testing::RendererFixture;

// Takes interleaved samples, so the frame count is the vector size divided by `channels`. A failed
// ASSERT here returns from this helper only, not from the calling test.
void write_flac24(const fs::path& p, const std::vector<float>& samples, int channels, int rate) {
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = SF_FORMAT_FLAC | SF_FORMAT_PCM_24;
    SNDFILE* f = sf_open(p.c_str(), SFM_WRITE, &info);
    ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
    sf_writef_float(f, samples.data(), static_cast<sf_count_t>(samples.size() / channels));
    sf_close(f);
}

// Each case writes the same valid file, damages it and asks for a compatible copy. The conversion
// must throw and leave the cache folder empty, since a leftover file could later pass for a
// finished copy.
TEST(CdQualitySource, TruncatedOrDamagedFlacIsAnErrorNotAShortCopy) {
    struct Case {
        const char* name;
        void (*damage)(const fs::path&);
    };
    const Case cases[] = {
        {"cut in half", [](const fs::path& p) { fs::resize_file(p, fs::file_size(p) / 2); }},
        {"garbage in the middle",
         [](const fs::path& p) {
             // Opening for both reading and writing keeps the existing content; `out` alone would
             // empty the file before the seek.
             std::fstream io(p, std::ios::in | std::ios::out | std::ios::binary);
             io.seekp(static_cast<std::streamoff>(fs::file_size(p) / 2));
             std::string junk(20000, '\0');
             // 7919 is odd, so the low byte runs through all 256 values before repeating: 0, 239,
             // 222 and so on.
             for (std::size_t i = 0; i < junk.size(); ++i) junk[i] = static_cast<char>(i * 7919);
             io.write(junk.data(), static_cast<std::streamsize>(junk.size()));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RendererFixture f;
        auto& r = f.make();
        const fs::path src = f.dir / "hi.flac";
        // Noise: nothing for the codec to squeeze, so the damage lands in audio frames.
        std::vector<float> noise(96000 * 2 * 3);
        // A fixed seed gives the same noise on every run, and unsigned overflow wraps by
        // definition. The shift applies after the addition, then the mask keeps 15 bits: the first
        // step gives 16838, and 16838 / 65536 - 0.25 is about 0.007. Values stay within a quarter
        // of full scale, so nothing clips.
        unsigned seed = 1;
        for (auto& s : noise)
            s = static_cast<float>((seed = seed * 1103515245 + 12345) >> 16 & 0x7fff) / 65536.0f -
                0.25f;
        write_flac24(src, noise, 2, 96000);
        c.damage(src);
        const Json track = {
            {"path", src.string()}, {"mtime", 1.0}, {"sample_rate", 96000}, {"bits", 24}};
        try {
            const fs::path out = r.compat(track);
            ADD_FAILURE() << "a copy of " << elvoria::testing::decode_info(out).frames
                          << " frames was cached";
        } catch (const RenderError& e) {
            // `rfind` with position 0 matches only at the start, so this checks the message's
            // prefix and leaves the decoder's own detail free.
            EXPECT_EQ(std::string(e.what()).rfind("conversion HD impossible : ", 0), 0u)
                << e.what();
        }
        EXPECT_TRUE(fs::is_empty(r.hd_dir()));
    }
}

}  // namespace
}  // namespace elvoria::retro
