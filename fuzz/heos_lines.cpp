// fuzz-links: elvoria_heos
// A HEOS connection's bytes as a device (or anything on port 1255) sends them, arriving
// in pieces whose size the first byte sets: lines cut out of the stream, each read as a
// reply or an event. Events update the players' statuses, replies give their message
// and payload, and the players and groups payloads are read as discovery reads them.
// The lines do not depend on how the stream was cut, and nothing may crash.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "elvoria/outputs/heos/heos.hpp"

using namespace elvoria::outputs::heos;
using elvoria::Json;

namespace {

void take(const std::string& text, std::map<std::string, PlayerStatus>& status) {
    Json line;
    try {
        line = heos_parse(text);
    } catch (const std::runtime_error&) {
        return;
    }
    if (!line.contains("heos") || !line["heos"].is_object()) return;
    heos_apply_event(status, line);
    try {
        Reply r = heos_reply(line);
        for (const auto& p : heos_players(r.payload))
            if (p.pid.empty()) __builtin_trap();
        for (const auto& g : heos_groups(r.payload))
            if (g.gid.empty()) __builtin_trap();
    } catch (const std::runtime_error&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t piece = 1 + data[0];
    std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);

    std::string whole(in);
    std::vector<std::string> expected;
    while (auto line = heos_take_line(whole)) expected.push_back(*line);

    std::string buffer;
    std::vector<std::string> lines;
    std::map<std::string, PlayerStatus> status;
    for (std::size_t at = 0; at < in.size(); at += piece) {
        buffer.append(in.substr(at, piece));
        while (auto line = heos_take_line(buffer)) {
            if (line->find('\n') != std::string::npos) __builtin_trap();
            lines.push_back(*line);
            take(*line, status);
        }
    }
    if (lines != expected || buffer != whole) __builtin_trap();
    for (const auto& [pid, s] : status) {
        if (pid.empty()) __builtin_trap();
        if (s.volume && (*s.volume < 0 || *s.volume > 100)) __builtin_trap();
        if ((s.position && !std::isfinite(*s.position)) ||
            (s.duration && !std::isfinite(*s.duration)))
            __builtin_trap();
    }
    return 0;
}
