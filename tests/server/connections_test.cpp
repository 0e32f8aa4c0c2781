// Hostile connections on the real servers: idle sockets by the hundred, heads that
// trickle in, addresses refused before any thread is spent on them.
#include <dirent.h>
#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <thread>

#include "tests/server/support.hpp"

using namespace elvoria;
using namespace elvoria::testing;
using namespace std::chrono_literals;

namespace {

// A connection from `source`, one of the loopback addresses.
int connect_from(const char* source, int port) {
    return connect_loopback(port, source, 10);
}

int status_from(const char* source, int port, const std::string& target) {
    int fd = connect_from(source, port);
    std::string out;
    try {
        send_text(fd, get_text(target));
        out = read_until_close(fd);
    } catch (const std::exception&) {
        out = read_until_close(fd);
    }
    ::close(fd);
    return parse_response(out).status;
}

std::size_t thread_count() {
    std::size_t n = 0;
    DIR* dir = ::opendir("/proc/self/task");
    while (dirent* e = ::readdir(dir))
        if (e->d_name[0] != '.') ++n;
    ::closedir(dir);
    return n;
}

struct Idle {
    std::vector<int> fds;
    ~Idle() { close_all(); }
    void close_all() {
        for (int fd : fds) ::close(fd);
        fds.clear();
    }
};

}  // namespace

TEST(Connections, IdleSocketsFromOneAddressCannotCrowdOutTheOthers) {
    Served s;
    s.add_file(1, "a.mp3", "abc");
    const std::string track = "/m/" + s.media->token() + "/track/1.mp3";
    const std::size_t threads_before = thread_count();
    Idle idle;
    for (int i = 0; i < 300; ++i) idle.fds.push_back(connect_from("127.0.0.5", s.port()));
    std::this_thread::sleep_for(300ms);
    // The address that holds them is told to come back later, at once...
    EXPECT_EQ(status_from("127.0.0.5", s.port(), track), 503);
    // ...and it holds a bounded number of threads, not one per socket.
    EXPECT_LT(thread_count(), threads_before + 100);
    // Another client is served as usual.
    EXPECT_EQ(status_from("127.0.0.6", s.port(), track), 200);
    idle.close_all();
    int status = 0;
    for (int i = 0; i < 50 && status != 200; ++i) {
        std::this_thread::sleep_for(100ms);
        status = status_from("127.0.0.5", s.port(), track);
    }
    EXPECT_EQ(status, 200) << "closed sockets give their places back";
}

// Idle connections, new ones that have not sent a head and kept-alive ones alike, wait
// without a thread and under caps in thousands: crowds from a few addresses, or from
// many, leave room for another address and for the PC's own window.
TEST(Connections, IdleCrowdsLeaveRoomForOtherClients) {
    if (server::raise_descriptor_limit() < 2 * 1100 + 512)
        GTEST_SKIP() << "too few descriptors for the crowd";
    Served s;
    s.add_file(1, "a.mp3", "abc");
    const std::string track = "/m/" + s.media->token() + "/track/1.mp3";
    server::HttpServer plain(
        [](const server::Request&, server::Response& res) { res.send(200, {}, "ok"); }, "127.0.0.1",
        0);
    plain.start();
    struct Case {
        const char* what;
        int addresses;
        int each;
        bool answered_once;  // kept-alive after one answer, or never sent a byte
    };
    const Case cases[] = {
        {"three addresses, new", 3, 60, false},
        {"three addresses, kept-alive", 3, 60, true},
        {"twenty addresses, new", 20, 55, false},
    };
    struct Server {
        const char* name;
        int port;
        std::string target;
    };
    const Server servers[] = {{"media server", s.port(), track},
                              {"plain server", plain.port(), "/"}};
    for (const auto& server : servers) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(server.name) + ", " + c.what);
            const std::size_t threads_before = thread_count();
            Idle idle;
            char source[32];
            for (int a = 0; a < c.addresses; ++a) {
                std::snprintf(source, sizeof source, "127.0.3.%d", 1 + a);
                for (int i = 0; i < c.each; ++i) {
                    idle.fds.push_back(connect_from(source, server.port));
                    if (!c.answered_once) continue;
                    send_text(idle.fds.back(),
                              "GET " + server.target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
                    ASSERT_EQ(read_one(idle.fds.back()).status, 200);
                }
            }
            // All accepted, and past the linger of the threads that answered.
            std::this_thread::sleep_for(c.answered_once ? 600ms : 200ms);
            EXPECT_LT(thread_count(), threads_before + 60) << "a thread per idle connection";
            EXPECT_EQ(status_from("127.0.4.1", server.port, server.target), 200);
            EXPECT_EQ(status_from("127.0.0.1", server.port, server.target), 200);
            // None of them was closed to make that room.
            int closed = 0;
            for (int fd : idle.fds) {
                char byte;
                if (::recv(fd, &byte, 1, MSG_DONTWAIT) == 0) ++closed;
            }
            EXPECT_EQ(closed, 0);
        }
    }
}

