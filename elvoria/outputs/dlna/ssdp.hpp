#pragma once
// SSDP search. Multicast: only where the caller means to reach the household.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace elvoria::outputs::dlna {

std::string ssdp_request(const std::string& st);
// The plain-http LOCATION of one answer, else nothing.
std::optional<std::string> ssdp_location(std::string_view datagram);
// Description URLs of the devices answering `st`, in order of first answer, once each.
std::vector<std::string> ssdp_search(const std::string& st, double timeout = 3.0);

}  // namespace elvoria::outputs::dlna
