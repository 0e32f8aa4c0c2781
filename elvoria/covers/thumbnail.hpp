#pragma once
// Pictures made small enough to serve a grid of albums quickly.

#include <string>
#include <string_view>

namespace elvoria::covers {

inline constexpr int THUMB_SIZE = 600;
inline constexpr int THUMB_QUALITY = 85;
// Pictures with more pixels than this (after the JPEG decoder's own scaling) are not
// decoded: their header alone could claim gigabytes.
inline constexpr long long MAX_DECODED_PIXELS = 40'000'000;
// A progressive JPEG keeps every coefficient of the full-size picture however small it
// is decoded, so the picture's own size is bounded too (about 7000 x 7000).
inline constexpr long long MAX_JPEG_PIXELS = 50'000'000;

// A JPEG of at most THUMB_SIZE pixels on its larger side, or the bytes unchanged when
// they already are one, or cannot be decoded.
std::string thumbnail(std::string_view bytes);

// "image/png" for the PNG signature, otherwise "image/jpeg".
std::string sniff_type(std::string_view bytes);

}  // namespace elvoria::covers
