/*
 * Judges client addresses and Host names, and helps with port settings and the choice of a local
 * address. An address goes through parse(), which gives IPv4 as a number in host byte order and
 * folds IPv4-mapped IPv6 into it; in4() or in6() then compares it with the range tables. Text that
 * does not parse is refused. is_own_host() works on the Host text instead, and compares names with
 * the system's host name and its resolver search domains.
 */
#include "elvoria/server/net.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "elvoria/util/text.hpp"

namespace elvoria::server {

namespace {

struct Net4 {
    std::uint32_t base;
    int bits;
};
struct Net6 {
    const char* base;
    int bits;
};

constexpr std::uint32_t v4(unsigned a, unsigned b, unsigned c, unsigned d) {
    return (a << 24) | (b << 16) | (c << 8) | d;
}

// Not globally reachable, after the IANA special-purpose registries.
constexpr Net4 PRIVATE4[] = {
    {v4(0, 0, 0, 0), 8},
    {v4(10, 0, 0, 0), 8},
    {v4(127, 0, 0, 0), 8},
    {v4(169, 254, 0, 0), 16},
    {v4(172, 16, 0, 0), 12},
    {v4(192, 0, 0, 0), 24},
    {v4(192, 0, 0, 170), 31},
    {v4(192, 0, 2, 0), 24},
    {v4(192, 168, 0, 0), 16},
    {v4(198, 18, 0, 0), 15},
    {v4(198, 51, 100, 0), 24},
    {v4(203, 0, 113, 0), 24},
    {v4(240, 0, 0, 0), 4},
    {v4(255, 255, 255, 255), 32},
    // Overlay networks hand out the shared address space.
    {v4(100, 64, 0, 0), 10},
};

// The mapped range ::ffff:0:0/96 needs no entry, since parse() has already turned such addresses
// into IPv4.
constexpr Net6 PRIVATE6[] = {
    {"::1", 128},       {"::", 128},    {"64:ff9b:1::", 48}, {"100::", 64},  {"2001::", 23},
    {"2001:db8::", 32}, {"2002::", 16}, {"fc00::", 7},       {"3fff::", 20}, {"fe80::", 10},
};
// Inside 2001::/23 but globally reachable.
constexpr Net6 GLOBAL6[] = {
    {"2001:1::1", 128},   {"2001:1::2", 128}, {"2001:3::", 32},
    {"2001:4:112::", 48}, {"2001:20::", 28},  {"2001:30::", 28},
};

// Inside 192.0.0.0/24 but globally reachable.
constexpr Net4 GLOBAL4[] = {{v4(192, 0, 0, 9), 32}, {v4(192, 0, 0, 10), 32}};

bool in4(std::uint32_t addr, const Net4& net) {
    std::uint32_t mask = net.bits == 0 ? 0 : ~std::uint32_t{0} << (32 - net.bits);
    return (addr & mask) == (net.base & mask);
}

bool in6(const in6_addr& addr, const Net6& net) {
    in6_addr base{};
    ::inet_pton(AF_INET6, net.base, &base);
    int bits = net.bits;
    // Compares byte by byte while prefix bits remain. For fe80::/10 the first byte is compared
    // whole and the second under 0xc0, the two bits left over.
    for (int i = 0; i < 16 && bits > 0; ++i, bits -= 8) {
        unsigned char mask = bits >= 8 ? 0xff : static_cast<unsigned char>(0xff << (8 - bits));
        if ((addr.s6_addr[i] & mask) != (base.s6_addr[i] & mask)) return false;
    }
    return true;
}

struct Parsed {
    std::optional<std::uint32_t> v4;
    in6_addr v6{};
};

std::optional<Parsed> parse(std::string_view ip) {
    if (ip.empty() || ip.size() >= INET6_ADDRSTRLEN) return std::nullopt;
    // inet_pton() needs a terminated string, which a string_view does not promise.
    std::string text(ip);
    Parsed p;
    in_addr a4{};
    if (::inet_pton(AF_INET, text.c_str(), &a4) == 1) {
        p.v4 = ntohl(a4.s_addr);
        return p;
    }
    if (::inet_pton(AF_INET6, text.c_str(), &p.v6) != 1) return std::nullopt;
    static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(p.v6.s6_addr, mapped, 12) == 0) {
        const unsigned char* b = p.v6.s6_addr + 12;
        p.v4 = v4(b[0], b[1], b[2], b[3]);
    }
    return p;
}

}  // namespace

bool is_allowed_client(std::string_view ip) {
    auto p = parse(ip);
    if (!p) return false;
    if (p->v4) {
        for (const auto& net : GLOBAL4)
            if (in4(*p->v4, net)) return false;
        for (const auto& net : PRIVATE4)
            if (in4(*p->v4, net)) return true;
        return false;
    }
    for (const auto& net : GLOBAL6)
        if (in6(p->v6, net)) return false;
    for (const auto& net : PRIVATE6)
        if (in6(p->v6, net)) return true;
    return false;
}

