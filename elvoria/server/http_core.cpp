#include "elvoria/server/http_core.hpp"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

namespace elvoria::server {
namespace beast = boost::beast;
namespace http = boost::beast::http;

std::optional<std::string> Request::header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (beast::iequals(k, beast::string_view(name.data(), name.size()))) return v;
    return std::nullopt;
}

struct HttpServer::Shared {
    Handler handler;
    HttpLimits limits;
    std::mutex mutex;
    std::map<std::string, int> open;  // connections per client address
    int total = 0;
    // Descriptors of the open connections, taken out under the lock before they close,
    // so that stop() never touches a number the system has given to something else.
    std::set<int> sockets;
    std::atomic<bool> stopped{false};
};

namespace {

using Clock = std::chrono::steady_clock;

// Waits until `fd` has something to read (or has closed); false when `deadline`
// passes first.
bool wait_readable(int fd, Clock::time_point deadline) {
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 60000)));
        if (n > 0) return true;
        if (n < 0 && errno != EINTR) return true;  // recv() reports the failure
    }
}

// Lets Beast parse straight from a socket against a deadline of our own: a client
// that sends a byte now and then must not hold its thread for ever.
class FdStream {
  public:
    explicit FdStream(int fd) : fd_(fd) {}
    void set_deadline(Clock::time_point deadline) { deadline_ = deadline; }
    // The next read waits for a new request: it blocks in recv() itself, bounded by the
    // socket's receive time-out (the idle time), and the head's own time starts when
    // it returns. One system call per request instead of a poll and a read.
    void await_request(int head_seconds) { idle_head_seconds_ = head_seconds; }

    template <class Buffers>
    std::size_t read_some(const Buffers& buffers, boost::system::error_code& ec) {
        ec = {};
        for (auto it = boost::asio::buffer_sequence_begin(buffers);
             it != boost::asio::buffer_sequence_end(buffers); ++it) {
            boost::asio::mutable_buffer b = *it;
            if (b.size() == 0) continue;
            if (idle_head_seconds_ >= 0) {
                const int head_seconds = idle_head_seconds_;
                idle_head_seconds_ = -1;
                for (;;) {
                    ssize_t n = ::recv(fd_, b.data(), b.size(), 0);
                    if (n < 0 && errno == EINTR) continue;
                    deadline_ = Clock::now() + std::chrono::seconds(head_seconds);
                    if (n > 0) return static_cast<std::size_t>(n);
                    if (n == 0) {
                        ec = boost::asio::error::eof;
                    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
                        ec = boost::asio::error::timed_out;
                    } else {
                        ec = boost::system::error_code(errno, boost::system::system_category());
                    }
                    return 0;
                }
            }
            for (;;) {
                if (!wait_readable(fd_, deadline_)) {
                    ec = boost::asio::error::timed_out;
                    return 0;
                }
                ssize_t n = ::recv(fd_, b.data(), b.size(), 0);
                if (n > 0) return static_cast<std::size_t>(n);
                if (n == 0) {
                    ec = boost::asio::error::eof;
                    return 0;
                }
                if (errno == EINTR) continue;
                ec = boost::system::error_code(errno, boost::system::system_category());
                return 0;
            }
        }
        return 0;
    }
    template <class Buffers>
    std::size_t read_some(const Buffers& buffers) {
        boost::system::error_code ec;
        auto n = read_some(buffers, ec);
        if (ec) throw boost::system::system_error(ec);
        return n;
    }

  private:
    int fd_;
    Clock::time_point deadline_ = Clock::time_point::max();
    int idle_head_seconds_ = -1;
};

void set_timeout(int fd, int option, int seconds) {
    timeval tv{};
    tv.tv_sec = seconds;
    ::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv);
}

