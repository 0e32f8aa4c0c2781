#pragma once
// Two network namespaces joined by a veth pair, each with a default route on its end, so
// that multicast from a test never reaches the machine's own network. The calling thread
// may move into the first (threads it starts later follow it). Both are removed on
// destruction, and those of a crashed earlier run of the same family on the next start.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "elvoria/util/process.hpp"

namespace elvoria::testing {

// Network namespaces need root (or CAP_SYS_ADMIN and CAP_NET_ADMIN).
inline bool can_make_namespaces() {
    return ::geteuid() == 0;
}

class NamespacePair {
  public:
    // `family` is one letter naming the kind of test; it keeps the names of parallel test
    // executables apart. The second side may have no address (a room that never answers).
    NamespacePair(char family, const std::string& first_ip,
                  const std::vector<std::string>& second_ips)
        : prefix_(std::string("elv") + family) {
        remove_stale(prefix_);
        static std::atomic<int> counter{0};
        const int n = counter++;
        const std::string tag = std::to_string(::getpid()) + "x" + std::to_string(n);
        first_ = prefix_ + tag + "a";
        second_ = prefix_ + tag + "b";
        // Interface names are at most 15 characters.
        const std::string short_tag = std::to_string(::getpid() % 100000) + std::to_string(n % 100);
        first_if_ = std::string("e") + family + "a" + short_tag;
        second_if_ = std::string("e") + family + "b" + short_tag;
        try {
            run({"ip", "netns", "add", first_});
            run({"ip", "netns", "add", second_});
            run({"ip", "link", "add", first_if_, "netns", first_, "type", "veth", "peer", "name",
                 second_if_, "netns", second_});
            configure(first_, first_if_, {first_ip});
            configure(second_, second_if_, second_ips);
        } catch (...) {
            remove();
            throw;
        }
    }
    ~NamespacePair() {
        leave();
        remove();
    }
    NamespacePair(const NamespacePair&) = delete;
    NamespacePair& operator=(const NamespacePair&) = delete;

    const std::string& first() const { return first_; }
    const std::string& second() const { return second_; }
    const std::string& first_interface() const { return first_if_; }
    const std::string& second_interface() const { return second_if_; }

    // `argv` as run inside the second namespace.
    std::vector<std::string> in_second(const std::vector<std::string>& argv) const {
        std::vector<std::string> full{"ip", "netns", "exec", second_};
        full.insert(full.end(), argv.begin(), argv.end());
        return full;
    }
    void add_second_address(const std::string& cidr) const {
        run({"ip", "-n", second_, "addr", "add", cidr, "dev", second_if_});
    }

    // Moves the calling thread into the first namespace, until `leave` or destruction.
    void enter_first() {
        original();
        int fd = ::open(("/var/run/netns/" + first_).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
            if (fd >= 0) ::close(fd);
            throw std::runtime_error("setns " + first_);
        }
        ::close(fd);
        entered_ = true;
    }
    void leave() {
        if (entered_) ::setns(original(), CLONE_NEWNET);
        entered_ = false;
    }

    static void run(const std::vector<std::string>& argv) {
        util::RunOptions o;
        o.timeout = std::chrono::seconds(20);
        auto r = util::run(argv, o);
        if (!r.ok()) throw std::runtime_error(argv[1] + " " + argv[2] + ": " + r.err);
    }

  private:
    static void configure(const std::string& ns, const std::string& dev,
                          const std::vector<std::string>& ips) {
        run({"ip", "-n", ns, "link", "set", "lo", "up"});
        for (const auto& ip : ips) run({"ip", "-n", ns, "addr", "add", ip + "/24", "dev", dev});
        run({"ip", "-n", ns, "link", "set", dev, "up"});
        run({"ip", "-n", ns, "route", "add", "default", "dev", dev});
    }
    static void quietly_delete(const std::string& ns) {
        try {
            run({"ip", "netns", "del", ns});
        } catch (const std::exception&) {
        }
    }
    void remove() {
        for (const auto& ns : {first_, second_})
            if (!ns.empty()) quietly_delete(ns);
    }
    // The namespace this process started in.
    static int original() {
        static int fd = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
        return fd;
    }
    // Namespaces of this family whose process is gone; once per family and process.
    static void remove_stale(const std::string& prefix) {
        static std::mutex mutex;
        static std::set<std::string> done;
        {
            std::lock_guard lock(mutex);
            if (!done.insert(prefix).second) return;
        }
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator("/var/run/netns", ec)) {
            std::string name = e.path().filename().string();
            if (name.rfind(prefix, 0) != 0) continue;
            auto x = name.find('x', prefix.size());
            if (x == std::string::npos) continue;
            pid_t pid = 0;
            try {
                pid = std::stoi(name.substr(prefix.size(), x - prefix.size()));
            } catch (const std::exception&) {
                continue;
            }
            if (pid == ::getpid() || ::kill(pid, 0) == 0) continue;
            quietly_delete(name);
        }
    }

    std::string prefix_, first_, second_, first_if_, second_if_;
    bool entered_ = false;
};

}  // namespace elvoria::testing
