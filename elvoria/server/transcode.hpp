#pragma once
// CD-quality copies of high-resolution files: 16 bits at 44.1 or 48 kHz, made with a
// high-quality resampler and a seeded triangular dither, block by block.

#include <filesystem>

#include "elvoria/util/json.hpp"

namespace elvoria::server {

inline constexpr long BLOCK_FRAMES = 65536;
inline constexpr int MAX_RATE = 48000;

bool needs_compat(const Json& track);
int target_rate(int rate);
// Writes a 16-bit FLAC copy of `src` to `dst`. The same input always gives the same
// bytes. Throws std::runtime_error with the decoder's, resampler's or encoder's text.
void to_cd_quality(const std::filesystem::path& src, const std::filesystem::path& dst);

}  // namespace elvoria::server
