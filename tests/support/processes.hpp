#pragma once
// Helpers for tests that run the real program or other processes.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "elvoria/util/process.hpp"

namespace elvoria::testing {

// ELVORIA_PROGRAM runs the tests against another build of the program, such as a
// release build, whose window module loads differently from a sanitizer build's.
inline const std::string PROGRAM = [] {
    const char* other = std::getenv("ELVORIA_PROGRAM");
    return std::string(other && *other ? other : ELVORIA_BINARY_DIR "/bin/elvoria");
}();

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

// A TCP port that was free on every interface a moment ago. Picked below the kernel's
// ephemeral range, where the outgoing connections of tests running in parallel take
// their ports, and never the same twice in one test program.
// The diagnostic ends with a speaker discovery, which multicasts: it runs only in a
// network namespace of its own, which needs root.
inline bool can_isolate_network() {
    return ::geteuid() == 0 && util::find_on_path("unshare").has_value();
}
inline std::vector<std::string> offline(std::vector<std::string> argv) {
    argv.insert(argv.begin(), {"unshare", "-n"});
    return argv;
}

// The code a headless run writes to nogui.txt, in either language, empty until it is there.
inline std::string pairing_code(const std::string& nogui) {
    for (const std::string label :
         {"Code de jumelage (10 minutes) : ", "Pairing code (10 minutes): "})
        if (auto at = nogui.find(label); at != std::string::npos)
            return nogui.substr(at + label.size(), 6);
    return "";
}

inline int free_port() {
    static std::atomic<unsigned> next{static_cast<unsigned>(::getpid()) * 7919u};
    for (int attempt = 0; attempt < 200; ++attempt) {
        const int port = 20000 + static_cast<int>(next.fetch_add(97) % 12000);
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        a.sin_port = htons(static_cast<uint16_t>(port));
        const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        ::close(fd);
        if (free) return port;
    }
    return 0;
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
// that run at the same time pass different ranges. A lock file left by a server that
// died without cleaning up (killed, or a crashed run) does not hold its number.
struct VirtualDisplay {
    util::Child server;
    std::string name;
    int number = -1;
    explicit VirtualDisplay(int first) {
        namespace fs = std::filesystem;
        using namespace std::chrono_literals;
        for (int n = first; n < first + 50; ++n) {
            const fs::path lock = "/tmp/.X" + std::to_string(n) + "-lock";
            const fs::path socket = "/tmp/.X11-unix/X" + std::to_string(n);
            if (fs::exists(lock)) {
                if (holder_alive(lock)) continue;
                std::error_code ec;
                fs::remove(lock, ec);
                fs::remove(socket, ec);
            } else if (fs::exists(socket)) {
                continue;
            }
            name = ":" + std::to_string(n);
            server = util::spawn({"Xvfb", name, "-screen", "0", "1280x800x24", "-nolisten", "tcp"});
            if (wait_for([&] { return fs::exists(socket); }, 10s) && server.running()) {
                number = n;
                return;
            }
            server.kill();
        }
        name.clear();
    }
    ~VirtualDisplay() {
        using namespace std::chrono_literals;
        // Asked to stop, the server removes its lock file; killed, it cannot.
        if (server.pid() > 0) ::kill(server.pid(), SIGTERM);
        wait_for([&] { return !server.running(); }, 3s);
        server.kill();
    }
    static bool holder_alive(const std::filesystem::path& lock) {
        std::ifstream in(lock);
        long pid = 0;
        if (!(in >> pid) || pid <= 0) return true;  // being written: not ours to judge
        return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
    }
};

}  // namespace elvoria::testing
