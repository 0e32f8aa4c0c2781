/*
 * Lets tests drive the YouTube controller without a window toolkit or real speakers. FakeShell
 * hands out FakeWindow objects and keeps them, the controller registers its callbacks on them, and
 * a test plays the user or the page by calling load() and close(), which run those callbacks.
 * FakeSpeakers supplies the functions the controller calls to play or stop, and turns each call
 * into a line of text that a test can wait for from another thread. Flags on the windows and
 * speakers make calls throw, so that failure paths can be reached too.
 */
#pragma once
// A window shell that records what the controller asks of it, and speakers that record
// the radio stations and stops they receive.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "elvoria/window/shell.hpp"
#include "elvoria/youtube/youtube.hpp"

namespace elvoria::testing {

// The mutex covers url, loads and scripts. Counters, flags and callback lists are plain members,
// so a test sets its flags before it starts the call that reads them.
class FakeWindow : public window::Window {
  public:
    // Reads the address from options, not from o, which has been moved from by then. This relies
    // on options being declared before url.
    explicit FakeWindow(window::WindowOptions o) : options(std::move(o)), url(options.url) {}
    void restore() override {
        // Throws before counting, so a failed call leaves no trace in the counters.
        if (broken) throw std::runtime_error("gone");
        ++restores;
    }
    void show() override {
        if (broken) throw std::runtime_error("gone");
        ++shows;
    }
    void set_topmost(bool) override {}
    void resize(int, int) override {}
    std::pair<int, int> size() override { return {options.width, options.height}; }
    bool maximized() override { return false; }
    // The toggle is counted before the window closes, and the call returns after the closed
    // callbacks have finished on the other thread. A caller holding a lock they need would wait
    // forever.
    void toggle_fullscreen() override {
        if (broken) throw std::runtime_error("gone");
        ++toggles;
        // The user closes the window while the toolkit's thread would run the toggle:
        // the caller waits for that thread, which runs the closed handlers first.
        if (close_while_toggling) std::thread([this] { close(); }).join();
    }
    // Derived from the count: 0 is windowed, 1 full screen, 2 windowed again.
    bool fullscreen() override { return toggles % 2 == 1; }
    void destroy() override { close(); }
    // Records the request and nothing more: url stays as it was and no loaded callback runs until
    // a test calls load().
    void load_url(const std::string& u) override {
        std::lock_guard lock(mutex);
        loads.push_back(u);
    }
    void evaluate_js(const std::string& script) override {
        if (broken) throw std::runtime_error("gone");
        std::lock_guard lock(mutex);
        scripts.push_back(script);
    }
    std::string current_url() override {
        if (broken) throw std::runtime_error("gone");
        std::lock_guard lock(mutex);
        return url;
    }
    void on_loaded(std::function<void()> cb) override { loaded.push_back(std::move(cb)); }
    void on_closed(std::function<void()> cb) override { closed.push_back(std::move(cb)); }
    std::optional<std::string> choose_folder() override { return std::nullopt; }
    std::vector<std::string> open_files(const std::vector<std::string>&, bool) override {
        return {};
    }
    std::optional<std::string> save_file(const std::vector<std::string>&,
                                         const std::string&) override {
        return std::nullopt;
    }

    // A page finished loading at `address`.
    void load(const std::string& address) {
        {
            // The lock ends with this block, before the callbacks run. They may call current_url
            // or evaluate_js, which take the same mutex, and it cannot be locked twice by one
            // thread.
            std::lock_guard lock(mutex);
            url = address;
        }
        for (auto& cb : loaded) cb();
    }
    // Runs the callbacks on the caller's thread and keeps no closed state, so a second close runs
    // them again.
    void close() {
        for (auto& cb : closed) cb();
    }
    // Empties the list as it reads it, so each call returns the scripts since the last one.
    std::vector<std::string> taken_scripts() {
        std::lock_guard lock(mutex);
        auto out = scripts;
        scripts.clear();
        return out;
    }

    window::WindowOptions options;
    std::mutex mutex;
    std::string url;
    std::vector<std::string> loads, scripts;
    std::vector<std::function<void()>> loaded, closed;
    int restores = 0, shows = 0, toggles = 0;
    bool broken = false;
    bool close_while_toggling = false;
};

class FakeShell : public window::Shell {
  public:
    std::shared_ptr<window::Window> create_window(const window::WindowOptions& o) override {
        auto w = std::make_shared<FakeWindow>(o);
        // Shares ownership, so a test can still inspect or close a window the controller has let
        // go.
        made.push_back(w);
        return w;
    }
    std::vector<std::shared_ptr<window::Window>> windows() override {
        return {made.begin(), made.end()};
    }
    void run() override {}
    std::vector<std::shared_ptr<FakeWindow>> made;
};

// What the controller sent to speakers, in order: "live <uid> <port> <path> <title>" or
// "stop <uid>".
class FakeSpeakers {
  public:
    // The functions capture this object by address, so it must outlive the controller that holds
    // them.
    youtube::LiveSpeakers links() {
        youtube::LiveSpeakers s;
        s.play_live = [this](const std::string& uid, int port, const std::string& path,
                             const std::string& title) {
            record("live " + uid + " " + std::to_string(port) + " " + path + " " + title);
            if (fail) throw std::runtime_error("speaker busy");
        };
        s.stop = [this](const std::string& uid) {
            record("stop " + uid);
            if (fail) throw std::runtime_error("speaker gone");
        };
        return s;
    }
    // Waits until `n` messages have arrived, then returns them all.
    std::vector<std::string> wait_for(std::size_t n,
                                      std::chrono::milliseconds limit = std::chrono::seconds(5)) {
        // Returns what has arrived when the limit passes, even if that is fewer than n, so tests
        // check the size before they index.
        std::unique_lock lock(mutex);
        changed.wait_for(lock, limit, [&] { return sent.size() >= n; });
        return sent;
    }
    std::vector<std::string> now() {
        std::lock_guard lock(mutex);
        return sent;
    }
    bool fail = false;

  private:
    void record(std::string m) {
        std::lock_guard lock(mutex);
        sent.push_back(std::move(m));
        changed.notify_all();
    }
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> sent;
};

}  // namespace elvoria::testing
