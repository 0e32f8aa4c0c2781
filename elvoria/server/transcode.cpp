/*
 * Decides which tracks need a reduced copy and writes that copy as 16-bit FLAC. needs_compat()
 * reads the track record, while to_cd_quality() goes by the opened file. The conversion runs block
 * by block: read as floats, resample if the rate changes, add dither, clamp, write. Failures are
 * thrown, and the output is closed explicitly only once the whole source has gone through.
 */
#include "elvoria/server/transcode.hpp"

#include <sndfile.h>
#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "elvoria/server/transcode_output.hpp"
#include "elvoria/util/text.hpp"

namespace elvoria::server {
namespace fs = std::filesystem;

namespace {

constexpr float LSB = 1.0f / 32768.0f;

// Missing, non-numeric and non-finite values become 0, so an unknown bit depth does not by itself
// call for a copy.
long number_or_zero(const Json& track, const char* key) {
    auto it = track.find(key);
    if (it == track.end() || !it->is_number()) return 0;
    double v = it->get<double>();
    return std::isfinite(v) ? static_cast<long>(v) : 0;
}

struct SfCloser {
    void operator()(SNDFILE* f) const { sf_close(f); }
};
using SfPtr = std::unique_ptr<SNDFILE, SfCloser>;

struct SoxrCloser {
    void operator()(soxr_t s) const { soxr_delete(s); }
};
using SoxrPtr = std::unique_ptr<std::remove_pointer_t<soxr_t>, SoxrCloser>;

// Uniform floats in [0, 1) from a fixed seed: 24 random bits each, so 1.0 can never
// come out of rounding.
class Uniform {
  public:
    float next() { return static_cast<float>(gen_() >> 8) * (1.0f / 16777216.0f); }

