#pragma once
// The interface API: what the page (and, in part, a paired phone) calls by name with
// positional JSON arguments. No failure ever crosses the bridge: it comes back as
// {"error": message}.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "elvoria/api/args.hpp"
#include "elvoria/util/json.hpp"
#include "elvoria/window/media_keys.hpp"
#include "elvoria/window/shell.hpp"

namespace elvoria {
class Config;
namespace library {
class Library;
}
namespace server {
class MediaServer;
}
namespace covers {
class CoverService;
}
namespace retro {
class Formats;
class UadeBridge;
}  // namespace retro
namespace sonos {
class SonosManager;
}
namespace outputs {
class Outputs;
}
namespace youtube {
class YouTube;
}
}  // namespace elvoria

namespace elvoria::api {

struct RetroLinks;
class ChunkedText;

// An answer's text was cut short: its first parts had already gone out when the method
// failed (the failure's message is its own), so the receiver must abandon what it sent.
class StreamBroken : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

inline constexpr std::pair<int, int> MINI_SIZE{360, 600};

// The most ids one list argument may hold.
inline constexpr std::size_t MAX_LIST_ITEMS = 10000;
// Calls that build whole lists each hold a copy of them: a caller may run this many at
// once, and a further one waits `Api::heavy_wait` for a turn before it is refused.
inline constexpr int HEAVY_PER_CALLER = 2;
inline constexpr std::chrono::milliseconds HEAVY_WAIT{5000};

// Who the calls made on this thread are for ("" is the PC's own window). A heavy call
// made inside a scope keeps its turn until the scope ends, so that the caller's own
// writing of the result counts within it.
const std::string& current_caller();
class CallerScope {
  public:
    explicit CallerScope(std::string caller);
    ~CallerScope();
    CallerScope(const CallerScope&) = delete;
    CallerScope& operator=(const CallerScope&) = delete;

  private:
    std::string previous_;
};
template <class F>
auto as_caller(std::string caller, F&& work) -> decltype(work()) {
    CallerScope scope(std::move(caller));
    return work();
}
inline constexpr std::pair<int, int> FULL_SIZE{1280, 800};

// The services the methods reach. A method whose service is absent is not exposed.
struct Services {
    library::Library* library = nullptr;
    server::MediaServer* media = nullptr;
    const retro::Formats* formats = nullptr;
    retro::UadeBridge* uade = nullptr;
};

// Remote access as the settings page drives it (built after the API, on it).
class RemoteControl {
  public:
    virtual ~RemoteControl() = default;
    virtual Json status() = 0;
    // Throws with the port message when the server cannot bind.
    virtual void start(std::optional<int> port = std::nullopt) = 0;
    virtual void stop() = 0;
    virtual Json new_code() = 0;
    virtual void revoke(const std::string& id) = 0;
};

class Api : public window::Bridge {
  public:
    using Handler = std::function<Json(const Args&)>;

    Api(Config& config, std::filesystem::path debug_log_path, Services services = {});
    ~Api() override;

    // Runs an exposed method; every failure becomes the error mapping.
    Json call(const std::string& method, const Json& args);
    std::string call_json(const std::string& method, const std::string& args_json) override;
    // The result as JSON text. A method exposed as a stream (a long list) is written out
    // directly instead of being built as records first.
    std::string call_text(const std::string& method, const Json& args);
    // The same text handed to `sink` in parts of about STREAM_CHUNK bytes, each ending
    // between records; an answer that is not a stream comes as one part. A failure before
    // the first part becomes the error mapping; after it, StreamBroken is thrown.
    using Sink = std::function<void(std::string_view)>;
    void call_stream(const std::string& method, const Json& args, const Sink& sink);

    bool exposes(const std::string& method) const;
    std::vector<std::string> methods() const;

    void attach_window(std::shared_ptr<window::Window> window);
    // The renderer's methods (tools, cache, prepare); called by start-up before the
    // window exists.
    void attach_retro(std::shared_ptr<RetroLinks> links);

    // The cover service behind the cover switches and the status poll; called by
    // start-up before any call.
    void attach_covers(std::shared_ptr<covers::CoverService> covers);

