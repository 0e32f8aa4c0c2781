// fuzz-links: elvoria_server
// Raw bytes as one client connection: request line and header parsing, keep-alive,
// and the media dispatch behind them, answering a loopback client. "@T" in the input
// stands for the server's token, so that the routes behind it are reached; what follows
// the first "@W" is sent once a first answer is in, when the connection waits in an
// event loop, which reads it.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "elvoria/server/http_core.hpp"
#include "elvoria/server/media_server.hpp"

using namespace elvoria;
using namespace elvoria::server;
namespace fs = std::filesystem;

namespace {

struct World {
    World() {
        root = fs::temp_directory_path() / ("elvoria-fuzz-" + std::to_string(::getpid()));
        fs::create_directories(root / "web" / "css");
        std::ofstream(root / "web" / "index.html") << "<script src=\"app.js\"></script>";
        std::ofstream(root / "web" / "app.js") << "1;";
        std::ofstream(root / "secret.json") << "{}";
        std::ofstream(root / "a.mp3") << std::string(3000, 'a');
        Json track{{"id", 1}, {"path", (root / "a.mp3").string()}, {"kind", "audio"}};
        media = std::make_unique<MediaServer>(
            [track](std::int64_t id) -> std::optional<Json> {
                if (id == 1) return track;
                return std::nullopt;
            },
            0, nullptr, nullptr, root / "web");
        handler = std::make_shared<MediaHandler>(*media);
        HttpLimits limits;
        limits.idle_seconds = 2;
        limits.send_seconds = 2;
        limits.quick = [h = handler](const Request& req, Response& res) {
            Request local = req;
            local.client_ip = "127.0.0.1";
            return h->answer_kept(local, res);
        };
        http = std::make_unique<HttpServer>(
            [h = handler](const Request& req, Response& res) {
                Request local = req;
                local.client_ip = "127.0.0.1";
                h->handle(local, res);
            },
            "127.0.0.1", 0, limits);
    }
    ~World() {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    fs::path root;
    std::unique_ptr<MediaServer> media;
    std::shared_ptr<MediaHandler> handler;
    std::unique_ptr<HttpServer> http;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static World world;
    std::string text(reinterpret_cast<const char*>(data), size);
    for (std::size_t at = text.find("@T"); at != std::string::npos; at = text.find("@T", at))
        text.replace(at, 2, world.media->token());
    std::string later;
    if (auto at = text.find("@W"); at != std::string::npos) {
        later = text.substr(at + 2);
        text.erase(at);
    }
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return 0;
    timeval second{1, 0};
    ::setsockopt(fds[0], SOL_SOCKET, SO_RCVTIMEO, &second, sizeof second);
    std::thread server([&] { world.http->serve(fds[1]); });
    auto send_all = [&](const std::string& bytes) {
        size_t off = 0;
        while (off < bytes.size()) {
            ssize_t n = ::send(fds[0], bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
            if (n <= 0) break;
            off += static_cast<size_t>(n);
        }
    };
    send_all(text);
    char buf[65536];
    if (!later.empty()) {
        // One whole answer: its head, then as many bytes as it announces.
        std::string got;
        std::size_t want = std::string::npos;
        while (got.size() < want) {
            ssize_t n = ::recv(fds[0], buf, sizeof buf, 0);
            if (n <= 0) break;
            got.append(buf, static_cast<std::size_t>(n));
            auto end = got.find("\r\n\r\n");
            if (want == std::string::npos && end != std::string::npos) {
                auto length = got.find("Content-Length: ");
                want = end + 4 +
                       (length < end ? std::strtoul(got.c_str() + length + 16, nullptr, 10) : 0);
            }
        }
        send_all(later);
    }
    ::shutdown(fds[0], SHUT_WR);
    while (::recv(fds[0], buf, sizeof buf, 0) > 0) {
    }
    server.join();
    ::close(fds[0]);
    return 0;
}
