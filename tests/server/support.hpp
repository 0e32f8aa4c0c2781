/*
 * Builds both ends of a server test. Served writes a small web folder, answers track lookups from
 * a map and runs a MediaServer on top; curl or plain sockets then send it requests. Replies are
 * either handed back as raw text or pass through parse_response and come out as a Fetched. The
 * connect helpers return a bare descriptor that the caller closes, with a receive time-out so that
 * a silent server ends a read instead of hanging the test. Failed connects and sends throw, while
 * a reply cut short is returned as far as it came.
 */
#pragma once
// Fixtures for the media server tests: audio files written with libsndfile, a
// server over in-memory track records, and real clients (curl, raw sockets).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sndfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "elvoria/server/media_server.hpp"
#include "elvoria/util/process.hpp"
#include "tests/support/temp_dir.hpp"

namespace elvoria::testing {

// Writes `frames` frames; sample(frame, channel) gives values in [-1, 1].
inline void write_audio(const std::filesystem::path& path, int format, int rate, int channels,
                        long frames, const std::function<double(long, int)>& sample) {
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = format;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    // With no handle to ask, a null argument makes libsndfile report why the last open failed.
    if (!f) throw std::runtime_error(std::string("sf_open: ") + sf_strerror(nullptr));
    std::vector<double> block;
    for (long done = 0; done < frames;) {
        // Blocks bound the memory used: 20000 frames go out as 8192, 8192 and 3616.
        long n = std::min<long>(frames - done, 8192);
        // Samples are interleaved, frame i of channel c at i * channels + c. The callback gets
        // done + i, the frame's number in the whole file, so a wave runs on unbroken across
        // blocks.
        block.resize(static_cast<std::size_t>(n * channels));
        for (long i = 0; i < n; ++i)
            for (int c = 0; c < channels; ++c)
                block[static_cast<std::size_t>(i * channels + c)] = sample(done + i, c);
        sf_writef_double(f, block.data(), n);
        done += n;
    }
    sf_close(f);
}

// Channel 0 sounds at 440 Hz and channel 1 at 550 Hz, so swapped or mixed channels can be told
// apart. The rate must match the one given to write_audio, or the pitch shifts.
inline double tone(long frame, int channel, int rate = 44100) {
    return 0.5 * std::sin(2 * M_PI * (440.0 + 110 * channel) * static_cast<double>(frame) / rate);
}

inline std::string bytes_pattern(std::size_t n) {
    std::string s(n, '\0');
    // i * 131 alone would repeat every 256 bytes; i / 251 shifts it, so byte 0 is 0 but byte 256
    // is 1 and a range taken at the wrong offset shows. The whole pattern does repeat after 251 *
    // 256 = 64256 bytes.
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 251) & 0xff);
    return s;
}

struct Fetched {
    int status = 0;
    std::map<std::string, std::string> headers;  // lower-case names
    std::string body;
    // Set by curl() only; answers read from a socket leave it 0.
    int exit_code = 0;
    bool has(const std::string& name) const { return headers.count(name) > 0; }
    // An absent header and an empty one both give ""; has() tells them apart.
    std::string header(const std::string& name) const {
        auto it = headers.find(name);
        return it == headers.end() ? "" : it->second;
    }
};

inline Fetched parse_response(const std::string& text) {
    Fetched f;
    // Without a blank line the whole text counts as the head and the body stays empty, so a
    // cut-off answer still yields its status and the headers that arrived.
    auto end = text.find("\r\n\r\n");
    std::string head = text.substr(0, end);
    f.body = end == std::string::npos ? "" : text.substr(end + 4);
    std::size_t pos = 0;
    bool first = true;
    while (pos <= head.size()) {
        auto nl = head.find("\r\n", pos);
        std::string line = head.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        if (first) {
            // In "HTTP/1.1 206" the digits sit at offsets 9 to 11, hence at least 12 characters; a
            // shorter first line leaves the status 0.
            if (line.size() >= 12) f.status = std::stoi(line.substr(9, 3));
            first = false;
        } else if (auto colon = line.find(':'); colon != std::string::npos) {
            std::string name = line.substr(0, colon);
            for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            std::string value = line.substr(colon + 1);
            while (!value.empty() && value.front() == ' ') value.erase(0, 1);
            // A header sent twice keeps its last value.
            f.headers[name] = value;
        }
        if (nl == std::string::npos) break;
        pos = nl + 2;
    }
    return f;
}

