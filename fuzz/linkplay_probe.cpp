// fuzz-links: elvoria_linkplay
// The LinkPlay probe as the DLNA discovery runs it on every renderer it finds: the
// "getStatusEx" answer, served from loopback over plain HTTP (the HTTPS port refuses),
// then the device made of it. Any answer is a device or nothing, never a crash, and a
// device has an identity and a description of valid UTF-8.
#include <cstdint>
#include <memory>
#include <string>

#include "elvoria/outputs/linkplay/linkplay.hpp"
#include "fuzz/loopback_http.hpp"

using namespace elvoria::outputs;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static fuzz::LoopbackHttp server;
    static const auto claim =
        linkplay::linkplay_claim({fuzz::LoopbackHttp::closed_port(), server.port()});
    server.serve({{200, std::string(reinterpret_cast<const char*>(data), size)}});
    dlna::RendererInfo info;
    info.udn = "uuid:renderer";
    info.name = "Renderer";
    info.host = "127.0.0.1";
    std::shared_ptr<Output> device = claim(info);
    if (!device) return 0;
    auto* lp = dynamic_cast<linkplay::LinkPlayOutput*>(device.get());
    if (!lp || lp->scheme() != "http" || lp->id.rfind("linkplay:", 0) != 0 ||
        lp->id.size() == 9)
        __builtin_trap();
    (void)device->describe().dump();  // throws on text that is not UTF-8
    return 0;
}
