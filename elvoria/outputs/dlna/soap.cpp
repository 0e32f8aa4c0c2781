/*
 * Builds a UPnP action as a SOAP envelope, posts it to the service's control URL and flattens the
 * XML answer into a map. _soap() drives the rest: soap_envelope() makes the body, http_fetch()
 * carries it, parse_soap_reply() reads a 2xx answer and fault_code() an error one. Nothing is kept
 * between calls.
 */
#include "elvoria/outputs/dlna/soap.hpp"

#include <pugixml.hpp>

#include <stdexcept>

#include "elvoria/outputs/dlna/http.hpp"
#include "elvoria/outputs/dlna/upnp.hpp"
#include "elvoria/util/text.hpp"

namespace elvoria::outputs::dlna {

std::optional<std::string> SoapReply::find(const std::string& name) const {
    auto it = values.find(name);
    if (it == values.end()) return std::nullopt;
    return it->second;
}

std::string soap_envelope(const std::string& service_type, const std::string& action,
                          const SoapArgs& args) {
    std::string body =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>"
        "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
        "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:" +
        action + " xmlns:u=\"" + util::xml_escape(service_type) + "\">";
    // Values are made valid UTF-8 and escaped, while argument names and the action go in as they
    // are and must be usable as element names. The order of args is kept.
    for (const auto& [name, value] : args)
        body += "<" + name + ">" + util::xml_escape(util::to_valid_utf8(value)) + "</" + name + ">";
    body += "</u:" + action + "></s:Body></s:Envelope>";
    return body;
}

std::optional<SoapReply> parse_soap_reply(std::string_view body) {
    pugi::xml_document doc;
    if (!doc.load_buffer(body.data(), body.size(), pugi::parse_default)) return std::nullopt;
    _strip_ns(doc);
    SoapReply reply;
    // Iterative walk: a hostile, deeply nested reply cannot exhaust the stack.
    pugi::xml_node root = doc, node = doc.first_child();
    while (node) {
        // emplace() keeps the first value of a name; a later element of the same name is dropped.
        // An element without text is stored with an empty string.
        if (node.type() == pugi::node_element)
            reply.values.emplace(node.name(), util::trim(node.text().get()));
        if (node.first_child()) {
            node = node.first_child();
            continue;
        }
        while (node && node != root && !node.next_sibling()) node = node.parent();
        if (!node || node == root) break;
        node = node.next_sibling();
    }
    return reply;
}

std::optional<std::string> fault_code(std::string_view body) {
    auto reply = parse_soap_reply(body);
    if (!reply) return std::nullopt;
    auto code = reply->find("errorCode");
    if (!code || code->empty()) return std::nullopt;
    return code;
}

SoapReply _soap(const Service& service, const std::string& action, const SoapArgs& args,
                double timeout) {
    std::string body = soap_envelope(service.type, action, args);
    HttpResult http = http_fetch(service.control, timeout, MAX_XML,
                                 {{"Content-Type", "text/xml; charset=\"utf-8\""},
                                  {"SOAPACTION", "\"" + service.type + "#" + action + "\""}},
                                 &body);
    // Redirects are not followed, so a 3xx is an error as well. A 500 whose body has errorCode 701
    // gives "erreur 701"; a 404 without one gives "erreur 404".
    if (http.status >= 300 || http.status < 200) {
        std::string error_body = util::to_valid_utf8(
            std::string_view(http.body).substr(0, std::min(http.body.size(), MAX_ERROR_BODY)));
        std::string code = fault_code(error_body).value_or(std::to_string(http.status));
        throw std::runtime_error("DLNA " + action + " : erreur " + util::one_line(code, 40));
    }
    auto reply = parse_soap_reply(http.body);
    if (!reply) throw std::runtime_error("DLNA " + action + " : réponse illisible");
    return *reply;
}

}  // namespace elvoria::outputs::dlna
