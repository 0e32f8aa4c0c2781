// The media server's routes over loopback, with curl and raw sockets as clients.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <ctime>

#include <atomic>
#include <thread>

#include "tests/server/support.hpp"

using namespace elvoria;
using namespace elvoria::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Records what the dispatch answers without a socket, for client addresses that
// loopback cannot produce.
class Recorder final : public server::Response {
  public:
    // All three start calls below pass through here, so a status is recorded whichever way the
    // handler chooses to answer. A test that sees status 0 knows that nothing was sent.
    void send(int s, const server::Headers& h, std::string_view b) override {
        status = s;
        headers = h;
        body = std::string(b);
        begun = true;
    }
    // The start calls pass an empty body, so body afterwards holds just what write and write_file
    // append.
    void start_sized(int s, const server::Headers& h) override { send(s, h, {}); }
    void start_chunked(int s, const server::Headers& h) override { send(s, h, {}); }
    void start_stream(int s, const server::Headers& h) override { send(s, h, {}); }
    void write(std::string_view d) override { body += d; }
    // pread takes its own offset and leaves the descriptor's position alone. The buffer is sized
    // for len, but only the bytes really read are appended and counted; end of file and a read
    // error both give 0.
    std::uint64_t write_file(int fd, std::uint64_t off, std::uint64_t len) override {
        std::string buf(len, '\0');
        auto n = ::pread(fd, buf.data(), len, static_cast<off_t>(off));
        body.append(buf.data(), n > 0 ? static_cast<std::size_t>(n) : 0);
        return n > 0 ? static_cast<std::uint64_t>(n) : 0;
    }
    void finish() override {}
    void abandon() override {}
    bool started() const override { return begun; }
    int status = 0;
    server::Headers headers;
    std::string body;
    bool begun = false;
};

// Runs one request through a fresh handler on the calling thread, with any client address the test
// likes, and returns the status alone. The handler gets no second argument here, so it applies the
// default admission rule.
int answer(server::MediaServer& media, const std::string& ip, const std::string& target,
           const std::string& method = "GET") {
    server::MediaHandler handler(media);
    server::Request req;
    req.method = method;
    req.target = target;
    req.client_ip = ip;
    Recorder r;
    handler.handle(req, r);
    return r.status;
}

}  // namespace

TEST(MediaServer, FallsBackToAFreePortWhenTheConfiguredOneIsTaken) {
    // Port 0 lets the system pick a free port. The squatter stays alive through the test, so the
    // media server is asked for a port that is certainly in use.
    server::HttpServer squatter([](const server::Request&, server::Response&) {}, "0.0.0.0", 0);
    server::MediaServer media({}, squatter.port(), {}, {}, fs::temp_directory_path());
    EXPECT_NE(media.port(), squatter.port());
    EXPECT_GT(media.port(), 0);
    EXPECT_EQ(media.base_url(), "http://127.0.0.1:" + std::to_string(media.port()));
    // The argument replaces the host alone; the port is still the one really bound, not the one
    // configured.
    EXPECT_EQ(media.base_url("192.168.1.5"), "http://192.168.1.5:" + std::to_string(media.port()));
}

