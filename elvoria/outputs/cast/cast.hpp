#pragma once
// Chromecast devices: announced as "_googlecast._tcp", driven through our Cast client in
// the default media receiver, which fetches the track's URL and pauses and seeks itself.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "elvoria/outputs/cast/client.hpp"
#include "elvoria/outputs/mdns/browser.hpp"
#include "elvoria/outputs/output.hpp"
#include "elvoria/outputs/registry.hpp"

namespace elvoria::outputs::cast {

inline constexpr const char* CAST_SERVICE = "_googlecast._tcp.local.";

class CastOutput : public Output {
  public:
    CastOutput(const std::string& uuid, std::string name, std::string host, std::string model,
               std::uint16_t port = CAST_PORT);

    std::string kind() const override { return "chromecast"; }
    void play(const Media& media) override;
    void command(const std::string& cmd, const Json& value) override;
    Json state() override;
    bool same_endpoint(const Output& found) const override;

    CastDevice& device() { return *device_; }
    // The wait for the connection and for the media session.
    std::chrono::milliseconds wait{15000};

  private:
    void ready();
    std::mutex mutex_;
    std::unique_ptr<CastDevice> device_;
    bool ready_ = false;
};

class CastDiscovery {
  public:
    explicit CastDiscovery(mdns::BrowseOptions options = {});
    Devices discover(double timeout = 4.0);
    void stop();

  private:
    mdns::BrowseOptions options_;
    std::mutex mutex_;
    std::unique_ptr<mdns::Browser> browser_;
};

// One device per announced uuid, from the services a browse resolved.
Devices cast_devices(const std::vector<mdns::Service>& services);

Family cast_family(mdns::BrowseOptions options = {});

}  // namespace elvoria::outputs::cast
