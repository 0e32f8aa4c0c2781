// fuzz-links: elvoria_dlna
// Renderer texts: device descriptions, SOAP replies and fault bodies, SSDP answers, time
// texts, URL resolution, and DIDL-Lite built from hostile titles. The first byte picks
// the reader; none may crash, hang or read outside its input.
#include <cstddef>
#include <cstdint>
#include <string>

#include "elvoria/outputs/dlna/description.hpp"
#include "elvoria/outputs/dlna/didl.hpp"
#include "elvoria/outputs/dlna/soap.hpp"
#include "elvoria/outputs/dlna/ssdp.hpp"
#include "elvoria/outputs/output.hpp"

// Runs one group of text functions per input, handing parsed values on where a second helper takes
// them, such as a reply's time fields to _seconds. Results are dropped uncompared, so a failure
// shows only as a crash, an escaped exception or a hang.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace elvoria::outputs;
    using namespace elvoria::outputs::dlna;
    // Without a first byte there is no selector, and size - 1 would wrap round.
    if (size == 0) return 0;
    std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 7) {
        case 0:
            if (auto info = parse_description(text, "http://10.0.0.2:49152/dev/desc.xml")) {
                (void)info->avt.control.size();
                (void)info->yxc.size();
            }
            break;
        case 1:
            if (auto reply = parse_soap_reply(text)) {
                (void)_seconds(reply->find("RelTime"));
                (void)_seconds(reply->find("TrackDuration"));
            }
            (void)fault_code(text);
            break;
        case 2:
            (void)ssdp_location(text);
            break;
        case 3:
            (void)_hms(_seconds(text));
            break;
        case 4: {
            // The first line is the base, the rest the reference: "x/y\nz" resolves "z" against
            // "x/y". Without a newline the whole text is the base; npos + 1 would wrap to 0 and
            // repeat it as the reference.
            auto cut = text.find('\n');
            std::string base = text.substr(0, cut);
            std::string ref = cut == std::string::npos ? "" : text.substr(cut + 1);
            (void)url_host(resolve_url(base, ref));
            break;
        }
        case 5: {
            Media m;
            m.title = m.artist = m.album = text;
            m.url = text;
            m.mime = text;
            m.cover = text;
            // size counts the selector byte too, so 3 input bytes give 3000000.
            m.duration = static_cast<double>(size) * 1e6;
            (void)didl(m);
            (void)soap_envelope(text, "Play", {{"InstanceID", text}});
            break;
        }
        case 6:
            (void)is_local(text);
            break;
    }
    return 0;
}