TEST(MediaServer, UrlBuilders) {
    Served s;
    const std::string base = s.media->base_url(), tok = s.media->token();
    // The upper-case extension must come out as .flac in the URL, and 96000 Hz with 24 bits is
    // what makes compat_url return an address.
    Json song{{"id", 12},
              {"path", "/music/Song.FLAC"},
              {"kind", "audio"},
              {"sample_rate", 96000},
              {"bits", 24}};
    Json plain{{"id", 13}, {"path", "/music/a.mp3"}};
    // Ids may be negative. A sid track is announced as .mp3 whatever its own file is called, since
    // a listener gets a conversion and not the file.
    Json sid{{"id", -4}, {"path", "/music/t.sid"}, {"kind", "sid"}};
    EXPECT_EQ(s.media->track_url(song), base + "/m/" + tok + "/track/12.flac");
    EXPECT_EQ(s.media->track_url(sid, "10.0.0.2"),
              "http://10.0.0.2:" + std::to_string(s.port()) + "/m/" + tok + "/track/-4.mp3");
    EXPECT_EQ(s.media->compat_url(song), base + "/m/" + tok + "/compat/12.flac");
    // Without a sample rate or bit depth in the entry there is no sign that a copy is needed, so
    // no URL is offered.
    EXPECT_EQ(s.media->compat_url(plain), std::nullopt);
    // The start second is cut to a whole number and never goes below zero: -3.7 becomes 0 and 61.9
    // becomes 61.
    EXPECT_EQ(s.media->pcm_url(plain, -3.7), base + "/m/" + tok + "/pcm/13/0.wav");
    EXPECT_EQ(s.media->pcm_url(plain, 61.9), base + "/m/" + tok + "/pcm/13/61.wav");
    EXPECT_EQ(s.media->cover_url(7), base + "/m/" + tok + "/cover/7");
    // Without a cover service there are no demo covers: retro tracks take the album's.
    EXPECT_EQ(s.media->track_cover_url(sid, 7), base + "/m/" + tok + "/cover/7");
    // With neither a demo cover nor an album id there is nothing to point at, so the result is
    // empty rather than a URL that would fail.
    EXPECT_EQ(s.media->track_cover_url(sid, std::nullopt), std::nullopt);
}

TEST(MediaServer, AdmissionDecidesBeforeAnythingElse) {
    Served s;
    s.add_file(1, "a.mp3", "mp3 bytes");
    int raised = 0;
    // Key and callback are both set, so a refused focus request below is refused for its address
    // and not for lack of a setup.
    s.media->set_focus_key("k3y");
    s.media->set_on_focus([&] { ++raised; });
    const std::string tok = s.media->token();
    // A public IPv4 address, the same one mapped into IPv6, a public IPv6 address and text that is
    // no address at all. The last must count as a stranger too.
    for (const char* ip : {"8.8.8.8", "::ffff:8.8.8.8", "2a00:1450::1", "garbage"}) {
        // Even /nothing answers 403 where an admitted client would get 404, which shows that the
        // address is judged before the path is looked at.
        for (const std::string& path :
             std::vector<std::string>{"/ui/", "/ui/index.html", "/app/focus/k3y",
                                      "/m/" + tok + "/track/1.mp3", "/nothing"})
            EXPECT_EQ(answer(*s.media, ip, path), 403) << ip << " " << path;
    }
    // A neighbour on the local network gets audio but neither the page nor the focus.
    for (const char* ip : {"192.168.1.20", "::ffff:192.168.1.20", "100.100.1.1"}) {
        EXPECT_EQ(answer(*s.media, ip, "/ui/"), 403) << ip;
        // The key is right here, yet the answer is the same 404 that a wrong key gets, so a
        // neighbour learns nothing about it.
        EXPECT_EQ(answer(*s.media, ip, "/app/focus/k3y"), 404) << ip;
        EXPECT_EQ(answer(*s.media, ip, "/m/" + tok + "/track/1.mp3"), 200) << ip;
    }
    // The count is checked before the loopback request, so a callback fired by one of the refused
    // requests cannot hide behind the expected one.
    EXPECT_EQ(raised, 0);
    EXPECT_EQ(answer(*s.media, "127.0.0.1", "/app/focus/k3y"), 204);
    EXPECT_EQ(raised, 1);
    // A handler opened to every client serves the page to the neighbour.
    server::MediaHandler open(*s.media, true);
    server::Request req{"GET", "/ui/", "192.168.1.20", {}, ""};
    Recorder r;
    open.handle(req, r);
    EXPECT_EQ(r.status, 200);
}

