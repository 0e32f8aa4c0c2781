#pragma once
// Remote access: an HTTP server of its own for paired phones. It serves what the
// media server serves (the interface files to every admitted client) plus pairing and
// the remote calls.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "elvoria/api/api.hpp"
#include "elvoria/remote/pairing.hpp"

namespace elvoria::server {
class MediaServer;
class HttpServer;
struct Request;
class Response;
}  // namespace elvoria::server

namespace elvoria::remote {

class RemoteHandler;

struct RemoteOptions {
    std::string host = "0.0.0.0";
    // The address the system would use towards the internet, for ordering addresses.
    std::function<std::optional<std::string>()> towards_internet;
    Pairing::MonotonicClock monotonic = std::chrono::steady_clock::now;
    Pairing::WallClock wall = nullptr;
};

class RemoteAccess : public api::RemoteControl {
  public:
    RemoteAccess(Config& config, api::Api& api, server::MediaServer& media,
                 RemoteOptions options = {});
    ~RemoteAccess() override;

    bool running() const { return running_.load(); }
    void start(std::optional<int> port = std::nullopt) override;
    void stop() override;
    Json status() override;
    Json new_code() override { return pairing_.new_code(); }
    void revoke(const std::string& id) override { pairing_.revoke(id); }
    std::optional<int> port() const;

    Pairing& pairing() { return pairing_; }
    // One whole request as the server runs it, admission and size checks included.
    void handle(const server::Request& request, server::Response& response);

  private:
    Config& config_;
    server::MediaServer& media_;
    RemoteOptions options_;
    Pairing pairing_;
    std::shared_ptr<RemoteHandler> handler_;
    mutable std::mutex mutex_;
    std::unique_ptr<server::HttpServer> http_;
    std::optional<int> port_;
    std::string error_;
    std::atomic<bool> running_{false};
};

}  // namespace elvoria::remote
