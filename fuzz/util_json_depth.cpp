// fuzz-links: elvoria_util
// The depth pre-scan against the parser itself: whenever the text is JSON, the scan
// must accept it exactly when the parsed value is no deeper than the limit, and the
// bounded parse must give that same value.
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <utility>
#include <vector>

#include "elvoria/util/json_parse.hpp"

using elvoria::Json;

namespace {

// Without recursion, so that deep input cannot end the harness itself.
int depth_of(const Json& root) {
    int deepest = 0;
    std::vector<std::pair<const Json*, int>> todo{{&root, 0}};
    while (!todo.empty()) {
        auto [value, depth] = todo.back();
        todo.pop_back();
        if (!value->is_structured()) continue;
        deepest = std::max(deepest, depth + 1);
        for (const auto& child : *value) todo.emplace_back(&child, depth + 1);
    }
    return deepest;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const int limit = data[0] % 12;
    std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    Json parsed = Json::parse(text.begin(), text.end(), nullptr, false);
    const bool within = elvoria::util::json_depth_within(text, limit);
    auto bounded = elvoria::util::parse_outside_json(text, limit);
    if (parsed.is_discarded()) {
        if (bounded) std::abort();
        return 0;
    }
    const bool shallow = depth_of(parsed) <= limit;
    if (within != shallow) std::abort();
    if (bounded.has_value() != shallow) std::abort();
    if (bounded && *bounded != parsed) std::abort();
    return 0;
}