TEST(MediaServer, InterfacePageIsStampedAndFilesTyped) {
    Served s;
    // Four spellings of the same page: no final slash, a final slash, the file name, and doubled
    // slashes with a query string.
    for (const char* path : {"/ui", "/ui/", "/ui/index.html", "//ui//index.html?x=1"}) {
        auto f = curl(s.url(path));
        ASSERT_EQ(f.status, 200) << path;
        EXPECT_EQ(f.header("cache-control"), "no-store") << path;
        EXPECT_EQ(f.header("content-type"), "text/html; charset=utf-8");
        // The script reference gains a version stamp while the stylesheet link stays as written.
        EXPECT_NE(f.body.find("src=\"app.js?v="), std::string::npos) << f.body;
        EXPECT_NE(f.body.find("href=\"css/x.css\""), std::string::npos) << f.body;
    }
    auto js = curl(s.url("/ui/app.js"));
    EXPECT_EQ(js.status, 200);
    EXPECT_EQ(js.header("content-type"), "text/javascript; charset=utf-8");
    // no-cache lets the browser keep the script but makes it ask again before each use; the page
    // itself, under no-store, is not kept at all.
    EXPECT_EQ(js.header("cache-control"), "no-cache");
    EXPECT_EQ(js.body, "export {};\n");
    EXPECT_EQ(curl(s.url("/ui/css/x.css")).header("content-type"), "text/css; charset=utf-8");

    // The stamp follows the newest file directly in the folder.
    const std::time_t later = std::time(nullptr) + 3600;
    // The two entries are access time and modification time. One hour ahead makes app.js newer
    // than its neighbours, so the stamp has to be exactly this number of seconds.
    timespec times[2] = {{later, 0}, {later, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (s.web / "app.js").c_str(), times, 0), 0);
    auto stamped = curl(s.url("/ui/"));
    EXPECT_NE(stamped.body.find("src=\"app.js?v=" + std::to_string(later) + "\""),
              std::string::npos)
        << stamped.body;
}

TEST(MediaServer, NothingOutsideTheWebFolderIsReachable) {
    Served s;
    // The link sits inside the web folder but leads out of it. Its path holds no dots to reject,
    // so the place it resolves to has to be checked.
    fs::create_symlink(s.dir / "config.json", s.web / "link.json");
    fs::create_directories(s.web / "sub");
    // The list mixes plain and percent-encoded dots, slashes and backslashes, a double encoding
    // (%252e decodes once to %2e and must not be decoded again), folders, missing files, and NUL
    // bytes before and after a valid name. The encoded slash before etc/passwd would turn the
    // remainder into an absolute path.
    const char* paths[] = {
        "/ui/../config.json",
        "/ui/%2e%2e/config.json",
        "/ui/%2E%2E/config.json",
        "/ui/.%2e/config.json",
        "/ui/%2e./config.json",
        "/ui/..%2fconfig.json",
        "/ui/..%2Fconfig.json",
        "/ui/%2e%2e%2fconfig.json",
        "/ui/sub/../../config.json",
        "/ui/sub/%2e%2e/%2e%2e/config.json",
        "/ui/..\\config.json",
        "/ui/%2e%2e%5cconfig.json",
        "/ui/%252e%252e/config.json",
        "/ui/link.json",
        "/ui/sub",
        "/ui/sub/",
        "/ui/missing.js",
        "/ui/%00index.html",
        "/ui/index.html%00.js",
        "/ui/"
        "%2F"
        "etc/passwd",
        "/ui/..",
    };
    for (const char* p : paths) {
        // Sent over a raw socket because curl tidies dot segments before sending:
        // /ui/../config.json would leave it as /config.json and never test the server.
        std::string out = raw_request(s.port(), get_text(p));
        auto f = parse_response(out);
        EXPECT_EQ(f.status, 404) << p;
        // The status alone is not enough; the whole raw answer, headers included, must be free of
        // the file's text.
        EXPECT_EQ(out.find("secret"), std::string::npos) << p;
    }
}

