// The HTTP core on its own: request bodies, limits, the three body kinds, idle
// connections.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tests/server/support.hpp"

using namespace elvoria;
using namespace elvoria::testing;
using namespace std::chrono_literals;

namespace {

server::HttpLimits with_post() {
    server::HttpLimits l;
    l.post = true;
    l.body_bytes = 1000;
    l.idle_seconds = 1;
    return l;
}

// Echoes the method, target and body; "/chunks" and "/stream" answer in pieces, and
// "/broken" abandons its chunks.
void echo(const server::Request& req, server::Response& res) {
    if (req.target == "/chunks" || req.target == "/broken") {
        res.start_chunked(200, {{"Content-Type", "text/plain"}});
        res.write("ab");
        res.write("");
        res.write(std::string(26, 'z'));
        if (req.target == "/broken") return res.abandon();
        return res.finish();
    }
    if (req.target == "/stream") {
        res.start_stream(200, {{"Content-Type", "audio/mpeg"}});
        res.write("one");
        res.write("two");
        return;
    }
    res.send(200, {{"X-Host", req.header("host").value_or("")}},
             req.method + " " + req.target + " " + req.body);
}

}  // namespace

TEST(HttpCore, RequestBodiesSizedAndChunked) {
    server::HttpServer http(echo, "127.0.0.1", 0, with_post());
    http.start();
    auto sized = parse_response(raw_request(
        http.port(),
        "POST /a HTTP/1.1\r\nHOST: h\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello"));
    EXPECT_EQ(sized.body, "POST /a hello");
    EXPECT_EQ(sized.header("x-host"), "h");
    auto chunked = parse_response(
        raw_request(http.port(),
                    "POST /b HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nConnection: "
                    "close\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n"));
    EXPECT_EQ(chunked.body, "POST /b abcde");
    // A client that waits for "100 Continue" is not left waiting.
    util::RunOptions o;
    o.timeout = 20s;
    auto start = std::chrono::steady_clock::now();
    auto r = util::run(
        {"curl", "-s", "--noproxy", "*", "-H", "Expect: 100-continue", "--expect100-timeout", "5",
         "--data-binary", "payload", "http://127.0.0.1:" + std::to_string(http.port()) + "/e"},
        o);
    EXPECT_EQ(r.out, "POST /e payload");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    auto big = parse_response(raw_request(
        http.port(),
        "POST /c HTTP/1.1\r\nHost: h\r\nContent-Length: 5000\r\n\r\n" + std::string(5000, 'x')));
    EXPECT_EQ(big.status, 413);
}

