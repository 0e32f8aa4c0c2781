#pragma once
// The PC's IPv4 addresses that a phone can type, best first.
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace elvoria::remote {

struct NetInterface {
    std::string friendly_name;
    std::string system_name;
    std::vector<std::string> ipv4;
};

// The machine's interfaces (getifaddrs); empty when they cannot be listed.
std::vector<NetInterface> list_interfaces();

// Main addresses first (the one towards the internet at the front), virtual-switch
// addresses only when there is nothing else, overlay addresses last.
std::vector<std::string> choose_addresses(const std::vector<NetInterface>& interfaces,
                                          const std::optional<std::string>& towards_internet);

// `towards_internet` gives the address the system would use to reach a public address.
std::vector<std::string> local_addresses(
    const std::function<std::optional<std::string>()>& towards_internet);

// Keeps the PC awake while phones may call; only Windows has such a request.
void keep_awake(bool on);

}  // namespace elvoria::remote