TEST(MediaServer, TrackRouteNamesTracksByIdOnly) {
    Served s;
    const std::string content = bytes_pattern(1000);
    s.add_file(12, "Song.mp3", content);
    s.add_file(-4, "outside.ogg", "ogg!");
    // Id 20 is in the catalogue but its file does not exist, so the lookup succeeds and opening
    // the file is what fails.
    s.add(20, Json{{"path", (s.dir / "music" / "gone.mp3").string()}, {"kind", "audio"}});
    // The extension in the URL is decoration: each form finds track 12, and the content type comes
    // from the real .mp3 file.
    for (const char* name : {"12.mp3", "12", "12.wav", "12.flac"}) {
        auto f = curl(s.m(std::string("track/") + name));
        EXPECT_EQ(f.status, 200) << name;
        EXPECT_EQ(f.body, content) << name;
        EXPECT_EQ(f.header("content-type"), "audio/mpeg");
        EXPECT_EQ(f.header("accept-ranges"), "bytes");
        EXPECT_EQ(f.header("content-length"), "1000");
    }
    auto outside = curl(s.m("track/-4.mp3"));
    EXPECT_EQ(outside.status, 200);
    EXPECT_EQ(outside.body, "ogg!");
    EXPECT_EQ(outside.header("content-type"), "audio/ogg");

    const std::string tok = s.media->token();
    std::string wrong = tok;
    // Swaps the first character for a different one and keeps the length, so this token can be
    // turned down only by its content.
    wrong[0] = wrong[0] == 'A' ? 'B' : 'A';
    // Covers malformed and unknown ids, a number of too many digits, negative and seven-digit
    // start seconds, extra path parts, and tokens that are altered, shortened, lengthened, not
    // ASCII or not valid UTF-8. The focus, live and cover paths fail because this server was given
    // no key, feed or cover provider.
    const std::string refused[] = {
        s.m("track/abc.mp3"),
        s.m("track/99.mp3"),
        s.m("track/20.mp3"),
        s.m("track/1234567890123.mp3"),
        s.m("track/12/extra"),
        s.m("pcm/12/-5.wav"),
        s.m("pcm/12/1234567.wav"),
        s.m("other/12"),
        s.url("/m/" + wrong + "/track/12.mp3"),
        s.url("/m/%C3%A9t%C3%A9/track/12.mp3"),
        s.url("/m/%FF%FE/track/12"),
        s.url("/m/" + tok.substr(1) + "/track/12.mp3"),
        s.url("/m/" + tok + "x/track/12.mp3"),
        s.url("/m/" + tok),
        s.url("/"),
        s.url("/app/focus/anything"),
        s.url("/live/" + tok + "/1.mp3"),
        s.m("cover/1"),
        s.m("tcover/1"),
    };
    for (const auto& url : refused) {
        auto f = curl(url);
        // Each refusal looks alike, an empty 404 that is not cached, so a client cannot tell a
        // wrong token from an unknown track.
        EXPECT_EQ(f.status, 404) << url;
        EXPECT_EQ(f.header("content-length"), "0") << url;
        EXPECT_EQ(f.header("cache-control"), "no-store") << url;
        EXPECT_TRUE(f.body.empty()) << url;
    }
}

TEST(MediaServer, ByteRangesOverCurl) {
    Served s;
    const std::string content = bytes_pattern(1000);
    s.add_file(1, "a.flac", content);
    s.add_file(2, "empty.mp3", "");
    // start and end are the inclusive offsets expected in Content-Range. For 1000 bytes, -500
    // means the last 500, hence 500 to 999; -5000 asks for more than there is and is cut to start
    // at 0; 0-99999 is cut to end at 999.
    struct Case {
        const char* range;
        int status;
        std::size_t start, end;
    } cases[] = {
        {"0-", 206, 0, 999},      {"-500", 206, 500, 999},    {"-5000", 206, 0, 999},
        {"0-99999", 206, 0, 999}, {"100-199", 206, 100, 199},
    };
    for (auto c : cases) {
        auto f = curl(s.m("track/1.flac"), {"-H", std::string("Range: bytes=") + c.range});
        EXPECT_EQ(f.status, c.status) << c.range;
        EXPECT_EQ(f.header("content-range"),
                  "bytes " + std::to_string(c.start) + "-" + std::to_string(c.end) + "/1000");
        // Both ends count, hence the + 1: 100-199 is 199 - 100 + 1 = 100 bytes.
        EXPECT_EQ(f.body, content.substr(c.start, c.end - c.start + 1)) << c.range;
        EXPECT_EQ(f.header("content-type"), "audio/flac");
    }
    // A reversed range, one without bounds, several ranges and an unknown unit are ignored rather
    // than refused, so the client gets the whole file with 200.
    for (const char* whole : {"bytes=500-100", "bytes=-", "bytes=0-1,5-6", "items=0-5"}) {
        auto f = curl(s.m("track/1.flac"), {"-H", std::string("Range: ") + whole});
        EXPECT_EQ(f.status, 200) << whole;
        EXPECT_EQ(f.body, content) << whole;
        EXPECT_FALSE(f.has("content-range")) << whole;
    }
    // These are well formed but select no byte: the last valid offset is 999, and -0 asks for the
    // final zero bytes. The 416 states the real size so that the client can correct itself.
    for (const char* bad : {"bytes=1000-", "bytes=-0", "bytes=1000-,2000-"}) {
        auto f = curl(s.m("track/1.flac"), {"-H", std::string("Range: ") + bad});
        EXPECT_EQ(f.status, 416) << bad;
        EXPECT_EQ(f.header("content-range"), "bytes */1000") << bad;
        EXPECT_EQ(f.header("content-length"), "0");
        EXPECT_FALSE(f.has("content-type")) << bad;
    }
    auto empty = curl(s.m("track/2.mp3"));
    EXPECT_EQ(empty.status, 200);
    EXPECT_EQ(empty.header("content-length"), "0");
    EXPECT_TRUE(empty.body.empty());
    // An empty file has no byte to select, so even the open range from 0 is refused, while the
    // plain request above succeeds with length 0.
    for (const char* any : {"bytes=0-", "bytes=-1"}) {
        auto f = curl(s.m("track/2.mp3"), {"-H", std::string("Range: ") + any});
        EXPECT_EQ(f.status, 416);
        EXPECT_EQ(f.header("content-range"), "bytes */0");
    }
}

