// The page script in Chromium on local stand-ins for the site and the player pages
// (tests/e2e/youtube_page.mjs), each case reported by name.
#include <gtest/gtest.h>

#include "elvoria/util/process.hpp"
#include "elvoria/youtube/youtube.hpp"
#include "tests/server/support.hpp"

using namespace elvoria;
using namespace elvoria::testing;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// 1 kHz on the left, 500 Hz on the right, at 44.1 kHz: the page's 48 kHz capture must
// resample it.
void stereo_tone(const fs::path& path, double seconds) {
    // The length is passed in frames, so 2.5 s becomes 110250. A different pitch in each channel
    // makes swapped or mixed channels detectable.
    write_audio(path, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 44100, 2,
                static_cast<long>(seconds * 44100), [](long f, int c) {
                    return 0.6 * std::sin(2 * M_PI * (c == 0 ? 1000.0 : 500.0) * f / 44100.0);
                });
}

// The input box sits at 500 px, below the 360 px high video of player.html, so the two do not
// overlap.
std::string player_page(const std::string& video) {
    return "<!doctype html><html><head><title>Chanson - YouTube</title></head>"
           "<body style=\"margin:0;background:#000\">" +
           video +
           "<input id=\"box\" style=\"position:absolute;top:500px;left:10px\"></body></html>";
}

}  // namespace

TEST(PageScript, InChromium) {
    const fs::path e2e = ELVORIA_E2E_DIR;
    if (!util::find_on_path("node") || !fs::exists("/usr/bin/chromium"))
        GTEST_SKIP() << "node or chromium missing";
    if (!fs::exists(e2e / "node_modules" / "playwright-core"))
        GTEST_SKIP() << "run npm ci in tests/e2e";
    TempDir dir;
    stereo_tone(dir / "tone.wav", 30);
    // Unlike the 30 s tone, which its pages loop, this one is played once and reaches its end
    // after 2.5 s.
    stereo_tone(dir / "short.wav", 2.5);
    write_text(dir / "player.html", player_page("<video src=\"tone.wav\" autoplay loop controls "
                                                "style=\"width:640px;height:360px\"></video>"));
    write_text(dir / "short.html", player_page("<video src=\"short.wav\" autoplay></video>"));
    write_text(dir / "muted.html",
               player_page("<video src=\"tone.wav\" autoplay muted loop></video>"));
    write_text(dir / "inject.js", youtube::inject_script());

    util::RunOptions o;
    // One limit for the whole script, since all cases run in a single node process.
    o.timeout = 240s;
    auto r = util::run({"node", (e2e / "youtube_page.mjs").string(), (dir / "inject.js").string(),
                        dir.path().string()},
                       o);
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    // The report is taken from the last line that starts with a brace, so log lines may come
    // before it. It must be printed on one line and cannot be the very first line of output,
    // because the search includes the preceding newline; the + 1 below skips that newline.
    auto last = r.out.rfind("\n{");
    ASSERT_NE(last, std::string::npos) << r.out << r.err;
    Json report = Json::parse(r.out.substr(last + 1));
    EXPECT_TRUE(report["errors"].empty()) << report["errors"].dump(1);
    // The loop below would pass on an empty list, so a minimum count catches a script that
    // reported only some of its cases.
    EXPECT_GE(report["cases"].size(), 17u);
    for (const auto& c : report["cases"])
        EXPECT_TRUE(c["ok"].get<bool>())
            << c["name"].get<std::string>() << ": " << c["detail"].dump();
}
