#pragma once
#include <string>
#include <string_view>

#include "elvoria/util/json.hpp"

namespace elvoria::server {

// Loopback, private and other non-global special ranges, link-local, and the shared
// address space of overlay networks. IPv4-mapped IPv6 is judged as IPv4.
bool is_allowed_client(std::string_view ip);
bool is_loopback(std::string_view ip);
// A Host header that names this PC: an IP literal, localhost, the PC's host name,
// with ".local" or one of the system's search domains. Other names reach the PC
// only when somebody else's page had its name point here (DNS rebinding).
bool is_own_host(std::string_view host);
// A port setting as stored: a whole number from 1 to 65535 (or its digits as text),
// anything else gives `fallback`.
int port_setting(const Json& value, int fallback);
// The local IPv4 address the system would use towards `remote_ip` (nothing is sent).
// Throws std::system_error when there is no route.
std::string local_ip_towards(const std::string& remote_ip);

}  // namespace elvoria::server