// A full server makes room by closing the oldest idle connection of the address that
// holds the most, whichever address came first.
TEST(Connections, AFullServerClosesTheHeaviestAddresssOldestIdleConnection) {
    server::HttpLimits limits;
    limits.total = 30;
    limits.loopback_reserve = 0;
    struct Group {
        const char* source;
        int count;
    };
    struct Case {
        const char* what;
        std::vector<Group> order;  // connected in this order
    };
    const Case cases[] = {
        {"heavy first", {{"127.0.5.1", 20}, {"127.0.5.2", 5}, {"127.0.5.3", 5}}},
        {"heavy last", {{"127.0.5.2", 5}, {"127.0.5.3", 5}, {"127.0.5.1", 20}}},
        {"heavy between", {{"127.0.5.2", 5}, {"127.0.5.1", 20}, {"127.0.5.3", 5}}},
    };
    constexpr int NEWCOMERS = 3;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        server::HttpServer http(
            [](const server::Request&, server::Response& res) { res.send(200, {}, "ok"); },
            "127.0.0.1", 0, limits);
        http.start();
        struct Held {
            std::string source;
            int fd;
        };
        std::vector<Held> held;
        for (const auto& g : c.order)
            for (int i = 0; i < g.count; ++i) {
                held.push_back({g.source, connect_from(g.source, http.port())});
                std::this_thread::sleep_for(2ms);  // each one older than the next
            }
        std::this_thread::sleep_for(300ms);
        // Each newcomer stays, so that each needs a place of its own.
        Idle newcomers;
        for (int i = 0; i < NEWCOMERS; ++i) {
            char source[32];
            std::snprintf(source, sizeof source, "127.0.6.%d", 1 + i);
            newcomers.fds.push_back(connect_from(source, http.port()));
            send_text(newcomers.fds.back(), "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
            EXPECT_EQ(read_one(newcomers.fds.back()).status, 200) << source;
        }
        std::vector<std::size_t> closed;
        for (std::size_t i = 0; i < held.size(); ++i) {
            pollfd p{held[i].fd, POLLIN, 0};
            char byte;
            if (::poll(&p, 1, 0) > 0 && ::recv(held[i].fd, &byte, 1, MSG_DONTWAIT) == 0)
                closed.push_back(i);
        }
        std::vector<std::size_t> oldest_heavy;
        for (std::size_t i = 0; i < held.size() && oldest_heavy.size() < NEWCOMERS; ++i)
            if (held[i].source == "127.0.5.1") oldest_heavy.push_back(i);
        EXPECT_EQ(closed, oldest_heavy);
        for (const auto& h : held) ::close(h.fd);
    }
}

namespace {

// In a network namespace of its own: twelve requests from the network that stay busy,
// then one from loopback. The exit code is 0 when the network took eight places, was
// refused four and loopback was still served.
int crowd_of_busy_requests() {
    if (!enter_private_net("10.20.0.2")) return 3;
    std::atomic<int> inside{0};
    std::atomic<bool> go{false};
    server::HttpLimits limits;
    limits.total = 12;
    limits.loopback_reserve = 4;
    server::HttpServer http(
        [&](const server::Request& req, server::Response& res) {
            if (req.target == "/busy") {
                ++inside;
                while (!go.load()) std::this_thread::sleep_for(5ms);
            }
            res.send(200, {}, "ok");
        },
        "0.0.0.0", 0, limits);
    http.start();
    Idle busy;
    int refused = 0;
    for (int i = 0; i < 12; ++i) {
        busy.fds.push_back(connect_between("10.20.0.2", "10.20.0.2", http.port()));
        send_text(busy.fds.back(), get_text("/busy"));
        // In the handler, or answered 503 at once.
        for (int t = 0; t < 200 && inside.load() + refused < i + 1; ++t) {
            pollfd p{busy.fds.back(), POLLIN, 0};
            if (::poll(&p, 1, 10) > 0) ++refused;
        }
    }
    const int busy_inside = inside.load();
    const int local = status_from("127.0.0.1", http.port(), "/");
    go = true;
    if (busy_inside != 8) return 10 + busy_inside;
    if (refused != 4) return 30 + refused;
    return local == 200 ? 0 : 50;
}

}  // namespace

