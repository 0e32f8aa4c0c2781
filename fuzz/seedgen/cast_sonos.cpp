// Seeds for the Cast and Sonos harnesses from the replies the parsers' tests read
// (tests/outputs/replies/cast, tests/sonos/replies): each Cast stream as the frames a
// device sends, each Sonos reply behind the byte that picks its reader, with the texts
// it carries (topology, metadata, positions) as seeds of their own readers.
// Usage: fuzz_seed_cast_sonos <source folder> <seeds folder>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "elvoria/outputs/cast/wire.hpp"
#include "elvoria/sonos/soap.hpp"
#include "elvoria/util/json.hpp"

namespace fs = std::filesystem;
using namespace elvoria;

namespace {

std::string slurp(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write(const fs::path& file, const std::string& bytes) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary | std::ios::trunc)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The harness's reader of each kind of reply, by the file name's first word. Topologies
// come in SOAP envelopes, as players answer; the state they hold is a seed of its own.
int reader_of(const std::string& kind) {
    if (kind == "description") return 2;
    if (kind == "didl") return 3;
    if (kind == "ssdp") return 4;
    return 0;  // a SOAP envelope
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s SOURCE SEEDS\n", argv[0]);
        return 2;
    }
    const fs::path source = argv[1], seeds = argv[2];
    int made = 0;
    for (const auto& e : fs::directory_iterator(source / "tests/outputs/replies/cast")) {
        std::string frames;
        for (const auto& m : Json::parse(slurp(e.path()))) {
            outputs::cast::CastMessage message;
            message.source = m["source"];
            message.destination = m["destination"];
            message.name_space = m["namespace"];
            message.payload = m["payload"].dump();
            frames += outputs::cast::encode_frame(message);
        }
        const std::string stem = "reply-" + e.path().stem().string();
        write(seeds / "cast_dispatch" / stem, frames);
        write(seeds / "cast_frames" / stem, frames);
        made += 2;
    }
    for (const auto& e : fs::directory_iterator(source / "tests/sonos/replies")) {
        const std::string name = e.path().stem().string();
        const std::string kind = name.substr(0, name.find('-'));
        const std::string body = slurp(e.path());
        const fs::path base = seeds / "sonos_replies" / ("reply-" + name);
        write(base, std::string(1, static_cast<char>(reader_of(kind))) + body);
        ++made;
        if (reader_of(kind) != 0) continue;
        try {
            auto reply = sonos::parse_soap_reply(body, "GetZoneGroupState", "seed");
            if (!reply.values["ZoneGroupState"].empty())
                write(base.string() + ".state", "\x01" + reply.values["ZoneGroupState"]);
        } catch (const std::exception&) {
        }
        try {
            auto reply = sonos::parse_soap_reply(body, "GetPositionInfo", "seed");
            if (!reply.values["TrackMetaData"].empty())
                write(base.string() + ".didl", "\x03" + reply.values["TrackMetaData"]);
            if (!reply.values["RelTime"].empty())
                write(base.string() + ".time", "\x05" + reply.values["RelTime"]);
        } catch (const std::exception&) {
        }
    }
    std::printf("%d seeds\n", made);
    return made > 0 ? 0 : 1;
}
