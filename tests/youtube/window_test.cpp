// The YouTube window for real: WebKitGTK under a virtual display, the controller's own
// window on a local stand-in for the player page (a <video> playing a tone, served on
// loopback), the page script capturing its sound and the MP3 stream that results.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <thread>

#include "elvoria/util/process.hpp"
#include "elvoria/youtube/youtube.hpp"
#include "tests/server/support.hpp"
#include "tests/support/processes.hpp"
#include "tests/youtube/fakes.hpp"
#include "tests/youtube/mp3.hpp"

using namespace elvoria;
using namespace elvoria::testing;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// What the page shows, read back through the address: the probe writes it into the
// fragment, which reloads nothing.
const std::string PROBE =
    "(() => { const bar = document.getElementById('elvoria-bar');"
    " const label = document.getElementById('elvoria-output');"
    " const v = document.querySelector('video');"
    " location.hash = encodeURIComponent(JSON.stringify({bar: Boolean(bar),"
    " opacity: bar ? bar.style.opacity : '', label: label ? label.textContent : '',"
    " unlock: Boolean(document.getElementById('elvoria-unlock')),"
    " playing: Boolean(v && !v.paused), hooked: Boolean(v && v.__kvn)})); })()";

// evaluate_js hands nothing back here, so the answer is read from the address after a short pause.
// The result is null when the address has no fragment or the fragment is not JSON, which the
// waiting conditions treat as not ready yet.
Json probe(window::Window& w) {
    w.evaluate_js(PROBE);
    std::this_thread::sleep_for(100ms);
    std::string url = w.current_url();
    auto hash = url.find('#');
    if (hash == std::string::npos) return nullptr;
    std::string text, enc = url.substr(hash + 1);
    // Undoes encodeURIComponent: "%7B" becomes "{", and i += 2 together with the loop's own step
    // passes all three characters. A percent sign without two characters after it is copied as it
    // is.
    for (std::size_t i = 0; i < enc.size(); ++i) {
        if (enc[i] == '%' && i + 2 < enc.size()) {
            text += static_cast<char>(std::stoi(enc.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            text += enc[i];
        }
    }
    try {
        return Json::parse(text);
    } catch (...) {
        return nullptr;
    }
}

template <class F>
bool eventually(F&& ok, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (ok()) return true;
        std::this_thread::sleep_for(150ms);
    }
    // A final try after the deadline. When the condition calls probe, each round costs its 100 ms
    // on top of the 150 ms sleep, so short limits allow few rounds.
    return ok();
}

}  // namespace

