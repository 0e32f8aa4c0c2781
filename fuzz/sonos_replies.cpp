// fuzz-links: elvoria_sonos
// Speaker replies: SOAP envelopes and faults, group topology, device descriptions,
// DIDL-Lite metadata of position replies, SSDP answers, h:mm:ss positions. The first byte
// picks the reader; none may crash, hang or read outside its input.
#include <cstddef>
#include <cstdint>
#include <string>

#include "elvoria/sonos/errors.hpp"
#include "elvoria/sonos/soap.hpp"
#include "elvoria/sonos/sonos.hpp"
#include "elvoria/sonos/ssdp.hpp"
#include "elvoria/sonos/xml_parse.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace elvoria::sonos;
    if (size == 0) return 0;
    std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 6) {
        case 0:
            try {
                auto r = parse_soap_reply(text, "GetPositionInfo", "fuzz");
                if (!r.fault) {
                    (void)parse_didl(r.values["TrackMetaData"]);
                    (void)_seconds(r.values["RelTime"]);
                }
            } catch (const NetworkError&) {
            }
            break;
        case 1:
            if (auto groups = parse_topology(text))
                for (const auto& g : *groups)
                    for (const auto& m : g.members) (void)m.uid.size();
            break;
        case 2:
            (void)parse_description(text);
            break;
        case 3:
            for (const auto& item : parse_didl(text)) (void)didl_lite({item});
            break;
        case 4:
            (void)parse_ssdp_reply(text);
            break;
        case 5:
            (void)_seconds(text);
            break;
    }
    return 0;
}
