#pragma once
// Reading a renderer's device description: which AVTransport and RenderingControl it
// offers (any version, embedded devices included) and whether it is a MusicCast device.
// Untrusted text: never throws on bad input.

#include <optional>
#include <string>
#include <string_view>

namespace pugi {
class xml_node;
}

namespace elvoria::outputs::dlna {

struct Service {
    std::string type;  // with the device's own version
    std::string control;
};

struct RendererInfo {
    std::string yxc;
    std::string udn;
    std::string name;
    std::string manufacturer;
    std::string model;
    Service avt;
    std::optional<Service> rc;
    std::string host;
};

// Drops the namespace prefix of every element, without recursion.
void _strip_ns(pugi::xml_node root);
// `reference` resolved against `base` (an http URL).
std::string resolve_url(std::string_view base, std::string_view reference);
// The host part of an http URL, without port or brackets; empty when it has none.
std::string url_host(std::string_view url);
std::optional<RendererInfo> parse_description(std::string_view xml, const std::string& location);

}  // namespace elvoria::outputs::dlna
