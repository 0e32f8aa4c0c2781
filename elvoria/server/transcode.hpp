#pragma once
// CD-quality copies of high-resolution files: 16 bits at 44.1 or 48 kHz, made with a
// high-quality resampler and a seeded triangular dither, block by block.

#include <filesystem>
#include <string_view>

#include "elvoria/util/json.hpp"

namespace elvoria::server {

inline constexpr long BLOCK_FRAMES = 65536;
inline constexpr int MAX_RATE = 48000;

bool needs_compat(const Json& track);
// The same test on a row's values; a rate or depth that is no number counts as 0.
bool needs_compat(std::string_view kind, std::string_view path, long sample_rate, long bits);
int target_rate(int rate);
// Writes a 16-bit FLAC copy of `src` to `dst`. The same input always gives the same
// bytes. Throws std::runtime_error with the decoder's, resampler's or encoder's text.
void to_cd_quality(const std::filesystem::path& src, const std::filesystem::path& dst);

}  // namespace elvoria::server
