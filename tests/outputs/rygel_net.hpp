#pragma once
// Debian's rygel with its GStreamer renderer, in a network namespace of its own paired with
// one that the calling thread moves into, as for gmediarender. It runs with its own
// configuration (the renderer alone, no media shared), a temporary home and a private
// session bus, so it announces nothing outside the pair. It takes a new port at each start.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "elvoria/outputs/dlna/description.hpp"
#include "elvoria/outputs/dlna/http.hpp"
#include "elvoria/outputs/dlna/soap.hpp"
#include "elvoria/outputs/dlna/ssdp.hpp"
#include "elvoria/outputs/dlna/upnp.hpp"
#include "elvoria/util/process.hpp"
#include "tests/support/netns.hpp"

namespace elvoria::testing {

inline bool can_run_rygel() {
    return ::geteuid() == 0 && util::find_on_path("rygel").has_value() &&
           util::find_on_path("dbus-run-session").has_value();
}

class RygelNet {
  public:
    static constexpr const char* PROGRAM_IP = "10.77.0.1";
    static constexpr const char* RENDERER_IP = "10.77.0.2";
    static constexpr const char* NAME = "Elvoria test rygel";

    explicit RygelNet(const std::filesystem::path& dir)
        : dir_(dir), net_('y', PROGRAM_IP, {RENDERER_IP}) {
        try {
            // Children are forked by one long-lived thread made at the first spawn; it must
            // be made before we move, or every later child would share our namespace.
            util::spawn({"/bin/true"}).wait();
            net_.enter_first();
            start();
        } catch (...) {
            stop();
            throw;
        }
    }
    ~RygelNet() { stop(); }
    RygelNet(const RygelNet&) = delete;
    RygelNet& operator=(const RygelNet&) = delete;

    // (Re)starts rygel and waits until it answers a search and describes itself.
    void start() {
        const auto home = dir_ / "home";
        std::filesystem::create_directories(home / ".config");
        const auto conf = home / ".config" / "rygel.conf";
        std::ofstream(conf) << "[general]\nipv6=false\nenable-transcoding=false\n"
                               "media-engine=librygel-media-engine-gst.so\n"
                               "interface="
                            << net_.second_interface()
                            << "\nport=0\nlog-level=*:4\nallow-upload=false\n"
                               "allow-deletion=false\nacl-fallback-policy=true\n"
                               "[Playbin]\nenabled=true\ntitle="
                            << NAME << "\n";
        for (const char* off : {"MediaExport", "Tracker", "Tracker3", "LMS", "GstLaunch", "MPRIS",
                                "External", "Ruih", "Test"})
            std::ofstream(conf, std::ios::app) << "[" << off << "]\nenabled=false\n";
        util::SpawnOptions o;
        o.env = {{"HOME", home.string()},
                 {"XDG_CONFIG_HOME", (home / ".config").string()},
                 {"XDG_CACHE_HOME", (home / ".cache").string()},
                 {"XDG_DATA_HOME", (home / ".local/share").string()},
                 {"XDG_MUSIC_DIR", (home / "none").string()}};
        std::vector<std::string> argv{"dbus-run-session", "--", "rygel", "-c", conf.string()};
        for (const char* off : {"MediaExport", "Tracker", "Tracker3", "LMS", "MPRIS", "External"}) {
            argv.push_back("-d");
            argv.push_back(off);
        }
        stop();
        renderer_ = util::spawn(net_.in_second(argv), o);
        info_.reset();
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(40);
        while (!info_) {
            if (std::chrono::steady_clock::now() > end)
                throw std::runtime_error("rygel did not start");
            for (const auto& location : outputs::dlna::ssdp_search(outputs::dlna::RENDERER, 1)) {
                if (outputs::dlna::url_host(location) != RENDERER_IP) continue;
                try {
                    info_ = outputs::dlna::parse_description(
                        outputs::dlna::http_fetch(location, 2, 1 << 20).body, location);
                    location_ = location;
                } catch (const std::exception&) {
                }
                if (info_) break;
            }
        }
    }
    void stop() {
        if (renderer_.pid() > 0) renderer_.kill();
        renderer_ = util::Child();
    }

    const outputs::dlna::RendererInfo& info() const { return *info_; }
    // Where the program's side runs: children started with `ip netns exec` there.
    const std::string& program_namespace() const { return net_.first(); }
    const std::string& location() const { return location_; }

    // The renderer's own answer to an action, by element name.
    std::string ask(const std::string& service, const std::string& action,
                    const std::string& element) const {
        bool avt = service == "AVTransport";
        outputs::dlna::SoapArgs args{{"InstanceID", "0"}};
        if (!avt) args.emplace_back("Channel", "Master");
        return outputs::dlna::_soap(avt ? info_->avt : *info_->rc, action, args)
            .find(element)
            .value_or("");
    }

  private:
    std::filesystem::path dir_;
    NamespacePair net_;
    util::Child renderer_;
    std::optional<outputs::dlna::RendererInfo> info_;
    std::string location_;
};

}  // namespace elvoria::testing
