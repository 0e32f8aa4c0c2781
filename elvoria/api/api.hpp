#pragma once
// The interface API: what the page (and, in part, a paired phone) calls by name with
// positional JSON arguments. No failure ever crosses the bridge: it comes back as
// {"error": message}.

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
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
namespace retro {
class Formats;
class UadeBridge;
}  // namespace retro
}  // namespace elvoria

namespace elvoria::api {

struct RetroLinks;

inline constexpr std::pair<int, int> MINI_SIZE{360, 600};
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

    bool exposes(const std::string& method) const;
    std::vector<std::string> methods() const;

    void attach_window(std::shared_ptr<window::Window> window);
    // The renderer's methods (tools, cache, prepare); called by start-up before the
    // window exists.
    void attach_retro(std::shared_ptr<RetroLinks> links);

    // Exposes the remote-access methods; called once by start-up before any call.
    void attach_remote(std::shared_ptr<RemoteControl> remote);
    // Exposes what only the desktop window uses: `media_state`, through which the page
    // says what plays (for the media keys), and `opened_files`, the files given on the
    // command line; called once by start-up in window mode.
    void attach_desktop(std::function<void(const window::NowPlaying&)> on_state);
    // Files to hand to the page as temporary tracks at its next `opened_files`.
    void offer_files(std::vector<std::filesystem::path> files);
    // Stops what this API started (the active outputs, once they exist).
    void shutdown();

    // Read by start-up after the window loop.
    std::atomic<bool> restart_requested{false};

protected:
    // Areas add their methods here as their services land.
    void expose(const std::string& name, Handler handler, bool wrapped = true);
    std::shared_ptr<window::Window> window_or_throw() const;

private:
    void expose_settings();
    void expose_window();
    void expose_status();
    void expose_library_settings();
    void expose_browsing();
    void expose_folders();
    void expose_playlists();
    void expose_remote();
    void expose_maintenance();
    void expose_fileinfo();

    struct Entry {
        Handler handler;
        bool wrapped;
    };
    Config& config_;
    std::filesystem::path debug_log_path_;
    Services services_;
    std::shared_ptr<RemoteControl> remote_;
    std::map<std::string, Entry> table_;
    mutable std::mutex window_mutex_;
    std::shared_ptr<window::Window> window_;
    bool fullscreen_ = false;
    std::mutex opened_mutex_;
    std::vector<std::filesystem::path> opened_;
    std::optional<std::pair<int, int>> remembered_size_;
};

}  // namespace elvoria::api
