/*
 * Builds the test data for a library: write_tone() makes an audio file, a Row describes one track,
 * and make_library() stores the rows in a database and returns the opened library. A row's path
 * and duration are stored as given and not compared with the file, so callers keep the two in
 * step.
 */
#pragma once
// A real library whose rows point at audio files the test writes with libsndfile.
#include <sndfile.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "elvoria/library/library.hpp"
#include "elvoria/library/sqlite.hpp"

namespace elvoria::testing {

// `seconds` of a quiet sine; `format` as libsndfile spells it.
inline void write_tone(const std::filesystem::path& path, int format, int rate, double seconds) {
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = 2;
    info.format = format;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!f) throw std::runtime_error(std::string("sf_open: ") + sf_strerror(nullptr));
    // Fractions of a frame are dropped: 0.5 seconds at 44100 Hz gives 22050 frames.
    auto frames = static_cast<sf_count_t>(rate * seconds);
    std::vector<float> block(2 * 4096);
    for (sf_count_t done = 0; done < frames;) {
        sf_count_t n = std::min<sf_count_t>(4096, frames - done);
        // The phase follows done + i, so the sine runs on without a jump between blocks.
        for (sf_count_t i = 0; i < n; ++i)
            block[2 * i] = block[2 * i + 1] =
                0.2f * static_cast<float>(std::sin(2 * M_PI * 440.0 * double(done + i) / rate));
        sf_writef_float(f, block.data(), n);
        done += n;
    }
    sf_close(f);
}

struct Row {
    std::int64_t id;
    std::filesystem::path path;
    std::string title;
    double duration;
    std::string kind = "audio";
    std::string codec = "MP3";
    int sample_rate = 44100;
    int bits = 16;
};

inline std::unique_ptr<library::Library> make_library(const std::filesystem::path& db,
                                                      const std::vector<Row>& rows) {
    // Opened before the raw connection, whose INSERT needs the tracks table to exist.
    auto lib = std::make_unique<library::Library>(db);
    {
        library::sql::Db raw(db);
        auto st = raw.prepare(
            "INSERT INTO tracks (id, path, subsong, mtime, title, artist, album_artist, album, "
            "album_key, duration, added_at, kind, codec, dup, sample_rate, bits) "
            "VALUES (?, ?, 0, 1, ?, 'Art', 'Art', 'Alb', ?, ?, 1, ?, ?, 0, ?, ?)");
        for (const auto& r : rows) {
            // The literal is split because a hex escape takes in every hex digit after it, and the
            // "a" of "alb" is one.
            st.bind_all({r.id, r.path.string(), r.title,
                         std::string("art\x1f"
                                     "alb"),
                         r.duration, r.kind, r.codec, std::int64_t(r.sample_rate),
                         std::int64_t(r.bits)});
            st.run();
            st.reset();
        }
    }
    // The rows went in behind the library's back, so its albums are derived from them here.
    lib->rebuild_albums();
    return lib;
}

}  // namespace elvoria::testing