// Connections busy with an answer cannot be closed to make room: the places kept for
// loopback still take the PC's own window when the network holds all the others.
TEST(Connections, TheNetworkCannotTakeThePlacesKeptForThePc) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::_Exit(crowd_of_busy_requests()), ::testing::ExitedWithCode(0), "");
}

// The next ranges of a file are answered by loops that many connections share: one
// whose client stops reading in the middle of a long answer holds up no other.
TEST(Connections, AClientThatStopsReadingHoldsUpNoOtherConnection) {
    Served s;
    const std::string data = bytes_pattern(16u << 20);
    s.add_file(1, "big.mp3", data);
    const std::string track = "/m/" + s.media->token() + "/track/1.mp3";
    auto range = [&](const std::string& bytes) {
        return "GET " + track + " HTTP/1.1\r\nHost: 127.0.0.1\r\nRange: bytes=" + bytes +
               "\r\n\r\n";
    };
    int stalled = ::socket(AF_INET, SOCK_STREAM, 0);
    int small = 4096;
    ::setsockopt(stalled, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(s.port()));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(stalled, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    send_text(stalled, range("0-0"));
    ASSERT_EQ(read_one(stalled).body, data.substr(0, 1));
    send_text(stalled, range("0-"));  // never read
    std::this_thread::sleep_for(300ms);

    // More connections than there are loops: some share the stalled one's.
    std::vector<int> others;
    for (int i = 0; i < 17; ++i) {
        others.push_back(connect_loopback(s.port()));
        send_text(others.back(), range("0-9"));
        EXPECT_EQ(read_one(others.back()).body, data.substr(0, 10));
    }
    for (int fd : others) {
        send_text(fd, range("10-19"));
        EXPECT_EQ(read_one(fd).body, data.substr(10, 10)) << "connection " << fd;
        ::close(fd);
    }
    ::close(stalled);
}

TEST(Connections, AWholeHeadMustArriveInBoundedTime) {
    Served s;
    s.add_file(1, "a.mp3", "abc");
    const std::string track = "/m/" + s.media->token() + "/track/1.mp3";
    // On a new connection, and on one waiting for its next range.
    for (bool after_answer : {false, true}) {
        SCOPED_TRACE(after_answer ? "after an answer" : "first request");
        int fd = connect_loopback(s.port());
        if (after_answer) {
            send_text(fd, "GET " + track + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
            ASSERT_EQ(read_one(fd).body, "abc");
        }
        const std::string head = get_text(track);
        // One byte every 1.5 s: each wait is short, the whole head never comes.
        bool dropped = false;
        auto start = std::chrono::steady_clock::now();
        for (std::size_t i = 0; i < head.size() - 2 && !dropped; ++i) {
            if (::send(fd, head.data() + i, 1, MSG_NOSIGNAL) != 1) dropped = true;
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 1500) > 0) dropped = true;
            if (std::chrono::steady_clock::now() - start > 60s) break;
        }
        ::close(fd);
        EXPECT_TRUE(dropped) << "a trickling head held its connection for a minute";
    }
}

TEST(Connections, RefusedAddressesAreAnsweredAtAcceptWithoutAThread) {
    server::HttpLimits limits;
    limits.admit = [](const std::string& ip) { return ip != "127.0.0.7"; };
    limits.refusal_body = "{\"error\":\"forbidden\"}";
    server::HttpServer http(
        [](const server::Request&, server::Response& res) { res.send(200, {}, "ok"); }, "127.0.0.1",
        0, limits);
    http.start();
    const std::size_t threads_before = thread_count();
    Idle idle;
    for (int i = 0; i < 200; ++i) idle.fds.push_back(connect_from("127.0.0.7", http.port()));
    // Answered before sending a byte, and closed.
    auto refused = parse_response(read_until_close(idle.fds.back()));
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(refused.body, "{\"error\":\"forbidden\"}");
    EXPECT_LT(thread_count(), threads_before + 10);
    EXPECT_EQ(status_from("127.0.0.8", http.port(), "/"), 200);
}

