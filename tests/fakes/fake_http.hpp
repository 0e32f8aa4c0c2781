/*
 * Accepts loopback connections on one thread and serves each on a thread of its own: read the
 * head, parse it into a request, record it, ask the route function, send the answer, close. The
 * record and the list of threads are shared under one mutex, which is not held while the route
 * runs. A stop flag, checked between short polls and between body chunks, lets the destructor end
 * the threads and join them. Tests start it with a route, point the client at base(), then look at
 * requests() or count().
 */
#pragma once
// A small HTTP/1.1 server on loopback that stands in for the online services in tests:
// each request goes to a route function; answers may redirect, fail, trickle or be
// dropped without a word. Every request is recorded with the time it arrived.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace elvoria::testing {

struct FakeRequest {
    std::string path;                            // without the query
    std::string query;                           // after "?", still encoded
    std::map<std::string, std::string> headers;  // lower-case names
    std::chrono::steady_clock::time_point at;

    // The decoded value of a form-encoded query parameter ("" when absent).
    std::string param(const std::string& name) const {
        // The bound includes query.size(), so an empty query or one ending in "&" gets a last pass
        // over an empty part and then leaves through the break.
        size_t pos = 0;
        while (pos <= query.size()) {
            size_t amp = query.find('&', pos);
            std::string part =
                query.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
            // The name is compared as it stands in the query, without decoding, and the first
            // match wins. A parameter with no "=" reads as absent.
            size_t eq = part.find('=');
            if (eq != std::string::npos && part.substr(0, eq) == name)
                return decode(part.substr(eq + 1));
            if (amp == std::string::npos) break;
            pos = amp + 1;
        }
        return "";
    }
    // Undoes form encoding: "a%2Bb+c" becomes "a+b c". A "%" without two characters after it is
    // kept as it is, so "50%" stays "50%".
    static std::string decode(const std::string& s) {
        std::string out;
        for (size_t i = 0; i < s.size(); ++i) {
            if (s[i] == '+') {
                out += ' ';
            } else if (s[i] == '%' && i + 2 < s.size()) {
                out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
                i += 2;
            } else {
                out += s[i];
            }
        }
        return out;
    }
};

struct FakeResponse {
    FakeResponse(int status = 200, std::string body = "",
                 std::string content_type = "application/octet-stream", std::string location = "")
        : status(status),
          body(std::move(body)),
          content_type(std::move(content_type)),
          location(std::move(location)) {}
    // The request still counts as seen, because serve() records it before it asks the route.
    static FakeResponse dropped() {
        FakeResponse r;
        r.drop = true;
        return r;
    }
    int status = 200;
    std::string body;
    std::string content_type = "application/octet-stream";
    std::string location;                  // sent as Location when not empty
    std::chrono::milliseconds trickle{0};  // pause between chunks of `chunk` bytes
    // Must stay above zero, since the sending loop advances by this amount.
    std::size_t chunk = 65536;
    bool drop = false;  // close the connection without answering
};

class FakeHttp {
  public:
    using Route = std::function<FakeResponse(const FakeRequest&)>;

