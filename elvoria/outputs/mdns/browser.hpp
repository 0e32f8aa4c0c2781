#pragma once
// Browsing and resolving DNS-SD services over multicast DNS (UDP 5353, IPv4), beside any
// responder the system already runs on that port.
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "elvoria/outputs/mdns/cache.hpp"

namespace elvoria::outputs::mdns {

inline constexpr std::uint16_t MDNS_PORT = 5353;
inline constexpr const char* MDNS_GROUP = "224.0.0.251";

// The browser itself failed (no socket, no interface to browse on).
class MdnsError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

struct BrowseOptions {
    // Interface names to browse on; empty: every IPv4 interface that is up and multicasts.
    std::vector<std::string> interfaces;
};

// Which way the browser ended up talking: as a full mDNS querier from port 5353 (answers
// come by multicast), or, when another program holds the port for itself, from a port
// of its own (answers come by unicast, RFC 6762 section 6.7).
enum class Mode { multicast, unicast };

class Browser {
  public:
    // Starts browsing at once on a thread of its own; fails with MdnsError.
    explicit Browser(const std::vector<std::string>& types, const BrowseOptions& options = {});
    ~Browser();
    Browser(const Browser&) = delete;
    Browser& operator=(const Browser&) = delete;

    // Stops the thread and closes the sockets; later calls find nothing new.
    void close();

    Mode mode() const;
    // Live instance names of the browsed types, in the order first heard.
    std::vector<std::string> names() const;
    // What happened since the last call.
    std::vector<ServiceEvent> take_events();
    // Waits at most `wait` for the service's SRV, TXT and an address, asking for what is
    // missing; nothing when they do not all come (an SRV with an address and no TXT is
    // given at the end of the wait).
    std::optional<Service> resolve(const std::string& name, std::chrono::milliseconds wait);
    // The same for several names under one deadline; those resolved, in the given order.
    std::vector<Service> resolve_all(const std::vector<std::string>& names,
                                     std::chrono::milliseconds wait);

  private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

// Browses `types` for `duration`, then resolves what was found within `resolve_wait`.
std::vector<Service> browse(const std::vector<std::string>& types,
                            std::chrono::milliseconds duration,
                            std::chrono::milliseconds resolve_wait = std::chrono::seconds(3),
                            const BrowseOptions& options = {});

}  // namespace elvoria::outputs::mdns
