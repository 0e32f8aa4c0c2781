#include "elvoria/server/http_core.hpp"

#include "elvoria/server/net.hpp"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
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
#include <unordered_map>

namespace elvoria::server {
namespace beast = boost::beast;
namespace http = boost::beast::http;

std::optional<std::string> Request::header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (beast::iequals(k, beast::string_view(name.data(), name.size()))) return v;
    return std::nullopt;
}

namespace {
struct Loops;
struct Waiting;
}  // namespace

struct HttpServer::Shared {
    ~Shared();
    Handler handler;
    HttpLimits limits;
    std::mutex mutex;
    std::map<std::string, int> open;  // connections per client address
    int total = 0;
    // Descriptors of the open connections, taken out under the lock before they close,
    // so that stop() never touches a number the system has given to something else.
    std::set<int> sockets;
    // Connections waiting in the loops for a request, by client address: the ones a
    // full server may close.
    std::unordered_map<std::string, std::vector<Waiting*>> idle;
    int cap = 0;  // limits.total within the descriptors the process has
    std::atomic<bool> stopped{false};
    std::unique_ptr<Loops> loops;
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
    void await_request(int head_seconds) {
        idle_head_seconds_ = head_seconds;
        idle_expired_ = false;
    }
    // The wait for a new request ended without a byte.
    bool idle_expired() const { return idle_expired_; }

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
                        idle_expired_ = true;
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
    bool idle_expired_ = false;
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

std::string status_line(int status, const Headers& headers) {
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

// A connection waiting in an event loop for its first or next request, or sending the
// rest of a quick answer.
struct Waiting {
    Waiting(int fd, std::string client) : fd(fd), client(std::move(client)) {}
    ~Waiting() {
        if (own_file) ::close(file);
    }
    bool sending() const { return out_done < out.size() || file_left > 0; }

    int fd;
    std::string client;
    beast::flat_buffer buffer;
    std::unique_ptr<ConnectionState> kept;
    Clock::time_point deadline;
    bool heading = false;  // part of a request's head is in
    bool close_after = false;
    // What the socket could not take at once: text, then a range of a file, ours once
    // the answer has returned.
    std::string out;
    std::size_t out_done = 0;
    int file = -1;
    bool own_file = false;
    off_t file_at = 0;
    std::uint64_t file_left = 0;
    // When its last request ended, read by a full server looking for the oldest idle one.
    std::atomic<Clock::rep> last{Clock::now().time_since_epoch().count()};
    // Under the server's mutex: listed among the idle, or picked to be closed.
    bool listed = false;
    bool evicted = false;
};

void list_idle(HttpServer::Shared& shared, Waiting& w) {
    std::lock_guard lock(shared.mutex);
    if (w.listed || w.evicted) return;
    shared.idle[w.client].push_back(&w);
    w.listed = true;
}

void unlist_locked(HttpServer::Shared& shared, Waiting& w) {
    if (!w.listed) return;
    w.listed = false;
    auto it = shared.idle.find(w.client);
    auto& all = it->second;
    all.erase(std::find(all.begin(), all.end(), &w));
    if (all.empty()) shared.idle.erase(it);
}

void unlist(HttpServer::Shared& shared, Waiting& w) {
    std::lock_guard lock(shared.mutex);
    unlist_locked(shared, w);
}

// Under the server's mutex: closes the oldest idle connection of the address that holds
// the most connections, so that one crowding neighbour cannot starve the rest. Its
// place comes back when its loop sees the end; false when nothing is idle.
bool evict_locked(HttpServer::Shared& shared) {
    const std::string* heaviest = nullptr;
    int most = -1;
    for (const auto& [ip, waiting] : shared.idle) {
        auto it = shared.open.find(ip);
        const int held = it == shared.open.end() ? 0 : it->second;
        if (held > most) {
            most = held;
            heaviest = &ip;
        }
    }
    if (!heaviest) return false;
    const auto& waiting = shared.idle.find(*heaviest)->second;
    Waiting* oldest = *std::min_element(waiting.begin(), waiting.end(), [](Waiting* a, Waiting* b) {
        return a->last.load(std::memory_order_relaxed) < b->last.load(std::memory_order_relaxed);
    });
    unlist_locked(shared, *oldest);
    oldest->evicted = true;
    // Still open: its loop closes it, and no thread has it.
    ::shutdown(oldest->fd, SHUT_RDWR);
    return true;
}

bool park(const std::shared_ptr<HttpServer::Shared>& shared, std::unique_ptr<Waiting>& w);

// Closes a connection's socket; stop() no longer knows its number.
void hang_up(HttpServer::Shared& shared, int fd) {
    {
        std::lock_guard lock(shared.mutex);
        shared.sockets.erase(fd);
    }
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
}

// Once per connection: a thread's blocking reads and writes keep these time-outs
// whichever thread has the connection.
void prepare_socket(int fd, const HttpLimits& limits) {
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    set_timeout(fd, SO_SNDTIMEO, limits.send_seconds);
    // The wait for the next request on a thread is the linger; the loops wait the rest.
    // No time-out at all would be the socket's meaning of zero.
    long ms = std::min<long>(limits.linger_ms, limits.idle_seconds * 1000L);
    timeval tv{ms / 1000, ms > 0 ? (ms % 1000) * 1000 : 1};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// One Host field, and in HTTP/1.1 never none: two could each be judged by a different
// reader, and a proxy's name checks rely on there being one.
bool host_ok(const http::request_header<>& head) {
    const std::size_t hosts = head.count(http::field::host);
    return hosts == 1 || (hosts == 0 && head.version() < 11);
}

// Runs a connection on the calling thread from its next request (or the one begun in
// `buffer`). True when it went on to wait in an event loop, still open; otherwise it
// is closed.
bool serve_connection(const std::shared_ptr<HttpServer::Shared>& shared, int fd, std::string client,
                      beast::flat_buffer buffer = {}, std::unique_ptr<ConnectionState> kept = {}) {
    const HttpLimits& limits = shared->limits;
    FdStream stream(fd);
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
        if (ec && stream.idle_expired()) {
            // Nothing came while the thread lingered: the connection waits in a loop.
            if (limits.idle_seconds <= 0 || shared->stopped.load()) break;
            auto w = std::make_unique<Waiting>(fd, client);
            w->kept = std::move(kept);
            if (park(shared, w)) return true;
            break;
        }
        if (!ec && !host_ok(parser.get())) {
            answer_plain(fd, 400);
            break;
        }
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
        // A connection that keeps something (a file a player reads range by range) waits
        // in a loop at once, where its next range needs no thread; the others linger.
        if (limits.quick && kept && buffer.size() == 0 && !shared->stopped.load()) {
            auto w = std::make_unique<Waiting>(fd, client);
            w->kept = std::move(kept);
            if (park(shared, w)) return true;
            kept = std::move(w->kept);
        }
    }
    hang_up(*shared, fd);
    return false;
}

void release(HttpServer::Shared& shared, const std::string& ip) {
    std::lock_guard lock(shared.mutex);
    --shared.total;
    auto it = shared.open.find(ip);
    if (it != shared.open.end() && --it->second <= 0) shared.open.erase(it);
}

// A connection's thread, from its first request on; it releases the connection's place
// unless the connection went to wait in a loop.
void run_connection(const std::shared_ptr<HttpServer::Shared>& shared, int fd, std::string ip,
                    beast::flat_buffer buffer = {}, std::unique_ptr<ConnectionState> kept = {}) {
    if (!serve_connection(shared, fd, ip, std::move(buffer), std::move(kept))) release(*shared, ip);
}

bool send_pending(Waiting& w);

// What a quick answer sends: the head, and a body of at most a file range, go out as far
// as the socket takes them at once; the loop sends the rest as the client reads.
class QuickAnswer final : public Response {
  public:
    QuickAnswer(Waiting& w, bool head) : w_(w), head_(head) {}

    std::unique_ptr<ConnectionState>* kept() override { return &w_.kept; }
    void send(int status, const Headers& headers, std::string_view body) override {
        started_ = true;
        w_.out += status_line(status, headers);
        if (!bodyless_status(status))
            w_.out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
        w_.out += "\r\n";
        if (!head_ && !bodyless_status(status)) w_.out.append(body);
    }
    void start_sized(int status, const Headers& headers) override {
        started_ = true;
        w_.out += status_line(status, headers) + "\r\n";
    }
    void start_chunked(int, const Headers&) override { unsized(); }
    void start_stream(int, const Headers&) override { unsized(); }
    void write(std::string_view data) override {
        if (!head_) w_.out.append(data);
    }
    std::uint64_t write_file(int in, std::uint64_t offset, std::uint64_t length) override {
        if (head_ || length == 0) return 0;
        if (w_.file >= 0) unsized();  // one range per answer
        w_.file = in;
        w_.file_at = static_cast<off_t>(offset);
        w_.file_left = length;
        if (!send_pending(w_)) throw ClientGone();
        if (w_.file_left > 0) {
            // The rest goes out after the caller has let go of its descriptor.
            w_.file = ::fcntl(in, F_DUPFD_CLOEXEC, 0);
            if (w_.file < 0) throw std::system_error(errno, std::generic_category(), "dup");
            w_.own_file = true;
        }
        return length;
    }
    void finish() override {}
    void abandon() override { closing_ = true; }
    bool started() const override { return started_; }
    bool closing() const { return closing_; }

  private:
    [[noreturn]] static void unsized() {
        throw std::logic_error("a quick answer has one sized body");
    }
    Waiting& w_;
    bool head_;
    bool started_ = false;
    bool closing_ = false;
};

// Sends what `w` has pending as far as the socket takes it; false when the peer is gone.
bool send_pending(Waiting& w) {
    while (w.out_done < w.out.size()) {
        // A long range lets the head share its first segment.
        int more = w.file_left > CORK_ABOVE ? MSG_MORE : 0;
        ssize_t n = ::send(w.fd, w.out.data() + w.out_done, w.out.size() - w.out_done,
                           MSG_NOSIGNAL | MSG_DONTWAIT | more);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno == EAGAIN || errno == EWOULDBLOCK;
        }
        w.out_done += static_cast<std::size_t>(n);
    }
    w.out.clear();
    w.out_done = 0;
    while (w.file_left > 0) {
        ssize_t n = ::sendfile(w.fd, w.file, &w.file_at, static_cast<std::size_t>(w.file_left));
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno == EAGAIN || errno == EWOULDBLOCK;
        }
        if (n == 0) {
            // The file shrank under us: the body is short, so the connection must end.
            w.close_after = true;
            w.file_left = 0;
            break;
        }
        w.file_left -= static_cast<std::uint64_t>(n);
    }
    if (w.own_file) ::close(w.file);
    w.file = -1;
    w.own_file = false;
    return true;
}