TEST(MediaServer, TracksCanBeRevalidatedAndResumed) {
    Served s;
    const std::string content = bytes_pattern(1000);
    auto path = s.add_file(1, "a.flac", content);
    auto first = curl(s.m("track/1.flac"));
    ASSERT_EQ(first.status, 200);
    const std::string etag = first.header("etag"), modified = first.header("last-modified");
    ASSERT_FALSE(etag.empty());
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // HTTP dates carry whole seconds, so the comparison uses tv_sec and leaves the nanoseconds
    // out.
    EXPECT_EQ(server::parse_http_date(modified), st.st_mtim.tv_sec) << modified;

    auto same = curl(s.m("track/1.flac"), {"-H", "If-None-Match: " + etag});
    EXPECT_EQ(same.status, 304);
    EXPECT_TRUE(same.body.empty());
    // The 304 repeats the tag so the client can go on using it for its stored copy.
    EXPECT_EQ(same.header("etag"), etag);
    EXPECT_EQ(curl(s.m("track/1.flac"), {"-H", "If-Modified-Since: " + modified}).status, 304);
    // A tag that does not match, or a date older than the file, means the client's copy is out of
    // date, so the body is sent again.
    EXPECT_EQ(curl(s.m("track/1.flac"), {"-H", "If-None-Match: \"other\""}).status, 200);
    EXPECT_EQ(curl(s.m("track/1.flac"), {"-H", "If-Modified-Since: Thu, 01 Jan 1970 00:00:00 GMT"})
                  .status,
              200);

    // If-Range honours the range only if the validator proves the file unchanged. The current tag
    // or date gives 206; a foreign tag gives the whole file, and so does the weak W/ form, because
    // joining byte ranges needs a strong match.
    struct Case {
        std::string if_range;
        int status;
    } resumes[] = {{etag, 206}, {modified, 206}, {"\"other\"", 200}, {"W/" + etag, 200}};
    for (const auto& c : resumes) {
        auto f = curl(s.m("track/1.flac"),
                      {"-H", "Range: bytes=100-199", "-H", "If-Range: " + c.if_range});
        EXPECT_EQ(f.status, c.status) << c.if_range;
        EXPECT_EQ(f.body, c.status == 206 ? content.substr(100, 100) : content) << c.if_range;
    }

    // A rewritten file is another file to the client that held the first.
    const std::string changed = bytes_pattern(1200);
    write_text(path, changed);
    auto now = curl(s.m("track/1.flac"), {"-H", "If-None-Match: " + etag});
    EXPECT_EQ(now.status, 200);
    EXPECT_NE(now.header("etag"), etag);
    auto stale =
        curl(s.m("track/1.flac"), {"-H", "Range: bytes=100-199", "-H", "If-Range: " + etag});
    // Sending bytes 100-199 of the new file would let the client splice them onto the old one, so
    // a stale tag gets the new file in full.
    EXPECT_EQ(stale.status, 200);
    EXPECT_EQ(stale.body, changed);
}