    // Exposes the remote-access methods; called once by start-up before any call.
    void attach_remote(std::shared_ptr<RemoteControl> remote);
    // Exposes what only the desktop window uses: `media_state`, through which the page
    // says what plays (for the media keys), and `opened_files`, the files given on the
    // command line; called once by start-up in window mode.
    void attach_desktop(std::function<void(const window::NowPlaying&)> on_state);
    // Files to hand to the page as temporary tracks at its next `opened_files`.
    void offer_files(std::vector<std::filesystem::path> files);
    // Exposes the sonos_* methods; called once by start-up before any call.
    void attach_sonos(std::shared_ptr<sonos::SonosManager> manager);
    // Exposes outputs_discover and the output_* methods; called once by start-up.
    // `warm` prepares a track for a speaker (default: the media server's) and
    // `towards` finds the PC's address seen from a device; tests replace them.
    struct OutputLinks {
        std::function<void(const Json&)> warm;
        std::function<std::string(const std::string&)> towards;
    };
    void attach_outputs(std::shared_ptr<outputs::Outputs> registry, OutputLinks links = {});
    // The YouTube window's controller (window mode only); without one, youtube_open
    // answers that YouTube is not available.
    void attach_youtube(std::shared_ptr<youtube::YouTube> controller);
    // Stops what this API started: the YouTube stream, the active output, the registry,
    // the Sonos group.
    void shutdown();
    // Exposes `set_watch_folders`, `set_rescan_minutes` and `watch_status`, and calls
    // `rearm` whenever the folder list or those settings change; called once by start-up.
    void attach_watch(std::function<void()> rearm, std::function<Json()> status);

    // Read by start-up after the window loop.
    std::atomic<bool> restart_requested{false};

    // How long a caller's heavy call waits for one of its running ones to end.
    std::chrono::milliseconds heavy_wait = HEAVY_WAIT;
    // Heavy calls of this caller running now.
    int heavy_calls(const std::string& caller) const;

  protected:
    // Areas add their methods here as their services land.
    void expose(const std::string& name, Handler handler, bool wrapped = true);
    using StreamHandler = std::function<void(const Args&, ChunkedText&)>;
    // A wrapped method whose handler writes its JSON text itself, part by part.
    void expose_stream(const std::string& name, StreamHandler handler);
    std::shared_ptr<window::Window> window_or_throw() const;
    // The window, its file choosers made to speak the interface's language.
    std::shared_ptr<window::Window> dialog_window() const;

  private:
    void expose_settings();
    void expose_window();
    void expose_status();
    void expose_library_settings();
    void expose_browsing();
    void expose_folders();
    void expose_playlists();
    void expose_remote();
    void expose_covers();
    void expose_maintenance();
    void expose_fileinfo();
    void expose_youtube();
    std::shared_ptr<youtube::YouTube> youtube() const;
    // Ends the YouTube stream and the speaker it feeds (elite mode switched off).
    void stop_youtube_video();
    void shutdown_youtube();

    struct Entry {
        Handler handler;
        bool wrapped;
        StreamHandler stream;
    };
    class HeavyTurn;
    friend class CallerScope;
    void release_heavy(const std::string& caller);
    Config& config_;
    std::filesystem::path debug_log_path_;
    Services services_;
    std::shared_ptr<RemoteControl> remote_;
    std::shared_ptr<covers::CoverService> covers_;
    std::function<void()> sonos_shutdown_;
    std::function<void()> outputs_shutdown_;
    std::map<std::string, Entry> table_;
    mutable std::mutex heavy_mutex_;
    std::condition_variable heavy_cv_;
    std::map<std::string, int> heavy_;
    mutable std::mutex window_mutex_;
    std::shared_ptr<window::Window> window_;
    bool fullscreen_ = false;
    std::mutex opened_mutex_;
    std::vector<std::filesystem::path> opened_;
    std::optional<std::pair<int, int>> remembered_size_;
    mutable std::mutex youtube_mutex_;
    std::shared_ptr<youtube::YouTube> youtube_;
};

}  // namespace elvoria::api
