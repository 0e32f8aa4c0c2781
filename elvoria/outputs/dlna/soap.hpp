#pragma once
// One UPnP action on a renderer's service: the envelope, the reply's elements by local
// name, and faults as "DLNA {action} : erreur {code}".

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "elvoria/outputs/dlna/description.hpp"

namespace elvoria::outputs::dlna {

using SoapArgs = std::vector<std::pair<std::string, std::string>>;

// The elements of a reply by local name (the first of each name, in document order).
class SoapReply {
  public:
    std::optional<std::string> find(const std::string& name) const;
    std::map<std::string, std::string> values;
};

std::string soap_envelope(const std::string& service_type, const std::string& action,
                          const SoapArgs& args);
// Reads a reply body (already cut to MAX_XML); nothing when it is not XML.
std::optional<SoapReply> parse_soap_reply(std::string_view body);
// The UPnP errorCode of an error body, else nothing.
std::optional<std::string> fault_code(std::string_view body);

SoapReply _soap(const Service& service, const std::string& action, const SoapArgs& args,
                double timeout = 5.0);

}  // namespace elvoria::outputs::dlna
