#pragma once
// Helpers for tests that run the real program or other processes.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "elvoria/util/process.hpp"

namespace elvoria::testing {

inline const std::string PROGRAM = ELVORIA_BINARY_DIR "/bin/elvoria";

// Polls `cond` until it holds or `limit` runs out; the last answer is returned.
inline bool wait_for(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
    using namespace std::chrono_literals;
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (cond()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return cond();
}

// A TCP port that was free on loopback a moment ago.
inline int free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

// Settings text that keeps a test program off the default ports, which a running
// copy of Elvoria (or another test) may hold.
inline std::string private_ports_config() {
    return "{\"port\": " + std::to_string(free_port()) +
           ", \"remote_port\": " + std::to_string(free_port()) + "}";
}

// Environment that points every online service (covers, screenshots, lyrics) at a closed
// port on loopback, so a program started by a test never reaches the internet.
inline std::vector<std::pair<std::string, std::string>> offline_services_env() {
    std::string closed = "http://127.0.0.1:" + std::to_string(free_port());
    return {{"ELVORIA_MUSICBRAINZ_URL", closed},   {"ELVORIA_COVERARTARCHIVE_URL", closed},
            {"ELVORIA_CSDB_URL", closed},          {"ELVORIA_DEMOZOO_URL", closed},
            {"ELVORIA_DEMOZOO_MEDIA_URL", closed}, {"ELVORIA_LRCLIB_URL", closed}};
}

// An Xvfb server on the first free display number from `first` on. Test executables
// that run at the same time pass different ranges.
struct VirtualDisplay {
    util::Child server;
    std::string name;
    explicit VirtualDisplay(int first) {
        namespace fs = std::filesystem;
        using namespace std::chrono_literals;
        for (int n = first; n < first + 50; ++n) {
            if (fs::exists("/tmp/.X11-unix/X" + std::to_string(n)) ||
                fs::exists("/tmp/.X" + std::to_string(n) + "-lock"))
                continue;
            name = ":" + std::to_string(n);
            server = util::spawn({"Xvfb", name, "-screen", "0", "1280x800x24", "-nolisten", "tcp"});
            if (wait_for([&] { return fs::exists("/tmp/.X11-unix/X" + std::to_string(n)); }, 10s))
                return;
            server.kill();
        }
        name.clear();
    }
    ~VirtualDisplay() { server.kill(); }
};

}  // namespace elvoria::testing