    // Once the constructor returns, the socket is listening and port() is final, so a client can
    // connect at once.
    explicit FakeHttp(Route route) : route_(std::move(route)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Port 0 lets the kernel choose a free one, and getsockname below reads back which. Tests
        // running side by side therefore don't collide.
        a.sin_port = 0;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 64) != 0)
            throw std::runtime_error("fake server: bind failed");
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        // Started last, when the descriptor and the port it relies on are set.
        acceptor_ = std::thread([this] { accept_loop(); });
    }
    // The order matters. The acceptor is joined first, so no new connection thread can appear. The
    // list is then taken out under the lock, but joined without it: a thread still in serve()
    // needs the mutex to record its request, and joining while holding it would deadlock.
    ~FakeHttp() {
        stop_ = true;
        acceptor_.join();
        ::close(fd_);
        std::vector<std::thread> threads;
        {
            std::lock_guard lock(mutex_);
            threads.swap(connections_);
        }
        for (auto& t : threads) t.join();
    }
    FakeHttp(const FakeHttp&) = delete;
    FakeHttp& operator=(const FakeHttp&) = delete;

    int port() const { return port_; }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // Hands out a copy, so the caller can walk it while further requests arrive.
    std::vector<FakeRequest> requests() const {
        std::lock_guard lock(mutex_);
        return seen_;
    }
    // Matches by prefix on the path without its query: "/a" counts "/a/b" and also "/ab".
    std::size_t count(const std::string& path_prefix) const {
        std::lock_guard lock(mutex_);
        std::size_t n = 0;
        for (const auto& r : seen_)
            if (r.path.compare(0, path_prefix.size(), path_prefix) == 0) ++n;
        return n;
    }

  private:
    void accept_loop() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            // The 50 ms limit bounds how long the destructor waits for this loop to notice the
            // stop flag.
            if (::poll(&p, 1, 50) <= 0) continue;
            int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) continue;
            // Held while the thread is added, because the destructor takes the list under the same
            // mutex. Finished threads stay in the list until then.
            std::lock_guard lock(mutex_);
            connections_.emplace_back([this, c] { serve(c); });
        }
    }

    // Repeats because send may take only part of the data. With MSG_NOSIGNAL a client that has
    // hung up gives an error here instead of a SIGPIPE that would end the test process.
    bool send_all(int c, const char* data, std::size_t n) {
        while (n > 0) {
            ssize_t w = ::send(c, data, n, MSG_NOSIGNAL);
            if (w <= 0) return false;
            data += w;
            n -= static_cast<std::size_t>(w);
        }
        return true;
    }

    void serve(int c) {
        std::string head;
        char buf[4096];
        // Reads up to the blank line that ends the head, or to 64 KiB. A head cut short by a
        // hang-up is still parsed if its first line is complete; otherwise the connection is
        // closed with nothing recorded.
        while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536 && !stop_) {
            pollfd p{c, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            ssize_t r = ::recv(c, buf, sizeof buf, 0);
            if (r <= 0) break;
            head.append(buf, static_cast<std::size_t>(r));
        }
        FakeRequest req;
        // Taken before the route runs, so a slow route doesn't shift the recorded time.
        req.at = std::chrono::steady_clock::now();
        size_t line_end = head.find("\r\n");
        if (line_end == std::string::npos) return finish(c);
        std::string line = head.substr(0, line_end);
        // The target lies between the first and the last space: "GET /a?b=1 HTTP/1.1" gives
        // "/a?b=1", split below into path "/a" and query "b=1". A line without two spaces counts
        // as "/".
        size_t s1 = line.find(' '), s2 = line.rfind(' ');
        std::string target =
            s1 != std::string::npos && s2 > s1 ? line.substr(s1 + 1, s2 - s1 - 1) : "/";
        size_t q = target.find('?');
        req.path = target.substr(0, q);
        if (q != std::string::npos) req.query = target.substr(q + 1);
        size_t pos = line_end + 2;
        while (true) {
            size_t e = head.find("\r\n", pos);
            // An empty line marks the end of the headers. For a name sent twice the later value
            // replaces the earlier one.
            if (e == std::string::npos || e == pos) break;
            std::string h = head.substr(pos, e - pos);
            size_t colon = h.find(':');
            if (colon != std::string::npos) {
                std::string name = h.substr(0, colon);
                for (auto& ch : name)
                    ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
                size_t v = h.find_first_not_of(' ', colon + 1);
                req.headers[name] = v == std::string::npos ? "" : h.substr(v);
            }
            pos = e + 2;
        }
        {
            // Recorded before the route is asked, so dropped and failed answers are counted too.
            // The lock ends with this block: a slow route holds up no other connection, and a
            // route may itself call requests() or count().
            std::lock_guard lock(mutex_);
            seen_.push_back(req);
        }
        FakeResponse res = route_(req);
        if (res.drop) return finish(c);
        // Content-Length gives the full size even for a trickled body, so a client can tell a body
        // cut off midway from a complete one.
        std::string out =
            "HTTP/1.1 " + std::to_string(res.status) + " X\r\nContent-Type: " + res.content_type +
            "\r\nContent-Length: " + std::to_string(res.body.size()) + "\r\nConnection: close\r\n";
        if (!res.location.empty()) out += "Location: " + res.location + "\r\n";
        out += "\r\n";
        if (!send_all(c, out.data(), out.size())) return finish(c);
        // With the default chunk, a body of 150000 bytes goes out as 65536, 65536 and 18928.
        // Stopping the server cuts the body short between chunks.
        for (std::size_t off = 0; off < res.body.size() && !stop_; off += res.chunk) {
            std::size_t n = std::min(res.chunk, res.body.size() - off);
            if (!send_all(c, res.body.data() + off, n)) break;
            if (res.trickle.count() > 0) std::this_thread::sleep_for(res.trickle);
        }
        finish(c);
    }

    void finish(int c) {
        ::shutdown(c, SHUT_RDWR);
        ::close(c);
    }

    // Called from the connection threads, possibly several at once, so state that a route shares
    // needs its own protection.
    Route route_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread acceptor_;
    // Guards connections_ and seen_.
    mutable std::mutex mutex_;
    std::vector<std::thread> connections_;
    std::vector<FakeRequest> seen_;
};

}  // namespace elvoria::testing
