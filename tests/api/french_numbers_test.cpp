// A number the page sends as text keeps its decimal point in a French locale.
#include <gtest/gtest.h>

#include "elvoria/api/args.hpp"
#include "tests/support/french_locale.hpp"

namespace elvoria::api {
namespace {

TEST(FrenchLocale, NumbersSentAsTextKeepTheirDecimalPoint) {
    ELVORIA_IN_FRENCH(french);
    EXPECT_EQ(to_number(Json("0.5")), 0.5);
    EXPECT_EQ(to_number(Json(" 12.25 ")), 12.25);
    EXPECT_EQ(to_number(Json("0,5")), std::nullopt);
    EXPECT_EQ(to_number(Json("1e999")), std::nullopt);
}

}  // namespace
}  // namespace elvoria::api