  private:
    // Each conversion makes its own generator, so the same samples get the same noise every time.
    std::mt19937 gen_{0};
};

}  // namespace

bool needs_compat(const Json& track) {
    std::string kind = "audio";
    if (auto it = track.find("kind"); it != track.end() && it->is_string())
        kind = it->get<std::string>();
    std::string path;
    if (auto it = track.find("path"); it != track.end() && it->is_string())
        path = it->get<std::string>();
    return needs_compat(kind, path, number_or_zero(track, "sample_rate"),
                        number_or_zero(track, "bits"));
}

bool needs_compat(std::string_view kind, std::string_view path, long sample_rate, long bits) {
    if (kind != "audio") return false;
    // Ignores ASCII case in the path only, so suffixes must be passed in lower case: "Song.FLAC"
    // matches ".flac".
    auto ends = [&](std::string_view suffix) {
        if (path.size() < suffix.size()) return false;
        auto tail = path.substr(path.size() - suffix.size());
        for (std::size_t i = 0; i < suffix.size(); ++i) {
            char c = tail[i];
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            if (c != suffix[i]) return false;
        }
        return true;
    };
    if (!ends(".flac") && !ends(".wav")) return false;
    return sample_rate > MAX_RATE || bits > 16;
}

int target_rate(int rate) {
    if (rate <= MAX_RATE) return rate;
    // Above MAX_RATE, multiples of 44100 stay in their family, which keeps the ratio simple: 88200
    // gives 44100, while 96000 gives 48000.
    return rate % 44100 == 0 ? 44100 : 48000;
}

void to_cd_quality(const fs::path& src, const fs::path& dst) {
    Uniform uniform;
    SF_INFO in_info{};
    SfPtr in(sf_open(src.c_str(), SFM_READ, &in_info));
    if (!in) throw std::runtime_error(sf_strerror(nullptr));
    const int channels = in_info.channels;
    const int rate_in = in_info.samplerate;
    if (channels <= 0 || rate_in <= 0) throw std::runtime_error("format audio invalide");
    const int rate_out = target_rate(rate_in);

    SoxrPtr resampler;
    // A source that is only too deep, such as 24 bits at an accepted rate, gets no resampler, and
    // its blocks go straight to emit().
    if (rate_out != rate_in) {
        soxr_error_t err = nullptr;
        soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
        soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
        resampler.reset(soxr_create(rate_in, rate_out, static_cast<unsigned>(channels), &err, &io,
                                    &quality, nullptr));
        if (err) throw std::runtime_error(err);
    }

    SF_INFO out_info{};
    out_info.samplerate = rate_out;
    out_info.channels = channels;
    out_info.format = SF_FORMAT_FLAC | SF_FORMAT_PCM_16;
    // Opened after the source and the resampler have been checked, so a failure in either leaves
    // `dst` untouched.
    CheckedSoundFile out(dst, out_info);

    const auto ch = static_cast<std::size_t>(channels);
    std::vector<float> block(static_cast<std::size_t>(BLOCK_FRAMES) * ch);
    const double ratio = static_cast<double>(rate_out) / rate_in;
    // Room for one block at the new rate plus 1024 spare frames. At 96000 to 48000 the ratio is
    // 0.5, so that is half a block plus the spare.
    std::vector<float> resampled(static_cast<std::size_t>(BLOCK_FRAMES * ratio + 1024) * ch);
    std::vector<float> produced;

    auto emit = [&](float* samples, std::size_t frames) {
        if (frames == 0) return;
        const std::size_t n = frames * ch;
        for (std::size_t i = 0; i < n; ++i) {
            float u1 = uniform.next();
            float u2 = uniform.next();
            // The difference of two uniform draws is triangular noise within one 16-bit step
            // either way, which keeps rounding error from following the signal. Draws of 0.75 and
            // 0.25 add half a step. It comes after resampling so that it is the last change before
            // rounding, apart from the clamp.
            float v = samples[i] + (u1 - u2) * LSB;
            // The upper limit is 32767/32768, the largest 16-bit value; 1.0 itself has no 16-bit
            // form.
            samples[i] = std::clamp(v, -1.0f, 1.0f - LSB);
        }
        out.write(samples, static_cast<sf_count_t>(frames));
    };

    sf_count_t total = 0;
    for (;;) {
        sf_count_t got = sf_readf_float(in.get(), block.data(), BLOCK_FRAMES);
        // A read error is not the end of the file: a copy cut there would pass for whole.
        if (got < 0 || (got < BLOCK_FRAMES && sf_error(in.get()) != SF_ERR_NO_ERROR))
            throw std::runtime_error(sf_strerror(in.get()));
        total += got;
        // A length that is an exact multiple of BLOCK_FRAMES ends with a read of 0 frames, which
        // still counts as the last block and so drains the resampler.
        const bool last = got < BLOCK_FRAMES;
        // Catches a source that stops early without a read error. The check is skipped when the
        // header gives no usable length, either 0 or SF_COUNT_MAX.
        if (last && in_info.frames > 0 && in_info.frames != SF_COUNT_MAX && total < in_info.frames)
            throw std::runtime_error("fichier source tronqué : " + std::to_string(total) +
                                     " trames sur " + std::to_string(in_info.frames));
        if (!resampler) {
            emit(block.data(), static_cast<std::size_t>(got));
        } else {
            // One block in, everything the resampler gives for it out; the last block
            // also drains what the resampler still holds.
            produced.clear();
            const std::size_t room = resampled.size() / ch;
            auto take = [&](std::size_t made) {
                produced.insert(produced.end(), resampled.begin(),
                                resampled.begin() + static_cast<std::ptrdiff_t>(made * ch));
            };
            std::size_t offset = 0;
            const auto frames = static_cast<std::size_t>(got);
            // One call may take only part of the input, so `offset` moves by what was used. A call
            // that neither takes nor gives anything would repeat forever, hence the break.
            while (offset < frames) {
                std::size_t used = 0, made = 0;
                soxr_error_t err =
                    soxr_process(resampler.get(), block.data() + offset * ch, frames - offset,
                                 &used, resampled.data(), room, &made);
                if (err) throw std::runtime_error(err);
                take(made);
                offset += used;
                if (used == 0 && made == 0) break;
            }
            if (last) {
                std::size_t made = 0;
                do {
                    // Null input tells soxr that the stream has ended, so this may only follow the
                    // last block. It repeats until a call yields no frames.
                    soxr_error_t err = soxr_process(resampler.get(), nullptr, 0, nullptr,
                                                    resampled.data(), room, &made);
                    if (err) throw std::runtime_error(err);
                    take(made);
                } while (made > 0);
            }
            emit(produced.data(), produced.size() / ch);
        }
        if (last) break;
    }
    // Reached only when each block was read and written without an exception.
    out.close();
}

}  // namespace elvoria::server
