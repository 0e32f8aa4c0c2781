/*
 * Turns a renderer's XML description into a RendererInfo, or into nothing when the XML does not
 * parse, has no device under its root or offers no usable AVTransport. Namespace prefixes are
 * stripped from the whole tree first, because the later lookups compare bare names. Control
 * addresses are then made absolute by resolve_url, against URLBase or, when that is empty, the
 * address the description came from.
 */
#include "elvoria/outputs/dlna/description.hpp"

#include <pugixml.hpp>

#include <vector>

#include "elvoria/outputs/dlna/upnp.hpp"
#include "elvoria/util/text.hpp"

namespace elvoria::outputs::dlna {
namespace {

// Cuts the last colon and what follows, so that versions 1 and 2 of a service compare equal. A
// string without a colon comes back whole. The result is a view into the argument, which must stay
// alive.
std::string_view unversioned(std::string_view type) {
    return type.substr(0, type.rfind(':'));
}

pugi::xml_node first_named(pugi::xml_node root, const char* name) {
    return root.find_node([name](pugi::xml_node n) {
        return n.type() == pugi::node_element && std::string_view(n.name()) == name;
    });
}

// pugixml gives a null node for a missing child and an empty string for its text, so absent and
// blank elements look alike to callers.
std::string text_of(pugi::xml_node parent, const char* name) {
    return util::trim(parent.child(name).text().get());
}

// scheme://authority of an http URL.
std::string_view origin(std::string_view url) {
    auto scheme = url.find("://");
    if (scheme == std::string_view::npos) return {};
    auto path = url.find_first_of("/?#", scheme + 3);
    return url.substr(0, path);
}

// Descendants of `root` with that name, in document order, without recursion.
std::vector<pugi::xml_node> elements_named(pugi::xml_node root, std::string_view name) {
    std::vector<pugi::xml_node> out;
    // Goes down to the first child, or else climbs to the nearest ancestor with a next sibling and
    // moves across. Climbing back to `root` ends the walk, so the siblings of `root` are not
    // visited.
    pugi::xml_node node = root.first_child();
    while (node) {
        if (node.type() == pugi::node_element && std::string_view(node.name()) == name)
            out.push_back(node);
        if (node.first_child()) {
            node = node.first_child();
            continue;
        }
        while (node && node != root && !node.next_sibling()) node = node.parent();
        if (!node || node == root) break;
        node = node.next_sibling();
    }
    return out;
}

}  // namespace

// Same walk as elements_named, but it starts at `root` itself and renames in place. Attributes
// keep their prefixes.
void _strip_ns(pugi::xml_node root) {
    pugi::xml_node node = root;
    while (node) {
        if (node.type() == pugi::node_element) {
            std::string_view name(node.name());
            // The suffix is copied before the renaming because `name` points into the text that
            // set_name replaces.
            if (auto colon = name.rfind(':'); colon != std::string_view::npos)
                node.set_name(std::string(name.substr(colon + 1)).c_str());
        }
        if (node.first_child()) {
            node = node.first_child();
            continue;
        }
        while (node && node != root && !node.next_sibling()) node = node.parent();
        if (!node || node == root) break;
        node = node.next_sibling();
    }
}

std::string resolve_url(std::string_view base, std::string_view reference) {
    if (reference.find("://") != std::string_view::npos) return std::string(reference);
    // Must come before the single-slash test, which "//host/path" would also pass. Such a
    // reference borrows only the scheme of `base`.
    if (reference.substr(0, 2) == "//") {
        auto scheme = base.find("://");
        return std::string(base.substr(0, scheme == std::string_view::npos ? 0 : scheme + 1)) +
               std::string(reference);
    }
    if (!reference.empty() && reference.front() == '/')
        return std::string(origin(base)) + std::string(reference);
    std::string_view o = origin(base);
    std::string_view rest = base.substr(o.size());
    rest = rest.substr(0, rest.find_first_of("?#"));
    auto slash = rest.rfind('/');
    std::string dir =
        slash == std::string_view::npos ? "/" : std::string(rest.substr(0, slash + 1));
    return std::string(o) + dir + std::string(reference);
}

std::string url_host(std::string_view url) {
    auto scheme = url.find("://");
    if (scheme == std::string_view::npos) return "";
    std::string_view authority = url.substr(scheme + 3);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    if (auto at = authority.rfind('@'); at != std::string_view::npos)
        authority = authority.substr(at + 1);
    if (!authority.empty() && authority.front() == '[') {
        auto close = authority.find(']');
        return close == std::string_view::npos ? "" : std::string(authority.substr(1, close - 1));
    }
    return std::string(authority.substr(0, authority.find(':')));
}

std::optional<RendererInfo> parse_description(std::string_view xml, const std::string& location) {
    pugi::xml_document doc;
    if (!doc.load_buffer(xml.data(), xml.size(), pugi::parse_default)) return std::nullopt;
    _strip_ns(doc);
    pugi::xml_node root = doc.document_element();
    pugi::xml_node device = root.child("device");
    if (!device) return std::nullopt;
    std::string base = text_of(root, "URLBase");
    if (base.empty()) base = location;

    RendererInfo info;
    const std::string_view avt_base = unversioned(AVT), rc_base = unversioned(RC);
    std::optional<Service> avt;
    // Every service under the device, embedded devices included, in document order.
    for (pugi::xml_node s : elements_named(device, "service")) {
        std::string type = text_of(s, "serviceType");
        std::string control = text_of(s, "controlURL");
        if (control.empty() || util::split(type, ':').size() < 4) continue;
        Service service{type, resolve_url(base, control)};
        // Versions are ignored in the comparison, but the service keeps its full type. If several
        // services match, the last in document order wins.
        if (unversioned(type) == avt_base)
            avt = service;
        else if (unversioned(type) == rc_base)
            info.rc = service;
    }
    if (!avt) return std::nullopt;
    info.avt = *avt;

    // This address has a base element of its own, X_URLBase, and falls back to `location`, not to
    // URLBase.
    if (auto yxc = first_named(root, "X_yxcControlURL")) {
        std::string ref = util::trim(yxc.text().get());
        if (!ref.empty()) {
            std::string yxc_base;
            if (auto b = first_named(root, "X_URLBase")) yxc_base = util::trim(b.text().get());
            info.yxc = resolve_url(yxc_base.empty() ? location : yxc_base, ref);
        }
    }
    info.host = url_host(location);
    info.udn = text_of(device, "UDN");
    // DlnaOutput builds its id from the udn, so a description without one uses its address to stay
    // distinct from other renderers.
    if (info.udn.empty()) info.udn = location;
    info.name = text_of(device, "friendlyName");
    if (info.name.empty()) info.name = info.host;
    info.manufacturer = text_of(device, "manufacturer");
    info.model = text_of(device, "modelName");
    return info;
}

}  // namespace elvoria::outputs::dlna
