#pragma once
// Captured-sound fixtures: stereo PCM blocks as the page sends them, and MP3 bytes
// decoded back with libsndfile.
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace elvoria::testing {

// `frames` frames of 16-bit little-endian stereo: a tone of `hz` on the left, twice
// that on the right, starting at frame `first`.
inline std::string pcm_tone(long first, long frames, double hz, int rate = 48000) {
    std::string out;
    out.reserve(static_cast<std::size_t>(frames) * 4);
    for (long i = first; i < first + frames; ++i)
        for (int c = 0; c < 2; ++c) {
            double v = 0.5 * std::sin(2 * M_PI * hz * (c + 1) * static_cast<double>(i) / rate);
            auto s = static_cast<std::uint16_t>(static_cast<std::int16_t>(std::lround(v * 32767)));
            out += static_cast<char>(s & 0xff);
            out += static_cast<char>(s >> 8);
        }
    return out;
}

struct Decoded {
    int rate = 0;
    int channels = 0;
    std::vector<float> samples;  // interleaved
    bool ok = false;
};

inline Decoded decode_mp3(const std::string& bytes) {
    struct Reader {
        const std::string& data;
        sf_count_t pos = 0;
    } reader{bytes};
    SF_VIRTUAL_IO io{[](void* u) -> sf_count_t {
                         return static_cast<sf_count_t>(static_cast<Reader*>(u)->data.size());
                     },
                     [](sf_count_t off, int whence, void* u) -> sf_count_t {
                         auto* r = static_cast<Reader*>(u);
                         sf_count_t base = whence == SEEK_CUR ? r->pos
                                           : whence == SEEK_END
                                               ? static_cast<sf_count_t>(r->data.size())
                                               : 0;
                         r->pos = base + off;
                         return r->pos;
                     },
                     [](void* ptr, sf_count_t n, void* u) -> sf_count_t {
                         auto* r = static_cast<Reader*>(u);
                         sf_count_t left = static_cast<sf_count_t>(r->data.size()) - r->pos;
                         if (left <= 0) return 0;
                         if (n > left) n = left;
                         std::copy_n(r->data.data() + r->pos, n, static_cast<char*>(ptr));
                         r->pos += n;
                         return n;
                     },
                     [](const void*, sf_count_t, void*) -> sf_count_t { return 0; },
                     [](void* u) -> sf_count_t { return static_cast<Reader*>(u)->pos; }};
    SF_INFO info{};
    Decoded d;
    SNDFILE* f = sf_open_virtual(&io, SFM_READ, &info, &reader);
    if (!f) return d;
    d.rate = info.samplerate;
    d.channels = info.channels;
    std::vector<float> block(8192);
    while (true) {
        sf_count_t got = sf_read_float(f, block.data(), static_cast<sf_count_t>(block.size()));
        if (got <= 0) break;
        d.samples.insert(d.samples.end(), block.begin(), block.begin() + got);
    }
    sf_close(f);
    d.ok = true;
    return d;
}

// Upward crossings per second of one channel, with a little hysteresis so that the
// near-silence at the encoder's start does not count.
inline double crossings_per_second(const Decoded& d, int channel) {
    long frames = d.channels ? static_cast<long>(d.samples.size()) / d.channels : 0;
    long count = 0;
    bool low = false;
    for (long i = 0; i < frames; ++i) {
        float v = d.samples[static_cast<std::size_t>(i * d.channels + channel)];
        if (v < -0.1f) low = true;
        if (low && v > 0.1f) {
            ++count;
            low = false;
        }
    }
    return frames ? static_cast<double>(count) * d.rate / static_cast<double>(frames) : 0;
}

// The tone's frequency from the median distance between upward crossings, which a gap
// in the audio (a capture that stalled under load) does not move.
inline double median_frequency(const Decoded& d, int channel) {
    long frames = d.channels ? static_cast<long>(d.samples.size()) / d.channels : 0;
    std::vector<double> periods;
    double last = -1;
    bool low = false;
    for (long i = 1; i < frames; ++i) {
        float a = d.samples[static_cast<std::size_t>((i - 1) * d.channels + channel)];
        float v = d.samples[static_cast<std::size_t>(i * d.channels + channel)];
        if (v < -0.1f) low = true;
        if (low && a < 0 && v >= 0) {
            double at = static_cast<double>(i - 1) + a / (a - v);  // where it crossed
            if (last >= 0) periods.push_back(at - last);
            last = at;
            low = false;
        }
    }
    if (periods.empty()) return 0;
    std::sort(periods.begin(), periods.end());
    return d.rate / periods[periods.size() / 2];
}

// Bit rate in kbit/s of the first MPEG-1 Layer III frame header, or 0.
inline int first_frame_kbps(const std::string& bytes) {
    static const int rates[] = {0,   32,  40,  48,  56,  64,  80,  96,
                                112, 128, 160, 192, 224, 256, 320, 0};
    std::size_t i = 0;
    if (bytes.size() > 10 && bytes.compare(0, 3, "ID3") == 0) {
        std::size_t size = (static_cast<unsigned char>(bytes[6]) << 21) |
                           (static_cast<unsigned char>(bytes[7]) << 14) |
                           (static_cast<unsigned char>(bytes[8]) << 7) |
                           static_cast<unsigned char>(bytes[9]);
        i = 10 + size;
    }
    for (; i + 4 <= bytes.size(); ++i) {
        auto b0 = static_cast<unsigned char>(bytes[i]),
             b1 = static_cast<unsigned char>(bytes[i + 1]);
        if (b0 == 0xff && (b1 & 0xfe) == 0xfa)  // MPEG-1, Layer III
            return rates[static_cast<unsigned char>(bytes[i + 2]) >> 4];
    }
    return 0;
}

}  // namespace elvoria::testing
