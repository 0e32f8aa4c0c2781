#pragma once
// Digests, secure random bytes and the encodings our tokens use.
#include <cstddef>
#include <string>
#include <string_view>

namespace elvoria::util {

std::string sha256_hex(std::string_view data);
std::string sha1_hex(std::string_view data);
std::string md5_hex(std::string_view data);

// Throws std::runtime_error when the system's generator fails.
std::string random_bytes(std::size_t n);
// A uniform draw in [0, bound).
unsigned long long random_below(unsigned long long bound);

std::string hex(std::string_view bytes);
std::string base64url(std::string_view bytes);  // no padding

// Comparison whose time depends only on the lengths.
bool constant_time_equal(std::string_view a, std::string_view b);

}  // namespace elvoria::util
