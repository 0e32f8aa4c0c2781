/*
 * Streams audio from libsndfile through a LegacyDsp into an MP3. audio_to_mp3 opens the source,
 * builds the processing from its rate and channel count, and hands encode_mp3 a reader that it
 * calls until the last pass is used up. Failures surface as exceptions, and the source handle is
 * closed on every way out.
 */
#include "elvoria/retro/mp3_encode.hpp"

#include <sndfile.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "elvoria/server/transcode_output.hpp"

namespace elvoria::retro {

namespace {

struct SfClose {
    void operator()(SNDFILE* f) const { sf_close(f); }
};
using SfHandle = std::unique_ptr<SNDFILE, SfClose>;

// With a null handle libsndfile reports the last failed open, which is how open_read uses it.
std::runtime_error sf_failure(SNDFILE* f) {
    return std::runtime_error(sf_strerror(f));
}

SfHandle open_read(const std::filesystem::path& src, bool raw, SF_INFO& info) {
    // libsndfile wants a cleared structure when it detects the format itself, but headerless data
    // has to be described in full beforehand.
    info = SF_INFO{};
    if (raw) {
        info.samplerate = RAW_RATE;
        info.channels = RAW_CHANNELS;
        info.format = SF_FORMAT_RAW | SF_FORMAT_PCM_16 | SF_ENDIAN_LITTLE;
    }
    SNDFILE* f = sf_open(src.c_str(), SFM_READ, &info);
    if (!f) throw sf_failure(nullptr);
    return SfHandle(f);
}

}  // namespace

PcmInfo pcm_info(const std::filesystem::path& src, bool raw) {
    SF_INFO info;
    SfHandle f = open_read(src, raw, info);
    return PcmInfo{info.samplerate, info.channels, static_cast<std::int64_t>(info.frames)};
}

void encode_mp3(const BlockReader& next, int rate, const std::filesystem::path& dst,
                LegacyDsp& dsp) {
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = dsp.out_channels();
    info.format = SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III;
    // Checked before the output is constructed, so an unsupported rate or channel count is
    // reported without touching `dst`.
    if (!sf_format_check(&info))
        throw std::runtime_error("MP3 " + std::to_string(rate) + " Hz, " +
                                 std::to_string(info.channels) + " canaux non pris en charge");
    server::CheckedSoundFile out(dst, info);
    // The mode must be set before the level: the level is read as a bit rate only in
    // constant mode.
    int mode = SF_BITRATE_MODE_CONSTANT;
    // This command answers 0 whether it worked or not; the read-back tells.
    sf_command(out.get(), SFC_SET_BITRATE_MODE, &mode, sizeof mode);
    if (sf_command(out.get(), SFC_GET_BITRATE_MODE, nullptr, 0) != SF_BITRATE_MODE_CONSTANT)
        throw std::runtime_error("débit constant refusé par l'encodeur MP3");
    double level = MP3_LEVEL;
    if (sf_command(out.get(), SFC_SET_COMPRESSION_LEVEL, &level, sizeof level) != SF_TRUE)
        throw sf_failure(out.get());
    std::vector<float> block;
    while (true) {
        block.clear();
        if (!next(block)) break;
        std::vector<float> done = dsp.process(block);
        const sf_count_t frames = static_cast<sf_count_t>(done.size() / dsp.out_channels());
        // A block may hold no whole frame; that isn't the end of the input, which only `next` can
        // signal.
        if (frames == 0) continue;
        out.write(done.data(), frames);
    }
    out.close();
}

PcmInfo audio_to_mp3(const std::filesystem::path& src, const std::filesystem::path& dst,
                     const DspFactory& dsp_factory, bool raw, int repeat) {
    SF_INFO info;
    SfHandle in = open_read(src, raw, info);
    // Taken now because `info` is filled again on each reopening.
    const PcmInfo facts{info.samplerate, info.channels, static_cast<std::int64_t>(info.frames)};
    LegacyDsp dsp = dsp_factory(info.samplerate, info.channels);
    // process cuts blocks into frames by its own channel count, so a mismatch would mix up the
    // channels.
    if (dsp.channels() != info.channels)
        throw std::runtime_error("le traitement attend " + std::to_string(dsp.channels()) +
                                 " canaux");
    int pass = 1;
    const int passes = std::max(repeat, 1);
    auto next = [&](std::vector<float>& block) {
        while (true) {
            block.resize(READ_FRAMES * static_cast<std::size_t>(info.channels));
            sf_count_t got =
                sf_readf_float(in.get(), block.data(), static_cast<sf_count_t>(READ_FRAMES));
            if (got < 0) throw sf_failure(in.get());
            if (got > 0) {
                // The last read of a pass is usually short; without the cut, leftover samples
                // would be encoded as sound.
                block.resize(static_cast<std::size_t>(got) *
                             static_cast<std::size_t>(info.channels));
                return true;
            }
            // Zero frames can mean the end or a failed read, and only the error state tells them
            // apart.
            if (sf_error(in.get()) != SF_ERR_NO_ERROR) throw sf_failure(in.get());
            if (pass >= passes) return false;
            // Reopening starts again at the first frame while the processing object keeps its
            // state. With `repeat` 3 the source is opened three times; 0 or less counts as 1.
            ++pass;
            in = open_read(src, raw, info);
        }
    };
    encode_mp3(next, info.samplerate, dst, dsp);
    return facts;
}

}  // namespace elvoria::retro
