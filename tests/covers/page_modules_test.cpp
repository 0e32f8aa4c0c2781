// The lyrics panel and the cover settings section in a real browser, on a test page
// served by the media server whose bridge answers are canned.
#include <gtest/gtest.h>

#include "elvoria/server/media_server.hpp"
#include "elvoria/util/json.hpp"
#include "elvoria/util/process.hpp"
#include "tests/support/temp_dir.hpp"

namespace elvoria {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Checks the lyrics panel and the cover settings by loading PAGE in a browser and comparing what a
// Node script saw there with fixed values. PAGE replaces window.elvoria with a stub that logs each
// call in window.calls before answering, then puts the two mount functions and a ready flag on
// window. The test copies the web folder, adds PAGE, serves the result and hands the address to
// the script. What comes back is one JSON object on the last line of the script's output.
const char* PAGE = R"(<!doctype html><html lang="fr"><body>
<div id="a" style="height:120px;overflow:auto"></div><div id="b"></div><div id="c"></div><div id="d"></div><div id="e"></div><div id="toasts"></div><div id="menu" hidden></div>
<script>
window.calls = [];
const answers = {
  1: { found: true, source: "lrc", plain: "", synced: [[0.5, "first"], [12, "second"], [30, ""], [45.5, "last"],
       [60, "a"], [70, "b"], [80, "c"], [90, "d"], [95, "e"]] },
  2: { found: true, source: "tags", synced: null, plain: "plain one\nplain two" },
  3: { found: false, source: "off", synced: null, plain: "" },
  // Unreachable once, then back.
  4: () => (window.calls.filter((c) => c[0] === "lyrics" && c[1] === 4).length > 1
    ? { found: true, source: "online", synced: null, plain: "back again" } : { found: false, source: "error", synced: null, plain: "" }),
};
window.elvoria = { call: async (method, ...args) => {
  window.calls.push([method, ...args]);
  if (method === "lyrics") return typeof answers[args[0]] === "function" ? answers[args[0]]() : answers[args[0]];
  return {};
} };
</script>
<script type="module">
import { mountLyrics } from "./lyrics.js";
import { mountCoverSettings } from "./cover_settings.js";
window.mountLyrics = mountLyrics;
window.mountCoverSettings = mountCoverSettings;
window.ready = true;
</script></body></html>)";

TEST(PageModules, LyricsFollowThePlayAndCoverProgressShows) {
    fs::path node_modules = fs::path(ELVORIA_SOURCE_DIR) / "tests/e2e/node_modules/playwright-core";
    if (!util::find_on_path("node") || !fs::exists("/usr/bin/chromium") ||
        !fs::exists(node_modules))
        GTEST_SKIP() << "node, chromium or playwright-core missing";
    testing::TempDir web;
    // PAGE imports its modules by relative path, so it has to sit beside them. Copying the folder
    // first keeps the source tree free of the test page.
    fs::copy(fs::path(ELVORIA_SOURCE_DIR) / "elvoria/web", web.path(), fs::copy_options::recursive);
    testing::write_text(web / "covers_test.html", PAGE);
    // No track is ever found by this lookup; the server is here only to deliver the files copied
    // into the temporary folder.
    server::MediaServer media([](std::int64_t) { return std::nullopt; }, 0, nullptr, nullptr,
                              web.path());
    media.start();
    util::RunOptions o;
    o.timeout = 120s;
    o.cwd = fs::path(ELVORIA_SOURCE_DIR) / "tests/covers";
    auto r = util::run({"node", "page_modules.mjs", media.base_url()}, o);
    // The browser has finished once run() returns, so the server stops before the first assertion
    // that could leave the test early.
    media.stop();
    ASSERT_TRUE(r.ok()) << r.err;
    std::string text = r.out;
    while (!text.empty() && text.back() == '\n') text.pop_back();
    // Only the last line is parsed, so the script may print other lines first. The trailing
    // newlines had to go before this: with "log\n{}\n" the last newline would otherwise be the
    // final character and leave nothing to parse.
    Json out =
        Json::parse(text.substr(text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1));
    EXPECT_FALSE(out.contains("page_error")) << out.dump();
    // Null stands before any timed line is current. The empty string is the blank line at 30 s,
    // which counts as a line of its own, and "e" is the one at 95 s.
    EXPECT_EQ(out["synced"]["seen"], Json::parse(R"([null, "second", "", "e"])"));
    EXPECT_EQ(out["synced"]["lines"].size(), 9u);
    // 45.5 is the start time of "last", the fourth entry of answer 1.
    EXPECT_EQ(out["seeked"], 45.5);
    EXPECT_EQ(out["current_in_view"], true);
    EXPECT_EQ(out["plain"], "plain one\nplain two");
    EXPECT_EQ(out["off"], "Paroles en ligne désactivées dans les réglages.");
    // Answer 4 counts its own calls in the log. The first call is already logged when it counts,
    // so 1 gives the error and 2 gives "back again".
    EXPECT_EQ(out["retry"],
              Json({{"note", "Le service de paroles ne répond pas ; réessayez plus tard."},
                    {"button", "Réessayer"},
                    {"after", "back again"}}));
    const Json& covers = out["covers"];
    ASSERT_EQ(covers["seen"].size(), 3u);
    EXPECT_NE(covers["seen"][0].get<std::string>().find("3 / 10"), std::string::npos);
    EXPECT_NE(covers["seen"][1].get<std::string>().find("Hors ligne"), std::string::npos);
    EXPECT_NE(covers["seen"][1].get<std::string>().find("1 / 4"), std::string::npos);
    EXPECT_NE(covers["seen"][2].get<std::string>().find("3 / 4"), std::string::npos);
    bool rescan = false, switched_off = false;
    for (const auto& c : covers["calls"]) {
        rescan |= c[0] == "rescan_covers";
        // The size is tested first so that c[1] is read only for a call that carries an argument.
        switched_off |= c[0] == "set_online_covers" && c.size() > 1 && c[1] == false;
    }
    EXPECT_TRUE(rescan);
    EXPECT_TRUE(switched_off);
    EXPECT_EQ(covers["retry_disabled"], true);
}

}  // namespace
}  // namespace elvoria
