/*
 * Turns XML from speakers into plain structs and builds the DIDL-Lite text that goes the other
 * way. The readers copy what they need into strings, so results do not depend on the parsed
 * document, which dies with the call. Elements are matched by local name, attributes by their
 * exact name. Topology and description readers return nothing on bad input, while parse_didl
 * returns an empty list, which looks the same as a document without items. The writers join
 * strings by hand, so each variable text has to pass through xml_escape.
 */
#include "elvoria/sonos/xml_parse.hpp"

#include <pugixml.hpp>

#include "elvoria/sonos/soap.hpp"
#include "elvoria/sonos/ssdp.hpp"
#include "elvoria/sonos/xml_names.hpp"

namespace elvoria::sonos {
namespace {

// load_buffer parses a private copy, so the text needs no terminating zero and may go away
// afterwards.
bool load(pugi::xml_document& doc, std::string_view xml) {
    return static_cast<bool>(
        doc.load_buffer(xml.data(), xml.size(), pugi::parse_default, pugi::encoding_utf8));
}

// pugixml gives "" for a missing attribute, which counts as false, so a member without an
// Invisible attribute is visible.
bool truthy(const char* v) {
    std::string_view s(v);
    return s == "1" || s == "true" || s == "True";
}

}  // namespace

// ZoneGroups may be the root or a direct child of it. A ZoneGroups element without groups gives an
// empty list, which is distinct from nothing.
std::optional<std::vector<TopologyGroup>> parse_topology(std::string_view xml) {
    pugi::xml_document doc;
    if (!load(doc, xml)) return std::nullopt;
    pugi::xml_node root = doc.document_element();
    pugi::xml_node groups =
        local_name(root.name()) == "ZoneGroups" ? root : child_local(root, "ZoneGroups");
    if (!groups) return std::nullopt;
    std::vector<TopologyGroup> out;
    for (auto g : groups.children()) {
        if (local_name(g.name()) != "ZoneGroup") continue;
        TopologyGroup group;
        group.id = g.attribute("ID").value();
        group.coordinator = g.attribute("Coordinator").value();
        // Bonded satellites and subwoofers sit inside their room's member element (as
        // Satellite children) or come as invisible members; neither is a room.
        for (auto m : g.children()) {
            // Only direct children count, so Satellite elements nested inside a member are not
            // reached.
            if (local_name(m.name()) != "ZoneGroupMember") continue;
            TopologyMember member;
            member.uid = m.attribute("UUID").value();
            if (member.uid.empty()) continue;
            member.name = m.attribute("ZoneName").value();
            // Invisible members stay in the list with this flag off; callers that want rooms have
            // to filter on it.
            member.visible = !truthy(m.attribute("Invisible").value());
            // An unreadable location does not drop the member: ip stays empty and port keeps its
            // default of 1400.
            if (auto hp = http_host_port(m.attribute("Location").value())) {
                member.ip = hp->first;
                member.port = hp->second;
            }
            group.members.push_back(std::move(member));
        }
        // A group without a coordinator is dropped together with the members just read.
        if (group.coordinator.empty()) continue;
        out.push_back(std::move(group));
    }
    return out;
}

// A missing child yields a null node whose text is "", so roomName and deviceType may end up
// empty; only the UDN is required.
std::optional<Description> parse_description(std::string_view xml) {
    pugi::xml_document doc;
    if (!load(doc, xml)) return std::nullopt;
    pugi::xml_node root = doc.document_element();
    if (local_name(root.name()) != "root") return std::nullopt;
    pugi::xml_node device = child_local(root, "device");
    if (!device) return std::nullopt;
    Description d;
    std::string udn = child_local(device, "UDN").text().get();
    // rfind with position 0 tests the prefix only: "uuid:ABC" becomes "ABC", and a UDN without the
    // prefix is kept as it is.
    if (udn.rfind("uuid:", 0) == 0) udn.erase(0, 5);
    d.uid = udn;
    d.room_name = child_local(device, "roomName").text().get();
    d.device_type = child_local(device, "deviceType").text().get();
    if (d.uid.empty()) return std::nullopt;
    return d;
}

// Items keep their order, and an empty list gives just the wrapper element.
std::string didl_lite(const std::vector<DidlItem>& items) {
    std::string out =
        "<DIDL-Lite xmlns:dc=\"http://purl.org/dc/elements/1.1/\" "
        "xmlns:upnp=\"urn:schemas-upnp-org:metadata-1-0/upnp/\" "
        "xmlns:r=\"urn:schemas-rinconnetworks-com:metadata-1-0/\" "
        "xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\">";
    for (const auto& item : items) {
        out += "<item id=\"" + xml_escape(item.id) + "\" parentID=\"" + xml_escape(item.parent_id) +
               "\" restricted=\"true\">";
        out += "<dc:title>" + xml_escape(item.title) + "</dc:title>";
        // Creator, album, art and duration are left out when empty, while title and class are
        // written even then.
        if (!item.creator.empty())
            out += "<dc:creator>" + xml_escape(item.creator) + "</dc:creator>";
        if (!item.album.empty()) out += "<upnp:album>" + xml_escape(item.album) + "</upnp:album>";
        if (!item.album_art.empty())
            out += "<upnp:albumArtURI>" + xml_escape(item.album_art) + "</upnp:albumArtURI>";
        out += "<upnp:class>" + xml_escape(item.upnp_class) + "</upnp:class>";
        for (const auto& r : item.resources) {
            out += "<res protocolInfo=\"" + xml_escape(r.protocol_info) + "\"";
            if (!r.duration.empty()) out += " duration=\"" + xml_escape(r.duration) + "\"";
            out += ">" + xml_escape(r.uri) + "</res>";
        }
        out += "</item>";
    }
    return out + "</DIDL-Lite>";
}

// Everything but the title is fixed text, so the title is the one part that needs escaping.
std::string radio_didl(const std::string& title) {
    return "<DIDL-Lite xmlns:dc=\"http://purl.org/dc/elements/1.1/\" "
           "xmlns:upnp=\"urn:schemas-upnp-org:metadata-1-0/upnp/\" "
           "xmlns:r=\"urn:schemas-rinconnetworks-com:metadata-1-0/\" "
           "xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\">"
           "<item id=\"R:0/0/0\" parentID=\"R:0/0\" restricted=\"true\"><dc:title>" +
           xml_escape(title) +
           "</dc:title><upnp:class>object.item.audioItem.audioBroadcast</upnp:class>"
           "<desc id=\"cdudn\" nameSpace=\"urn:schemas-rinconnetworks-com:metadata-1-0/\">"
           "SA_RINCON65031_</desc></item></DIDL-Lite>";
}

// Reads back what didl_lite writes, passing over root children other than items, such as
// containers. A field missing from the XML becomes empty, because the assignments also replace the
// struct's defaults: without a parentID, parent_id is "" and not "-1".
std::vector<DidlItem> parse_didl(std::string_view xml) {
    std::vector<DidlItem> out;
    pugi::xml_document doc;
    if (!load(doc, xml)) return out;
    pugi::xml_node root = doc.document_element();
    if (local_name(root.name()) != "DIDL-Lite") return out;
    for (auto node : root.children()) {
        if (local_name(node.name()) != "item") continue;
        DidlItem item;
        item.id = node.attribute("id").value();
        item.parent_id = node.attribute("parentID").value();
        item.title = child_local(node, "title").text().get();
        item.creator = child_local(node, "creator").text().get();
        item.album = child_local(node, "album").text().get();
        item.album_art = child_local(node, "albumArtURI").text().get();
        item.upnp_class = child_local(node, "class").text().get();
        for (auto r : node.children()) {
            if (local_name(r.name()) != "res") continue;
            // The braces fill DidlResource by position, so this order must follow its fields: uri,
            // protocol_info, duration.
            item.resources.push_back({r.text().get(), r.attribute("protocolInfo").value(),
                                      r.attribute("duration").value()});
        }
        out.push_back(std::move(item));
    }
    return out;
}

}  // namespace elvoria::sonos
