// The page's HEOS rows, grouping dialog and member volumes, driven in Chromium against a
// recording bridge.
#include <gtest/gtest.h>

#include <filesystem>

#include "elvoria/util/process.hpp"

using namespace elvoria;

// Hands the web directory to a Node script and passes when that script both exits with 0 and
// prints "ok". The test is skipped when node, Chromium or playwright-core is absent.
TEST(HeosPage, PickerShowsGroupsAndTheDialogRegroupsAndSetsMemberVolumes) {
    const std::filesystem::path source = ELVORIA_SOURCE_DIR;
    if (!util::find_on_path("node") || !std::filesystem::exists("/usr/bin/chromium") ||
        !std::filesystem::exists(source / "tests/e2e/node_modules/playwright-core"))
        GTEST_SKIP() << "node, chromium or playwright-core (npm ci in tests/e2e) missing";
    util::RunOptions o;
    o.timeout = std::chrono::seconds(180);
    auto r = util::run({"node", (source / "tests/outputs/heos_page.mjs").string(),
                        (source / "elvoria/web").string()},
                       o);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    // The exit code alone would also accept a script that ended early without reaching its final
    // message.
    EXPECT_NE(r.out.find("ok"), std::string::npos) << r.out;
}
