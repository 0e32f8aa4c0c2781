// bench-links: elvoria_remote elvoria_library
// A phone's `albums` call over loopback with 5,000 albums: pairing once, then one
// kept-alive connection, as the page's fetches use. Reports the median and the 99th
// percentile of the round trip. BM_RemoteIdleCapacity: idle connections held from many
// addresses while a phone's `status` call on a new connection is still answered within
// 100 ms.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "bench/side_by_side.hpp"
#include "elvoria/api/api.hpp"
#include "elvoria/core/config.hpp"
#include "elvoria/library/library.hpp"
#include "elvoria/library/sqlite.hpp"
#include "elvoria/remote/remote_access.hpp"
#include "elvoria/server/http_core.hpp"
#include "elvoria/server/media_server.hpp"

namespace {
namespace fs = std::filesystem;
using elvoria::Json;
using elvoria::library::Library;
namespace sql = elvoria::library::sql;

// world() writes two tracks for each of these albums, so the index holds 10,000 tracks, and four
// albums in a row share an artist, which makes 1,250 artists.
constexpr int ALBUMS = 5000;

// The order of the members matters, because they are destroyed from last to first. `remote` is
// built from references to `config`, `api` and `media`, and `media` looks tracks up through a raw
// pointer to `lib`, so a member must stand below the ones it uses.
struct World {
    fs::path dir;
    std::unique_ptr<Library> lib;
    std::unique_ptr<elvoria::server::MediaServer> media;
    std::unique_ptr<elvoria::Config> config;
    std::unique_ptr<elvoria::api::Api> api;
    std::unique_ptr<elvoria::remote::RemoteAccess> remote;
    std::string token;
};

// Declared ahead of its definition because world() needs it to choose the remote port.
int unused_port();

// Built on the first call and then shared by both benchmarks, which call it before their loops, so
// filling the index and pairing stay out of the measured time.
World& world() {
    static World w = [] {
        World w;
        w.dir = bench::temp_folder();
        fs::path path = w.dir / "library.db";
        { Library create(path); }
        {
            // The Library opened and closed just above has to come first: the INSERT below needs
            // the `tracks` table, and nothing else here creates it.
            sql::Db db(path);
            // One transaction for all the rows; without it SQLite would commit every INSERT by
            // itself, which is far slower.
            sql::Transaction tx(db);
            auto st = db.prepare(
                "INSERT INTO tracks (path, subsong, mtime, title, artist, album_artist, album, "
                "album_key, track_no, "
                "duration, added_at, kind, codec) VALUES (?, 0, 1, ?, ?, ?, ?, ?, ?, 200, ?, "
                "'audio', 'MP3')");
            for (int i = 0; i < ALBUMS * 2; ++i) {
                // Rows 0 and 1 make album 0, and rows 9,998 and 9,999 make album 4,999. Album 7
                // belongs to "Artist 1", as 7 / 4 is 1.
                int album = i / 2;
                std::string artist = "Artist " + std::to_string(album / 4);
                std::string title = "Album " + std::to_string(album);
                // The values follow the order of the question marks; subsong, mtime, duration,
                // kind and codec are literals in the SQL. In the key, "\x1f" is a string of its
                // own because the `a` of "album" is a hexadecimal digit and would be read as part
                // of the escape.
                st.bind_all({"/music/" + std::to_string(i) + ".mp3", "Song " + std::to_string(i),
                             artist, artist, title,
                             "artist " + std::to_string(album / 4) + "\x1f" + "album " +
                                 std::to_string(album),
                             std::int64_t(i % 2 + 1), double(1700000000 + album)});
                st.run();
                // SQLite takes new values for a statement that has run only after a reset.
                st.reset();
            }
            tx.commit();
        }
        w.lib = std::make_unique<Library>(path);
        // The tracks went in by plain SQL, past the Library, so the albums have to be derived from
        // them here.
        w.lib->rebuild_albums();
        // The lookup below captures this plain pointer and not `w`, which is local to the
        // initialiser. The Library keeps its heap address when the World is moved out, so the
        // pointer stays valid.
        auto* lib = w.lib.get();
        w.media = std::make_unique<elvoria::server::MediaServer>(
            [lib](std::int64_t id) { return lib->track(id); }, 0, nullptr, nullptr, w.dir / "web");
        w.config = std::make_unique<elvoria::Config>(w.dir / "config.json");
        w.api = std::make_unique<elvoria::api::Api>(
            *w.config, w.dir / "debug.log",
            elvoria::api::Services{lib, w.media.get(), nullptr, nullptr});
        elvoria::remote::RemoteOptions options;
        options.host = "127.0.0.1";
        w.remote =
            std::make_unique<elvoria::remote::RemoteAccess>(*w.config, *w.api, *w.media, options);
        w.remote->start(unused_port());
        // Pairs once, as a phone would: the fresh code is exchanged for the token that both
        // benchmarks send in their Authorization header.
        std::string code = w.remote->new_code()["code"];
        w.token = *w.remote->pairing().pair(code, "bench", "127.0.0.1");
        return w;
    }();
    return w;
}

// A port nobody listens on now (0 would mean the default remote port, which a
// running program may hold).
int unused_port() {
    // The address is bound with port 0, so the kernel picks a free port and getsockname tells
    // which one. The socket is closed before returning so that the server can bind the number
    // itself.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

// The caller owns the descriptor and closes it. BM_RemoteAlbums sends all its requests over this
// one connection.
int connect_to(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
        throw std::runtime_error("connect");
    // Turns off Nagle's algorithm, so a small request leaves at once and no delay of the sender's
    // gets into the round trip.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// One request on the kept-alive connection; returns the body length. A long list comes
// chunked.
std::size_t round_trip(int fd, const std::string& request) {
    // A partly sent request counts as a failure and is not resumed. MSG_NOSIGNAL turns a
    // connection closed by the server into an error return; otherwise SIGPIPE would end the
    // process.
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(request.size()))
        throw std::runtime_error("send");
    // Starts empty on each call. That works because one request is under way at a time and the
    // whole answer is read before returning, so no bytes are left over for the next call.
    std::string in;
    char buf[1 << 16];
    // Blocks until some bytes arrive. A closed connection (0) throws just as an error does, so the
    // loops that wait for more input cannot spin on a dead socket.
    auto more = [&] {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) throw std::runtime_error("connection closed");
        in.append(buf, static_cast<std::size_t>(n));
    };
    std::size_t header_end;
    while ((header_end = in.find("\r\n\r\n")) == std::string::npos) more();
    const std::string head = in.substr(0, header_end);
    std::size_t at = header_end + 4;
    if (head.find("Transfer-Encoding: chunked") == std::string::npos) {
        // "Content-Length: " is 16 characters long, and stoul stops at the line's end. The search
        // is case-sensitive, so it relies on the server spelling the header this way.
        auto field = head.find("Content-Length: ");
        if (field == std::string::npos) throw std::runtime_error("no length");
        const std::size_t length = std::stoul(head.substr(field + 16));
        while (in.size() < at + length) more();
        return length;
    }
    std::size_t body = 0;
    for (;;) {
        std::size_t line_end;
        while ((line_end = in.find("\r\n", at)) == std::string::npos) more();
        // Chunk sizes are hexadecimal: "1000" means 4,096 bytes.
        const std::size_t size = std::stoul(in.substr(at, line_end - at), nullptr, 16);
        // Skips the size line's CRLF, the data and the CRLF after the data. With "1000" at
        // position 0, line_end is 4 and next is 4 + 2 + 4096 + 2 = 4104.
        const std::size_t next = line_end + 2 + size + 2;
        while (in.size() < next) more();
        body += size;
        // The empty chunk ends the body. Its closing CRLF has been read by now, since next counts
        // it, so the connection stands at the start of the next answer.
        if (size == 0) return body;
        // What is read is no longer needed: keep the buffer to one chunk or so.
        in.erase(0, next);
        // After the erase the next size line begins at the front of the buffer.
        at = 0;
    }
}

// Keeps a time of its own for each call, because percentiles need the single samples and not the
// framework's average.
void BM_RemoteAlbums(benchmark::State& state) {
    auto& w = world();
    int fd = connect_to(*w.remote->port());
    // The body "[]" is an empty argument list, two bytes long, and Content-Length must match it.
    const std::string request =
        "POST /remote/rpc/albums HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + w.token +
        "\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n[]";
    std::vector<double> ms;
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        bytes = round_trip(fd, request);
        ms.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count());
    }
    ::close(fd);
    std::sort(ms.begin(), ms.end());
    // With 300 sorted samples the median is ms[150] and the 99th percentile is ms[297].
    state.counters["median_ms"] = ms[ms.size() / 2];
    state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
    state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_RemoteAlbums)->Unit(benchmark::kMillisecond)->Iterations(300);

