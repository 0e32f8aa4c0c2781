/*
 * Writes short test sounds through libsndfile and measures audio files that come back. `sine`
 * produces interleaved samples that `write_wav` stores, while `decode_info` and `mp3_frames` look
 * at a result from two sides: the sound it decodes to, and the raw headers of its frames. Files
 * that can't be opened by libsndfile or parsed as MP3 frames raise a `runtime_error`, so a test
 * fails with a reason.
 */
#pragma once
// Tiny audio fixtures made on the spot, and a reader for the MP3 frame headers that
// the encoder writes.

#include <sndfile.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace elvoria::testing {

// A 16-bit WAV of interleaved float samples.
inline void write_wav(const std::filesystem::path& p, const std::vector<float>& samples,
                      int channels, int rate = 44100) {
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* f = sf_open(p.c_str(), SFM_WRITE, &info);
    if (!f) throw std::runtime_error(sf_strerror(nullptr));
    // libsndfile counts in frames, one sample per channel, so the number of samples is divided by
    // the channels.
    sf_writef_float(f, samples.data(), static_cast<sf_count_t>(samples.size() / channels));
    sf_close(f);
}

// Each channel is shifted by one radian from the one before, so the channels of a stereo tone
// differ and a swap or a downmix can be noticed.
inline std::vector<float> sine(std::size_t frames, int channels, double hz, double amp = 0.5,
                               int rate = 44100) {
    std::vector<float> s(frames * channels);
    for (std::size_t i = 0; i < frames; ++i)
        for (int c = 0; c < channels; ++c)
            s[i * channels + c] =
                static_cast<float>(amp * std::sin(2 * 3.14159265358979 * hz * i / rate + c));
    return s;
}

struct DecodedAudio {
    int rate = 0;
    int channels = 0;
    std::int64_t frames = 0;
};

inline DecodedAudio decode_info(const std::filesystem::path& p) {
    // libsndfile wants the format field zeroed before it opens a file for reading.
    SF_INFO info{};
    SNDFILE* f = sf_open(p.c_str(), SFM_READ, &info);
    if (!f) throw std::runtime_error(sf_strerror(nullptr));
    // Count by decoding: an MP3's header count is only an estimate.
    std::vector<float> buf(4096 * info.channels);
    std::int64_t frames = 0;
    while (sf_count_t n = sf_readf_float(f, buf.data(), 4096)) frames += n;
    sf_close(f);
    return {info.samplerate, info.channels, frames};
}

struct Mp3Frame {
    int version = 0;  // 1 for MPEG-1, 2 for MPEG-2, 25 for MPEG-2.5
    int layer = 0;
    int kbps = 0;
    int rate = 0;
    bool mono = false;
};

// Every frame header of an MP3 file, after an optional ID3v2 tag.
inline std::vector<Mp3Frame> mp3_frames(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::vector<unsigned char> d((std::istreambuf_iterator<char>(in)),
                                 std::istreambuf_iterator<char>());
    std::size_t pos = 0;
    // An ID3v2 size is stored as four bytes of 7 bits each, and excludes the 10-byte tag header.
    // Size bytes 0, 0, 2, 1 give 2 * 128 + 1 = 257, so the first frame is at 267.
    if (d.size() >= 10 && d[0] == 'I' && d[1] == 'D' && d[2] == '3')
        pos = 10 + ((d[6] & 0x7f) << 21 | (d[7] & 0x7f) << 14 | (d[8] & 0x7f) << 7 | (d[9] & 0x7f));
    static const int KBPS_V1_L3[16] = {0,   32,  40,  48,  56,  64,  80,  96,
                                       112, 128, 160, 192, 224, 256, 320, 0};
    static const int KBPS_V2_L3[16] = {0,  8,  16, 24,  32,  40,  48,  56,
                                       64, 80, 96, 112, 128, 144, 160, 0};
    static const int RATES_V1[3] = {44100, 48000, 32000};
    std::vector<Mp3Frame> frames;
    while (pos + 4 <= d.size()) {
        // A header starts with eleven set bits. There is no search for the next one: each frame
        // must begin exactly where the previous one ended.
        if (d[pos] != 0xff || (d[pos + 1] & 0xe0) != 0xe0) {
            if (d.size() - pos >= 3 && d[pos] == 'T' && d[pos + 1] == 'A' && d[pos + 2] == 'G')
                break;  // ID3v1
            throw std::runtime_error("lost frame sync at byte " + std::to_string(pos));
        }
        Mp3Frame f;
        int vbits = (d[pos + 1] >> 3) & 3;
        f.version = vbits == 3 ? 1 : vbits == 2 ? 2 : 25;
        // The layer is stored backwards: bits 01 mean layer III, 4 - 1 = 3.
        f.layer = 4 - ((d[pos + 1] >> 1) & 3);
        int bi = d[pos + 2] >> 4, ri = (d[pos + 2] >> 2) & 3, pad = (d[pos + 2] >> 1) & 1;
        // Bitrate indexes 0 and 15 give no usable rate in the tables, and a zero would make the
        // length below meaningless.
        if (ri == 3 || bi == 0 || bi == 15 || f.layer != 3)
            throw std::runtime_error("bad frame header");
        f.kbps = f.version == 1 ? KBPS_V1_L3[bi] : KBPS_V2_L3[bi];
        // MPEG-2 halves the MPEG-1 rates and MPEG-2.5 quarters them: 44100, 22050, 11025.
        f.rate = RATES_V1[ri] / (f.version == 1 ? 1 : f.version == 2 ? 2 : 4);
        f.mono = (d[pos + 3] >> 6) == 3;
        frames.push_back(f);
        // At 128 kbps and 44100 Hz, 144 * 128000 / 44100 is cut to 417 bytes, or 418 with padding.
        // The division must round down before the padding is added, or the next sync would be
        // missed.
        std::size_t len =
            static_cast<std::size_t>((f.version == 1 ? 144 : 72) * f.kbps * 1000 / f.rate + pad);
        pos += len;
    }
    return frames;
}

}  // namespace elvoria::testing
