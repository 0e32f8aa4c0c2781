#pragma once
// The one reader of JSON from outside the program: devices, services, the page, files
// and archives. Nesting is bounded before anything is built, because every deep walk
// over a value (copy, dump, compare, an ordered object growing) recurses once per
// level.
#include <optional>
#include <string_view>
#include <utility>

#include "elvoria/util/json.hpp"

namespace elvoria::util {

// Deeper than any record a device, a service, the page or a phone sends, shallow
// enough for any stack.
inline constexpr int JSON_MAX_DEPTH = 64;

// What the throwing reader raises for text that is not JSON or nests too deep: one of
// nlohmann's errors, so that callers catching those treat both alike.
struct JsonRefused : nlohmann::json::exception {
    JsonRefused() : nlohmann::json::exception(101, "JSON illisible") {}
};

// True when no array or object in `text` lies more than `limit` levels deep. Text
// that is not JSON is judged only as far as it reads like JSON.
bool json_depth_within(std::string_view text, int limit = JSON_MAX_DEPTH);

// The value, or nothing when `text` is not JSON or nests deeper than `limit`. Plain
// `nlohmann::json` where member order does not matter.
template <class J = Json>
std::optional<J> parse_outside_json(std::string_view text, int limit = JSON_MAX_DEPTH);

// The same reader for callers whose failures travel as exceptions: throws JsonRefused.
template <class J = Json>
J parse_json_limited(std::string_view text, int limit = JSON_MAX_DEPTH) {
    auto value = parse_outside_json<J>(text, limit);
    if (!value) throw JsonRefused();
    return std::move(*value);
}

extern template std::optional<Json> parse_outside_json<Json>(std::string_view, int);
extern template std::optional<nlohmann::json> parse_outside_json<nlohmann::json>(std::string_view,
                                                                                 int);

}  // namespace elvoria::util
