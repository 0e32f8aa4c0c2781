// Hostile connections on the real servers: idle sockets by the hundred, heads that
// trickle in, addresses refused before any thread is spent on them.
#include <dirent.h>
#include <gtest/gtest.h>
#include <poll.h>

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

TEST(Connections, ManyAddressesMeetTheTotalCap) {
    Served s;
    s.add_file(1, "a.mp3", "abc");
    const std::string track = "/m/" + s.media->token() + "/track/1.mp3";
    Idle idle;
    char source[32];
    for (int i = 0; i < 1000; ++i) {
        std::snprintf(source, sizeof source, "127.0.%d.%d", 10 + i / 200, 1 + i % 200);
        idle.fds.push_back(connect_from(source, s.port()));
    }
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(status_from("127.0.99.1", s.port(), track), 503);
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
