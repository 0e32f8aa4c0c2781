#pragma once
// Debian's gmediarender in a network namespace of its own, paired with one that the
// calling thread moves into, so that SSDP multicast never leaves the two.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "elvoria/outputs/dlna/http.hpp"
#include "elvoria/outputs/dlna/soap.hpp"
#include "elvoria/util/process.hpp"
#include "tests/support/netns.hpp"

namespace elvoria::testing {

inline bool can_run_gmediarender() {
    return ::geteuid() == 0 && util::find_on_path("gmediarender").has_value();
}

class RendererNet {
  public:
    static constexpr const char* PROGRAM_IP = "10.79.0.1";
    static constexpr const char* RENDERER_IP = "10.79.0.2";
    static constexpr int PORT = 49494;
    static constexpr const char* UUID = "5f0c2d1e-7a4b-4c3d-9e8f-0a1b2c3d4e5f";

    explicit RendererNet(const std::filesystem::path& log)
        : log_(log), net_('d', PROGRAM_IP, {RENDERER_IP}) {
        try {
            // Children are forked by one long-lived thread, made at the first spawn: it must
            // be made here, or every later child of this process would share our namespace.
            util::spawn({"/bin/true"}).wait();
            net_.enter_first();
            start();
        } catch (...) {
            stop();
            throw;
        }
    }
    ~RendererNet() { stop(); }
    RendererNet(const RendererNet&) = delete;
    RendererNet& operator=(const RendererNet&) = delete;

    // (Re)starts the renderer and waits until it describes itself.
    void start() {
        // A real-time sink: positions, pauses and the end of a track happen at their pace.
        renderer_ = util::spawn(net_.in_second({"gmediarender", "-I", net_.second_interface(), "-p",
                                                std::to_string(PORT), "-f", "Elvoria test renderer",
                                                "-u", UUID, "--gstout-audiopipe",
                                                "fakesink sync=true", "--logfile", log_.string()}));
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(40);
        while (true) {
            try {
                if (outputs::dlna::http_fetch(url("/description.xml"), 1, 1 << 20).status == 200)
                    return;
            } catch (const std::exception&) {
            }
            if (std::chrono::steady_clock::now() > end)
                throw std::runtime_error("gmediarender did not start");
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    void stop() {
        if (renderer_.pid() > 0) renderer_.kill();
    }
    // Where the program's side runs: children started with `ip netns exec` there.
    const std::string& program_namespace() const { return net_.first(); }

    std::string url(const std::string& path) const {
        return std::string("http://") + RENDERER_IP + ":" + std::to_string(PORT) + path;
    }
    // The renderer's own answer to an action, by element name.
    std::string ask(const std::string& service, const std::string& action,
                    const std::string& element) const {
        bool avt = service == "AVTransport";
        outputs::dlna::Service s{
            "urn:schemas-upnp-org:service:" + service + ":1",
            url(avt ? "/upnp/control/rendertransport1" : "/upnp/control/rendercontrol1")};
        outputs::dlna::SoapArgs args{{"InstanceID", "0"}};
        if (!avt) args.emplace_back("Channel", "Master");
        return outputs::dlna::_soap(s, action, args).find(element).value_or("");
    }

  private:
    std::filesystem::path log_;
    NamespacePair net_;
    util::Child renderer_;
};

}  // namespace elvoria::testing
