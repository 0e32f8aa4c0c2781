/*
 * Builds the XML of a SOAP request, posts it to a device over HTTP and turns the answer into a map
 * of values or an exception. soap_call runs the whole path: soap_envelope writes the body,
 * http_request sends it, and parse_soap_reply reads what comes back, with the HTTP status judged
 * before and after that reading. No state is kept between calls.
 */
#include "elvoria/sonos/soap.hpp"

#include <pugixml.hpp>

#include <cctype>

#include "elvoria/core/i18n.hpp"
#include "elvoria/sonos/errors.hpp"
#include "elvoria/sonos/xml_names.hpp"

namespace elvoria::sonos {
namespace {

// Searches every depth below `node`, not just its children, and gives an empty node, which tests
// false, when nothing matches.
pugi::xml_node find_local(pugi::xml_node node, std::string_view name) {
    // Iterative, so a deeply nested hostile reply cannot exhaust the stack.
    return node.find_node([name](pugi::xml_node n) {
        return n.type() == pugi::node_element && local_name(n.name()) == name;
    });
}

}  // namespace

std::string soap_envelope(const std::string& service_type, const std::string& action,
                          const SoapArgs& args) {
    std::string body =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>"
        "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
        "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:" +
        action + " xmlns:u=\"" + xml_escape(service_type) + "\">";
    // Arguments go out in the caller's order. Values are escaped, but names and `action` are
    // written as they are, so they must already be valid XML names.
    for (const auto& [name, value] : args)
        body += "<" + name + ">" + xml_escape(value) + "</" + name + ">";
    body += "</u:" + action + "></s:Body></s:Envelope>";
    return body;
}

SoapReply parse_soap_reply(std::string_view body, const std::string& action,
                           const std::string& who) {
    pugi::xml_document doc;
    auto ok = doc.load_buffer(body.data(), body.size(), pugi::parse_default, pugi::encoding_utf8);
    pugi::xml_node envelope = doc.document_element();
    // A failed parse can still leave a partial tree, so the body is looked up only when the whole
    // document was read.
    pugi::xml_node soap_body = ok ? child_local(envelope, "Body") : pugi::xml_node{};
    if (!ok || local_name(envelope.name()) != "Envelope" || !soap_body)
        throw NetworkError(tr("Réponse illisible de l'enceinte {name}", {{"name", who}}));

    SoapReply reply;
    // The fault is looked for before the response, and a reply that has one carries no values.
    // Without a UPnPError element the code stays empty, a case soap_call reports with its own
    // message.
    if (auto fault = child_local(soap_body, "Fault")) {
        SoapFault f;
        if (auto err = find_local(fault, "UPnPError")) {
            f.code = child_local(err, "errorCode").text().get();
            f.description = child_local(err, "errorDescription").text().get();
        }
        // Codes are compared as text: keep them free of stray blanks.
        while (!f.code.empty() && std::isspace(static_cast<unsigned char>(f.code.back())))
            f.code.pop_back();
        while (!f.code.empty() && std::isspace(static_cast<unsigned char>(f.code.front())))
            f.code.erase(f.code.begin());
        reply.fault = std::move(f);
        return reply;
    }
    // For the action "Play" the element must be "PlayResponse"; an answer to another action counts
    // as unreadable.
    pugi::xml_node response = child_local(soap_body, action + "Response");
    if (!response)
        throw NetworkError(tr("Réponse illisible de l'enceinte {name}", {{"name", who}}));
    // Text and comment nodes are skipped. If an element name occurs twice, the later value
    // replaces the earlier one.
    for (auto c : response.children())
        if (c.type() == pugi::node_element)
            reply.values[std::string(local_name(c.name()))] = c.text().get();
    return reply;
}

SoapValues soap_call(const std::string& ip, int port, const std::string& control_path,
                     const std::string& service_type, const std::string& action,
                     const SoapArgs& args, const Limits& limits, const std::string& name) {
    const std::string& who = name.empty() ? ip : name;
    std::string url = "http://" + ip + ":" + std::to_string(port) + control_path;
    std::string body = soap_envelope(service_type, action, args);
    HttpReply http = http_request(url, who, limits,
                                  {{"Content-Type", "text/xml; charset=\"utf-8\""},
                                   {"SOAPACTION", "\"" + service_type + "#" + action + "\""}},
                                  &body);
    // A 500 is let through because SOAP faults travel with that status, and the UPnP code is in
    // its body.
    if (http.status != 200 && http.status != 500)
        throw NetworkError(
            tr("L'enceinte {name} a répondu {status} à {action}",
               {{"name", who}, {"status", std::to_string(http.status)}, {"action", action}}));
    SoapReply reply = parse_soap_reply(http.body, action, who);
    if (reply.fault) {
        if (reply.fault->code.empty())
            throw UpnpError("", tr("L'enceinte {name} a refusé {action} sans code d'erreur",
                                   {{"name", who}, {"action", action}}));
        throw UpnpError(reply.fault->code,
                        tr("L'enceinte {name} a refusé {action} (erreur UPnP {code})",
                           {{"name", who}, {"action", action}, {"code", reply.fault->code}}));
    }
    // Only 500 can still differ from 200 here, hence the fixed text. A 500 without a fault is a
    // failure even if its body reads as a normal response.
    if (http.status != 200)
        throw NetworkError(tr("L'enceinte {name} a répondu {status} à {action}",
                              {{"name", who}, {"status", "500"}, {"action", action}}));
    return reply.values;
}

}  // namespace elvoria::sonos
