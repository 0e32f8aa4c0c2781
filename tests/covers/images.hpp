#pragma once
// Pictures made by the tests: JPEGs through libjpeg-turbo, PNGs through stb.
#include <string>

namespace elvoria::testing {

// A gradient, so that a shrunk copy still has something to compare.
std::string make_jpeg(int w, int h, int quality = 90, bool progressive = false);
std::string make_png(int w, int h);
// Width and height of a JPEG, or (0, 0).
std::pair<int, int> jpeg_size(const std::string& bytes);
bool is_jpeg(const std::string& bytes);

}  // namespace elvoria::testing