// curl as a client; the response is what curl printed with -i (the last one).
inline Fetched curl(const std::string& url, std::vector<std::string> extra = {}) {
    // --path-as-is stops curl from folding "/../" away, so such paths reach the server as written;
    // --noproxy keeps proxy settings in the environment out of the test.
    std::vector<std::string> argv{"curl",      "-s", "-i",         "--path-as-is",
                                  "--noproxy", "*",  "--max-time", "20"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(url);
    util::RunOptions o;
    // Longer than curl's own 20 seconds, so a stalled transfer normally ends with curl's exit code
    // and not by being cut off here.
    o.timeout = std::chrono::seconds(30);
    auto r = util::run(argv, o);
    Fetched f = parse_response(r.out);
    f.exit_code = r.exit_code;
    return f;
}

// `source`, when given, is the loopback address the connection comes from.
inline int connect_loopback(int port, const char* source = nullptr, int timeout_s = 5) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (source) {
        sockaddr_in local{};
        // The port stays 0, so the kernel picks a free one and only the address is fixed.
        local.sin_family = AF_INET;
        ::inet_pton(AF_INET, source, &local.sin_addr);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
            ::close(fd);
            throw std::runtime_error("bind failed");
        }
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        throw std::runtime_error("connect failed");
    }
    // The limit holds for each recv, not for the whole exchange, and does not cover the connect
    // above.
    timeval tv{};
    tv.tv_sec = timeout_s;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
}

inline void send_text(int fd, const std::string& text) {
    std::size_t off = 0;
    while (off < text.size()) {
        // send may take only part of the text, so the loop goes on from off. MSG_NOSIGNAL turns a
        // connection closed by the peer into an error; otherwise SIGPIPE would end the test
        // process.
        ssize_t n = ::send(fd, text.data() + off, text.size() - off, MSG_NOSIGNAL);
        if (n <= 0) throw std::runtime_error("send failed");
        off += static_cast<std::size_t>(n);
    }
}

// Everything the server sends until it closes (or stays silent for the time-out).
inline std::string read_until_close(int fd, std::size_t limit = 64u << 20) {
    std::string out;
    char buf[65536];
    // Checked between reads, so the result can pass the limit by part of one buffer.
    while (out.size() < limit) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

// One raw exchange on a fresh connection.
inline std::string raw_request(int port, const std::string& text) {
    int fd = connect_loopback(port);
    send_text(fd, text);
    // The request should ask for "Connection: close", as get_text does; on a connection kept open
    // this waits out the time-out.
    std::string out = read_until_close(fd);
    ::close(fd);
    return out;
}

// Moves the calling process into a network namespace of its own, where `address`
// (a public one) sits on the loopback interface: a client from the public internet
// that never leaves the machine. False when that is not permitted.
inline bool enter_private_net(const std::string& address) {
    // Sockets opened and threads started earlier stay in the old namespace, so this comes before
    // the server starts. Nothing here moves back.
    if (::unshare(CLONE_NEWNET) != 0) return false;
    util::RunOptions o;
    o.timeout = std::chrono::seconds(10);
    // A new namespace starts with its loopback interface down. If either command fails the result
    // is false, though the move has already happened.
    return util::run({"ip", "link", "set", "lo", "up"}, o).exit_code == 0 &&
           util::run({"ip", "addr", "add", address + "/32", "dev", "lo"}, o).exit_code == 0;
}

// A connection from `source` to `target`, both local addresses.
inline int connect_between(const std::string& source, const std::string& target, int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, source.c_str(), &local.sin_addr);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, target.c_str(), &a.sin_addr);
    // Binding first fixes the address the server sees as its client; connect alone would let the
    // kernel choose it.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        throw std::runtime_error("connect failed");
    }
    timeval tv{};
    tv.tv_sec = 5;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
}

