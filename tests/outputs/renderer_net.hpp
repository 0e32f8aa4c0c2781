#pragma once
// Debian's gmediarender in a network namespace of its own, linked by a veth pair to a
// second namespace that the calling thread moves into (threads it starts follow it), so
// that SSDP multicast never leaves the two. Both are removed on destruction; those left
// by a crashed earlier run are removed on the next start.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "elvoria/outputs/dlna/http.hpp"
#include "elvoria/outputs/dlna/soap.hpp"
#include "elvoria/util/process.hpp"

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

    explicit RendererNet(const std::filesystem::path& log) : log_(log) {
        remove_stale();
        static std::atomic<int> counter{0};
        int n = counter++;
        std::string tag = std::to_string(::getpid()) + "x" + std::to_string(n);
        program_ns_ = "elvd" + tag + "p";
        renderer_ns_ = "elvd" + tag + "r";
        std::string short_tag = std::to_string(::getpid() % 100000) + std::to_string(n % 100);
        veth_p_ = "edp" + short_tag;
        veth_r_ = "edr" + short_tag;
        try {
            run({"ip", "netns", "add", program_ns_});
            run({"ip", "netns", "add", renderer_ns_});
            run({"ip", "link", "add", veth_p_, "netns", program_ns_, "type", "veth", "peer", "name",
                 veth_r_, "netns", renderer_ns_});
            for (const auto& [ns, veth, ip] :
                 {std::tuple{program_ns_, veth_p_, std::string(PROGRAM_IP)},
                  std::tuple{renderer_ns_, veth_r_, std::string(RENDERER_IP)}}) {
                run({"ip", "-n", ns, "link", "set", "lo", "up"});
                run({"ip", "-n", ns, "addr", "add", ip + "/24", "dev", veth});
                run({"ip", "-n", ns, "link", "set", veth, "up"});
                run({"ip", "-n", ns, "route", "add", "default", "dev", veth});
            }
            // Children are forked by one long-lived thread, made at the first spawn: it must
            // be made here, or every later child of this process would share our namespace.
            util::spawn({"/bin/true"}).wait();
            enter(program_ns_);
            start();
        } catch (...) {
            teardown();
            throw;
        }
    }
    ~RendererNet() { teardown(); }
    RendererNet(const RendererNet&) = delete;
    RendererNet& operator=(const RendererNet&) = delete;

    // (Re)starts the renderer and waits until it describes itself.
    void start() {
        // A real-time sink: positions, pauses and the end of a track happen at their pace.
        renderer_ =
            util::spawn({"ip", "netns", "exec", renderer_ns_, "gmediarender", "-I", veth_r_, "-p",
                         std::to_string(PORT), "-f", "Elvoria test renderer", "-u", UUID,
                         "--gstout-audiopipe", "fakesink sync=true", "--logfile", log_.string()});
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
    void stop() { renderer_.kill(); }
    // Where the program's side runs: children started with `ip netns exec` there.
    const std::string& program_namespace() const { return program_ns_; }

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
    static void run(const std::vector<std::string>& argv) {
        util::RunOptions o;
        o.timeout = std::chrono::seconds(20);
        auto r = util::run(argv, o);
        if (!r.ok()) throw std::runtime_error(argv[1] + " " + argv[2] + ": " + r.err);
    }
    static int original_ns() {
        static int fd = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
        return fd;
    }
    void enter(const std::string& ns) {
        original_ns();
        int fd = ::open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
            if (fd >= 0) ::close(fd);
            throw std::runtime_error("setns " + ns);
        }
        ::close(fd);
        entered_ = true;
    }
    void teardown() {
        if (entered_) ::setns(original_ns(), CLONE_NEWNET);
        entered_ = false;
        if (renderer_.pid() > 0) renderer_.kill();
        for (const auto& ns : {program_ns_, renderer_ns_})
            if (!ns.empty()) try {
                    run({"ip", "netns", "del", ns});
                } catch (const std::exception&) {
                }
    }
    static void remove_stale() {
        static bool done = false;
        if (done) return;
        done = true;
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator("/var/run/netns", ec)) {
            std::string name = e.path().filename().string();
            if (name.rfind("elvd", 0) != 0) continue;
            auto x = name.find('x');
            if (x == std::string::npos) continue;
            pid_t pid = 0;
            try {
                pid = std::stoi(name.substr(4, x - 4));
            } catch (const std::exception&) {
                continue;
            }
            if (pid == ::getpid() || ::kill(pid, 0) == 0) continue;
            try {
                run({"ip", "netns", "del", name});
            } catch (const std::exception&) {
            }
        }
    }

    std::filesystem::path log_;
    std::string program_ns_, renderer_ns_, veth_p_, veth_r_;
    util::Child renderer_;
    bool entered_ = false;
};

}  // namespace elvoria::testing
