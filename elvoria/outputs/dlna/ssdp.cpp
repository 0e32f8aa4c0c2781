/*
 * Finds UPnP devices by multicasting one search and gathering the answers until a deadline. Each
 * datagram goes through a filter that takes its location line, checks it against the sender's
 * address, drops repeats and applies the bounds. What is left is returned in order of arrival. The
 * socket is read by one asynchronous receive at a time, run on a private io_context in the calling
 * thread, so a search blocks its caller for the whole timeout.
 */
#include "elvoria/outputs/dlna/ssdp.hpp"

#include <utility>

#include <boost/asio.hpp>

#include <algorithm>
#include <chrono>
#include <vector>

#include "elvoria/outputs/dlna/description.hpp"
#include "elvoria/outputs/dlna/upnp.hpp"
#include "elvoria/util/text.hpp"

namespace elvoria::outputs::dlna {
namespace asio = boost::asio;
using udp = asio::ip::udp;

namespace {

// The address in canonical text form (IPv4-mapped IPv6 as IPv4); empty for a host name.
std::string canonical_address(const std::string& text) {
    boost::system::error_code ec;
    auto a = asio::ip::make_address(text, ec);
    if (ec) return {};
    if (a.is_v6() && a.to_v6().is_v4_mapped())
        a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
    return a.to_string();
}

}  // namespace

void SsdpAnswers::take(std::string_view datagram, const std::string& sender) {
    auto location = ssdp_location(datagram);
    if (!location) return;
    const std::string host = canonical_address(sender);
    // A device describes itself: a location elsewhere would have us fetch from a host
    // that never answered, this computer's own services included.
    if (host.empty() || canonical_address(url_host(*location)) != host) return;
    // Checked before counting: a device answering both requests uses one of its places, not two.
    if (std::find(found_.begin(), found_.end(), *location) != found_.end()) return;
    auto& count = per_host_[host];
    if (count >= PER_HOST || found_.size() >= MAX_LOCATIONS) return;
    ++count;
    found_.push_back(std::move(*location));
}

std::string ssdp_request(const std::string& st) {
    return "M-SEARCH * HTTP/1.1\r\n"
           "HOST: 239.255.255.250:1900\r\n"
           "MAN: \"ssdp:discover\"\r\n"
           "MX: 2\r\n"
           "ST: " +
           st + "\r\n\r\n";
}

std::optional<std::string> ssdp_location(std::string_view datagram) {
    std::string text = util::to_valid_utf8(datagram);
    std::size_t pos = 0;
    // After a last line without a newline, pos is set past the end, which is what stops the loop.
    while (pos <= text.size()) {
        auto end = text.find('\n', pos);
        std::string_view line(text.data() + pos,
                              (end == std::string::npos ? text.size() : end) - pos);
        pos = end == std::string::npos ? text.size() + 1 : end + 1;
        auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        if (util::lower_ascii(util::trim(line.substr(0, colon))) != "location") continue;
        std::string value = util::trim(line.substr(colon + 1));
        if (util::starts_with_nocase(value, "http://") && value.size() > 7) return value;
        return std::nullopt;
    }
    return std::nullopt;
}

std::vector<std::string> ssdp_search(const std::string& st, double timeout) {
    using clock = std::chrono::steady_clock;
    SsdpAnswers answers;
    asio::io_context io;
    udp::socket socket(io);
    socket.open(udp::v4());
    socket.set_option(asio::ip::multicast::hops(2));
    socket.bind(udp::endpoint(asio::ip::address_v4::any(), 0));
    const std::string request = ssdp_request(st);
    const udp::endpoint group(asio::ip::make_address_v4(SSDP_HOST), SSDP_PORT);
    // UDP may drop a datagram: ask twice.
    socket.send_to(asio::buffer(request), group);
    socket.send_to(asio::buffer(request), group);

    auto deadline = clock::now() + std::chrono::duration_cast<clock::duration>(
                                       std::chrono::duration<double>(std::max(0.0, timeout)));
    // The largest UDP payload over IPv4: 65535 less 20 bytes of IP header and 8 of UDP header.
    std::vector<char> buffer(65507);
    while (clock::now() < deadline) {
        auto slice =
            std::min<clock::duration>(deadline - clock::now(), std::chrono::milliseconds(500));
        udp::endpoint from;
        std::size_t got = 0;
        bool done = false;
        // The handler writes to this iteration's locals by reference, so it must have run before
        // the iteration ends.
        socket.async_receive_from(asio::buffer(buffer), from,
                                  [&](const boost::system::error_code& e, std::size_t n) {
                                      done = true;
                                      if (!e) got = n;
                                  });
        io.restart();
        io.run_for(slice);
        if (!done) {
            boost::system::error_code ec;
            // Cancelling only queues the handler with an error. Running the context again delivers
            // it while from, got and done still exist.
            socket.cancel(ec);
            io.restart();
            io.run();
            continue;
        }
        // A failed receive leaves got at 0 and is skipped like an empty datagram.
        if (got == 0) continue;
        answers.take(std::string_view(buffer.data(), got), from.address().to_string());
    }
    return answers.locations();
}

}  // namespace elvoria::outputs::dlna