void send_all(int fd, iovec* iov, int count, int flags = 0) {
    while (count > 0) {
        msghdr msg{};
        msg.msg_iov = iov;
        msg.msg_iovlen = static_cast<std::size_t>(count);
        ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL | flags);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw ClientGone();
        }
        auto left = static_cast<std::size_t>(n);
        while (count > 0 && left >= iov->iov_len) {
            left -= iov->iov_len;
            ++iov;
            --count;
        }
        if (count > 0) {
            iov->iov_base = static_cast<char*>(iov->iov_base) + left;
            iov->iov_len -= left;
        }
    }
}

// Bodies sent from a file up to this length leave after their head rather than
// with it (see write_file): a player's range request is one such block.
constexpr std::uint64_t CORK_ABOVE = 65536;

bool bodyless_status(int status) {
    return status < 200 || status == 204 || status == 304;
}

class Connection final : public Response {
  public:
    Connection(int fd, bool head, bool http10 = false,
               std::unique_ptr<ConnectionState>* kept = nullptr)
        : fd_(fd), head_(head), http10_(http10), kept_(kept) {}

    std::unique_ptr<ConnectionState>* kept() override { return kept_; }

    void send(int status, const Headers& headers, std::string_view body) override {
        std::string text = status_line(status, headers);
        if (!bodyless_status(status))
            text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
        text += "\r\n";
        mode_ = Mode::done;
        iovec iov[2] = {{text.data(), text.size()}, {const_cast<char*>(body.data()), body.size()}};
        send_all(fd_, iov, head_ || bodyless_status(status) || body.empty() ? 1 : 2);
    }

    void start_sized(int status, const Headers& headers) override {
        // Held back so that a body written from memory leaves with it in one call.
        pending_ = status_line(status, headers) + "\r\n";
        mode_ = Mode::sized;
        if (head_) flush();
    }

    void start_chunked(int status, const Headers& headers) override {
        // HTTP/1.0 knows no chunks: the body ends with the connection instead.
        if (http10_) return start_stream(status, headers);
        write_head(status_line(status, headers) + "Transfer-Encoding: chunked\r\n\r\n");
        mode_ = Mode::chunked;
    }

    void start_stream(int status, const Headers& headers) override {
        write_head(status_line(status, headers) + "Connection: close\r\n\r\n");
        mode_ = Mode::stream;
        closing_ = true;
    }

    void write(std::string_view data) override {
        if (head_ || data.empty()) return;
        if (mode_ == Mode::chunked) {
            char size[24];
            int n = std::snprintf(size, sizeof size, "%zX\r\n", data.size());
            char crlf[] = "\r\n";
            iovec iov[3] = {{size, static_cast<std::size_t>(n)},
                            {const_cast<char*>(data.data()), data.size()},
                            {crlf, 2}};
            send_all(fd_, iov, 3);
            return;
        }
        iovec iov[2] = {{pending_.data(), pending_.size()},
                        {const_cast<char*>(data.data()), data.size()}};
        if (pending_.empty()) {
            send_all(fd_, iov + 1, 1);
        } else {
            send_all(fd_, iov, 2);
            pending_.clear();
        }
    }

