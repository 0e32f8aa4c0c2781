#pragma once
// Answers from outside parsed with a bound on nesting, so that no later walk of the
// value can run out of stack.
#include <stdexcept>
#include <string_view>

#include "elvoria/util/json.hpp"

namespace elvoria::util {

inline constexpr int JSON_MAX_DEPTH = 64;

// Throws nlohmann's parse error for text that is not JSON, std::runtime_error beyond
// the depth.
inline Json parse_json_limited(std::string_view text, int max_depth = JSON_MAX_DEPTH) {
    return Json::parse(text, [max_depth](int depth, Json::parse_event_t, Json&) {
        if (depth > max_depth) throw std::runtime_error("JSON trop imbriqué");
        return true;
    });
}

}  // namespace elvoria::util
