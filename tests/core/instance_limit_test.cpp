/*
 * Checks that core::clamp turns numbers, text, null and containers into an instance count from 1
 * to 5.
 */
#include <gtest/gtest.h>

#include "elvoria/core/instance_limit.hpp"

using namespace elvoria;

TEST(InstanceLimit, ClampTable) {
    // Numbers lose their fraction, so 3.7 gives 3, but text must be a whole number: "3.5" falls
    // back to 1.
    struct Case {
        Json value;
        int expected;
    } cases[] = {
        {0, 1},
        {9, 5},
        {3, 3},
        {"3", 3},
        {" 4 ", 4},
        {"x", 1},
        {"", 1},
        {nullptr, 1},
        {-2, 1},
        {3.7, 3},
        {"3.5", 1},
        {"+2", 2},
        {"99999999999999999999", 1},
        {Json::array(), 1},
        {Json::object(), 1},
        {1e300, 1},
        {5, 5},
        {"-7", 1},
    };
    for (const auto& c : cases) EXPECT_EQ(core::clamp(c.value), c.expected) << c.value.dump();
}