// Reads exactly one response (its Content-Length) from a kept-alive connection.
inline Fetched read_one(int fd) {
    std::string text;
    char buf[65536];
    for (;;) {
        auto end = text.find("\r\n\r\n");
        if (end != std::string::npos) {
            Fetched head = parse_response(text.substr(0, end + 4));
            const std::size_t want =
                head.has("content-length") ? std::stoul(head.header("content-length")) : 0;
            // With a 120-byte head, blank line included, and a length of 30, this waits for 150
            // bytes. Bytes beyond those are dropped, so use InStep when answers may arrive
            // together.
            if (text.size() >= end + 4 + want)
                return parse_response(text.substr(0, end + 4 + want));
        }
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return parse_response(text);
        text.append(buf, static_cast<std::size_t>(n));
    }
}

// Answers read one after another from one connection, keeping whatever came after an
// answer for the next: a head sent twice, or a body longer than announced, shows up
// in the answer that follows.
struct InStep {
    // Borrowed: the struct never closes it.
    int fd;
    std::string rest;
    // A HEAD answer announces the GET's length but carries no body.
    Fetched next(bool head) {
        char buf[65536];
        for (;;) {
            auto end = rest.find("\r\n\r\n");
            if (end != std::string::npos) {
                Fetched got_head = parse_response(rest.substr(0, end + 4));
                // The flag must match the request: a HEAD answer read with false would wait for a
                // body that never comes, or take the next answer for it.
                const std::size_t want = head || !got_head.has("content-length")
                                             ? 0
                                             : std::stoul(got_head.header("content-length"));
                if (rest.size() >= end + 4 + want) {
                    Fetched got = parse_response(rest.substr(0, end + 4 + want));
                    // What is left opens the next answer. Two surplus body bytes "xx" make its
                    // first line "xxHTTP/1.1 200", where the status is read from "1 2" and comes
                    // out as 1.
                    rest.erase(0, end + 4 + want);
                    return got;
                }
            }
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) {
                Fetched got = parse_response(rest);
                rest.clear();
                return got;
            }
            rest.append(buf, static_cast<std::size_t>(n));
        }
    }
};

inline std::string get_text(const std::string& target, const std::string& method = "GET") {
    return method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
}

// A media server over a table of track records kept by the test.
class Served {
  public:
    // `music_folders`, when given, confines library tracks to them.
    Served(std::shared_ptr<server::CoverProvider> covers = {},
           std::shared_ptr<server::RendererService> renderer = {},
           server::FolderReader music_folders = {})
        : web(dir / "web") {
        std::filesystem::create_directories(web);
        // Lies beside the web folder, not in it, so a request that returns it has climbed out of
        // the folder being served.
        write_text(dir / "config.json", "{\"secret\": true}");
        write_text(web / "index.html",
                   "<html><script src=\"app.js\"></script><link href=\"css/x.css\"></html>");
        write_text(web / "app.js", "export {};\n");
        write_text(web / "css" / "x.css", "body{}\n");
        media = std::make_unique<server::MediaServer>(
            [this](std::int64_t id) -> std::optional<Json> {
                // The lock lets a test change tracks while the server runs; the record is copied
                // before the lock is released.
                std::lock_guard lock(mutex);
                auto it = tracks.find(id);
                if (it == tracks.end()) return std::nullopt;
                return it->second;
            },
            0, std::move(covers), std::move(renderer), web, std::move(music_folders));
        media->start();
    }
    ~Served() { media->stop(); }

    void add(std::int64_t id, Json track) {
        // Overrides any id already in the record. Adding an id again replaces its track.
        track["id"] = id;
        std::lock_guard lock(mutex);
        tracks[id] = std::move(track);
    }
    std::filesystem::path add_file(std::int64_t id, const std::string& name,
                                   const std::string& content, const std::string& kind = "audio") {
        auto p = dir / "music" / name;
        write_text(p, content);
        add(id, Json{{"path", p.string()}, {"kind", kind}});
        return p;
    }
    std::string url(const std::string& path) const { return media->base_url() + path; }
    std::string m(const std::string& rest) const {
        return url("/m/" + media->token() + "/" + rest);
    }
    int port() const { return media->port(); }

    // Order matters: web is built from dir, and media comes last so that it is destroyed before
    // the mutex and tracks its lookup uses.
    TempDir dir;
    std::filesystem::path web;
    std::mutex mutex;
    std::map<std::int64_t, Json> tracks;
    std::unique_ptr<server::MediaServer> media;
};

}  // namespace elvoria::testing