// A page of another site whose name was made to point at the PC (DNS rebinding) names
// that site in Host: the PC must not take it for its own page.
TEST(Connections, OnlyThePcsOwnNamesAreServed) {
    Served s;
    char name[256] = {};
    ::gethostname(name, sizeof name - 1);
    const std::string own = name;
    const std::string port = ":" + std::to_string(s.port());
    struct Case {
        std::string host;
        int status;
    };
    const Case cases[] = {
        {"127.0.0.1" + port, 200},
        {"192.168.1.20", 200},
        {"[::1]" + port, 200},
        {"localhost" + port, 200},
        {"LOCALHOST.", 200},
        {own + port, 200},
        {own + ".local" + port, 200},
        {"rebind.attacker.test" + port, 421},
        {"attacker.test", 421},
        {own + ".attacker.test", 421},
        {"127.0.0.1.attacker.test", 421},
        {"localhost.attacker.test", 421},
    };
    for (const auto& c : cases) {
        auto r =
            parse_response(raw_request(s.port(), "GET /ui/index.html HTTP/1.1\r\nHost: " + c.host +
                                                     "\r\nConnection: close\r\n\r\n"));
        EXPECT_EQ(r.status, c.status) << c.host;
    }
}

// A client from the public internet, inside a network namespace of the test's own:
// it is answered 403 before it sends a byte, and costs the server no thread.
TEST(Connections, PublicClientsAreRefusedAtAccept) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            if (!enter_private_net("11.0.0.1")) std::_Exit(3);
            Served s;
            const std::size_t threads_before = thread_count();
            Idle idle;
            for (int i = 0; i < 100; ++i)
                idle.fds.push_back(connect_between("11.0.0.1", "11.0.0.1", s.port()));
            auto refused = parse_response(read_until_close(idle.fds.back()));
            const bool few_threads = thread_count() < threads_before + 10;
            const int local = status_from("127.0.0.1", s.port(), "/ui/index.html");
            std::_Exit(refused.status == 403 && few_threads && local == 200 ? 0 : 4);
        },
        ::testing::ExitedWithCode(0), "");
}

// A request names one host: none in HTTP/1.1, or two that different readers could each
// take for the one, is a bad request, on a new connection and on one that waits in a
// loop after an answer.
TEST(Connections, RequestsNameExactlyOneHost) {
    Served s;
    s.add_file(1, "a.mp3", "abc");
    const std::string track = "/m/" + s.media->token() + "/track/1.mp3";
    server::HttpServer plain(
        [](const server::Request&, server::Response& res) { res.send(200, {}, "ok"); }, "127.0.0.1",
        0);
    plain.start();
    struct Case {
        std::string hosts;  // the Host lines of the head
        const char* version;
        int status;
    };
    const Case cases[] = {
        {"Host: 127.0.0.1\r\n", "HTTP/1.1", 200},
        {"", "HTTP/1.1", 400},
        {"Host: 127.0.0.1\r\nHost: 127.0.0.1\r\n", "HTTP/1.1", 400},
        {"Host: 127.0.0.1\r\nhost: rebind.attacker.test\r\n", "HTTP/1.1", 400},
        {"HOST: 127.0.0.1\r\nAccept: */*\r\nHost: 127.0.0.1\r\n", "HTTP/1.1", 400},
        {"", "HTTP/1.0", 200},
        {"Host: 127.0.0.1\r\n", "HTTP/1.0", 200},
        {"Host: 127.0.0.1\r\nHost: rebind.attacker.test\r\n", "HTTP/1.0", 400},
    };
    struct Server {
        const char* name;
        int port;
        std::string target;
    };
    const Server servers[] = {{"media server", s.port(), track},
                              {"plain server", plain.port(), "/"}};
    for (const auto& server : servers)
        for (bool after_answer : {false, true}) {
            std::vector<int> fds;
            for (std::size_t i = 0; i < std::size(cases); ++i) {
                fds.push_back(connect_loopback(server.port));
                if (!after_answer) continue;
                send_text(fds.back(),
                          "GET " + server.target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
                ASSERT_EQ(read_one(fds.back()).status, 200);
            }
            if (after_answer) std::this_thread::sleep_for(300ms);  // waiting in a loop
            for (std::size_t i = 0; i < std::size(cases); ++i) {
                const Case& c = cases[i];
                SCOPED_TRACE(std::string(server.name) + (after_answer ? ", kept: " : ", new: ") +
                             c.version + " " + c.hosts);
                send_text(fds[i], "GET " + server.target + " " + c.version + "\r\n" + c.hosts +
                                      "Connection: close\r\n\r\n");
                EXPECT_EQ(parse_response(read_until_close(fds[i])).status, c.status);
                ::close(fds[i]);
            }
        }
}
