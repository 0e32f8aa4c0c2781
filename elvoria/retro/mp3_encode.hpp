#pragma once
// Converter PCM to constant-bit-rate MP3 through libsndfile, block by block, so that a
// conversion never holds a whole tune in memory.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <vector>

#include "elvoria/retro/legacy_dsp.hpp"

namespace elvoria::retro {

// libsndfile's compression level that gives 192 kbit/s in constant bit-rate mode.
inline constexpr double MP3_LEVEL = 0.4;
inline constexpr std::size_t READ_FRAMES = 65536;
// UADE's headerless output.
inline constexpr int RAW_RATE = 44100;
inline constexpr int RAW_CHANNELS = 2;

// Fills `block` with the next interleaved frames (dsp.channels() samples each);
// false when there are no more.
using BlockReader = std::function<bool(std::vector<float>& block)>;
using DspFactory = std::function<LegacyDsp(int rate, int channels)>;

struct PcmInfo {
    int rate = 0;
    int channels = 0;
    std::int64_t frames = 0;
    double seconds() const { return rate > 0 ? static_cast<double>(frames) / rate : 0.0; }
};

// Header facts of a WAV (or of UADE's raw PCM when `raw`); throws std::runtime_error
// with libsndfile's message when the file cannot be opened as audio.
PcmInfo pcm_info(const std::filesystem::path& src, bool raw = false);

// Writes dsp.process(block) of every block to `dst` as MPEG Layer III at 192 kbit/s,
// with `rate` and the processing's output channel count. Throws std::runtime_error.
void encode_mp3(const BlockReader& next, int rate, const std::filesystem::path& dst,
                LegacyDsp& dsp);

// Encodes `src` `repeat` times end to end (at least once) into one MP3; one processing
// object runs across the joins so that the echo and the filter carry on without a click.
// Returns the facts of one pass of the source.
PcmInfo audio_to_mp3(const std::filesystem::path& src, const std::filesystem::path& dst,
                     const DspFactory& dsp_factory, bool raw = false, int repeat = 1);

}  // namespace elvoria::retro
