#pragma once
// Converter PCM to constant-bit-rate MP3 through libsndfile, block by block, so that a
// conversion never holds a whole tune in memory.

#include <atomic>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <string_view>
#include <thread>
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

// What the encoder makes of a length, at MP3_LEVEL and 44.1 kHz: 1152 samples a frame,
// the first 1105 of them its own delay, and a frame of 626 bytes or 627 with the
// padding byte that keeps the rate at 192 kbit/s. A stream of a length known in
// advance can then announce its size before its first frame exists.
inline constexpr int MP3_RATE = 44100;
inline constexpr std::uint64_t MP3_FRAME_SAMPLES = 1152;
inline constexpr std::uint64_t MP3_ENCODER_DELAY = 1105;
// The frames whose playing time comes closest to `samples`.
std::uint64_t cbr_frames(std::uint64_t samples);
// Their size in bytes.
std::uint64_t cbr_bytes(std::uint64_t frames);
// How many samples of music make exactly that many frames: half a frame short of the
// last one, so that the encoder's flush stays inside it.
std::uint64_t cbr_music(std::uint64_t frames);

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

// MP3 written strictly front to back, each byte handed to `out` once and never revisited,
// so that a reader may take it while the music is still coming. libsndfile would go back
// to fill in an Info frame on a file it can seek; through a pipe it writes none, and a
// constant bit rate tells players the length from the size alone.
class Mp3Stream {
  public:
    using Out = std::function<void(std::string_view)>;
    // Throws std::runtime_error when the encoder cannot be set up.
    Mp3Stream(int rate, int channels, Out out);
    ~Mp3Stream();
    Mp3Stream(const Mp3Stream&) = delete;
    Mp3Stream& operator=(const Mp3Stream&) = delete;
    void write(const float* frames, std::size_t count);
    // Flushes the encoder and waits for `out` to have every byte; throws what failed.
    void close();

  private:
    void drain(int fd);
    struct Sf;
    Sf* sf_ = nullptr;
    int write_fd_ = -1;
    std::thread drainer_;
    std::exception_ptr failure_;  // set by the drainer, read once it is joined
    std::atomic<bool> failed_{false};
    Out out_;
};

// Encodes `src` `repeat` times end to end (at least once) into one MP3; one processing
// object runs across the joins so that the echo and the filter carry on without a click.
// Returns the facts of one pass of the source.
PcmInfo audio_to_mp3(const std::filesystem::path& src, const std::filesystem::path& dst,
                     const DspFactory& dsp_factory, bool raw = false, int repeat = 1);

}  // namespace elvoria::retro