TEST(MediaServer, HeadGivesGetsHeadersWithoutBody) {
    Served s;
    s.add_file(1, "a.mp3", bytes_pattern(5000));
    // The second round compares partial answers: from byte 10 of 5000, HEAD must announce the same
    // 4990 bytes as GET.
    for (std::vector<std::string> extra :
         {std::vector<std::string>{}, {"-H", "Range: bytes=10-"}}) {
        auto get = curl(s.m("track/1.mp3"), extra);
        extra.push_back("-I");
        auto head = curl(s.m("track/1.mp3"), extra);
        EXPECT_EQ(head.status, get.status);
        // The complete header sets are compared, so a header that only one of the two methods
        // sends fails the test.
        EXPECT_EQ(head.headers, get.headers);
        EXPECT_TRUE(head.body.empty());
    }
    // A HEAD is followed on the same connection by a GET with its body intact.
    int fd = connect_loopback(s.port());
    std::string target = "/m/" + s.media->token() + "/track/1.mp3";
    // Both requests leave in one write, so the second is already waiting when the first is
    // answered. Connection: close on the GET is what lets read_until_close come to an end.
    send_text(fd, "HEAD " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\nGET " + target +
                      " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    std::string out = read_until_close(fd);
    ::close(fd);
    // Starting at offset 10 skips the status line of the HEAD answer at offset 0 and finds that of
    // the GET.
    auto second = out.find("HTTP/1.1 200", 10);
    ASSERT_NE(second, std::string::npos) << out.substr(0, 300);
    EXPECT_EQ(parse_response(out.substr(second)).body, bytes_pattern(5000));
}

TEST(MediaServer, ConnectionsAreKeptAlive) {
    Served s;
    s.add_file(1, "a.mp3", "one");
    s.add_file(2, "b.mp3", "two");
    util::RunOptions o;
    o.timeout = 30s;
    // One curl process fetches three URLs and reuses its connection if the server keeps it open.
    // The -v notes on stderr are the evidence checked below.
    auto r = util::run({"curl", "-sv", "--noproxy", "*", s.m("track/1.mp3"), s.m("track/2.mp3"),
                        s.url("/ui/app.js")},
                       o);
    EXPECT_EQ(r.out, "onetwoexport {};\n");
    EXPECT_NE(r.err.find("Re-using existing connection"), std::string::npos) << r.err;
    // First and last position being equal means the message does not appear twice, so no
    // connection was dropped between the requests.
    EXPECT_EQ(r.err.find("Closing connection"), r.err.rfind("Closing connection"));
}

TEST(MediaServer, OtherMethodsAndOversizedRequests) {
    Served s;
    s.add_file(1, "a.mp3", "abc");
    // The track exists, so the 501 is due to the method and not to the path.
    for (const char* method : {"DELETE", "PUT", "POST", "OPTIONS"}) {
        auto f = curl(s.m("track/1.mp3"), {"-X", method});
        EXPECT_EQ(f.status, 501) << method;
        EXPECT_TRUE(f.body.empty());
    }
    // A single header of 65536 bytes goes over the limit and gets 431; the line without target or
    // version below it gets 400.
    std::string huge =
        "GET /ui/ HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(64 * 1024, 'a') + "\r\n\r\n";
    EXPECT_EQ(parse_response(raw_request(s.port(), huge)).status, 431);
    EXPECT_EQ(parse_response(raw_request(s.port(), "NONSENSE\r\n\r\n")).status, 400);
    // The server still answers afterwards.
    EXPECT_EQ(curl(s.m("track/1.mp3")).body, "abc");
}

TEST(MediaServer, FocusRoute) {
    Served s;
    // Atomic because the callback runs while the server handles a request, not on the thread that
    // reads the count.
    std::atomic<int> raised{0};
    // Without a key nothing is accepted.
    EXPECT_EQ(curl(s.url("/app/focus/abc")).status, 404);
    s.media->set_focus_key("abc");
    EXPECT_EQ(curl(s.url("/app/focus/abc")).status, 404);  // no callback yet
    s.media->set_on_focus([&] { ++raised; });
    auto f = curl(s.url("/app/focus/abc"));
    EXPECT_EQ(f.status, 204);
    EXPECT_FALSE(f.has("content-length"));
    EXPECT_EQ(raised.load(), 1);
    // HEAD raises the window just as GET does, hence the count of 2.
    EXPECT_EQ(curl(s.url("/app/focus/abc"), {"-I"}).status, 204);
    EXPECT_EQ(raised.load(), 2);
    // Near misses: a wrong last letter, a prefix, an extra part and no key at all. %61bc%00
    // decodes to abc plus a NUL byte, which a comparison stopping at the NUL would accept.
    for (const char* bad : {"/app/focus/abd", "/app/focus/ab", "/app/focus/abc/x", "/app/focus",
                            "/app/focus/%61bc%00"})
        EXPECT_EQ(curl(s.url(bad)).status, 404) << bad;
    EXPECT_EQ(raised.load(), 2);
    // A failing callback still answers.
    s.media->set_on_focus([] { throw std::runtime_error("no window"); });
    // The exception is swallowed on the way, so the client still gets its 204 and the server
    // carries on.
    EXPECT_EQ(curl(s.url("/app/focus/abc")).status, 204);
}

namespace {

// Knows one album cover, id 7, and one track cover, id 3; other ids give nothing, which the routes
// turn into 404. The test keeps its own pointer to it, to read last_wait and flip demo while the
// server runs.
class FakeCovers final : public server::CoverProvider {
  public:
    std::optional<server::Image> get(std::int64_t id, std::chrono::milliseconds wait) override {
        // Keeps the patience the route asked for, so the test can check the 8000 ms below.
        last_wait = wait;
        if (id != 7) return std::nullopt;
        return server::Image{"JPEGDATA", "image/jpeg"};
    }
    std::optional<server::Image> get_track(std::int64_t id, std::chrono::milliseconds) override {
        if (id != 3) return std::nullopt;
        return server::Image{"PNG", "image/png"};
    }
    bool demo_enabled() override { return demo; }
    bool demo = true;
    std::chrono::milliseconds last_wait{0};
};

}  // namespace

TEST(MediaServer, CoverRoutes) {
    auto covers = std::make_shared<FakeCovers>();
    Served s(covers);
    auto album = curl(s.m("cover/7"));
    EXPECT_EQ(album.status, 200);
    EXPECT_EQ(album.body, "JPEGDATA");
    EXPECT_EQ(album.header("content-type"), "image/jpeg");
    EXPECT_EQ(album.header("cache-control"), "max-age=86400");
    EXPECT_EQ(covers->last_wait, std::chrono::milliseconds(8000));
    // An extension after the id is accepted and ignored, here as in tcover/3.png.
    EXPECT_EQ(curl(s.m("cover/7.jpg")).status, 200);
    EXPECT_EQ(curl(s.m("cover/8")).status, 404);
    auto track = curl(s.m("tcover/3.png"));
    EXPECT_EQ(track.body, "PNG");
    EXPECT_EQ(track.header("cache-control"), "max-age=3600");
    EXPECT_EQ(curl(s.m("tcover/4")).status, 404);

    Json sid{{"id", 3}, {"kind", "sid"}, {"path", "/x.sid"}};
    Json song{{"id", 4}, {"kind", "audio"}, {"path", "/x.mp3"}};
    const std::string base = s.media->base_url() + "/m/" + s.media->token();
    // A retro track gets its own cover while demo covers are enabled, an ordinary one the album's.
    // Turning demo off changes the next URL at once, so the setting is asked for on each call.
    EXPECT_EQ(s.media->track_cover_url(sid, 7), base + "/tcover/3");
    EXPECT_EQ(s.media->track_cover_url(song, 7), base + "/cover/7");
    covers->demo = false;
    EXPECT_EQ(s.media->track_cover_url(sid, 7), base + "/cover/7");
}
