#pragma once
// SOAP 1.1 as UPnP devices speak it: one action per request, arguments as flat text
// elements, faults carrying a UPnPError code.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "elvoria/sonos/http.hpp"

#include "elvoria/util/text.hpp"

namespace elvoria::sonos {

using SoapArgs = std::vector<std::pair<std::string, std::string>>;
using SoapValues = std::map<std::string, std::string>;

using util::xml_escape;

std::string soap_envelope(const std::string& service_type, const std::string& action,
                          const SoapArgs& args);

struct SoapFault {
    std::string code;  // empty when the device sent none
    std::string description;
};

// The out-arguments of `action`'s response, or a fault. Throws NetworkError (translated)
// when the body is not a readable envelope.
struct SoapReply {
    std::optional<SoapFault> fault;
    SoapValues values;
};
SoapReply parse_soap_reply(std::string_view body, const std::string& action,
                           const std::string& who);

// One call on `ip`'s control URL. UPnP faults become UpnpError; an unreadable answer
// or transport failure a NetworkError. Messages name the device by `name`, else `ip`.
SoapValues soap_call(const std::string& ip, int port, const std::string& control_path,
                     const std::string& service_type, const std::string& action,
                     const SoapArgs& args, const Limits& limits, const std::string& name = "");

}  // namespace elvoria::sonos