// One of the event loops: each owns the connections parked on it, and only its thread
// touches them once they are in.
struct Loop {
    ~Loop() {
        if (epoll >= 0) ::close(epoll);
        if (wake >= 0) ::close(wake);
    }
    std::mutex mutex;
    bool running = false;  // under the mutex; a loop without connections ends after stop()
    int epoll = -1;
    int wake = -1;                                // eventfd: new connections, or stop()
    std::vector<std::unique_ptr<Waiting>> inbox;  // parked, not yet taken in
};

struct Loops {
    explicit Loops(unsigned count) {
        for (unsigned i = 0; i < count; ++i) loops.push_back(std::make_unique<Loop>());
    }
    std::vector<std::unique_ptr<Loop>> loops;
    std::atomic<unsigned> next{0};
};

class LoopRun {
  public:
    LoopRun(std::shared_ptr<HttpServer::Shared> shared, Loop& loop)
        : shared_(std::move(shared)), loop_(loop), limits_(shared_->limits) {}

    void run() {
        epoll_event events[64];
        auto sweep = Clock::now() + std::chrono::seconds(1);
        for (;;) {
            int n = ::epoll_wait(loop_.epoll, events, 64, mine_.empty() ? -1 : 1000);
            {
                std::lock_guard lock(loop_.mutex);
                for (auto& w : loop_.inbox) {
                    Waiting* key = w.get();
                    mine_.emplace(key, std::move(w));
                }
                loop_.inbox.clear();
                if (mine_.empty() && shared_->stopped.load()) {
                    loop_.running = false;
                    return;
                }
            }
            for (int i = 0; i < n; ++i) {
                if (!events[i].data.ptr) {
                    std::uint64_t count;
                    [[maybe_unused]] auto r = ::read(loop_.wake, &count, sizeof count);
                    continue;
                }
                auto it = mine_.find(static_cast<Waiting*>(events[i].data.ptr));
                if (it != mine_.end()) step(*it->second);
            }
            auto now = Clock::now();
            if (now >= sweep) {
                // Idle, slow or stalled clients lose their connection, as a thread's
                // time-outs would end it.
                std::vector<Waiting*> late;
                for (auto& [key, w] : mine_)
                    if (now >= w->deadline) late.push_back(key);
                for (Waiting* w : late) close(*w);
                sweep = now + std::chrono::seconds(1);
            }
        }
    }