// Two threads share the work. The shell's loop occupies the test's own thread in shell->run(),
// while the driver thread operates the page, gathers failures and MP3 bytes, and finally destroys
// the window to end the loop. The sound is judged only after both are done.
TEST(YouTubeWindow, CapturesThePlayerPagesSoundIntoTheLiveStream) {
    if (!util::find_on_path("Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
    if (!util::find_on_path("python3")) GTEST_SKIP() << "python3 is not installed";
    VirtualDisplay display(170);
    ASSERT_FALSE(display.name.empty()) << "no free X display";
    ::setenv("DISPLAY", display.name.c_str(), 1);
    ::setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
    ::unsetenv("WAYLAND_DISPLAY");
    // Asked only after DISPLAY names the virtual display and Wayland is unset, so the answer
    // concerns the display the window will use.
    ASSERT_TRUE(window::display_available());

    TempDir dir;
    const fs::path site = dir / "site";
    fs::create_directories(site);
    write_audio(site / "tone.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 44100, 2, 44100 * 60,
                [](long f, int c) {
                    return 0.6 * std::sin(2 * M_PI * (c == 0 ? 1000.0 : 500.0) * f / 44100.0);
                });
    write_text(site / "player.html",
               "<!doctype html><html><head><title>Chanson - YouTube</title></head><body>"
               "<video src=\"tone.wav\" autoplay loop></video></body></html>");
    int port = free_port();
    auto pages = util::spawn({"python3", "-m", "http.server", "--bind", "127.0.0.1",
                              std::to_string(port), "--directory", site.string()});
    const std::string home = "http://127.0.0.1:" + std::to_string(port) + "/player.html";
    // The Python server needs a moment before it listens. A refused connection throws and counts
    // as not yet, so the window is not sent to a page that cannot load.
    ASSERT_TRUE(wait_for(
        [&] {
            try {
                ::close(connect_loopback(port));
                return true;
            } catch (const std::exception&) {
                return false;
            }
        },
        10s));

    Served served;
    FakeSpeakers speakers;
    auto shell = window::make_gtk_shell(dir / "storage");
    youtube::YouTube yt(*served.media, speakers.links(), shell.get(), home);
    // Starts with the PC as output, so the driver can first check that nothing is captured there
    // and then switch with the video already playing.
    yt.open("");
    auto w = yt.window();
    ASSERT_TRUE(w);

    std::vector<std::string> failures;
    std::string mp3;
    std::thread driver([&] {
        // Records a failure without stopping and returns the condition, so that steps which depend
        // on it can be nested under it.
        auto check = [&](bool ok, const std::string& what) {
            if (!ok) failures.push_back(what);
            return ok;
        };
        Json page;
        // All parts are awaited together, the label text included, since the bar, the hook and
        // playback need not be ready at the same moment.
        bool ready = eventually(
            [&] {
                page = probe(*w);
                return page.is_object() && page["bar"] == true && page["hooked"] == true &&
                       page["playing"] == true && !page["label"].get<std::string>().empty();
            },
            20s);
        if (check(ready,
                  "the player page never showed the bar with a playing video: " + page.dump())) {
            check(page["label"] == "Son sur ce PC", "label on the PC: " + page.dump());
            // Leaves time for a capture that should not happen to show itself before its absence
            // is checked.
            std::this_thread::sleep_for(500ms);
            check(!yt.live()->running() && speakers.now().empty(), "nothing captured on the PC");

            // The video is already playing, so changing the output alone must start generation 1.
            // The test sends no "started" of its own.
            yt.set_output("RINCON_A");
            auto sent = speakers.wait_for(1, 10s);
            // The expected title is the page's "Chanson - YouTube" without its suffix.
            const std::string station = "live RINCON_A " + std::to_string(served.media->port()) +
                                        " /live/" + served.media->token() + "/1.mp3 Chanson";
            if (check(sent.size() == 1 && sent[0] == station,
                      "the speaker got " + (sent.empty() ? std::string("nothing") : sent[0]))) {
                // The fake speakers only record commands, so the test subscribes to generation 1
                // itself to obtain the MP3.
                auto queue = yt.live()->subscribe(1);
                check(static_cast<bool>(queue), "generation 1 runs");
                // Collects for about 3 s. Each pop waits at most 500 ms, so a stalled capture
                // cannot hold the loop much beyond that, and only real blocks are appended.
                auto until = std::chrono::steady_clock::now() + 3s;
                std::string chunk;
                while (queue && std::chrono::steady_clock::now() < until)
                    if (queue->pop(chunk, 500ms) == server::BlockQueue::Status::block) mp3 += chunk;
                if (queue) yt.live()->unsubscribe(queue);
                page = probe(*w);
                check(page["label"] == "Son sur Sonos", "label on the speaker: " + page.dump());
                check(!page["unlock"].get<bool>(), "no unlock button in the window");
            }

            // A double click fills the screen; Escape leaves it.
            w->evaluate_js(
                "document.querySelector('video').dispatchEvent(new MouseEvent('dblclick', "
                "{bubbles: true}))");
            // The page receives the event but the window's own state is checked, so this covers
            // the path from the page script to the window.
            check(eventually([&] { return w->fullscreen(); }, 5s), "double click: full screen");
            check(eventually([&] { return probe(*w)["opacity"] == "0"; }, 3s),
                  "the bar fades in full screen");
            w->evaluate_js(
                "window.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape', bubbles: "
                "true}))");
            check(eventually([&] { return !w->fullscreen(); }, 5s), "Escape leaves full screen");

            // Back to the PC: the speaker is stopped and the label follows.
            yt.set_output("");
            // The record still holds the start command, so the stop is the second entry.
            sent = speakers.wait_for(2, 5s);
            check(sent.size() == 2 && sent[1] == "stop RINCON_A", "the speaker was stopped");
            check(eventually([&] { return probe(*w)["label"] == "Son sur ce PC"; }, 3s),
                  "label back on the PC");
        }
        // Outside the nested checks so that it runs whichever of them failed. Without it
        // shell->run() would keep the test's thread waiting.
        w->destroy();
    });
    shell->run();
    // failures and mp3 are written by the driver without a lock, so they may be read only after
    // this join.
    driver.join();
    pages.kill();

    for (const auto& f : failures) ADD_FAILURE() << f;
    EXPECT_FALSE(yt.window()) << "a closed window is forgotten";
    ASSERT_FALSE(mp3.empty()) << "no MP3 from the captured sound";
    Decoded d = decode_mp3(mp3);
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.rate, 48000);
    // At 44.1 kHz taken for 48 kHz the tones would come out near 1088 and 544 Hz.
    EXPECT_NEAR(median_frequency(d, 0), 1000, 10);
    // Both tolerances are 1 percent, well below the 8.8 percent shift of a wrong sample rate, and
    // the two pitches also show that left and right kept their places.
    EXPECT_NEAR(median_frequency(d, 1), 500, 5);
    // Most of the 3 s arrived (a loaded machine may stall the capture briefly).
    EXPECT_GT(crossings_per_second(d, 0), 700);
}
