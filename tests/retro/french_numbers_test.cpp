// Times and durations from song-length files and converters keep their decimal point
// when the process runs in a French locale.
#include <gtest/gtest.h>

#include "elvoria/retro/formats.hpp"
#include "elvoria/retro/uade.hpp"
#include "tests/support/french_locale.hpp"

namespace elvoria::retro {
namespace {

TEST(FrenchLocale, TimesAndDurationsKeepTheirDecimals) {
    ELVORIA_IN_FRENCH(french);
    EXPECT_DOUBLE_EQ(_parse_time("03:25.120"), 205.12);
    EXPECT_DOUBLE_EQ(_parse_time("42.5"), 42.5);
    EXPECT_EQ(_parse_time("42,5"), 0);
    auto info = parse_get_info("@@@ 0\nuade: {'uade:duration': 61.5}\n", {{"0", "/m/a"}});
    EXPECT_DOUBLE_EQ(info["/m/a"].duration, 61.5);
}

}  // namespace
}  // namespace elvoria::retro
