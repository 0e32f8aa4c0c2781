#pragma once
// The browser's side, which the test thread enters for the link's life, and the
// responder's side, where fakes and avahi-daemon run: a namespace pair multicast never
// leaves.
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <string>
#include <vector>

#include "elvoria/util/process.hpp"
#include "tests/support/netns.hpp"

namespace elvoria::testing {

inline const std::string BROWSER_IP = "10.79.0.1";
inline const std::string RESPONDER_IP = "10.79.0.2";

class Link {
  public:
    Link() : net_('m', BROWSER_IP, {RESPONDER_IP}) { net_.enter_first(); }
    ~Link() { stop_children(); }
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;

    const std::string& browser_interface() const { return net_.first_interface(); }
    const std::string& responder_interface() const { return net_.second_interface(); }
    const std::string& responder_namespace() const { return net_.second(); }
    // Where a program browsing on the browser's side runs (`ip netns exec` it).
    const std::string& browser_namespace() const { return net_.first(); }

    // A further address on the responder's side of the pair ("10.80.0.9/32").
    void add_responder_address(const std::string& cidr) { net_.add_second_address(cidr); }

    // Starts a program on the responder's side; it is killed with the link.
    util::Child& spawn(const std::vector<std::string>& argv) {
        util::SpawnOptions o;
        o.capture_stdout = true;
        children_.push_back(util::spawn(net_.in_second(argv), o));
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
    void stop_children() {
        for (auto& c : children_)
            if (c.pid() > 0) c.kill();
        children_.clear();
    }

    NamespacePair net_;
    std::deque<util::Child> children_;
};

}  // namespace elvoria::testing