  private:
    void step(Waiting& w) {
        if (w.sending()) {
            if (!send_pending(w)) return close(w);
            if (w.sending()) {
                w.deadline = Clock::now() + std::chrono::seconds(limits_.send_seconds);
                return;
            }
            if (watch(w, EPOLLIN)) {
                list_idle(*shared_, w);
                answered(w);
            }
            return;
        }
        auto space = w.buffer.prepare(4096);
        ssize_t n = ::recv(w.fd, space.data(), space.size(), MSG_DONTWAIT);
        if (n == 0) return close(w);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
            return close(w);
        }
        w.buffer.commit(static_cast<std::size_t>(n));
        if (!w.heading) {
            w.heading = true;
            w.deadline = Clock::now() + std::chrono::seconds(limits_.head_seconds);
        }
        next_request(w);
    }

    // Answers the request in the buffer if it is whole and quick; a thread gets the rest.
    void next_request(Waiting& w) {
        http::request_parser<http::empty_body> parser;
        parser.header_limit(static_cast<std::uint32_t>(limits_.header_bytes));
        parser.eager(false);
        boost::system::error_code ec;
        const std::size_t used = parser.put(w.buffer.data(), ec);
        if (ec == http::error::need_more && w.buffer.size() <= limits_.header_bytes) return;
        // Errors, bodies, other methods and what the connection keeps nothing for get the
        // thread's own answers.
        if (ec || !parser.is_header_done()) return hand_off(w);
        const auto& msg = parser.get();
        if (!limits_.quick || !w.kept || !host_ok(msg) ||
            (msg.method() != http::verb::get && msg.method() != http::verb::head) ||
            parser.chunked() || parser.content_length().value_or(0) > 0)
            return hand_off(w);
        if (shared_->stopped.load()) return close(w);
        Request req;
        req.method = std::string(msg.method_string());
        req.target = std::string(msg.target());
        req.client_ip = w.client;
        for (const auto& field : msg)
            req.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
        QuickAnswer answer(w, req.head());
        bool done = false;
        try {
            done = limits_.quick(req, answer);
        } catch (...) {
            if (answer.started()) return close(w);
        }
        if (!done) {
            if (answer.started()) return close(w);
            return hand_off(w);
        }
        w.buffer.consume(used);
        w.heading = false;
        w.close_after = w.close_after || answer.closing() || !msg.keep_alive();
        if (!send_pending(w)) return close(w);
        if (w.sending()) {
            // In the middle of an answer: not idle.
            unlist(*shared_, w);
            w.deadline = Clock::now() + std::chrono::seconds(limits_.send_seconds);
            watch(w, EPOLLOUT);
            return;
        }
        answered(w);
    }

    void answered(Waiting& w) {
        if (w.close_after) return close(w);
        if (w.buffer.size() == 0) {
            const auto now = Clock::now();
            w.deadline = now + std::chrono::seconds(limits_.idle_seconds);
            w.last.store(now.time_since_epoch().count(), std::memory_order_relaxed);
            return;
        }
        // Pipelined: the next request is already here.
        w.heading = true;
        w.deadline = Clock::now() + std::chrono::seconds(limits_.head_seconds);
        next_request(w);
    }

    // False when `w` could not be watched, and is closed.
    bool watch(Waiting& w, std::uint32_t what) {
        epoll_event ev{};
        ev.events = what;
        ev.data.ptr = &w;
        if (::epoll_ctl(loop_.epoll, EPOLL_CTL_MOD, w.fd, &ev) == 0) return true;
        close(w);
        return false;
    }

    void hand_off(Waiting& w) {
        unlist(*shared_, w);
        ::epoll_ctl(loop_.epoll, EPOLL_CTL_DEL, w.fd, nullptr);
        // A thread blocks on its socket, under the socket's own time-outs.
        int flags = ::fcntl(w.fd, F_GETFL);
        if (flags < 0 || ::fcntl(w.fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return close(w);
        auto it = mine_.find(&w);
        std::shared_ptr<Waiting> owned(std::move(it->second));
        mine_.erase(it);
        try {
            std::thread([shared = shared_, owned] {
                run_connection(shared, owned->fd, owned->client, std::move(owned->buffer),
                               std::move(owned->kept));
            }).detach();
        } catch (const std::system_error&) {
            end(*owned);
        }
    }

    void close(Waiting& w) {
        auto it = mine_.find(&w);
        std::unique_ptr<Waiting> owned(std::move(it->second));
        mine_.erase(it);
        end(*owned);
    }

    void end(Waiting& w) {
        unlist(*shared_, w);
        hang_up(*shared_, w.fd);
        release(*shared_, w.client);
    }

    std::shared_ptr<HttpServer::Shared> shared_;
    Loop& loop_;
    const HttpLimits& limits_;
    std::unordered_map<Waiting*, std::unique_ptr<Waiting>> mine_;
};

bool park(const std::shared_ptr<HttpServer::Shared>& shared, std::unique_ptr<Waiting>& w) {
    auto& all = shared->loops->loops;
    Loop& loop = *all[shared->loops->next.fetch_add(1) % all.size()];
    std::lock_guard lock(loop.mutex);
    if (!loop.running) {
        if (loop.epoll < 0) {
            loop.epoll = ::epoll_create1(EPOLL_CLOEXEC);
            loop.wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
            epoll_event ev{};
            ev.events = EPOLLIN;
            ev.data.ptr = nullptr;
            if (loop.epoll < 0 || loop.wake < 0 ||
                ::epoll_ctl(loop.epoll, EPOLL_CTL_ADD, loop.wake, &ev) != 0) {
                if (loop.epoll >= 0) ::close(loop.epoll);
                if (loop.wake >= 0) ::close(loop.wake);
                loop.epoll = loop.wake = -1;
                return false;
            }
        }
        try {
            std::thread([shared, &loop] { LoopRun(shared, loop).run(); }).detach();
        } catch (const std::system_error&) {
            return false;
        }
        loop.running = true;
    }
    int flags = ::fcntl(w->fd, F_GETFL);
    if (flags < 0 || ::fcntl(w->fd, F_SETFL, flags | O_NONBLOCK) != 0) return false;
    const auto now = Clock::now();
    w->deadline = now + std::chrono::seconds(shared->limits.idle_seconds);
    w->last.store(now.time_since_epoch().count(), std::memory_order_relaxed);
    // Listed before the loop can see it, which unlists it before it closes.
    list_idle(*shared, *w);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = w.get();
    if (::epoll_ctl(loop.epoll, EPOLL_CTL_ADD, w->fd, &ev) != 0) {
        unlist(*shared, *w);
        ::fcntl(w->fd, F_SETFL, flags);
        return false;
    }
    loop.inbox.push_back(std::move(w));
    std::uint64_t one = 1;
    [[maybe_unused]] auto r = ::write(loop.wake, &one, sizeof one);
    return true;
}

}  // namespace