    std::uint64_t write_file(int in, std::uint64_t offset, std::uint64_t length) override {
        if (head_) return 0;
        if (mode_ == Mode::chunked) {
            std::string block(static_cast<std::size_t>(std::min<std::uint64_t>(length, 65536)),
                              '\0');
            std::uint64_t sent = 0;
            while (sent < length) {
                auto want =
                    static_cast<std::size_t>(std::min<std::uint64_t>(length - sent, block.size()));
                ssize_t n = ::pread(in, block.data(), want, static_cast<off_t>(offset + sent));
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) break;
                write(std::string_view(block.data(), static_cast<std::size_t>(n)));
                sent += static_cast<std::uint64_t>(n);
            }
            return sent;
        }
        if (!pending_.empty() && length > CORK_ABOVE) {
            // A long body takes the head into its first segment: one segment less
            // keeps a whole file within the congestion window and off the peer's ACKs.
            iovec iov[1] = {{pending_.data(), pending_.size()}};
            send_all(fd_, iov, 1, MSG_MORE);
            pending_.clear();
        }
        // A short one leaves after it: corked, its short last segment went out in the
        // same push as the first, and a pacing congestion control (BBR) held it back
        // for a timer, about a third of the cost of a 64 KiB range over loopback.
        flush();
        auto off = static_cast<off_t>(offset);
        std::uint64_t sent = 0;
        while (sent < length) {
            ssize_t n = ::sendfile(fd_, in, &off, static_cast<std::size_t>(length - sent));
            if (n < 0) {
                if (errno == EINTR) continue;
                // Either side failed; the body cannot be completed.
                throw ClientGone();
            }
            if (n == 0) break;
            sent += static_cast<std::uint64_t>(n);
        }
        return sent;
    }

    void finish() override {
        if (mode_ == Mode::chunked && !head_) {
            char last[] = "0\r\n\r\n";
            iovec iov[1] = {{last, 5}};
            send_all(fd_, iov, 1);
        }
        mode_ = Mode::done;
    }

    void abandon() override { closing_ = true; }
    void flush() {
        if (pending_.empty()) return;
        iovec iov[1] = {{pending_.data(), pending_.size()}};
        send_all(fd_, iov, 1);
        pending_.clear();
    }
    bool started() const override { return mode_ != Mode::none; }
    bool closing() const { return closing_; }
    bool unfinished_chunks() const { return mode_ == Mode::chunked; }

  private:
    enum class Mode { none, sized, chunked, stream, done };

    static std::string status_line(int status, const Headers& headers) {
        std::string text = "HTTP/1.1 " + std::to_string(status) + " ";
        auto reason = http::obsolete_reason(static_cast<http::status>(status));
        text.append(reason.data(), reason.size());
        text += "\r\n";
        for (const auto& [k, v] : headers) {
            // A header value never carries a line break onto the wire.
            if (k.find_first_of("\r\n") != std::string::npos ||
                v.find_first_of("\r\n") != std::string::npos)
                continue;
            text += k + ": " + v + "\r\n";
        }
        return text;
    }

    void write_head(const std::string& text) {
        iovec iov[1] = {{const_cast<char*>(text.data()), text.size()}};
        send_all(fd_, iov, 1);
    }

    int fd_;
    bool head_;
    bool http10_;
    std::unique_ptr<ConnectionState>* kept_;
    std::string pending_;
    Mode mode_ = Mode::none;
    bool closing_ = false;
};

std::string peer_address(int fd) {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return "";
    char text[INET6_ADDRSTRLEN] = {};
    if (addr.ss_family == AF_INET)
        ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&addr)->sin_addr, text, sizeof text);
    else if (addr.ss_family == AF_INET6)
        ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&addr)->sin6_addr, text,
                    sizeof text);
    return text;
}

void answer_plain(int fd, int status) {
    Connection c(fd, false);
    try {
        c.send(status, {{"Content-Length", "0"}, {"Connection", "close"}}, {});
    } catch (const ClientGone&) {
    }
}

