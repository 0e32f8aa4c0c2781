#pragma once
// Finding elements of a device's reply by their local name: devices pick namespace
// prefixes freely.

#include <pugixml.hpp>

#include <string_view>

namespace elvoria::sonos {

inline std::string_view local_name(const char* name) {
    std::string_view n(name);
    auto colon = n.rfind(':');
    return colon == std::string_view::npos ? n : n.substr(colon + 1);
}

inline pugi::xml_node child_local(pugi::xml_node node, std::string_view name) {
    for (auto c : node.children())
        if (c.type() == pugi::node_element && local_name(c.name()) == name) return c;
    return {};
}

}  // namespace elvoria::sonos
