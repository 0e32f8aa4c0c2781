#pragma once
// Our Cast client: one TLS connection to a device on port 8009, the heartbeat, the
// receiver namespace (the default media receiver, the device volume) and the media
// namespace of its session. Calls come from interface threads; one reader thread per
// connection takes in replies and the statuses the device sends on its own.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "elvoria/outputs/cast/wire.hpp"
#include "elvoria/util/json.hpp"

namespace elvoria::outputs::cast {

inline constexpr std::uint16_t CAST_PORT = 8009;

struct LoadRequest {
    std::string url;
    std::string content_type;
    std::string title;
    std::optional<std::string> thumbnail;
    std::optional<double> start_time;
    Json metadata = Json::object();
};

class CastDevice {
  public:
    CastDevice(std::string host, std::uint16_t port = CAST_PORT);
    ~CastDevice();
    CastDevice(const CastDevice&) = delete;
    CastDevice& operator=(const CastDevice&) = delete;

    const std::string host;
    const std::uint16_t port;

    // Connects when not connected (again after a drop); throws CastError after `timeout`.
    void wait_connected(std::chrono::milliseconds timeout);
    bool connected() const;
    void close();

    // Launches the default media receiver when it does not run, then loads the URL;
    // returns once the device reports the media session, at most `timeout`.
    void load(const LoadRequest& request, std::chrono::milliseconds timeout);
    // "PAUSE", "PLAY", "STOP"; SEEK to seconds.
    void media_command(const std::string& type);
    void seek(double seconds);
    void set_volume(double level);
    void refresh_status();

    // The latest statuses; the media current time is advanced by the time since the
    // status while playing.
    std::optional<MediaStatus> media_status() const;
    std::optional<double> adjusted_time() const;
    std::optional<double> volume() const;

    // The receiver application that plays our URLs.
    std::string app_id = DEFAULT_MEDIA_RECEIVER;

    // Takes in one message of the device, as the reader does with each frame; returns
    // the answer it calls for (a PONG to a PING). Throws CastError on a text payload
    // that is not a JSON object.
    std::optional<CastMessage> take(const CastMessage& m);

    // How long a reply may take; tests make it short.
    std::chrono::milliseconds reply_wait{10000};
    // Heartbeat period; the connection is given up after three without any message.
    std::chrono::milliseconds ping_every{5000};

  private:
    struct Conn;
    Json request(const std::string& ns, const std::string& destination, Json payload,
                 std::chrono::milliseconds timeout);
    void ensure_app(std::chrono::milliseconds timeout);
    void reader(std::shared_ptr<Conn> conn);
    std::shared_ptr<Conn> live() const;

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::mutex connect_mutex_;
    std::shared_ptr<Conn> conn_;
    std::thread reader_;
    long long next_id_ = 1;
    std::map<long long, Json> replies_;
    std::optional<MediaStatus> media_;
    std::chrono::steady_clock::time_point media_at_;
    std::optional<double> volume_;
    std::string transport_;
    std::string app_session_;
    // A media receiver heard of that the reader is to connect to, so that its statuses
    // come; and the requests it sends that nobody waits for.
    std::string join_;
    std::set<long long> unawaited_;
    void follow(Conn& conn, const std::string& transport);
};

}  // namespace elvoria::outputs::cast
