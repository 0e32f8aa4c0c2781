#pragma once
// SSDP search. Multicast: only where the caller means to reach the household.

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace elvoria::outputs::dlna {

std::string ssdp_request(const std::string& st);
// The plain-http LOCATION of one answer, else nothing.
std::optional<std::string> ssdp_location(std::string_view datagram);
// The answers of one search. Anyone on the network may answer, many times over and in
// any words: a sender adds at most a few locations, and only on its own address.
class SsdpAnswers {
  public:
    static constexpr std::size_t PER_HOST = 8;
    // Applied after the per-host bound, so that no single host can fill it.
    static constexpr std::size_t MAX_LOCATIONS = 128;

    // One datagram, from `sender` (an IP address in text form).
    void take(std::string_view datagram, const std::string& sender);
    const std::vector<std::string>& locations() const { return found_; }

  private:
    std::vector<std::string> found_;
    std::map<std::string, std::size_t> per_host_;
};

// Description URLs of the devices answering `st`, in order of first answer, once each.
std::vector<std::string> ssdp_search(const std::string& st, double timeout = 3.0);

}  // namespace elvoria::outputs::dlna
