#pragma once
// The media server: interface files, track audio, decoded audio from a given second,
// the live stream and covers, behind a per-launch token. Boost stays out of here.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "elvoria/server/audio_source.hpp"
#include "elvoria/server/http_core.hpp"
#include "elvoria/server/music_folders.hpp"
#include "elvoria/server/services.hpp"
#include "elvoria/util/json.hpp"

namespace elvoria::server {

inline constexpr std::chrono::seconds COVER_WAIT{8};
inline constexpr std::chrono::seconds LIVE_SILENCE{30};

class MediaServer;

// The request dispatch. The remote-access server derives from it: it can answer a
// few paths itself and hand the rest to handle(), and may open /ui/ to every client.
class MediaHandler {
  public:
    explicit MediaHandler(MediaServer& media, bool ui_public = false)
        : media(media), ui_public(ui_public) {}
    virtual ~MediaHandler() = default;

    virtual void handle(const Request& request, Response& response);
    // The next range of the file a connection's last answer came from, without blocking;
    // false, having sent nothing, for every other request.
    bool answer_kept(const Request& request, Response& response);

    static void send_bytes(Response& response, std::string_view data, const std::string& ctype,
                           const std::string& cache);
    static void error(Response& response, int code);

    MediaServer& media;
    const bool ui_public;

  protected:
    void serve_ui(const std::vector<std::string>& rest, Response& response);
    void serve_track(std::int64_t id, bool compat, const Request& request, Response& response);
    void serve_sized(AudioSource& source, std::uint64_t size, const Request& request,
                     Response& response);
    void serve_pcm(std::int64_t id, std::int64_t seconds, const Request& request,
                   Response& response);
    void serve_live(std::int64_t generation, const Request& request, Response& response);
};

class MediaServer {
  public:
    // Binds on every IPv4 interface at `port`, or on a port the system picks when that
    // fails. Nothing is served before start().
    MediaServer(TrackLookup library, int port, std::shared_ptr<CoverProvider> covers = {},
                std::shared_ptr<RendererService> renderer = {},
                std::filesystem::path web_dir = default_web_dir(), FolderReader music_folders = {});
    ~MediaServer();
    MediaServer(const MediaServer&) = delete;
    MediaServer& operator=(const MediaServer&) = delete;

    void start();
    void stop();

    int port() const { return port_; }
    const std::string& token() const { return token_; }
    const std::filesystem::path& web_dir() const { return web_dir_; }
    // The folders indexed tracks are served from; empty when they are served anywhere.
    const FolderReader& music_folders() const { return music_folders_; }

    std::string base_url(const std::string& host = "127.0.0.1") const;
    // What every token-guarded address begins with: "{base}/m/{token}/".
    std::string media_prefix(const std::string& host = "127.0.0.1") const;
    std::string track_url(const Json& track, const std::string& host = "127.0.0.1") const;
    std::optional<std::string> compat_url(const Json& track,
                                          const std::string& host = "127.0.0.1") const;
    std::string pcm_url(const Json& track, double seconds,
                        const std::string& host = "127.0.0.1") const;
    std::string cover_url(std::int64_t album_id, const std::string& host = "127.0.0.1") const;
    std::optional<std::string> track_cover_url(const Json& track,
                                               std::optional<std::int64_t> album_id,
                                               const std::string& host = "127.0.0.1") const;
    std::optional<Image> cover_for_album(std::int64_t album_id) const;

    std::optional<Json> track(std::int64_t id) const {
        return library_ ? library_(id) : std::nullopt;
    }
    // Throws RenderError, or std::filesystem::filesystem_error for a file that is gone.
    std::shared_ptr<AudioSource> audio_source(const Json& track, bool compat = false);
    // The same, with plain files (the track's own, a finished conversion) opened by
    // `open`, which may hand back one it holds already.
    // `confined` is set for a track's own file, which must lie within the music folders.
    using FileOpener =
        std::function<std::shared_ptr<AudioSource>(const std::filesystem::path&, bool confined)>;
    std::shared_ptr<AudioSource> audio_source(const Json& track, bool compat,
                                              const FileOpener& open);
    std::shared_ptr<AudioSource> pcm_source(const Json& track, double seconds);
    // The file at `path`, opened; when `confined`, only if it lies within the music
    // folders (a file outside throws as a missing one).
    std::shared_ptr<const OpenFile> open_file(const std::filesystem::path& path,
                                              bool confined) const;
    void warm(const Json& track, bool for_sonos = false);

    // Set after start; a request that comes earlier sees them absent.
    void set_focus_key(std::string key);
    void set_on_focus(std::function<void()> callback);
    // Requests from a later start of the program on this PC ("pair", "add_folder"...):
    // the name and its JSON argument in, the JSON answer out.
    using Command = std::function<std::string(const std::string&, const std::string&)>;
    void set_on_command(Command callback);
    Command on_command() const;
    void set_live(std::shared_ptr<LiveFeed> live);
    std::optional<std::string> focus_key() const;
    std::function<void()> on_focus() const;
    std::shared_ptr<LiveFeed> live() const;
    const std::shared_ptr<CoverProvider>& covers() const { return covers_; }
    const std::shared_ptr<RendererService>& renderer() const { return renderer_; }

    static std::filesystem::path default_web_dir();

  private:
    // Whether the track's own file must lie within the music folders.
    bool confined(const Json& track) const;
    // Throws as for a missing file when the track's file leads outside them.
    void require_within(const Json& track) const;

    TrackLookup library_;
    std::shared_ptr<CoverProvider> covers_;
    std::shared_ptr<RendererService> renderer_;
    std::filesystem::path web_dir_;
    FolderReader music_folders_;
    std::string token_;
    std::shared_ptr<MediaHandler> handler_;
    std::unique_ptr<HttpServer> http_;
    int port_ = 0;

    mutable std::mutex mutex_;
    std::optional<std::string> focus_key_;
    std::function<void()> on_focus_;
    Command on_command_;
    std::shared_ptr<LiveFeed> live_;
};

}  // namespace elvoria::server
