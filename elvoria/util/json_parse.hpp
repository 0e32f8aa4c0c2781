#pragma once
// JSON from outside the program (request bodies, page calls). Nesting is bounded
// before anything is built, because every deep walk over a value (copy, dump,
// compare) recurses once per level.
#include <optional>
#include <string_view>

#include "elvoria/util/json.hpp"

namespace elvoria::util {

// Deeper than any record the page or a phone sends, shallow enough for any stack.
inline constexpr int JSON_MAX_DEPTH = 64;

// True when no array or object in `text` lies more than `limit` levels deep. Text
// that is not JSON is judged only as far as it reads like JSON.
bool json_depth_within(std::string_view text, int limit = JSON_MAX_DEPTH);

// The value, or nothing when `text` is not JSON or nests deeper than `limit`.
std::optional<Json> parse_outside_json(std::string_view text, int limit = JSON_MAX_DEPTH);

}  // namespace elvoria::util
