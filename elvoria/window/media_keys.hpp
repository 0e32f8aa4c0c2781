#pragma once
// Media keys and the desktop's sound menu: the MPRIS 2 interfaces on the session bus,
// fed with what the page reports as playing and turning the desktop's requests into
// commands for the page.

#include <functional>
#include <memory>
#include <string>

namespace elvoria::window {

struct NowPlaying {
    std::string status = "Stopped";  // "Playing", "Paused" or "Stopped"
    long long track_id = 0;          // 0 when nothing is loaded
    std::string title, artist, album, art_url;
    double length = 0;    // seconds
    double position = 0;  // seconds, when reported
    double volume = 1;    // 0..1
    bool can_next = false;
    bool can_previous = false;
    std::string output;  // where it plays: "" for this PC, else a speaker's name
};

class MediaKeys {
  public:
    // `name` is played, pause, playpause, stop, next, previous, seek (value: an offset
    // in seconds), position (seconds), volume (0..1) or raise.
    using Command = std::function<void(const std::string& name, double value)>;

    // Takes org.mpris.MediaPlayer2.<bus_name> on the session bus; the bus is served
    // from the calling thread's main context (the toolkit's). Without a session bus
    // nothing happens and nothing fails.
    MediaKeys(std::string bus_name, std::string desktop_entry, Command on_command);
    ~MediaKeys();
    MediaKeys(const MediaKeys&) = delete;
    MediaKeys& operator=(const MediaKeys&) = delete;

    // Any thread. Changed properties are announced on the bus.
    void update(const NowPlaying& now);

    struct State;

  private:
    std::shared_ptr<State> state_;
};

}  // namespace elvoria::window
