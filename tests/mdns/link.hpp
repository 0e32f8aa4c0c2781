#pragma once
// Two network namespaces joined by a veth pair: the browser's side, which the test thread
// enters for the link's life, and the responder's side, where fakes and avahi-daemon run.
// Multicast never leaves them. Both are removed on destruction, and those of a crashed
// earlier run on the next start.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "elvoria/util/process.hpp"

namespace elvoria::testing {

inline bool can_make_namespaces() {
    return ::geteuid() == 0;
}

inline const std::string BROWSER_IP = "10.79.0.1";
inline const std::string RESPONDER_IP = "10.79.0.2";

class Link {
  public:
    Link() {
        remove_stale();
        static std::atomic<int> counter{0};
        const int n = counter++;
        std::string tag = std::to_string(::getpid()) + "x" + std::to_string(n);
        browser_ns_ = "elvm" + tag + "b";
        responder_ns_ = "elvm" + tag + "r";
        const std::string short_tag = std::to_string(::getpid() % 100000) + std::to_string(n % 100);
        browser_if_ = "emb" + short_tag;
        responder_if_ = "emr" + short_tag;
        try {
            ip({"netns", "add", browser_ns_});
            ip({"netns", "add", responder_ns_});
            ip({"link", "add", browser_if_, "netns", browser_ns_, "type", "veth", "peer", "name",
                responder_if_, "netns", responder_ns_});
            for (const auto& [ns, dev, addr] :
                 {std::tuple{browser_ns_, browser_if_, BROWSER_IP},
                  std::tuple{responder_ns_, responder_if_, RESPONDER_IP}}) {
                in(ns, {"ip", "link", "set", "lo", "up"});
                in(ns, {"ip", "addr", "add", addr + "/24", "dev", dev});
                in(ns, {"ip", "link", "set", dev, "up"});
                in(ns, {"ip", "route", "add", "default", "dev", dev});
            }
            enter(browser_ns_);
        } catch (...) {
            teardown();
            throw;
        }
    }
    ~Link() { teardown(); }
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;

    const std::string& browser_interface() const { return browser_if_; }
    const std::string& responder_interface() const { return responder_if_; }
    const std::string& responder_namespace() const { return responder_ns_; }

    // A further address on the responder's side of the pair ("10.80.0.9/32").
    void add_responder_address(const std::string& cidr) {
        in(responder_ns_, {"ip", "addr", "add", cidr, "dev", responder_if_});
    }

    // Starts a program on the responder's side; it is killed with the link.
    util::Child& spawn(const std::vector<std::string>& argv) {
        std::vector<std::string> full{"ip", "netns", "exec", responder_ns_};
        full.insert(full.end(), argv.begin(), argv.end());
        util::SpawnOptions o;
        o.capture_stdout = true;
        children_.push_back(util::spawn(full, o));
        return children_.back();
    }

    // Waits for a line on the child's output (the fakes say "ready").
    static bool wait_line(util::Child& c, const std::string& line, std::chrono::milliseconds wait) {
        std::string seen;
        const auto end = std::chrono::steady_clock::now() + wait;
        while (std::chrono::steady_clock::now() < end) {
            pollfd p{c.stdout_fd(), POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            char buf[256];
            auto n = ::read(c.stdout_fd(), buf, sizeof buf);
            if (n <= 0) return false;
            seen.append(buf, static_cast<std::size_t>(n));
            if (seen.find(line + "\n") != std::string::npos) return true;
        }
        return false;
    }

  private:
    static void ip(const std::vector<std::string>& args) {
        std::vector<std::string> argv{"ip"};
        argv.insert(argv.end(), args.begin(), args.end());
        run(argv);
    }
    static void in(const std::string& ns, const std::vector<std::string>& args) {
        std::vector<std::string> argv{"ip", "netns", "exec", ns};
        argv.insert(argv.end(), args.begin(), args.end());
        run(argv);
    }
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
        for (auto& c : children_)
            if (c.pid() > 0) c.kill();
        children_.clear();
        for (const auto& ns : {browser_ns_, responder_ns_})
            if (!ns.empty()) {
                util::RunOptions o;
                o.timeout = std::chrono::seconds(20);
                try {
                    util::run({"ip", "netns", "del", ns}, o);
                } catch (const std::exception&) {
                }
            }
    }
    // Namespaces of runs whose process is gone.
    static void remove_stale() {
        static bool done = false;
        if (done) return;
        done = true;
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator("/var/run/netns", ec)) {
            std::string name = e.path().filename().string();
            if (name.rfind("elvm", 0) != 0) continue;
            auto x = name.find('x');
            if (x == std::string::npos) continue;
            pid_t pid = 0;
            try {
                pid = std::stoi(name.substr(4, x - 4));
            } catch (const std::exception&) {
                continue;
            }
            if (pid == ::getpid() || ::kill(pid, 0) == 0) continue;
            util::RunOptions o;
            o.timeout = std::chrono::seconds(20);
            try {
                util::run({"ip", "netns", "del", name}, o);
            } catch (const std::exception&) {
            }
        }
    }

    std::string browser_ns_, responder_ns_, browser_if_, responder_if_;
    std::deque<util::Child> children_;
    bool entered_ = false;
};

}  // namespace elvoria::testing
