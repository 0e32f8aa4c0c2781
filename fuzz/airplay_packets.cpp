// fuzz-links: elvoria_airplay
// What an AirPlay receiver (or anything on the link) sends besides RTSP: the first byte
// picks the reader. A GET_PARAMETER volume body, a datagram on the timing port, one on
// the control port, or the TXT records of announced services, one per line: "R name" or
// "A name" starts a RAOP or AirPlay service, "@ address" adds an address, any other line
// is a TXT string. None may crash; each answer keeps its bounds.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "elvoria/outputs/airplay/airplay.hpp"
#include "elvoria/outputs/airplay/packets.hpp"

using namespace elvoria::outputs;

namespace {

std::uint64_t fixed_clock() {
    return 0x0123456789abcdefull;
}

void services(std::string_view text) {
    std::vector<mdns::Service> found;
    std::vector<std::vector<std::string>> strings;
    std::size_t pos = 0;
    while (pos <= text.size()) {
        std::size_t nl = text.find('\n', pos);
        std::string_view line = text.substr(pos, nl == std::string_view::npos ? nl : nl - pos);
        // An mDNS instance name is never empty.
        if (line.size() >= 3 && (line[0] == 'R' || line[0] == 'A') && line[1] == ' ') {
            mdns::Service s;
            s.instance = std::string(line.substr(2));
            s.type = line[0] == 'R' ? airplay::RAOP_SERVICE : airplay::AIRPLAY_SERVICE;
            s.name = s.instance + "." + s.type;
            s.port = 7000;
            found.push_back(std::move(s));
            strings.emplace_back();
        } else if (!found.empty() && line.size() >= 2 && line[0] == '@' && line[1] == ' ') {
            found.back().addresses.emplace_back(line.substr(2));
        } else if (!found.empty()) {
            strings.back().emplace_back(line);
        }
        if (nl == std::string_view::npos) break;
        pos = nl + 1;
    }
    for (std::size_t i = 0; i < found.size(); ++i) {
        found[i].txt = mdns::txt_pairs(strings[i]);
        found[i].has_txt = true;
    }
    std::set<std::string> ids;
    for (const auto& d : airplay::receivers_from(found)) {
        if (d.identifier.empty() || !ids.insert(d.identifier).second) __builtin_trap();
        if (!d.has_raop && !d.has_airplay) __builtin_trap();
        (void)airplay::wants_rsa(d);
        (void)airplay::is_sonos_airplay(d);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 4) {
        case 0:
            if (auto v = airplay::volume_from_body(in); v && (*v < 0 || *v > 100))
                __builtin_trap();
            break;
        case 1:
            if (auto p = airplay::timing_answer(in, fixed_clock)) {
                if (in.size() < 32 || p->size() != 32 ||
                    std::memcmp(p->data() + 8, in.data() + 24, 8) != 0)
                    __builtin_trap();
            }
            break;
        case 2:
            if (auto r = airplay::resend_request(in, 1024); r && (in.size() < 8 || r->count > 1024))
                __builtin_trap();
            break;
        default:
            services(in);
            break;
    }
    return 0;
}
