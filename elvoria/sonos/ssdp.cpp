/*
 * Finds players by multicasting a search over IPv4 UDP and collecting answers until a deadline.
 * ssdp_search hands each datagram to parse_ssdp_reply, which checks the status line and headers
 * and uses http_host_port to reduce the location to an address and port. Only the search loop
 * knows who sent a datagram, so the match between sender and location is made there and not in the
 * parser. A socket that cannot be opened, bound or sent on gives an empty list, not an exception.
 */
#include "elvoria/sonos/ssdp.hpp"

#include <utility>

#include <boost/asio.hpp>

#include <array>
#include <set>

#include "elvoria/util/text.hpp"

namespace elvoria::sonos {
namespace asio = boost::asio;
using udp = asio::ip::udp;

std::optional<std::pair<std::string, int>> http_host_port(std::string_view url) {
    if (!util::starts_with_nocase(url, "http://")) return std::nullopt;
    std::string_view rest = url.substr(7);
    auto end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, end);
    if (authority.find('@') != std::string_view::npos) return std::nullopt;
    std::string_view host = authority;
    int port = 80;
    if (auto colon = authority.find(':'); colon != std::string_view::npos) {
        host = authority.substr(0, colon);
        std::string_view p = authority.substr(colon + 1);
        // Five digits keep the sum at 99999 or less, so it cannot overflow before the range check.
        if (p.empty() || p.size() > 5) return std::nullopt;
        port = 0;
        for (char c : p) {
            if (c < '0' || c > '9') return std::nullopt;
            port = port * 10 + (c - '0');
        }
        if (port < 1 || port > 65535) return std::nullopt;
    }
    boost::system::error_code ec;
    auto address = asio::ip::make_address_v4(std::string(host), ec);
    if (ec) return std::nullopt;
    return std::pair{address.to_string(), port};
}

// Headers may come in any order and case; when one is repeated, the last value wins.
std::optional<SsdpReply> parse_ssdp_reply(std::string_view datagram) {
    auto line_end = datagram.find("\r\n");
    if (line_end == std::string_view::npos) return std::nullopt;
    std::string_view status = datagram.substr(0, line_end);
    if (!util::starts_with_nocase(status, "HTTP/1.") ||
        status.find(" 200") == std::string_view::npos)
        return std::nullopt;
    SsdpReply reply;
    std::string st;
    std::size_t pos = line_end + 2;
    while (pos < datagram.size()) {
        auto next = datagram.find("\r\n", pos);
        std::string_view line = datagram.substr(
            pos, next == std::string_view::npos ? std::string_view::npos : next - pos);
        // A last line without CRLF is still read; setting pos to the end then stops the loop.
        pos = next == std::string_view::npos ? datagram.size() : next + 2;
        if (line.empty()) break;
        auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        std::string name = util::lower_ascii(util::trim(line.substr(0, colon)));
        std::string value = util::trim(line.substr(colon + 1));
        if (name == "location")
            reply.location = value;
        else if (name == "st")
            st = value;
        else if (name == "usn")
            reply.usn = value;
    }
    // The value is compared exactly, case included. A reply without an ST header leaves st empty
    // and is refused here too.
    if (st != ZONE_PLAYER) return std::nullopt;
    auto hp = http_host_port(reply.location);
    if (!hp) return std::nullopt;
    reply.ip = hp->first;
    reply.port = hp->second;
    return reply;
}

std::vector<SsdpReply> ssdp_search(std::chrono::milliseconds timeout,
                                   std::chrono::milliseconds settle) {
    using clock = std::chrono::steady_clock;
    std::vector<SsdpReply> found;
    asio::io_context io;
    udp::socket socket(io);
    boost::system::error_code ec;
    socket.open(udp::v4(), ec);
    if (ec) return found;
    socket.set_option(asio::ip::multicast::hops(4), ec);
    socket.bind(udp::endpoint(asio::ip::address_v4::any(), 0), ec);
    if (ec) return found;
    const std::string search = std::string(
                                   "M-SEARCH * HTTP/1.1\r\n"
                                   "HOST: 239.255.255.250:1900\r\n"
                                   "MAN: \"ssdp:discover\"\r\n"
                                   "MX: 1\r\n"
                                   "ST: ") +
                               ZONE_PLAYER + "\r\n\r\n";
    const udp::endpoint group(asio::ip::make_address_v4("239.255.255.250"), 1900);
    // UDP may drop a datagram: ask twice.
    socket.send_to(asio::buffer(search), group, 0, ec);
    if (ec) return found;
    socket.send_to(asio::buffer(search), group, 0, ec);

    std::set<std::string> seen;
    auto deadline = clock::now() + timeout;
    std::array<char, 4096> buffer{};
    while (true) {
        auto now = clock::now();
        if (now >= deadline) break;
        udp::endpoint from;
        std::size_t got = 0;
        bool done = false;
        socket.async_receive_from(asio::buffer(buffer), from,
                                  [&](const boost::system::error_code& e, std::size_t n) {
                                      done = true;
                                      if (!e) got = n;
                                  });
        // The context stops once its only handler has run; without a restart the next run_for
        // would return at once.
        io.restart();
        io.run_for(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now));
        if (!done) {
            // The pending handler holds references to done, got, buffer and from. Cancelling it
            // and running the context once more lets it finish while those locals still exist.
            socket.cancel(ec);
            io.restart();
            io.run();
            break;
        }
        // A receive error or an empty datagram is skipped; the deadline still bounds the loop.
        if (got == 0) continue;
        auto reply = parse_ssdp_reply(std::string_view(buffer.data(), got));
        // A player describes itself; an answer naming another host would send us there.
        if (!reply || reply->ip != from.address().to_string()) continue;
        // The search is sent twice, so a player may answer twice; the second answer is dropped by
        // address. Past MAX_DEVICES, answers are still drained but not stored.
        if (!seen.insert(reply->ip).second || found.size() >= MAX_DEVICES) continue;
        // The first accepted answer can shorten the wait but not extend it: with a timeout of 3000
        // ms and settle of 1200 ms, an answer at 200 ms moves the end to 1400 ms, while one at
        // 2500 ms leaves it at 3000 ms.
        if (found.empty()) deadline = std::min(deadline, clock::now() + settle);
        found.push_back(std::move(*reply));
    }
    return found;
}

}  // namespace elvoria::sonos
