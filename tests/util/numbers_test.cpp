// Numbers written by the page, the converters and the settings file use a decimal
// point, whatever locale GTK took from the environment.
#include <gtest/gtest.h>

#include "elvoria/util/text.hpp"
#include "tests/support/french_locale.hpp"

using elvoria::util::parse_double;

namespace {

void expect_c_notation() {
    struct Case {
        const char* text;
        double value;
    } good[] = {{"0.5", 0.5}, {"-3", -3}, {"+2.25", 2.25},     {"1e3", 1000},
                {".5", 0.5},  {"5.", 5},  {"205.120", 205.12}, {"0", 0}};
    for (const auto& c : good) {
        auto v = parse_double(c.text);
        ASSERT_TRUE(v.has_value()) << c.text;
        EXPECT_DOUBLE_EQ(*v, c.value) << c.text;
    }
    for (const char* bad : {"", "abc", "1,5", "0,5", " 1", "1 ", "1.2.3", "inf", "nan", "-inf",
                            "1e999", "+", "-", "--1", "+-1", "0x10", "3:25"})
        EXPECT_EQ(parse_double(bad), std::nullopt) << bad;
}

}  // namespace

TEST(ParseDouble, DecimalPointInTheCLocale) {
    expect_c_notation();
}

TEST(ParseDouble, DecimalPointInTheFrenchLocale) {
    ELVORIA_IN_FRENCH(french);
    expect_c_notation();
}