HttpServer::Shared::~Shared() = default;

namespace {

long soft_limit(const rlimit& r) {
    return r.rlim_cur == RLIM_INFINITY
               ? std::numeric_limits<int>::max()
               : static_cast<long>(std::min<rlim_t>(r.rlim_cur, std::numeric_limits<int>::max()));
}

// Descriptors left for the library, covers, converters and the files being served.
constexpr long DESCRIPTOR_RESERVE = 256;

// What one server may hold: half of what the descriptor limit leaves, since the media
// server and remote access share the process.
int descriptor_room() {
    rlimit r{};
    const long soft = ::getrlimit(RLIMIT_NOFILE, &r) == 0 ? soft_limit(r) : 1024;
    return static_cast<int>(std::max(16L, (soft - DESCRIPTOR_RESERVE) / 2));
}

}  // namespace

long raise_descriptor_limit() {
    rlimit r{};
    if (::getrlimit(RLIMIT_NOFILE, &r) != 0) return 1024;
    if (r.rlim_cur < r.rlim_max) {
        rlimit raised = r;
        raised.rlim_cur = r.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) r = raised;
    }
    return soft_limit(r);
}

HttpServer::HttpServer(Handler handler, const std::string& host, std::uint16_t port,
                       HttpLimits limits)
    : shared_(std::make_shared<Shared>()) {
    shared_->handler = std::move(handler);
    shared_->limits = std::move(limits);
    shared_->cap = std::min(shared_->limits.total, descriptor_room());
    // Enough loops to spread the work over the cores, few enough that each wakes for
    // several connections at once; their threads start with their first connection.
    shared_->loops =
        std::make_unique<Loops>(std::clamp((std::thread::hardware_concurrency() + 3) / 4, 1u, 8u));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1)
        throw std::system_error(EINVAL, std::generic_category(), "adresse invalide : " + host);
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "socket");
    int one = 1;
    // Lets a restarted program take its port back while old connections linger; a
    // port somebody still listens on stays refused. The backlog takes a crowd arriving
    // at once, which would otherwise wait for the client's retry a second later.
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd, 4096) != 0) {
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
            // The PC's own clients may use the places the others leave.
            const int cap = is_loopback(ip) ? shared->cap
                                            : shared->cap - std::clamp(limits.loopback_reserve, 0,
                                                                       shared->cap / 2);
            bool full = false;
            {
                std::lock_guard lock(shared->mutex);
                int& mine = shared->open[ip];
                // Over the cap for as long as the closed one takes to give its place back.
                full =
                    mine >= limits.per_client || (shared->total >= cap && !evict_locked(*shared));
                if (full) {
                    if (mine == 0) shared->open.erase(ip);
                } else {
                    ++mine;
                    ++shared->total;
                    shared->sockets.insert(client);
                }
            }
            if (full) {
                refuse_at_once(client, refusal_text(503, limits));
                continue;
            }
            // It waits for its head in a loop, without a thread.
            prepare_socket(client, limits);
            auto w = std::make_unique<Waiting>(client, ip);
            if (!park(shared, w)) {
                hang_up(*shared, client);
                release(*shared, ip);
            }
        }
        ::close(fd);
    }).detach();
}

void HttpServer::serve(int fd) {
    const std::string ip = peer_address(fd);
    {
        // Counted as an accepted one, since a loop that takes it over gives its place back.
        std::lock_guard lock(shared_->mutex);
        ++shared_->open[ip];
        ++shared_->total;
        shared_->sockets.insert(fd);
    }
    prepare_socket(fd, shared_->limits);
    run_connection(shared_, fd, ip);
}

void HttpServer::stop() {
    if (shared_->stopped.exchange(true)) return;
    if (listen_fd_ >= 0) ::shutdown(listen_fd_, SHUT_RDWR);
    // Connections waiting for their next request end now; one in the middle of an
    // answer finishes it (its reading side is what closes).
    {
        std::lock_guard lock(shared_->mutex);
        for (int fd : shared_->sockets) ::shutdown(fd, SHUT_RD);
    }
    // Loops with nothing left to serve end.
    if (shared_->loops)
        for (auto& loop : shared_->loops->loops) {
            std::lock_guard lock(loop->mutex);
            std::uint64_t one = 1;
            if (loop->running && ::write(loop->wake, &one, sizeof one) < 0) {
                // A full counter has a wake-up pending already.
            }
        }
}

}  // namespace elvoria::server
