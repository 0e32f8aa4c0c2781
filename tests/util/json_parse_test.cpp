/*
 * Checks nesting limits on JSON text through two entry points, each with the default value type
 * and with nlohmann::json: parse_outside_json reports refusal by an empty result,
 * parse_json_limited by an exception. Very deep documents must be refused, then texts on both
 * sides of JSON_MAX_DEPTH pin the boundary.
 */
#include "elvoria/util/json_parse.hpp"

#include <gtest/gtest.h>

#include "tests/support/deep_json.hpp"

namespace elvoria::util {
namespace {

using testing::deep_arrays;
using testing::deep_documents;
using testing::deep_objects;

TEST(OutsideJson, DeepDocumentsAreRefusedByEveryForm) {
    for (const auto& text : deep_documents()) {
        // The first 12 characters identify the shape; a whole text runs to at least 200000.
        SCOPED_TRACE(text.substr(0, 12));
        EXPECT_FALSE(parse_outside_json(text));
        EXPECT_FALSE(parse_outside_json<nlohmann::json>(text));
        // Callers that catch the library's own errors treat a deep answer as a bad one.
        EXPECT_THROW(parse_json_limited(text), nlohmann::json::exception);
        EXPECT_THROW(parse_json_limited<nlohmann::json>(text), nlohmann::json::exception);
    }
}

TEST(OutsideJson, TheLimitIsTheLastLevelAccepted) {
    // A scalar adds no level, so the 1 inside the innermost object still fits at the limit. The
    // escaped quote between the bracket runs must not end the string, and the last text is refused
    // for being cut short, not for depth.
    struct Case {
        std::string text;
        bool accepted;
    } cases[] = {
        {deep_arrays(JSON_MAX_DEPTH), true},
        {deep_arrays(JSON_MAX_DEPTH + 1), false},
        {deep_objects(JSON_MAX_DEPTH), true},
        {deep_objects(JSON_MAX_DEPTH + 1), false},
        // Brackets inside strings are text, not nesting.
        {"[\"" + std::string(1000, '[') + "\\\"" + std::string(1000, '{') + "\"]", true},
        {"{\"a\": [1, 2], \"b\": {\"c\": null}}", true},
        {"{\"a\": ", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 40));
        auto ordered = parse_outside_json(c.text);
        auto plain = parse_outside_json<nlohmann::json>(c.text);
        EXPECT_EQ(ordered.has_value(), c.accepted);
        EXPECT_EQ(plain.has_value(), c.accepted);
        // Accepted text must give the same value as the library's own parser.
        if (c.accepted) {
            EXPECT_EQ(*ordered, Json::parse(c.text));
            EXPECT_EQ(*plain, nlohmann::json::parse(c.text));
            EXPECT_EQ(parse_json_limited(c.text), *ordered);
        } else {
            EXPECT_THROW(parse_json_limited(c.text), nlohmann::json::exception);
        }
    }
}

}  // namespace
}  // namespace elvoria::util
