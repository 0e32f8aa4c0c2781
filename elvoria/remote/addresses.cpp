/*
 * Lists the machine's IPv4 addresses by interface and orders the ones worth offering to a phone.
 * local_addresses() ties the steps together: it asks the callback for the preferred address, reads
 * the interfaces, and passes both to choose_addresses(), which works on its arguments alone and
 * touches no system state. Addresses are compared as host-order integers but kept and returned as
 * text. keep_awake() stands apart and has an effect only on Windows.
 */
#include "elvoria/remote/addresses.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <map>

#include "elvoria/util/text.hpp"

#ifdef _WIN32
#include <windows.h>
#endif

namespace elvoria::remote {
namespace {

std::optional<unsigned> parse_ipv4(const std::string& text) {
    in_addr a{};
    if (inet_pton(AF_INET, text.c_str(), &a) != 1) return std::nullopt;
    // Converted to host order so that the masks and network constants below can be written most
    // significant byte first.
    return ntohl(a.s_addr);
}

bool in_net(unsigned ip, unsigned net, int bits) {
    // Shifting a 32-bit value by 32 is undefined, so a zero-length prefix gets its mask directly.
    // For 10 bits the mask is 0xFFC00000.
    unsigned mask = bits == 0 ? 0 : ~0u << (32 - bits);
    return (ip & mask) == (net & mask);
}

bool is_private(unsigned ip) {
    return in_net(ip, 0x0A000000, 8) || in_net(ip, 0xAC100000, 12) || in_net(ip, 0xC0A80000, 16);
}

}  // namespace

std::vector<NetInterface> list_interfaces() {
    std::vector<NetInterface> out;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return out;
    // getifaddrs gives one entry per address, so entries are grouped by name. The map holds
    // positions rather than pointers, because `out` may reallocate as it grows.
    std::map<std::string, std::size_t> index;
    for (ifaddrs* it = list; it; it = it->ifa_next) {
        if (!it->ifa_addr || it->ifa_addr->sa_family != AF_INET || !it->ifa_name) continue;
        char text[INET_ADDRSTRLEN] = {};
        auto* sin = reinterpret_cast<sockaddr_in*>(it->ifa_addr);
        if (!inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text)) continue;
        std::string name = it->ifa_name;
        auto found = index.find(name);
        if (found == index.end()) {
            found = index.emplace(name, out.size()).first;
            out.push_back(NetInterface{name, name, {}});
        }
        out[found->second].ipv4.push_back(text);
    }
    freeifaddrs(list);
    return out;
}

std::vector<std::string> choose_addresses(const std::vector<NetInterface>& interfaces,
                                          const std::optional<std::string>& towards_internet) {
    static const char* VIRTUAL[] = {"vethernet", "wsl",    "hyper-v",  "virtualbox",
                                    "vmware",    "docker", "loopback", "bluetooth"};
    std::vector<std::string> main, virtual_list, overlay;
    for (const auto& iface : interfaces) {
        std::string description = util::lower_ascii(iface.friendly_name + " " + iface.system_name);
        bool is_virtual = std::any_of(std::begin(VIRTUAL), std::end(VIRTUAL), [&](const char* w) {
            return description.find(w) != std::string::npos;
        });
        for (const auto& address : iface.ipv4) {
            auto ip = parse_ipv4(address);
            if (!ip) continue;
            // Tested before the virtual check, so an address in this range counts as overlay
            // whatever its interface is called. Public addresses match neither branch and are left
            // out.
            if (in_net(*ip, 0x64400000, 10)) {
                overlay.push_back(address);
            } else if (is_private(*ip) && !in_net(*ip, 0x7F000000, 8) && !in_net(*ip, 0xA9FE0000, 16)) {
                (is_virtual ? virtual_list : main).push_back(address);
            }
        }
    }
    // One main address is enough to leave out all the virtual ones.
    std::vector<std::string> list = main.empty() ? virtual_list : main;
    if (towards_internet) {
        auto it = std::find(list.begin(), list.end(), *towards_internet);
        // Moves the preferred address to the front and keeps the others in order: [a, b, c] with c
        // preferred becomes [c, a, b]. If it is not in the list it is ignored, not added.
        if (it != list.end()) std::rotate(list.begin(), it, it + 1);
    }
    list.insert(list.end(), overlay.begin(), overlay.end());
    std::vector<std::string> unique;
    // Keeps the first occurrence, so a duplicate cannot change the ranking.
    for (const auto& a : list)
        if (std::find(unique.begin(), unique.end(), a) == unique.end()) unique.push_back(a);
    return unique;
}

std::vector<std::string> local_addresses(
    const std::function<std::optional<std::string>()>& towards_internet) {
    std::optional<std::string> preferred;
    // The preferred address only affects the order, so a failure to find it must not cost the
    // whole list.
    try {
        if (towards_internet) preferred = towards_internet();
    } catch (...) {
    }
    return choose_addresses(list_interfaces(), preferred);
}

void keep_awake(bool on) {
#ifdef _WIN32
    // ES_CONTINUOUS makes the request last beyond this call; given alone, it withdraws the earlier
    // request.
    SetThreadExecutionState(on ? (ES_CONTINUOUS | ES_SYSTEM_REQUIRED) : ES_CONTINUOUS);
#else
    (void)on;
#endif
}

}  // namespace elvoria::remote
