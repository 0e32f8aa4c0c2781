#pragma once
// A tiny HTTP server on 127.0.0.1 for harnesses whose parser sits behind a download:
// each request gets the next reply given to serve(), then 404s. One request per
// connection, answered in full and closed, so that clients never wait on it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace fuzz {

class LoopbackHttp {
  public:
    struct Reply {
        int status = 200;
        std::string body;
    };

    LoopbackHttp() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
            ::listen(fd_, 16) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len))
            std::abort();
        port_ = ntohs(a.sin_port);
        std::thread([this] { run(); }).detach();  // lives as long as the harness
    }

    std::uint16_t port() const { return port_; }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

    void serve(std::deque<Reply> replies) {
        std::lock_guard lock(mutex_);
        replies_ = std::move(replies);
    }

    // A port of this host where nothing listens: connecting fails at once.
    static std::uint16_t closed_port() {
        static const std::uint16_t port = [] {
            int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            socklen_t len = sizeof a;
            // Bound but never listening, and kept: no one else gets the port.
            if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
                ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len))
                std::abort();
            return ntohs(a.sin_port);
        }();
        return port;
    }

  private:
    void run() {
        while (true) {
            int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            std::string head;
            char chunk[4096];
            while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
                ssize_t n = ::recv(c, chunk, sizeof chunk, 0);
                if (n <= 0) break;
                head.append(chunk, static_cast<std::size_t>(n));
            }
            Reply r{404, ""};
            {
                std::lock_guard lock(mutex_);
                if (!replies_.empty()) {
                    r = std::move(replies_.front());
                    replies_.pop_front();
                }
            }
            std::string out = "HTTP/1.1 " + std::to_string(r.status) +
                              " Reply\r\nContent-Type: application/json\r\nContent-Length: " +
                              std::to_string(r.body.size()) + "\r\nConnection: close\r\n\r\n" +
                              r.body;
            std::size_t sent = 0;
            while (sent < out.size()) {
                ssize_t n = ::send(c, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
                if (n <= 0) break;
                sent += static_cast<std::size_t>(n);
            }
            ::shutdown(c, SHUT_WR);
            ::close(c);
        }
    }

    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::mutex mutex_;
    std::deque<Reply> replies_;
};

}  // namespace fuzz