// A connection from `source`, one of the loopback addresses.
int connect_from(const char* source, int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) throw std::runtime_error("socket");
    // Binding before connecting fixes the address the server sees. The port stays 0, so the kernel
    // chooses one.
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &local.sin_addr);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        throw std::runtime_error("connect");
    }
    return fd;
}

// The phone's call on a new connection, in milliseconds; negative when it was refused.
double phone_call(int port, const std::string& token) {
    const std::string request =
        "POST /remote/rpc/status HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token +
        "\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n[]";
    // The clock starts before the connection is made, so the figure covers connecting as well as
    // the call.
    auto start = std::chrono::steady_clock::now();
    // The idle connections come from 127.0.10.x and 127.0.11.x, so the phone's address shares none
    // of their per-address allowance.
    int fd = connect_from("127.0.200.1", port);
    std::string in;
    try {
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        char buf[4096];
        // One read is enough: only the status line is examined, and the connection is closed
        // without waiting for the rest.
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n > 0) in.assign(buf, static_cast<std::size_t>(n));
    } catch (...) {
    }
    ::close(fd);
    double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    // An empty answer or any status but 200 gives -1, which the caller takes as a refusal.
    return in.rfind("HTTP/1.1 200", 0) == 0 ? ms : -1;
}

void BM_RemoteIdleCapacity(benchmark::State& state) {
    // Raised before any connection is opened, as the result bounds how far the steps below can
    // climb.
    const long descriptors = elvoria::server::raise_descriptor_limit();
    auto& w = world();
    const int port = *w.remote->port();
    std::vector<int> idle;
    int capacity = 0;
    double at_capacity_ms = 0;
    for (auto _ : state) {
        // 50 a address, under the per-address cap, in steps of 500 until the call fails
        // its 100 ms or the descriptors run out.
        for (int step = 500; step <= 20000; step += 500) {
            // Both ends of a connection live in this process, so each idle one takes two
            // descriptors, with 512 kept for everything else. The first step needs 1,512 and the
            // last 40,512.
            if (descriptors < 2L * step + 512) break;
            // Connections from earlier steps stay open, so a step adds only the 500 it lacks.
            while (static_cast<int>(idle.size()) < step) {
                const int i = static_cast<int>(idle.size());
                char source[32];
                std::snprintf(source, sizeof source, "127.0.%d.%d", 10 + i / 50 / 250,
                              1 + i / 50 % 250);
                idle.push_back(connect_from(source, port));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            std::vector<double> calls;
            for (int i = 0; i < 5; ++i) calls.push_back(phone_call(port, w.token));
            std::sort(calls.begin(), calls.end());
            // Idle ones a full server closed to make room are no longer held.
            int held = 0;
            for (int fd : idle) {
                pollfd p{fd, POLLIN, 0};
                // With no waiting time, poll returns 0 when there is nothing to read. A connection
                // the server has closed reports as readable, so it is not counted.
                if (::poll(&p, 1, 0) == 0) ++held;
            }
            // After sorting, a refused call (-1) is at the front, so one refusal among the five
            // fails the step; otherwise the slowest call is at the back.
            const double worst = calls.front() < 0 ? -1 : calls.back();
            std::fprintf(stderr, "opened %d held %d: slowest call %.2f ms\n", step, held, worst);
            if (worst < 0 || worst > 100) break;
            // Reached only by steps that passed. The time is stored together with the count, so
            // both reported figures come from the same step.
            if (held > capacity) {
                capacity = held;
                at_capacity_ms = worst;
            }
        }
    }
    for (int fd : idle) ::close(fd);
    state.counters["idle_capacity"] = capacity;
    state.counters["slowest_call_ms"] = at_capacity_ms;
    state.counters["descriptors"] = static_cast<double>(descriptors);
}
BENCHMARK(BM_RemoteIdleCapacity)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