// Answers a connection that gets no thread, without ever blocking the accept loop:
// what the client already sent is read away first, so that the close does not reset
// the connection under the answer.
void refuse_at_once(int fd, const std::string& response) {
    ::send(fd, response.data(), response.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    char drain[16384];
    for (int i = 0; i < 4; ++i)
        if (::recv(fd, drain, sizeof drain, MSG_DONTWAIT) <= 0) break;
    ::shutdown(fd, SHUT_WR);
    ::close(fd);
}

std::string refusal_text(int status, const HttpLimits& limits) {
    std::string text = "HTTP/1.1 " + std::to_string(status) + " ";
    auto reason = http::obsolete_reason(static_cast<http::status>(status));
    text.append(reason.data(), reason.size());
    text += "\r\n";
    if (status == 403) {
        for (const auto& [k, v] : limits.refusal_headers) text += k + ": " + v + "\r\n";
        text += "Content-Length: " + std::to_string(limits.refusal_body.size()) + "\r\n";
        return text + "Connection: close\r\n\r\n" + limits.refusal_body;
    }
    return text +
           "Retry-After: 5\r\nCache-Control: no-store\r\nContent-Length: 0\r\nConnection: "
           "close\r\n\r\n";
}

void serve_connection(const std::shared_ptr<HttpServer::Shared>& shared, int fd,
                      std::string client) {
    const HttpLimits& limits = shared->limits;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    set_timeout(fd, SO_SNDTIMEO, limits.send_seconds);
    // No time-out at all would be the socket's meaning of zero.
    if (limits.idle_seconds > 0) {
        set_timeout(fd, SO_RCVTIMEO, limits.idle_seconds);
    } else {
        timeval at_once{0, 1};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &at_once, sizeof at_once);
    }

    FdStream stream(fd);
    beast::flat_buffer buffer;
    std::unique_ptr<ConnectionState> kept;
    for (;;) {
        // A stopped server answers no further request, on a kept connection either: a
        // phone must lose its remote control when remote access is turned off.
        if (shared->stopped.load()) break;
        // The idle wait ends with the first byte; from there the whole head has its
        // own, shorter time. A request already in the buffer (pipelined) has it now.
        if (buffer.size() == 0)
            stream.await_request(limits.head_seconds);
        else
            stream.set_deadline(Clock::now() + std::chrono::seconds(limits.head_seconds));
        http::request_parser<http::string_body> parser;
        parser.header_limit(static_cast<std::uint32_t>(limits.header_bytes));
        // A screen judges the announced length itself, with its own answer.
        if (limits.screen)
            parser.body_limit(std::numeric_limits<std::uint64_t>::max());
        else
            parser.body_limit(limits.body_bytes);
        boost::system::error_code ec;
        http::read_header(stream, buffer, parser, ec);
        if (!ec && limits.screen) {
            const auto& head = parser.get();
            Request req;
            req.method = std::string(head.method_string());
            req.target = std::string(head.target());
            req.client_ip = client;
            for (const auto& field : head)
                req.headers.emplace_back(std::string(field.name_string()),
                                         std::string(field.value()));
            Connection response(fd, req.head());
            bool answered = false;
            try {
                answered = limits.screen(req, response);
            } catch (...) {
                answered = response.started();
            }
            if (answered) break;
            parser.body_limit(limits.body_bytes);
        }
        if (!ec && !parser.is_done()) {
            // A client that waits for permission before sending its body gets it.
            auto expect = parser.get()[http::field::expect];
            if (beast::iequals(expect, "100-continue")) {
                char go[] = "HTTP/1.1 100 Continue\r\n\r\n";
                iovec iov[1] = {{go, sizeof go - 1}};
                try {
                    send_all(fd, iov, 1);
                } catch (const ClientGone&) {
                    break;
                }
            }
            stream.set_deadline(Clock::now() + std::chrono::seconds(limits.body_seconds));
            http::read(stream, buffer, parser, ec);
        }
        if (ec == http::error::header_limit) {
            answer_plain(fd, 431);
            break;
        }
        if (ec == http::error::body_limit) {
            answer_plain(fd, 413);
            break;
        }
        if (ec) {
            // A clean end between requests, a time-out or a vanished peer say nothing;
            // a malformed request gets its 400.
            if (ec.category() == boost::system::error_code(http::error::end_of_stream).category() &&
                ec != http::error::end_of_stream && ec != http::error::partial_message)
                answer_plain(fd, 400);
            break;
        }
        auto& msg = parser.get();
        const bool keep_alive = msg.keep_alive();
        auto verb = msg.method();
        if (verb != http::verb::get && verb != http::verb::head &&
            !(verb == http::verb::post && limits.post)) {
            Connection c(fd, false);
            try {
                c.send(501, {{"Cache-Control", "no-store"}}, {});
            } catch (const ClientGone&) {
                break;
            }
            if (!keep_alive) break;
            continue;
        }
        Request req;
        req.method = std::string(msg.method_string());
        req.target = std::string(msg.target());
        req.client_ip = client;
        for (const auto& field : msg)
            req.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
        req.body = std::move(msg.body());

        Connection response(fd, req.head(), msg.version() < 11, &kept);
        try {
            shared->handler(req, response);
            response.flush();
            if (!response.started()) response.send(500, {{"Cache-Control", "no-store"}}, {});
        } catch (const ClientGone&) {
            break;
        } catch (...) {
            if (response.started()) break;
            try {
                response.send(500, {{"Cache-Control", "no-store"}}, {});
            } catch (const ClientGone&) {
                break;
            }
        }
        if (response.closing() || response.unfinished_chunks() || !keep_alive) break;
    }
    {
        std::lock_guard lock(shared->mutex);
        shared->sockets.erase(fd);
    }
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
}

