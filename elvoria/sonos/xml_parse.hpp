#pragma once
// Readers of the XML texts speakers send back: group topology, device descriptions,
// DIDL-Lite metadata. Each takes untrusted text and never throws on bad input.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace elvoria::sonos {

struct TopologyMember {
    std::string uid;
    std::string name;
    std::string ip;  // from its description location; empty when unreadable
    int port = 1400;
    bool visible = true;
};

struct TopologyGroup {
    std::string id;
    std::string coordinator;              // uid
    std::vector<TopologyMember> members;  // satellites and subwoofers are not members
};

// The text of GetZoneGroupState's ZoneGroupState (or an older reply's ZoneGroups).
// Nothing when it is not readable XML of that shape.
std::optional<std::vector<TopologyGroup>> parse_topology(std::string_view xml);

struct Description {
    std::string uid;  // UDN without "uuid:"
    std::string room_name;
    std::string device_type;
};
std::optional<Description> parse_description(std::string_view xml);

struct DidlResource {
    std::string uri;
    std::string protocol_info;
    std::string duration;  // h:mm:ss, empty when unknown
};

struct DidlItem {
    std::string id;
    std::string parent_id = "-1";
    std::string title;
    std::string creator;
    std::string album;
    std::string album_art;
    std::string upnp_class = "object.item.audioItem.musicTrack";
    std::vector<DidlResource> resources;
};

// A DIDL-Lite document holding `items`, every text escaped.
std::string didl_lite(const std::vector<DidlItem>& items);
// The radio-station metadata a speaker accepts for an "x-rincon-mp3radio:" address.
std::string radio_didl(const std::string& title);
std::vector<DidlItem> parse_didl(std::string_view xml);

}  // namespace elvoria::sonos
