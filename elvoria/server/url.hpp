#pragma once
// Pieces of the media URL grammar, kept apart so that they can be fuzzed alone.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace elvoria::server {

// Percent-decodes the path (query and fragment dropped), splits it on "/" and drops
// empty segments. Malformed escapes stay as they are.
std::vector<std::string> split_path(std::string_view target);
std::string percent_decode(std::string_view text);

// An optional minus sign and 1 to 12 decimal digits.
std::optional<std::int64_t> parse_id(std::string_view text);
// 1 to `max_digits` decimal digits followed by exactly `suffix` (for "12.wav").
std::optional<std::int64_t> parse_count(std::string_view text, std::size_t max_digits,
                                        std::string_view suffix);
// The segment without its final extension ("12.tar.mp3" → "12.tar").
std::string_view strip_extension(std::string_view segment);

// Equal bytes, in a time that depends only on the lengths.
bool equal_constant_time(std::string_view a, std::string_view b);
// 16 random bytes from the system's secure source in unpadded URL-safe Base64.
std::string random_token();

}  // namespace elvoria::server
