#pragma once
// AirPlay receivers driven over RAOP: RTSP on TCP for the session, the audio as
// uncompressed ALAC frames in RTP over UDP, paced by us. The receiver can neither pause
// nor seek a stream, so both restart it from the media server's decoded audio at the
// wanted second. All network work runs on one event-loop thread shared by every device.
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "elvoria/outputs/mdns/browser.hpp"
#include "elvoria/outputs/output.hpp"
#include "elvoria/outputs/registry.hpp"

namespace boost::asio {
class io_context;
}

namespace elvoria::outputs::airplay {

inline constexpr const char* RAOP_SERVICE = "_raop._tcp.local.";
inline constexpr const char* AIRPLAY_SERVICE = "_airplay._tcp.local.";
inline constexpr int FRAMES_PER_PACKET = 352;
inline constexpr int SAMPLE_RATE = 44100;

struct DeviceConfig;

// One 16-bit stereo ALAC frame stored uncompressed (samples interleaved L, R).
std::string alac_frame(const std::int16_t* samples, int frames);

// The receiver asks for RSA-wrapped AES: its "et" TXT value lists 1.
bool wants_rsa(const DeviceConfig& config);

// A private event loop that runs for the rest of the process on a thread of its own.
class _Loop {
  public:
    _Loop();
    ~_Loop();
    _Loop(const _Loop&) = delete;
    _Loop& operator=(const _Loop&) = delete;
    boost::asio::io_context& context();
    bool on_loop() const;
    // Runs `task` on the loop and waits for it at most `timeout` seconds; its failure or
    // the time-out fails the call.
    void run(std::function<void()> task, double timeout = 30);

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// What discovery learnt of a receiver.
struct DeviceConfig {
    std::string identifier;
    std::string name;
    std::string address;
    std::uint16_t port = 0;
    std::string model;
    std::vector<mdns::TxtPair> raop_txt;
    std::vector<mdns::TxtPair> airplay_txt;
    bool has_raop = false;
    bool has_airplay = false;
};

// A Sonos speaker announcing AirPlay: its AirPlay service names Sonos as manufacturer.
bool is_sonos_airplay(const DeviceConfig& config);

// Receivers out of resolved `_raop._tcp` and `_airplay._tcp` services, one per identifier.
std::vector<DeviceConfig> receivers_from(const std::vector<mdns::Service>& services);

class RaopConnection;
struct Stream;

// The RSA public key (PEM) of receivers that want their audio encrypted, read when a
// stream starts. With one, and a receiver that announces RSA encryption ("et" holding 1),
// the audio is sent AES-128-CBC encrypted under a fresh key that travels RSA-OAEP wrapped
// in the ANNOUNCE; with an empty text it goes in clear. A failure fails the stream.
using KeySource = std::function<std::string()>;

// The key in the PEM file at `path`; none for an empty path.
KeySource key_file(std::string path);

class AirPlayOutput : public Output, public std::enable_shared_from_this<AirPlayOutput> {
  public:
    AirPlayOutput(DeviceConfig config, std::shared_ptr<_Loop> loop, KeySource key = {});
    ~AirPlayOutput() override;

    std::string kind() const override { return "airplay"; }
    void play(const Media& media) override;
    void command(const std::string& cmd, const Json& value) override;
    Json state() override;

    const DeviceConfig config;
    // Audio the receiver buffers before it plays; the stream ends that long after the
    // last packet left.
    static std::chrono::milliseconds latency;
    // Time given to each RTSP exchange and to the media server.
    static std::chrono::milliseconds network_timeout;
    // Time the media server may take before its answer begins: a tune it converts first
    // comes once converted.
    static std::chrono::milliseconds source_timeout;
    // From a stream's start to the listener hearing its first frame.
    static std::chrono::steady_clock::duration playout_delay();

  private:
    // The one message a failure gives, under the speaker's name.
    std::string failure(const std::string& text) const;
    void connect();                      // on the loop
    void start_stream(double position);  // on the loop
    void stop_receiver();                // on the loop
    void finished(const std::shared_ptr<Stream>& stream, const std::string& error);
    double position_locked() const;

    std::shared_ptr<_Loop> loop_;
    KeySource key_;
    std::shared_ptr<RaopConnection> connection_;  // loop only
    // The listener's volume, set here or read from the receiver: every new session begins
    // with it, so a pause, a reconnection or the next track keep it. Loop only.
    std::optional<int> volume_;
    std::mutex mutex_;
    std::shared_ptr<Stream> stream_;
    std::function<std::string(double)> url_at_;
    Media media_;
    bool known_ = false;
    double offset_ = 0;
    bool sounding_ = false;  // the current stream's source has begun: the listener hears it
    std::chrono::steady_clock::time_point started_{};
    bool paused_ = false;
    bool ended_ = false;
    std::string error_;
    double duration_ = 0;
};

class AirPlayDiscovery {
  public:
    explicit AirPlayDiscovery(mdns::BrowseOptions options = {}, KeySource key = {});
    Devices discover(double timeout = 4.0);

  private:
    mdns::BrowseOptions options_;
    KeySource key_;
    std::mutex mutex_;
    std::shared_ptr<_Loop> loop_;
};

Family airplay_family(mdns::BrowseOptions options = {}, KeySource key = {});

}  // namespace elvoria::outputs::airplay