void release(HttpServer::Shared& shared, const std::string& ip) {
    std::lock_guard lock(shared.mutex);
    --shared.total;
    auto it = shared.open.find(ip);
    if (it != shared.open.end() && --it->second <= 0) shared.open.erase(it);
}

}  // namespace

HttpServer::HttpServer(Handler handler, const std::string& host, std::uint16_t port,
                       HttpLimits limits)
    : shared_(std::make_shared<Shared>()) {
    shared_->handler = std::move(handler);
    shared_->limits = std::move(limits);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1)
        throw std::system_error(EINVAL, std::generic_category(), "adresse invalide : " + host);
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "socket");
    int one = 1;
    // Lets a restarted program take its port back while old connections linger; a
    // port somebody still listens on stays refused.
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd, 128) != 0) {
        int err = errno;
        ::close(fd);
        throw std::system_error(err, std::generic_category(),
                                "bind " + host + ":" + std::to_string(port));
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    listen_fd_ = fd;
    port_ = ntohs(addr.sin_port);
}

HttpServer::~HttpServer() {
    stop();
    if (!running_.load() && listen_fd_ >= 0) ::close(listen_fd_);
}

void HttpServer::start() {
    if (running_.exchange(true) || shared_->stopped.load()) return;
    // sendfile() has no MSG_NOSIGNAL: a peer that leaves must not kill the process.
    ::signal(SIGPIPE, SIG_IGN);
    std::thread([shared = shared_, fd = listen_fd_] {
        for (;;) {
            int client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) {
                if (errno == EINTR || errno == ECONNABORTED) continue;
                if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                    continue;
                }
                break;  // the socket was shut down by stop()
            }
            const std::string ip = peer_address(client);
            const HttpLimits& limits = shared->limits;
            if (limits.admit && !limits.admit(ip)) {
                refuse_at_once(client, refusal_text(403, limits));
                continue;
            }
            {
                std::lock_guard lock(shared->mutex);
                int& mine = shared->open[ip];
                if (shared->total >= limits.total || mine >= limits.per_client) {
                    if (mine == 0) shared->open.erase(ip);
                    refuse_at_once(client, refusal_text(503, limits));
                    continue;
                }
                ++mine;
                ++shared->total;
                shared->sockets.insert(client);
            }
            try {
                std::thread([shared, client, ip] {
                    serve_connection(shared, client, ip);
                    release(*shared, ip);
                }).detach();
            } catch (const std::system_error&) {
                {
                    std::lock_guard lock(shared->mutex);
                    shared->sockets.erase(client);
                }
                ::close(client);
                release(*shared, ip);
            }
        }
        ::close(fd);
    }).detach();
}

void HttpServer::serve(int fd) {
    serve_connection(shared_, fd, peer_address(fd));
}

void HttpServer::stop() {
    if (shared_->stopped.exchange(true)) return;
    if (listen_fd_ >= 0) ::shutdown(listen_fd_, SHUT_RDWR);
    // Connections waiting for their next request end now; one in the middle of an
    // answer finishes it (its reading side is what closes).
    std::lock_guard lock(shared_->mutex);
    for (int fd : shared_->sockets) ::shutdown(fd, SHUT_RD);
}

}  // namespace elvoria::server
