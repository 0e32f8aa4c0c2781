// Pages in windows that the shell builds in this process: what reaches the bridge,
// and the window's own style sheet.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "elvoria/util/json.hpp"
#include "elvoria/window/shell.hpp"
#include "tests/support/processes.hpp"
#include "tests/support/temp_dir.hpp"

using namespace elvoria;
using namespace std::chrono_literals;

namespace {

class Recording final : public window::Bridge {
  public:
    std::string call_json(const std::string& method, const std::string& args) override {
        std::lock_guard lock(mutex);
        calls.emplace_back(method, args.size());
        if (method == "report") {
            report = args;
            done = true;
        }
        return "null";
    }
    std::mutex mutex;
    std::vector<std::pair<std::string, std::size_t>> calls;
    std::string report;
    std::atomic<bool> done{false};
};

// GTK opens its display once per process, so the tests here share one.
std::string shared_display() {
    static elvoria::testing::VirtualDisplay display(140);
    return display.name;
}

bool use_shared_display() {
    const std::string name = shared_display();
    if (name.empty()) return false;
    ::setenv("DISPLAY", name.c_str(), 1);
    ::setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
    ::unsetenv("WAYLAND_DISPLAY");
    return window::display_available();
}

// Opens `html` in a window of a shell of its own and waits for the page's report.
std::shared_ptr<Recording> open_page(const std::string& html, const std::string& user_style = "") {
    elvoria::testing::TempDir dir;
    elvoria::testing::write_text(dir / "page.html", html);
    auto bridge = std::make_shared<Recording>();
    auto shell = window::make_gtk_shell(dir / "storage");
    window::WindowOptions options;
    options.url = "file://" + (dir / "page.html").string();
    options.bridge = bridge;
    options.user_style = user_style;
    auto win = shell->create_window(options);
    std::thread watcher([&] {
        for (int i = 0; i < 600 && !bridge->done; ++i) std::this_thread::sleep_for(100ms);
        win->destroy();
    });
    shell->run();
    watcher.join();
    return bridge;
}

}  // namespace

// A page's call whose arguments nest deeper than anything reads safely is answered
// with an error before the bridge object ever sees it.
TEST(WindowBridge, DeeplyNestedArgumentsNeverReachTheBridge) {
    if (!util::find_on_path("Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
    ASSERT_TRUE(use_shared_display()) << "no X display";

    auto bridge = open_page(
        "<script>\n"
        "const handler = window.webkit.messageHandlers.elvoria;\n"
        "const deep = '['.repeat(100000) + ']'.repeat(100000);\n"
        "handler.postMessage('albums\\n' + deep)\n"
        "  .then((deepReply) => handler.postMessage('albums\\n[[[1]]]')\n"
        "    .then((shallowReply) => window.elvoria.call('report', deepReply, shallowReply)));\n"
        "</script>\n");

    ASSERT_TRUE(bridge->done) << "the page never reported";
    Json report = Json::parse(bridge->report);
    EXPECT_EQ(Json::parse(report[0].get<std::string>()), (Json{{"error", "arguments illisibles"}}));
    EXPECT_EQ(report[1], "null") << "ordinary calls still pass";
    for (const auto& [method, size] : bridge->calls)
        EXPECT_LT(size, 1000u) << method << " reached the bridge with its deep arguments";
}

// The main window narrows the page's font list with a style sheet of its own, which
// must stand above the page's rules.
TEST(WindowStyle, TheWindowsStyleSheetWinsOverThePagesOwn) {
    if (!util::find_on_path("Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
    ASSERT_TRUE(use_shared_display()) << "no X display";

    auto bridge = open_page(
        "<style>:root { --font: page-font; } p { font-family: var(--font); }</style>\n"
        "<p id='p'>x</p>\n"
        "<script>\n"
        "addEventListener('load', () => window.elvoria.call('report',\n"
        "  getComputedStyle(document.documentElement).getPropertyValue('--font').trim(),\n"
        "  getComputedStyle(document.getElementById('p')).fontFamily));\n"
        "</script>\n",
        ":root { --font: window-font, sans-serif !important; }");

    ASSERT_TRUE(bridge->done) << "the page never reported";
    Json report = Json::parse(bridge->report);
    EXPECT_EQ(report[0], "window-font, sans-serif") << report.dump();
    EXPECT_EQ(report[1], "window-font, sans-serif") << report.dump();
}