TEST(HttpCore, ThreeKindsOfBody) {
    server::HttpServer http(echo, "127.0.0.1", 0, with_post());
    http.start();
    std::string chunks = raw_request(http.port(), get_text("/chunks"));
    EXPECT_NE(
        chunks.find("Transfer-Encoding: "
                    "chunked\r\n\r\n2\r\nab\r\n1A\r\nzzzzzzzzzzzzzzzzzzzzzzzzzz\r\n0\r\n\r\n"),
        std::string::npos)
        << chunks;
    std::string broken = raw_request(http.port(), get_text("/broken"));
    EXPECT_NE(broken.find("1A\r\n"), std::string::npos);
    EXPECT_EQ(broken.find("0\r\n\r\n"), std::string::npos);

    // An HTTP/1.0 client cannot read chunks: it gets the body up to the close.
    std::string old = raw_request(http.port(), "GET /chunks HTTP/1.0\r\n\r\n");
    auto old_response = parse_response(old);
    EXPECT_EQ(old_response.body, "ab" + std::string(26, 'z'));
    EXPECT_FALSE(old_response.has("transfer-encoding"));

    // A close-delimited body ends with the connection, even on a kept-alive request.
    int fd = connect_loopback(http.port());
    send_text(fd, "GET /stream HTTP/1.1\r\nHost: x\r\n\r\n");
    auto start = std::chrono::steady_clock::now();
    auto stream = parse_response(read_until_close(fd));
    ::close(fd);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    EXPECT_EQ(stream.body, "onetwo");
    EXPECT_EQ(stream.header("connection"), "close");
    EXPECT_FALSE(stream.has("content-length"));

    // HEAD answers carry the headers of a GET and nothing else, then the connection
    // goes on.
    fd = connect_loopback(http.port());
    send_text(fd,
              "HEAD /x HTTP/1.1\r\nHost: x\r\n\r\nHEAD /chunks HTTP/1.1\r\nHost: x\r\n\r\nGET /y "
              "HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    std::string all = read_until_close(fd);
    ::close(fd);
    EXPECT_NE(all.find("Content-Length: 8\r\n\r\nHTTP/1.1 200 OK\r\nContent-Type: "
                       "text/plain\r\nTransfer-Encoding: chunked\r\n\r\nHTTP/1.1 200"),
              std::string::npos)
        << all;
    EXPECT_NE(all.find("GET /y "), std::string::npos);
}

TEST(HttpCore, IdleConnectionsAreDroppedAndStopEndsAccepting) {
    server::HttpServer http(echo, "127.0.0.1", 0, with_post());
    http.start();
    int fd = connect_loopback(http.port());
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(read_until_close(fd), "");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
    ::close(fd);
    // A client that stalls inside its request headers is dropped the same way, and
    // never answered with a made-up request.
    fd = connect_loopback(http.port());
    send_text(fd, "GET /slow HTTP/1.1\r\nHost:");
    EXPECT_EQ(read_until_close(fd), "");
    ::close(fd);

    http.stop();
    for (int i = 0; i < 100; ++i) {
        int s = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(http.port());
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int rc = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::close(s);
        if (rc != 0) return SUCCEED();
        std::this_thread::sleep_for(20ms);
    }
    ADD_FAILURE() << "still accepting after stop";
}

// Turning a server off (remote access, say) must also end the kept connections a paired
// phone polls on: at once for one waiting between requests, after its answer for one
// in the middle of it.
TEST(HttpCore, StopAnswersNoFurtherRequestOnKeptConnections) {
    std::atomic<bool> entered{false}, go_on{false};
    server::HttpServer http(
        [&](const server::Request& req, server::Response& res) {
            if (req.target == "/slow") {
                entered = true;
                while (!go_on) std::this_thread::sleep_for(5ms);
            }
            res.send(200, {}, "ok " + req.target);
        },
        "127.0.0.1", 0);  // the default idle time: two minutes
    http.start();
    int waiting = connect_loopback(http.port());
    send_text(waiting, "GET /one HTTP/1.1\r\nHost: h\r\n\r\n");
    std::string first;
    char buf[4096];
    while (first.find("ok /one") == std::string::npos) {
        ssize_t n = ::recv(waiting, buf, sizeof buf, 0);
        ASSERT_GT(n, 0);
        first.append(buf, static_cast<std::size_t>(n));
    }
    int busy = connect_loopback(http.port());
    send_text(busy, "GET /slow HTTP/1.1\r\nHost: h\r\n\r\n");
    while (!entered) std::this_thread::sleep_for(5ms);

    auto start = std::chrono::steady_clock::now();
    http.stop();
    // 0: closed by the server; a client time-out (5 s) would give -1.
    EXPECT_EQ(::recv(waiting, buf, sizeof buf, 0), 0);
    go_on = true;
    auto answer = parse_response(read_until_close(busy));
    EXPECT_EQ(answer.body, "ok /slow");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    ::close(waiting);
    ::close(busy);
}

namespace {

// Answers "/q..." itself, and throws for "/throw" before answering; the rest is left to
// the handler.
bool quick(const server::Request& req, server::Response& res) {
    if (req.target == "/throw") throw std::runtime_error("no");
    if (req.target.rfind("/q", 0) != 0) return false;
    res.send(200, {}, "quick " + req.target);
    return true;
}

// The echo, keeping something on the connection: it waits in a loop between requests.
void keeping_echo(const server::Request& req, server::Response& res) {
    *res.kept() = std::make_unique<server::ConnectionState>();
    echo(req, res);
}

server::HttpLimits with_loops() {
    server::HttpLimits l = with_post();
    l.head_seconds = 1;
    l.quick = quick;
    return l;
}

std::string ask(const std::string& target, const std::string& extra = "") {
    return "GET " + target + " HTTP/1.1\r\nHost: h\r\n" + extra + "\r\n";
}

}  // namespace

// Between requests a connection waits in an event loop, which answers quick requests
// and gives every other one back to a thread, in order, whatever the mix.
TEST(HttpCore, LoopsAnswerQuickRequestsAndGiveTheRestAThread) {
    server::HttpServer http(keeping_echo, "127.0.0.1", 0, with_loops());
    http.start();
    InStep conn{connect_loopback(http.port()), {}};
    const int fd = conn.fd;
    struct Step {
        std::string sent;
        std::vector<std::string> bodies;  // the answers, in order
    };
    const std::vector<Step> steps = {
        {ask("/a"), {"GET /a "}},
        {ask("/q1"), {"quick /q1"}},
        {ask("/b"), {"GET /b "}},
        {ask("/q2"), {"quick /q2"}},
        {"POST /c HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nxyz", {"POST /c xyz"}},
        {ask("/throw"), {"GET /throw "}},
        // What follows a request given to a thread stays with that thread.
        {ask("/q3") + ask("/d") + ask("/q4") + ask("/q5"),
         {"quick /q3", "GET /d ", "GET /q4 ", "GET /q5 "}},
        {ask("/q6"), {"quick /q6"}},
        {"GET /q7 HTTP/1.1\r\nHo", {}},  // a head in two parts
        {"st: h\r\n\r\n", {"quick /q7"}},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.sent);
        send_text(fd, step.sent);
        for (const auto& body : step.bodies) {
            Fetched got = conn.next(false);
            EXPECT_EQ(got.status, 200);
            EXPECT_EQ(got.body, body);
        }
    }
    // An HTTP/1.0 request without keep-alive ends its connection after the answer.
    send_text(fd, "GET /q9 HTTP/1.0\r\n\r\n");
    EXPECT_EQ(parse_response(conn.rest + read_until_close(fd)).body, "quick /q9");
    ::close(fd);
}

// A connection waiting in a loop keeps the times a thread gives it, and a stop ends it.
TEST(HttpCore, WaitingConnectionsKeepTheirTimesAndEndWithStop) {
    server::HttpServer http(keeping_echo, "127.0.0.1", 0, with_loops());
    http.start();
    auto answered = [&] {
        int fd = connect_loopback(http.port());
        send_text(fd, ask("/first"));
        EXPECT_EQ(read_one(fd).body, "GET /first ");
        return fd;
    };
    struct Case {
        const char* name;
        std::string then;  // sent after the first answer
    };
    for (const Case& c :
         {Case{"idle", ""}, Case{"a head that stalls", "GET /q HTTP/1.1\r\nHost:"}}) {
        SCOPED_TRACE(c.name);
        int fd = answered();
        if (!c.then.empty()) send_text(fd, c.then);
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(read_until_close(fd), "");
        EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
        ::close(fd);
    }
    int fd = answered();
    auto start = std::chrono::steady_clock::now();
    http.stop();
    char buf[64];
    EXPECT_EQ(::recv(fd, buf, sizeof buf, 0), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 900ms);
    ::close(fd);
}
