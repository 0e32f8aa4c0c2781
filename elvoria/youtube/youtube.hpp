#pragma once
// The YouTube window: the site in a window of its own, its links turned into the
// alternative watch page, and the sound of the player page streamed to a Sonos group.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "elvoria/util/json.hpp"
#include "elvoria/window/shell.hpp"
#include "elvoria/youtube/live_audio.hpp"

namespace elvoria::server {
class MediaServer;
}
namespace elvoria::sonos {
class SonosManager;
}

namespace elvoria::youtube {

extern const std::string HOME;
inline constexpr std::size_t MAX_PUSH = 1048576;
inline constexpr std::size_t MAX_TITLE = 200;
inline constexpr std::size_t MAX_URL = 2000;
// How long shutdown lets speaker calls in flight finish.
inline constexpr std::chrono::seconds SHUTDOWN_WAIT{5};
// Hosts (a subdomain of the first is still the site).
extern const std::string SITE_HOST;
extern const std::string SHORT_HOST;
extern const std::string NOCOOKIE_HOST;
extern const std::string ALT_HOST;

bool _video_id(std::string_view id);
// The alternative watch page of a YouTube video address, or nothing.
std::optional<std::string> alt_watch_url(std::string_view url);
// Whether a page of the window is a player page (the alternative watch page or the
// no-cookie player); any other page ends the stream.
bool _player_page(std::string_view url);
// Whether `url` is a page of the site that the back button may return to.
bool _site_page(std::string_view url);
// Standard Base64 with padding; nothing for any other text.
std::optional<std::string> _decode_base64(std::string_view text);

// The page script with the texts of the current language.
std::string inject_script();

// What the controller asks of the speaker that plays the stream.
struct LiveSpeakers {
    std::function<void(const std::string& uid, int port, const std::string& path,
                       const std::string& title)>
        play_live;
    std::function<void(const std::string& uid)> stop;
};
LiveSpeakers sonos_speakers(sonos::SonosManager& manager);

class YouTube {
  public:
    // `shell` may be null: the window then never opens. `home` is where the window
    // opens and where the back button returns by default.
    YouTube(server::MediaServer& media, LiveSpeakers speakers, window::Shell* shell,
            std::string home = HOME);
    YouTube(server::MediaServer& media, sonos::SonosManager& manager, window::Shell* shell);
    ~YouTube();
    YouTube(const YouTube&) = delete;
    YouTube& operator=(const YouTube&) = delete;

    void open(const std::string& uid);
    void set_output(const std::string& uid);
    void go_back();
    bool set_fullscreen(std::optional<bool> on);
    void video_started(const std::string& title);
    void video_stopped();
    void shutdown();

    // The chosen speaker ("" for the PC).
    std::string uid();
    std::string streaming_uid();
    std::string last_url();
    void set_last_url(std::string url);
    const std::shared_ptr<LiveAudio>& live() const { return live_; }
    std::shared_ptr<window::Window> window();

    // The window's events (public for the shell's callbacks and for tests).
    void page_loaded();
    void window_closed(const window::Window* which);

  private:
    void notify_page();
    void in_background(std::function<void()> work);

    server::MediaServer& media_;
    LiveSpeakers speakers_;
    window::Shell* shell_;
    std::shared_ptr<LiveAudio> live_;

    std::mutex mutex_;  // the plain values and the window
    std::string uid_;
    std::string streaming_;
    const std::string home_;
    std::string last_url_;
    std::shared_ptr<window::Window> window_;

    // The lock orders full-screen changes; the flag itself is atomic so that the
    // toolkit's thread, closing the window, never waits for a change that waits for it.
    std::mutex fullscreen_mutex_;
    std::atomic<bool> fullscreen_{false};

    // Speaker calls waiting for the worker; the destructor lets them finish.
    std::mutex tasks_mutex_;
    std::condition_variable tasks_done_;
    std::deque<std::function<void()>> tasks_;
    bool worker_running_ = false;
};

// The only methods the window's pages may call.
class YouTubeBridge final : public window::Bridge {
  public:
    explicit YouTubeBridge(YouTube& controller) : controller_(controller) {}
    std::string call_json(const std::string& method, const std::string& args_json) override;
    Json call(const std::string& method, const Json& args);

  private:
    YouTube& controller_;
};

}  // namespace elvoria::youtube
