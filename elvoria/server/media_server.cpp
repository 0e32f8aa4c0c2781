/*
 * Ties the HTTP server to the library: it builds the URLs that MediaHandler takes apart again, and
 * turns a track's JSON into something that can be read. audio_source() and pcm_source() choose
 * between the track's own file, a finished conversion and one still running, after checking that
 * library files lie within the music folders. The constructor already binds the port, so URLs can
 * be built before start() begins to serve. The focus key, the callbacks and the live feed may
 * change while requests run, so their accessors copy them under mutex_.
 */
#include "elvoria/server/media_server.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <system_error>

#include "elvoria/core/i18n.hpp"
#include "elvoria/server/music_folders.hpp"
#include "elvoria/server/net.hpp"
#include "elvoria/server/transcode.hpp"
#include "elvoria/server/url.hpp"
#include "elvoria/util/paths.hpp"

namespace elvoria::server {
namespace fs = std::filesystem;

namespace {

// Throws rather than inventing an id, since the URLs built from it would lead to another track or
// to none.
std::int64_t id_of(const Json& track) {
    auto it = track.find("id");
    if (it == track.end() || !it->is_number()) throw std::invalid_argument("track without id");
    return it->get<std::int64_t>();
}

// A track that does not say is plain audio, whose own file is served without a conversion.
std::string kind_of(const Json& track) {
    auto it = track.find("kind");
    return it != track.end() && it->is_string() ? it->get<std::string>() : "audio";
}

fs::path path_of(const Json& track) {
    auto it = track.find("path");
    return it != track.end() && it->is_string() ? fs::path(it->get<std::string>()) : fs::path();
}

// Files opened from outside the library (negative ids) were chosen by the user and
// may lie anywhere.
bool is_temporary(const Json& track) {
    // A track without a numeric id counts as a library track, so the folder check still applies to
    // it. Reading a double accepts whole and fractional numbers alike.
    auto it = track.find("id");
    return it != track.end() && it->is_number() && it->get<double>() < 0;
}

// The same family of exception as a failed open, so a file outside the folders is answered 404
// exactly like one that does not exist.
[[noreturn]] void throw_missing(const fs::path& path) {
    throw fs::filesystem_error("open", path, std::error_code(ENOENT, std::generic_category()));
}

// Both lambdas share ownership of the handler, so it lasts as long as the server holds either of
// them.
std::unique_ptr<HttpServer> bind_server(const std::shared_ptr<MediaHandler>& handler, int port) {
    Handler h = [handler](const Request& req, Response& res) { handler->handle(req, res); };
    HttpLimits limits;
    limits.admit = is_allowed_client;
    limits.quick = [handler](const Request& req, Response& res) {
        return handler->answer_kept(req, res);
    };
    // The range is tested before the cast, which would otherwise wrap: 70000 would become port
    // 4464.
    if (port >= 0 && port <= 65535) {
        try {
            return std::make_unique<HttpServer>(h, "0.0.0.0", static_cast<std::uint16_t>(port),
                                                limits);
        } catch (const std::exception&) {
        }
    }
    // Reached when the port is out of range or could not be bound, for instance because it is in
    // use. The system then picks a free one; a failure here goes to the caller.
    return std::make_unique<HttpServer>(h, "0.0.0.0", 0, limits);
}

}  // namespace

fs::path MediaServer::default_web_dir() {
    return util::default_web_dir();
}

MediaServer::MediaServer(TrackLookup library, int port, std::shared_ptr<CoverProvider> covers,
                         std::shared_ptr<RendererService> renderer, fs::path web_dir,
                         FolderReader music_folders)
    : library_(std::move(library)),
      covers_(std::move(covers)),
      renderer_(std::move(renderer)),
      web_dir_(std::move(web_dir)),
      music_folders_(std::move(music_folders)),
      token_(random_token()),
      handler_(std::make_shared<MediaHandler>(*this)) {
    // The bound port is read back because it can differ from the one asked for, and every URL must
    // carry the real one.
    http_ = bind_server(handler_, port);
    port_ = http_->port();
}

MediaServer::~MediaServer() {
    stop();
}

void MediaServer::start() {
    http_->start();
}
void MediaServer::stop() {
    http_->stop();
}

std::string MediaServer::base_url(const std::string& host) const {
    return "http://" + host + ":" + std::to_string(port_);
}

std::string MediaServer::media_prefix(const std::string& host) const {
    return base_url(host) + "/m/" + token_ + "/";
}

std::string MediaServer::track_url(const Json& track, const std::string& host) const {
    return media_prefix(host) + "track/" + std::to_string(id_of(track)) + served_extension(track);
}

// Gives nothing when the track's own file will do, so the caller falls back on track_url().
std::optional<std::string> MediaServer::compat_url(const Json& track,
                                                   const std::string& host) const {
    if (!needs_compat(track)) return std::nullopt;
    return media_prefix(host) + "compat/" + std::to_string(id_of(track)) + ".flac";
}

std::string MediaServer::pcm_url(const Json& track, double seconds, const std::string& host) const {
    long long s = 0;
    // NaN, infinities, negatives and huge values all become 0, because casting a double that does
    // not fit a long long is undefined. Fractions are cut: 83.7 gives "83.wav".
    if (std::isfinite(seconds) && seconds > 0)
        s = seconds >= 9.0e18 ? 0 : static_cast<long long>(seconds);
    return base_url(host) + "/m/" + token_ + "/pcm/" + std::to_string(id_of(track)) + "/" +
           std::to_string(s) + ".wav";
}

std::string MediaServer::cover_url(std::int64_t album_id, const std::string& host) const {
    return media_prefix(host) + "cover/" + std::to_string(album_id);
}

std::optional<std::string> MediaServer::track_cover_url(const Json& track,
                                                        std::optional<std::int64_t> album_id,
                                                        const std::string& host) const {
    // Tracks other than plain audio get a picture of their own if the provider offers demo covers;
    // otherwise the album's cover is used, if there is an album.
    if (kind_of(track) != "audio" && covers_ && covers_->demo_enabled())
        return media_prefix(host) + "tcover/" + std::to_string(id_of(track));
    if (album_id) return cover_url(*album_id, host);
    return std::nullopt;
}

std::optional<Image> MediaServer::cover_for_album(std::int64_t album_id) const {
    if (!covers_) return std::nullopt;
    return covers_->get(album_id, COVER_WAIT);
}

// Without a folder reader there is nothing to confine to, and every file is taken as it is.
bool MediaServer::confined(const Json& track) const {
    return music_folders_ && !is_temporary(track);
}

// Judges the name without opening it, for converters that open the file themselves. The folders
// are read at each call, so a change in them counts from the next request.
void MediaServer::require_within(const Json& track) const {
    if (confined(track) && !leads_within(path_of(track), resolve_folders(music_folders_())))
        throw_missing(path_of(track));
}

std::shared_ptr<const OpenFile> MediaServer::open_file(const fs::path& path, bool confined) const {
    if (!confined || !music_folders_) return std::make_shared<OpenFile>(path);
    // open_within() hands over the file it has opened and judged, so the name is not followed a
    // second time.
    return std::make_shared<OpenFile>(path, open_within(path, resolve_folders(music_folders_())));
}

std::shared_ptr<AudioSource> MediaServer::audio_source(const Json& track, bool compat) {
    // The plain opener, for callers without a connection on which to keep the file open.
    return audio_source(track, compat, [this](const fs::path& path, bool own) {
        return std::make_shared<FileSource>(path, open_file(path, own));
    });
}

std::shared_ptr<AudioSource> MediaServer::audio_source(const Json& track, bool compat,
                                                       const FileOpener& open) {
    // Copies and conversions are ours, in the data folder; what they are made from is
    // the track's own file, judged before a converter opens it by name.
    if (kind_of(track) == "audio") {
        // When the copy is not needed or there is no renderer, a compat request gets the original
        // file.
        if (compat && needs_compat(track) && renderer_) {
            require_within(track);
            // Opened with false: the copy lies in the data folder, outside the music folders, and
            // the confined check would refuse it.
            return open(renderer_->compat(track), false);
        }
        return open(path_of(track), confined(track));
    }
    if (!renderer_) throw RenderError(tr("conversion indisponible"));
    require_within(track);
    auto made = renderer_->source(track);
    // The renderer gives either the path of a finished file, opened like any other, or a source
    // that can be read directly.
    if (auto* file = std::get_if<fs::path>(&made)) return open(*file, false);
    return std::get<std::shared_ptr<AudioSource>>(made);
}

// Prepares ahead of time what audio_source() would otherwise have to convert while a player waits.
// Plain audio needs it only for a speaker that cannot take the original.
void MediaServer::warm(const Json& track, bool for_sonos) {
    if (!renderer_) return;
    const bool converts = kind_of(track) != "audio" || (for_sonos && needs_compat(track));
    if (!converts) return;
    try {
        require_within(track);
    } catch (const fs::filesystem_error&) {
        return;  // never served, so never prepared
    }
    if (kind_of(track) != "audio") {
        // A speaker waits only for a conversion it could not read while it runs.
        renderer_->warm(track, for_sonos && !renderer_->serves_as_it_converts(track));
        return;
    }
    // The path is dropped; the call is made so that the copy exists when audio_source() asks for
    // it.
    renderer_->compat(track);
}

std::shared_ptr<AudioSource> MediaServer::pcm_source(const Json& track, double seconds) {
    fs::path file;
    bool own = false;
    if (kind_of(track) == "audio") {
        // `own` stays false for conversions, so only the track's own file goes through
        // open_within() below.
        file = path_of(track);
        own = confined(track);
    } else {
        if (!renderer_) throw RenderError(tr("conversion indisponible"));
        require_within(track);
        // Read as the emulator writes, where it can be, rather than after it.
        if (auto growing = renderer_->pcm_while_converting(track, seconds)) return growing;
        // Here the conversion cannot be read while it runs, so a finished file is needed, and
        // anything else the renderer returns is refused.
        renderer_->warm(track, true);
        auto made = renderer_->source(track);
        auto* done = std::get_if<fs::path>(&made);
        if (!done) throw RenderError(tr("conversion indisponible"));
        file = *done;
    }
    // A file that is not there, that we may not read, or that lies outside the music
    // folders is a missing file (404), not an undecodable one. The decoder reads the
    // very file judged here, not whatever the name leads to later.
    int fd = own ? open_within(file, resolve_folders(music_folders_()))
                 : ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    // O_NONBLOCK above keeps the open from hanging on a named pipe that has no writer.
    if (fd < 0)
        throw fs::filesystem_error("open", file, std::error_code(errno, std::generic_category()));
    try {
        return std::make_shared<PcmFrom>(fd, seconds);
    } catch (const std::exception& e) {
        // The file opened but cannot be decoded: as a RenderError it becomes 415, where a failed
        // open gives 404.
        throw RenderError(e.what());
    }
}

void MediaServer::set_focus_key(std::string key) {
    std::lock_guard lock(mutex_);
    focus_key_ = std::move(key);
}
void MediaServer::set_on_focus(std::function<void()> callback) {
    std::lock_guard lock(mutex_);
    on_focus_ = std::move(callback);
}
void MediaServer::set_on_command(Command callback) {
    std::lock_guard lock(mutex_);
    on_command_ = std::move(callback);
}
MediaServer::Command MediaServer::on_command() const {
    std::lock_guard lock(mutex_);
    // Returned as a copy, so the caller runs it after the lock is released, and the command may
    // call these setters without deadlock.
    return on_command_;
}
void MediaServer::set_live(std::shared_ptr<LiveFeed> live) {
    std::lock_guard lock(mutex_);
    // Requests already streaming hold their own pointer to the former feed and go on with it; only
    // new ones see this one.
    live_ = std::move(live);
}
std::optional<std::string> MediaServer::focus_key() const {
    std::lock_guard lock(mutex_);
    return focus_key_;
}
std::function<void()> MediaServer::on_focus() const {
    std::lock_guard lock(mutex_);
    return on_focus_;
}
std::shared_ptr<LiveFeed> MediaServer::live() const {
    std::lock_guard lock(mutex_);
    return live_;
}

}  // namespace elvoria::server
