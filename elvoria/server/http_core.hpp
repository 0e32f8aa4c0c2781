#pragma once
// A small threaded HTTP/1.1 server: one accept thread, a few shared event loops where
// idle connections wait (new ones until their head is in, kept-alive ones between
// requests), a detached thread per request that needs one, keep-alive, GET/HEAD/POST
// (501 for the rest), bounded requests. A full server closes the oldest idle
// connection of the address that holds the most.
// Requests are never logged: their URLs carry secrets.

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace elvoria::server {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
    std::string method;  // "GET", "HEAD" or "POST"
    std::string target;  // as sent: path, query and all
    std::string client_ip;
    Headers headers;
    std::string body;

    bool head() const { return method == "HEAD"; }
    // First header of that name, compared without case.
    std::optional<std::string> header(std::string_view name) const;
};

// The peer went away while we were writing to it.
class ClientGone : public std::runtime_error {
  public:
    ClientGone() : std::runtime_error("client gone") {}
};

// What a handler keeps from one request to the next on the same connection, such as
// the file a speaker asks one range after another of. Dropped with the connection.
class ConnectionState {
  public:
    virtual ~ConnectionState() = default;
};

// One response on a connection. Body writes are dropped for HEAD. Every write may
// throw ClientGone.
class Response {
  public:
    virtual ~Response() = default;
    // The connection's kept state, or nothing where responses have no connection.
    virtual std::unique_ptr<ConnectionState>* kept() { return nullptr; }
    // A whole response with Content-Length (none for 1xx, 204 and 304).
    virtual void send(int status, const Headers& headers, std::string_view body = {}) = 0;
    // Headers only; the caller gives Content-Length and writes exactly that many bytes.
    virtual void start_sized(int status, const Headers& headers) = 0;
    // Transfer-Encoding: chunked; write() sends each non-empty block as one chunk and
    // finish() sends the last chunk.
    virtual void start_chunked(int status, const Headers& headers) = 0;
    // A body that ends when the connection closes.
    virtual void start_stream(int status, const Headers& headers) = 0;
    virtual void write(std::string_view data) = 0;
    // Sends `length` bytes of an open file from `offset` without copying them through
    // user space; returns the count sent, short when the file ended early.
    virtual std::uint64_t write_file(int fd, std::uint64_t offset, std::uint64_t length) = 0;
    virtual void finish() = 0;
    // Drops the connection after what was sent (a body shorter than announced, or
    // chunks without the last one).
    virtual void abandon() = 0;
    virtual bool started() const = 0;
};

using Handler = std::function<void(const Request&, Response&)>;

struct HttpLimits {
    std::size_t header_bytes = 16 * 1024;
    std::size_t body_bytes = 1 << 20;
    int idle_seconds = 120;  // waiting for the next request on a kept-alive connection
    int head_seconds = 15;   // from a request's first byte to the end of its headers
    int body_seconds = 60;   // for the whole body once the headers are in
    int send_seconds = 300;  // a client that stops reading for this long is dropped
    // Open connections, per client address and in all, beyond which a new one is
    // answered 503 at once; at the total, an idle connection is closed to make room
    // first. A speaker holds a few, a browser six per server, a load test fifty. Idle
    // connections wait in the event loops and cost a descriptor each, so the total is
    // in thousands; the server lowers it to what the process's descriptor limit leaves
    // for both servers, with a reserve for open files.
    int per_client = 64;
    int total = 4096;
    // Places of the total that only loopback clients take: the PC's own window finds
    // room whatever the network holds.
    int loopback_reserve = 64;
    // A thread that has answered waits this long for the connection's next request
    // itself (a page's burst of requests, back-to-back calls) before the connection
    // goes to wait in an event loop.
    int linger_ms = 200;
    bool post = false;  // otherwise POST gets 501 like any other method
    // Judges the peer's address at accept; a refused peer gets `refusal` and no thread.
    std::function<bool(const std::string& ip)> admit;
    Headers refusal_headers{{"Cache-Control", "no-store"}};
    std::string refusal_body;
    // Sees a request before its body is read (the body is empty) and returns true
    // when it has answered; the connection then closes with the body unread.
    std::function<bool(const Request&, Response&)> screen;
    // Answers a GET or HEAD on a kept-alive connection from what the connection keeps,
    // without blocking (sized answers only), or returns false having sent nothing. The
    // event loops ask it first, so a speaker's range after range costs no thread wake
    // each; connections that keep something go back to the loops right after a thread's
    // answer.
    std::function<bool(const Request&, Response&)> quick;
};

// Raises the process's soft limit on open descriptors to its hard limit, where the
// idle connections of both servers find room; returns the soft limit in force.
long raise_descriptor_limit();

class HttpServer {
  public:
    // Binds and listens at once (port 0: the system chooses). Throws std::system_error.
    HttpServer(Handler handler, const std::string& host, std::uint16_t port,
               HttpLimits limits = {});
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    std::uint16_t port() const { return port_; }
    void start();
    // Stops accepting and answers no further request; answers under way run to their
    // end.
    void stop();
    // Runs one accepted connection on the calling thread until it ends (closing `fd`)
    // or goes on to wait in an event loop.
    void serve(int fd);

    struct Shared;

  private:
    std::shared_ptr<Shared> shared_;
    int listen_fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> running_{false};
};

}  // namespace elvoria::server
