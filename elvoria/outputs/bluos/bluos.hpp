#pragma once
// BluOS players: announced as "_musc._tcp", driven by plain GET requests whose answers are
// small XML documents. A secondary member of a BluOS group is left out: its master plays
// for it.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "elvoria/outputs/end_watch.hpp"
#include "elvoria/outputs/mdns/browser.hpp"
#include "elvoria/outputs/output.hpp"
#include "elvoria/outputs/registry.hpp"

namespace elvoria::outputs::bluos {

inline constexpr const char* BLUOS_SERVICE = "_musc._tcp.local.";
inline constexpr std::uint16_t BLUOS_PORT = 11000;

struct Identity {
    std::string name;  // empty when the player gives none
    std::string model;
};
// The "SyncStatus" answer of a player that may be listed; nothing for a secondary or for
// anything that is not such an answer.
std::optional<Identity> parse_sync_status(std::string_view xml);

struct Status {
    std::string etag;   // the root's "etag": what a long poll waits to see change
    std::string state;  // lower case
    double secs = 0;
    double totlen = 0;
    std::optional<int> volume;
};
// The "Status" answer; throws on a document that is not one.
Status parse_status(std::string_view xml);

using Params = std::vector<std::pair<std::string, std::string>>;
// GET /{path}?{params}; the body, after checking that it is XML. Throws on any failure.
std::string bluos_get(const std::string& host, std::uint16_t port, const std::string& path,
                      const Params& params = {}, double timeout = 5.0);

class BluOutput : public Output {
  public:
    BluOutput(std::string host, std::uint16_t port, std::string name, std::string model);

    const std::uint16_t port;
    std::string kind() const override { return "bluos"; }
    void play(const Media& media) override;
    void command(const std::string& cmd, const Json& value) override;
    Json state() override;

    ~BluOutput() override;

    // How long a new stream is given before the seek to its start position.
    static std::chrono::milliseconds seek_delay;
    // How long the player may hold a long poll of "Status" before answering unchanged;
    // short enough that a player gone silent is noticed within that and 5 s more.
    static std::atomic<int> long_poll_seconds;

  private:
    struct Poll;
    // The status as the player last told it; nothing when a command may have changed it.
    std::optional<Status> known_status();
    void start_polling();

    std::mutex mutex_;
    double duration_ = 0;
    EndWatch watch_;
    std::shared_ptr<Poll> poll_;
};

std::shared_ptr<BluOutput> bluos_info(const std::string& host, std::uint16_t port);
Devices discover_bluos(double timeout = 4.0, const mdns::BrowseOptions& options = {});

Family bluos_family(mdns::BrowseOptions options = {});

}  // namespace elvoria::outputs::bluos