bool is_loopback(std::string_view ip) {
    auto p = parse(ip);
    if (!p) return false;
    if (p->v4) return in4(*p->v4, {v4(127, 0, 0, 0), 8});
    return in6(p->v6, {"::1", 128});
}

std::string local_ip_towards(const std::string& remote_ip) {
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(1400);
    if (::inet_pton(AF_INET, remote_ip.c_str(), &remote.sin_addr) != 1)
        throw std::system_error(EINVAL, std::generic_category(), remote_ip);
    // Connecting a datagram socket only makes the system choose a route and a local address, which
    // getsockname() then reads.
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "socket");
    if (::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
        // Saved before close(), which may overwrite errno.
        int err = errno;
        ::close(fd);
        throw std::system_error(err, std::generic_category(), remote_ip);
    }
    sockaddr_in local{};
    socklen_t len = sizeof local;
    int rc = ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
    int err = errno;
    ::close(fd);
    if (rc != 0) throw std::system_error(err, std::generic_category(), "getsockname");
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text);
    return text;
}

namespace {

// The search domains of the resolver, read once: the names a household router
// gives the PC ("pc.fritz.box", "pc.lan").
const std::vector<std::string>& search_domains() {
    // Initialised on the first call, and the language makes that happen once even with several
    // threads. Later edits to the file go unseen until the next launch; a file that cannot be
    // opened gives an empty list.
    static const std::vector<std::string> domains = [] {
        std::vector<std::string> out;
        std::ifstream in("/etc/resolv.conf");
        std::string line;
        while (std::getline(in, line)) {
            std::istringstream words(line);
            std::string key, word;
            words >> key;
            if (key != "search" && key != "domain") continue;
            while (words >> word) {
                word = util::lower_ascii(word);
                if (!word.empty() && word.back() == '.') word.pop_back();
                if (!word.empty()) out.push_back(word);
            }
        }
        return out;
    }();
    return domains;
}

}  // namespace

bool is_own_host(std::string_view host) {
    std::string h = util::lower_ascii(util::trim(host));
    if (h.empty()) return true;
    // A bracketed IPv6 literal, with or without a port: "[::1]:8080" leaves ":8080" as the rest
    // and "::1" to parse. The brackets have to be dealt with before the port is cut at the last
    // colon below.
    if (h.front() == '[') {
        auto close = h.find(']');
        if (close == std::string::npos) return false;
        std::string rest = h.substr(close + 1);
        if (!rest.empty() && rest.front() != ':') return false;
        in6_addr a6{};
        return ::inet_pton(AF_INET6, h.substr(1, close - 1).c_str(), &a6) == 1;
    }
    if (auto colon = h.rfind(':'); colon != std::string::npos) h.erase(colon);
    if (!h.empty() && h.back() == '.') h.pop_back();
    if (h.empty()) return false;
    in_addr a4{};
    if (::inet_pton(AF_INET, h.c_str(), &a4) == 1) return true;
    if (h == "localhost") return true;
    // One byte is held back so that the zeroed buffer stays terminated even if the name is
    // truncated.
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0 || !name[0]) return false;
    std::string own = util::lower_ascii(name);
    if (auto dot = own.find('.'); dot != std::string::npos) {
        // A fully qualified host name: itself, or its first label with our suffixes.
        if (h == own) return true;
        own.erase(dot);
    }
    // With a host name of "pc.example.org", `own` is "pc" by now, so "pc", "pc.local" and "pc"
    // plus a search domain match.
    if (h == own || h == own + ".local") return true;
    for (const auto& domain : search_domains())
        if (h == own + "." + domain) return true;
    return false;
}

int port_setting(const Json& value, int fallback) {
    long long port = 0;
    if (value.is_number_integer()) {
        // Unsigned values are capped at 1048576 so that they fit a long long; the cap is still
        // above 65535 and ends at the fallback.
        port = value.is_number_unsigned() ? static_cast<long long>(std::min<std::uint64_t>(
                                                value.get<std::uint64_t>(), 1u << 20))
                                          : value.get<long long>();
    } else if (value.is_number_float()) {
        double d = value.get<double>();
        // The range comes first because casting a double too large for long long is undefined, and
        // the negated form also rejects NaN. 8080.0 is accepted, 8080.5 is not.
        if (!(d >= 1 && d <= 65535) || d != static_cast<double>(static_cast<long long>(d)))
            return fallback;
        port = static_cast<long long>(d);
    } else if (value.is_string()) {
        const std::string& text = value.get_ref<const std::string&>();
        // Five digits at most keep stoll() from overflowing. "99999" passes here and fails the
        // final range check.
        if (text.empty() || text.size() > 5 ||
            text.find_first_not_of("0123456789") != std::string::npos)
            return fallback;
        port = std::stoll(text);
    } else {
        return fallback;
    }
    return port >= 1 && port <= 65535 ? static_cast<int>(port) : fallback;
}

}  // namespace elvoria::server
