// The remote-access server over loopback: pairing, remote calls and every refusal.
#include "elvoria/remote/remote_access.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "elvoria/api/api.hpp"
#include "elvoria/api/decorate.hpp"
#include "elvoria/core/config.hpp"
#include "elvoria/core/debuglog.hpp"
#include "elvoria/library/library.hpp"
#include "elvoria/library/sqlite.hpp"
#include "elvoria/server/http_core.hpp"
#include "tests/server/support.hpp"
#include "tests/support/processes.hpp"

using namespace elvoria;
using elvoria::testing::curl;
using elvoria::testing::Fetched;
using elvoria::testing::read_text;
using elvoria::testing::write_text;
using namespace std::chrono_literals;

namespace {

// Records what a handler answers, for requests from addresses loopback cannot fake.
class Recorded : public server::Response {
  public:
    int status = 0;
    std::string body;
    // Copies the body because the view may not outlive the call.
    void send(int s, const server::Headers&, std::string_view b) override {
        status = s;
        body = std::string(b);
        started_ = true;
    }
    // The three `start_` variants keep only the status; a body that follows them arrives through
    // `write`.
    void start_sized(int s, const server::Headers&) override { status = s, started_ = true; }
    void start_chunked(int s, const server::Headers&) override { status = s, started_ = true; }
    void start_stream(int s, const server::Headers&) override { status = s, started_ = true; }
    void write(std::string_view d) override { body += d; }
    // File contents are not captured, so a test that serves a file through this class can judge
    // only the status.
    std::uint64_t write_file(int, std::uint64_t, std::uint64_t) override { return 0; }
    void finish() override {}
    void abandon() override {}
    bool started() const override { return started_; }

  private:
    bool started_ = false;
};

// Runs the whole chain in one process: library, media server, API and remote server, on a
// temporary directory. Each is built with references or pointers to earlier ones, so the
// declaration order also gives a valid order of destruction.
struct Remote : ::testing::Test {
    elvoria::testing::TempDir dir;
    Config config{dir / "config.json"};
    std::unique_ptr<library::Library> lib;
    std::unique_ptr<server::MediaServer> media;
    std::unique_ptr<api::Api> api;
    std::unique_ptr<remote::RemoteAccess> remote;
    std::chrono::steady_clock::time_point mono{};

    void SetUp() override {
        write_text(dir / "web" / "index.html", "<html></html>");
        // Opening the library comes first, because the insert below needs its tables to exist. The
        // inner scope then closes the second connection before the albums are rebuilt.
        lib = std::make_unique<library::Library>(dir / "library.db");
        {
            library::sql::Db db(dir / "library.db");
            db.exec(
                "INSERT INTO tracks (id, path, mtime, title, artist, album_artist, album, "
                "album_key, "
                "duration, added_at, kind, codec) VALUES (1, '/m/a.mp3', 1, 'Été', 'Art', 'Art', "
                "'Alb', "
                "'art' || char(31) || 'alb', 10, 1, 'audio', 'MP3')");
        }
        // The track was inserted behind the library's back, so the albums must be derived from it
        // here, or the `albums` call would have nothing to list.
        lib->rebuild_albums();
        auto* l = lib.get();
        media = std::make_unique<server::MediaServer>([l](std::int64_t id) { return l->track(id); },
                                                      0, nullptr, nullptr, dir / "web");
        media->start();
        api = std::make_unique<api::Api>(config, dir / "debug.log",
                                         api::Services{lib.get(), media.get(), nullptr, nullptr});
        // A value the phone must not see: the `init` answer is checked later for the absence of
        // this key.
        config.set("music_folders", Json::array({"/secret/music"}));
        remote::RemoteOptions options;
        options.host = "127.0.0.1";
        options.towards_internet = [] { return std::nullopt; };
        // Codes expire by this clock, so tests add seconds to `mono` instead of waiting ten
        // minutes.
        options.monotonic = [this] { return mono; };
        remote = std::make_unique<remote::RemoteAccess>(config, *api, *media, options);
        remote->start(elvoria::testing::free_port());
        debuglog::configure(dir / "debug.log", true);
    }
    // The remote server goes first because it uses the media server. Some tests have already
    // stopped it themselves, so `stop` has to accept a second call.
    void TearDown() override {
        debuglog::configure(dir / "debug.log", false);
        remote->stop();
        media->stop();
    }

    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(*remote->port()) + path;
    }
    // `--data-binary` sends the body byte for byte; plain `-d` would strip newlines when reading
    // from a file. Extra curl arguments go last.
    Fetched post(const std::string& path, const std::string& body,
                 std::vector<std::string> extra = {}) {
        std::vector<std::string> args{"-X", "POST", "--data-binary",
                                      body, "-H",   "Content-Type: application/json"};
        args.insert(args.end(), extra.begin(), extra.end());
        return curl(url(path), args);
    }
    Fetched pair(const std::string& code, const std::string& name = "Phone") {
        return post("/remote/pair", Json{{"code", code}, {"name", name}}.dump());
    }
    // An empty token still sends the header, as "Bearer " with nothing after it, which differs
    // from a call with no header at all.
    Fetched rpc(const std::string& method, const Json& args, const std::string& token) {
        return post("/remote/rpc/" + method, args.dump(), {"-H", "Authorization: Bearer " + token});
    }
    // Pairs over HTTP and spends the code it asked for, so a test that needs another device must
    // request a new one. The check is `EXPECT_EQ` because the fatal `ASSERT_` macros cannot be
    // used in a function that returns a value.
    std::string paired_token() {
        std::string code = remote->new_code()["code"];
        auto r = pair(code);
        EXPECT_EQ(r.status, 200) << r.body;
        return Json::parse(r.body)["token"];
    }
    static std::string other(const std::string& code) {
        return code == "000000" ? "000001" : "000000";
    }
};

TEST_F(Remote, PairedPhoneCallsTheApiWithRelativeAddresses) {
    std::string token = paired_token();
    ASSERT_EQ(token.size(), 43u);

    Fetched albums = rpc("albums", Json::array(), token);
    EXPECT_EQ(albums.status, 200);
    EXPECT_EQ(albums.header("content-type"), "application/json; charset=utf-8");
    EXPECT_EQ(albums.header("cache-control"), "no-store");
    Json list = Json::parse(albums.body);
    ASSERT_EQ(list.size(), 1u);
    // `rfind(prefix, 0) == 0` means "starts with": the search may match at position 0 only. The
    // cover address must therefore begin with a slash and not with a scheme and host.
    EXPECT_EQ(list[0]["cover"].get<std::string>().rfind("/m/" + media->token() + "/cover/", 0), 0u);

    // Non-ASCII text goes out as UTF-8, not escaped; the PC's address never appears.
    Fetched album = rpc("album", Json::array({list[0]["id"]}), token);
    EXPECT_NE(album.body.find("Été"), std::string::npos);
    EXPECT_EQ(album.body.find("127.0.0.1"), std::string::npos);
    EXPECT_EQ(Json::parse(album.body)["tracks"][0]["url"].get<std::string>().rfind("/m/", 0), 0u);

    Json init = Json::parse(rpc("init", Json::array(), token).body);
    EXPECT_FALSE(init["settings"].contains("music_folders"));
    EXPECT_FALSE(init["settings"].contains("remote_devices"));
    EXPECT_EQ(init["remote"], true);

    // A method kept for the PC is answered with status 200 and an error in the body, unlike a
    // missing pairing, which is 401. The server still running afterwards shows that the call had
    // no effect.
    Fetched pc_only = rpc("set_remote", Json::array({false}), token);
    EXPECT_EQ(pc_only.status, 200);
    EXPECT_EQ(Json::parse(pc_only.body),
              (Json{{"error", "Fonction disponible seulement sur le PC"}}));
    EXPECT_TRUE(remote->running());

    EXPECT_EQ(rpc("log_event", Json::array(), token).status, 400);
    EXPECT_EQ(rpc("log_event", Json::array({"hello", "phone"}), token).status, 200);
    // Position 1 is just after the opening brace, so "error" must be the first key of the answer.
    EXPECT_EQ(rpc("albums", Json::array({"title", "x"}), token).body.find("\"error\""), 1u);

    // Revoked: refused from the next call on.
    remote->revoke(config.get("remote_devices")[0]["id"]);
    Fetched revoked = rpc("albums", Json::array(), token);
    EXPECT_EQ(revoked.status, 401);
    EXPECT_EQ(Json::parse(revoked.body), (Json{{"error", "Appareil non jumelé"}}));
    // Both forms of a missing token are refused: no Authorization header here, an empty one on the
    // next line.
    EXPECT_EQ(post("/remote/rpc/albums", "[]").status, 401);
    EXPECT_EQ(rpc("albums", Json::array(), "").status, 401);

    std::string log = read_text(dir / "debug.log");
    EXPECT_NE(log.find("Jumelage « Phone » depuis 127.0.0.1 : accepté"), std::string::npos);
    EXPECT_NE(log.find("Appel albums refusé depuis 127.0.0.1 : appareil non jumelé"),
              std::string::npos);
    EXPECT_NE(log.find("[phone] hello"), std::string::npos);
    // The log names the device and the method, but the token must not appear in it.
    EXPECT_EQ(log.find(token), std::string::npos);

    // What a phone sends cannot forge debug-log lines.
    post("/remote/rpc/albums%0A2026-01-01%20INFO%20forged", "[]");
    remote->new_code();
    pair("x", "evil\nname");
    log = read_text(dir / "debug.log");
    EXPECT_NE(log.find("Appel albums 2026-01-01 INFO forged refusé"), std::string::npos) << log;
    EXPECT_NE(log.find("Jumelage « evil name »"), std::string::npos) << log;
    EXPECT_EQ(log.find("\nname"), std::string::npos);
}

TEST_F(Remote, ALongListGoesOutChunkedAndWhole) {
    {
        library::sql::Db db(dir / "library.db");
        db.exec("BEGIN");
        // The ids start at 10 to stay clear of track 1 from the fixture, and one transaction
        // around all 2000 inserts avoids a commit for each.
        for (int i = 0; i < 2000; ++i)
            db.exec(
                "INSERT INTO tracks (id, path, mtime, title, artist, album_artist, album, "
                "album_key, duration, added_at, kind, codec) VALUES (" +
                std::to_string(10 + i) + ", '/m/long/" + std::to_string(i) +
                ".mp3', 1, 'Été', 'Art', 'Art', 'Alb', 'art' || char(31) || 'alb', 10, 1, "
                "'audio', 'MP3')");
        db.exec("COMMIT");
    }
    std::string token = paired_token();
    std::string expected = api->call_text("tracks", Json::array({"all"}));
    // Guards the test itself: if the list did not span several chunks, the chunked path and
    // addresses cut by a chunk's edge would go untested.
    ASSERT_GT(expected.size(), 4 * api::STREAM_CHUNK);
    const std::string local = "http://127.0.0.1:" + std::to_string(media->port()) + "/";
    for (auto at = expected.find(local); at != std::string::npos; at = expected.find(local, at))
        expected.replace(at, local.size(), "/");

    Fetched tracks = rpc("tracks", Json::array({"all"}), token);
    EXPECT_EQ(tracks.status, 200);
    EXPECT_EQ(tracks.header("transfer-encoding"), "chunked");
    EXPECT_EQ(tracks.header("content-type"), "application/json; charset=utf-8");
    EXPECT_EQ(tracks.body.find("127.0.0.1"), std::string::npos);
    EXPECT_EQ(tracks.body, expected);
    // A short answer still comes sized, as one piece.
    Fetched page = rpc("tracks", Json::array({"all", 0, 2}), token);
    // An empty string here means that the header is absent.
    EXPECT_EQ(page.header("transfer-encoding"), "");
    EXPECT_EQ(Json::parse(page.body).size(), 2u);
}

TEST_F(Remote, WrongCodesExpiryAndTheFiveTryRule) {
    const std::string refused = "Code incorrect ou expiré : demandez un nouveau code sur le PC";
    std::string code = remote->new_code()["code"];
    // Each refusal carries the same sentence, so the phone cannot tell a wrong code from an
    // expired one. Four failures leave one try of the five, which the right code then uses.
    for (int i = 0; i < 4; ++i) {
        Fetched r = pair(other(code));
        EXPECT_EQ(r.status, 403);
        EXPECT_EQ(Json::parse(r.body)["error"], refused);
    }
    EXPECT_EQ(pair(code).status, 200) << "the fifth try still counts";

    code = remote->new_code()["code"];
    for (int i = 0; i < 5; ++i) EXPECT_EQ(pair(other(code)).status, 403);
    EXPECT_EQ(pair(code).status, 403) << "five wrong codes end the code";

    code = remote->new_code()["code"];
    mono += 601s;
    EXPECT_EQ(pair(code).status, 403);
    // With the clock back at zero the code would be young again, so a refusal here means that the
    // late try removed it.
    mono = {};
    EXPECT_EQ(pair(code).status, 403) << "an expired code is gone";
    EXPECT_NE(read_text(dir / "debug.log").find(": refusé"), std::string::npos);
}

TEST_F(Remote, MalformedAndOversizedRequests) {
    struct Case {
        const char* what;
        std::string path;
        std::string body;
        int status;
        Json reply;
    };
    // "[1]" and an empty body parse, but are not objects, so they get 404 rather than the 400 of
    // broken JSON. In the last row the doubled slashes, the trailing one and the query are
    // ignored: the request reaches pairing and fails there with 403. Its null reply means that the
    // body's content is not compared.
    const Case cases[] = {
        {"not JSON", "/remote/pair", "{code:", 400, {{"error", "bad request"}}},
        {"pairing needs an object", "/remote/pair", "[1]", 404, {{"error", "not found"}}},
        {"empty body is null", "/remote/pair", "", 404, {{"error", "not found"}}},
        {"unknown path", "/remote/other", "{}", 404, {{"error", "not found"}}},
        {"segments only", "//remote//pair/?x=1", "{\"code\": \"x\"}", 403, nullptr},
    };
    for (const auto& c : cases) {
        Fetched r = post(c.path, c.body);
        ASSERT_FALSE(r.body.empty()) << c.what << " " << r.status;
        EXPECT_EQ(r.status, c.status) << c.what;
        if (!c.reply.is_null()) {
            EXPECT_EQ(Json::parse(r.body), c.reply) << c.what;
        }
        EXPECT_EQ(r.header("cache-control"), "no-store") << c.what;
    }

    // Only the headers go out: the answer must come without the body being read.
    auto started = std::chrono::steady_clock::now();
    // Announces 2,000,000 bytes, above the limit of 1 MiB (1,048,576), and sends none of them. A
    // server that waited for the body first would miss the three-second bound.
    std::string raw = elvoria::testing::raw_request(
        *remote->port(),
        "POST /remote/pair HTTP/1.1\r\nHost: x\r\nContent-Length: 2000000\r\n\r\n");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
    Fetched big = elvoria::testing::parse_response(raw);
    ASSERT_FALSE(big.body.empty()) << raw;
    EXPECT_EQ(big.status, 413);
    EXPECT_EQ(Json::parse(big.body), (Json{{"error", "too large"}}));

    std::string object = "{\"code\": \"x\"}";
    // JSON allows blanks after the value, so padding brings the body to exactly `MAX_BODY` while
    // it still parses. The 403 comes from the wrong code, where one refused for its size would
    // give 413.
    write_text(dir / "blanks", object + std::string(remote::MAX_BODY - object.size(), ' '));
    Fetched exact =
        curl(url("/remote/pair"), {"-X", "POST", "--data-binary", "@" + (dir / "blanks").string()});
    EXPECT_EQ(exact.status, 403) << "exactly 1 MiB is read and judged";
}

// Deep nesting is refused before anything walks it: each walk (copy, dump) recurses
// once per level, and a few hundred kilobytes of brackets would end the program.
TEST_F(Remote, DeeplyNestedBodiesAreRefused) {
    std::string token = paired_token();
    // `nested(3)` gives "[[[]]]".
    auto nested = [](int depth) {
        return std::string(static_cast<std::size_t>(depth), '[') +
               std::string(static_cast<std::size_t>(depth), ']');
    };
    // `deep_objects(2)` gives `[{"a":{"a":1}}]`: the depth comes from braces, so a check that
    // counted only square brackets would let it through.
    auto deep_objects = [](int depth) {
        std::string text;
        for (int i = 0; i < depth; ++i) text += "{\"a\":";
        return "[" + text + "1" + std::string(static_cast<std::size_t>(depth), '}') + "]";
    };
    struct Case {
        const char* what;
        std::string path;
        std::string body;
        int status;
    };
    // The limit lies between the 21 levels accepted in the last row and the 72 refused in the
    // second, where two objects surround 70 brackets. The row with brackets inside a string shows
    // that the depth cannot be found by counting characters alone.
    const Case cases[] = {
        {"pairing code", "/remote/pair", "{\"code\":" + nested(100000) + "}", 400},
        {"pairing name", "/remote/pair", "{\"code\":\"1\",\"name\":{\"a\":" + nested(70) + "}}",
         400},
        {"call arguments", "/remote/rpc/albums", nested(100000), 400},
        {"objects count too", "/remote/rpc/albums", deep_objects(50000), 400},
        {"brackets in strings are text", "/remote/rpc/albums",
         "[\"" + std::string(100000, '[') + "\"]", 200},
        {"ordinary depth", "/remote/rpc/albums", "[" + nested(20) + "]", 200},
    };
    for (const auto& c : cases) {
        // Too long for one command-line argument.
        write_text(dir / "body", c.body);
        Fetched r = curl(url(c.path), {"-X", "POST", "--data-binary", "@" + (dir / "body").string(),
                                       "-H", "Authorization: Bearer " + token});
        EXPECT_EQ(r.status, c.status) << c.what;
        if (c.status == 400) {
            EXPECT_EQ(Json::parse(r.body), (Json{{"error", "bad request"}})) << c.what;
        }
    }
    // An overflowing stack would have ended this very process, so one more ordinary answer shows
    // that the server survived every row.
    EXPECT_EQ(rpc("albums", Json::array(), token).status, 200) << "the server lives on";
}

// The settings file cannot be written (a full disk behaves the same): the phone is
// told why, and the code it typed stays good for the next try.
TEST_F(Remote, PairingThatCannotBeStoredKeepsTheCode) {
    std::string code = remote->new_code()["code"];
    // A directory in the file's place makes the write fail for any user, whereas removing write
    // permission would not stop root.
    std::filesystem::remove(dir / "config.json");
    std::filesystem::create_directory(dir / "config.json");
    Fetched failed = pair(code);
    EXPECT_EQ(failed.status, 500);
    ASSERT_FALSE(failed.body.empty());
    Json reply = Json::parse(failed.body);
    ASSERT_TRUE(reply.contains("error")) << failed.body;
    EXPECT_FALSE(reply["error"].get<std::string>().empty());
    EXPECT_FALSE(reply.contains("token"));
    // The device must be absent from memory too, not only from the file: the phone never received
    // its token, so the entry could not be used.
    EXPECT_TRUE(remote->pairing().devices().empty()) << "no device the phone does not know";

    // With the path free again the same code pairs, so the failed write did not spend it. One
    // stored device, not two, shows that the first attempt left nothing behind.
    std::filesystem::remove(dir / "config.json");
    Fetched paired = pair(code);
    EXPECT_EQ(paired.status, 200) << paired.body;
    EXPECT_EQ(Json::parse(read_text(dir / "config.json"))["remote_devices"].size(), 1u);

    // A paired phone's calls go on while the disk is full: only the refresh of its
    // last call time is lost.
    std::string token = Json::parse(paired.body)["token"];
    Json devices = config.get("remote_devices");
    // A last call at time 0 is far more than five minutes old, so the next call has to try a
    // refresh. It must be set before the directory blocks the file, because `config.set` writes
    // too.
    devices[0]["last_seen"] = 0;
    config.set("remote_devices", devices);
    std::filesystem::remove(dir / "config.json");
    std::filesystem::create_directory(dir / "config.json");
    Fetched call = rpc("albums", Json::array(), token);
    EXPECT_EQ(call.status, 200);
    EXPECT_TRUE(Json::parse(call.body).is_array()) << call.body;
}

TEST_F(Remote, ForeignHostNamesAreMisdirected) {
    std::string token = paired_token();
    const std::string host = "Host: rebind.attacker.test:" + std::to_string(*remote->port());
    // The same token works under the ordinary host name first, so the 421 that follows can come
    // only from the Host header.
    Fetched call = rpc("albums", Json::array(), token);
    EXPECT_EQ(call.status, 200);
    call = post("/remote/rpc/albums", "[]", {"-H", "Authorization: Bearer " + token, "-H", host});
    EXPECT_EQ(call.status, 421);
    EXPECT_EQ(Json::parse(call.body), (Json{{"error", "misdirected"}}));
    EXPECT_EQ(post("/remote/pair", "{}", {"-H", host}).status, 421);
    // The check covers pages as well as calls. A web page whose own name resolves to this machine
    // would send that name as Host, and the browser would treat the answers as its own.
    EXPECT_EQ(curl(url("/ui/index.html"), {"-H", host}).status, 421);
    EXPECT_EQ(curl(url("/"), {"-H", host}).status, 421);
}

// A client from the public internet, in a network namespace of the test's own, is
// answered before it sends a byte, in the JSON that phones read.
TEST_F(Remote, PublicClientsAreRefusedAtAccept) {
    // The fixture's servers already have threads running, and a plain fork copies only the calling
    // one. This style starts the test program afresh for the child.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child reports through its exit code: 3 if the private network could not be set up, 4 if
    // the answer was wrong, 0 if it was right. It connects and reads without sending anything, so
    // the refusal must come from the address alone.
    EXPECT_EXIT(
        {
            if (!elvoria::testing::enter_private_net("11.0.0.1")) std::_Exit(3);
            remote::RemoteOptions options;
            options.towards_internet = [] { return std::nullopt; };
            remote::RemoteAccess open(config, *api, *media, options);
            open.start(elvoria::testing::free_port());
            int fd = elvoria::testing::connect_between("11.0.0.1", "11.0.0.1", *open.port());
            auto refused = elvoria::testing::parse_response(elvoria::testing::read_until_close(fd));
            ::close(fd);
            std::_Exit(refused.status == 403 && refused.body == "{\"error\":\"forbidden\"}" ? 0
                                                                                            : 4);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(Remote, ServesTheInterfaceAndRefusesPublicClients) {
    Fetched root = curl(url("/"));
    EXPECT_EQ(root.status, 302);
    EXPECT_EQ(root.header("location"), "/ui/index.html");
    // Reads the raw bytes so that a repeated header shows: the second search starts just past the
    // first "Content-Length" and must find nothing.
    std::string raw =
        elvoria::testing::raw_request(*remote->port(), elvoria::testing::get_text("/"));
    EXPECT_NE(raw.find("Content-Length: 0\r\n"), std::string::npos);
    EXPECT_EQ(raw.find("Content-Length", raw.find("Content-Length") + 1), std::string::npos) << raw;
    EXPECT_EQ(curl(url("/index.html")).status, 302);
    EXPECT_EQ(curl(url("/ui/index.html")).status, 200);
    EXPECT_EQ(curl(url("/?x")).status, 404);

    // The handler is called directly with a public `client_ip`. The refusal must come before
    // routing, since "/" or the page would otherwise be served.
    for (const char* method : {"GET", "POST"}) {
        for (const char* target : {"/ui/index.html", "/remote/pair", "/"}) {
            server::Request request;
            request.method = method;
            request.target = target;
            request.client_ip = "8.8.8.8";
            request.body = "{}";
            Recorded response;
            remote->handle(request, response);
            EXPECT_EQ(response.status, 403) << method << " " << target;
        }
    }
    // The fields are method, target, client address, headers and body. Only the address differs in
    // kind from the refused page request above.
    server::Request phone{"GET", "/ui/index.html", "192.168.1.30", {}, ""};
    Recorded served;
    remote->handle(phone, served);
    EXPECT_EQ(served.status, 200) << "a local-network phone gets the page";
}

TEST_F(Remote, StatusAndATakenPort) {
    Json status = remote->status();
    EXPECT_EQ(status["running"], true);
    EXPECT_EQ(status["port"], *remote->port());
    EXPECT_TRUE(status["addresses"].is_array());
    EXPECT_EQ(status["error"], "");

    int taken = *remote->port();
    // A second server on the same configuration, API and media server, so the only conflict
    // between the two is the port.
    remote::RemoteOptions options;
    options.host = "127.0.0.1";
    options.towards_internet = [] { return std::nullopt; };
    remote::RemoteAccess second(config, *api, *media, options);
    try {
        second.start(taken);
        FAIL() << "the port is in use";
    } catch (const std::exception& e) {
        // Only the start of the message is fixed; what follows the colon is the reason and may
        // vary with the system.
        EXPECT_EQ(
            std::string(e.what()).rfind("Port " + std::to_string(taken) + " indisponible : ", 0),
            0u)
            << e.what();
    }
    EXPECT_FALSE(second.running());
    EXPECT_EQ(second.status()["error"].get<std::string>().rfind("Port ", 0), 0u);
    EXPECT_EQ(second.status()["port"], 34564);
    // A port that would wrap past 32 bits onto another one is no port at all.
    config.set("remote_port", 4294967296LL + taken);
    EXPECT_EQ(second.status()["port"], 34564);

    remote->stop();
    EXPECT_FALSE(remote->running());
    // A stopped server still reports the port it ran on, even though the configuration now holds
    // the oversized value.
    EXPECT_EQ(remote->status()["port"], taken);
    EXPECT_NE(curl(url("/")).exit_code, 0);
}

}  // namespace

namespace {

TEST_F(Remote, SettingsPageDrivesRemoteAccessThroughTheApi) {
    remote::RemoteOptions options;
    options.host = "127.0.0.1";
    options.towards_internet = [] { return std::nullopt; };
    auto second = std::make_shared<remote::RemoteAccess>(config, *api, *media, options);
    // From here on the API's remote methods act on `second`, while the fixture's own server only
    // serves to occupy the port.
    api->attach_remote(second);

    // The port is taken by the first server: the error comes back, the switch stays on.
    config.set("remote_port", *remote->port());
    Json failed = api->call("set_remote", {true});
    ASSERT_TRUE(failed.contains("error"));
    EXPECT_EQ(
        failed["error"].get<std::string>().rfind("Port " + std::to_string(*remote->port()), 0), 0u);
    // Read from the file rather than from memory, so the wish to have remote access on is saved
    // although the start failed.
    EXPECT_EQ(Json::parse(read_text(dir / "config.json"))["remote_enabled"], true);
    Json status = api->call("remote_status", Json::array());
    EXPECT_EQ(status["running"], false);
    EXPECT_EQ(status["enabled"], true);
    EXPECT_EQ(status["error"], failed["error"]);

    config.set("remote_port", 0);
    remote->stop();
    Json code = api->call("remote_new_code", Json::array());
    EXPECT_EQ(code["expires_in"], 600);
    // Pairs directly on the object, which works without a listening server. The code came through
    // the API, so this also shows that both use the same pairing state.
    ASSERT_TRUE(second->pairing().pair(code["code"], "Tablet", "192.168.1.5"));
    std::string id = api->call("remote_status", Json::array())["devices"][0]["id"];
    EXPECT_TRUE(api->call("remote_revoke", {id})["devices"].empty());

    EXPECT_EQ(api->call("set_remote", {false})["running"], false);
    EXPECT_EQ(config.get("remote_enabled"), false);
}

}  // namespace

// Idle connections by the thousand, spread over twenty addresses, wait without locking
// a paired phone out of its calls.
TEST_F(Remote, APhoneIsAnsweredBesideThousandsOfIdleConnections) {
    // Both ends of every connection live in this process, so 1100 of them take 2200 descriptors;
    // 512 more are left for everything else.
    if (server::raise_descriptor_limit() < 2 * 1100 + 512)
        GTEST_SKIP() << "too few descriptors for the crowd";
    const std::string token = paired_token();
    std::vector<int> idle;
    char source[32];
    for (int i = 0; i < 1100; ++i) {
        std::snprintf(source, sizeof source, "127.0.7.%d", 1 + i % 20);
        idle.push_back(elvoria::testing::connect_loopback(*remote->port(), source));
    }
    // Gives the server time to take in the crowd before the phone calls.
    std::this_thread::sleep_for(300ms);
    // The first call comes from an address that holds none of the idle connections, the next from
    // curl's usual loopback address.
    Fetched call = post("/remote/rpc/albums", "[]",
                        {"-H", "Authorization: Bearer " + token, "--interface", "127.0.8.1"});
    EXPECT_EQ(call.status, 200) << call.body;
    EXPECT_EQ(rpc("albums", Json::array(), token).status, 200);
    for (int fd : idle) ::close(fd);
}

// A call names one host, or none in HTTP/1.0 only.
TEST_F(Remote, CallsNameExactlyOneHost) {
    const std::string token = paired_token();
    struct Case {
        std::string hosts;
        const char* version;
        int status;
    };
    // Repeating the header is refused even when both values agree, and even in HTTP/1.0, where
    // leaving it out is allowed.
    const Case cases[] = {
        {"Host: 127.0.0.1\r\n", "HTTP/1.1", 200},
        {"", "HTTP/1.1", 400},
        {"Host: 127.0.0.1\r\nHost: rebind.attacker.test\r\n", "HTTP/1.1", 400},
        {"Host: 127.0.0.1\r\nHost: 127.0.0.1\r\n", "HTTP/1.0", 400},
        {"", "HTTP/1.0", 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.version) + " " + c.hosts);
        // Written by hand because curl adds a Host header of its own. The Content-Length of 2
        // covers the body "[]", and "Connection: close" lets the reader stop at the end of the
        // answer.
        auto r = elvoria::testing::parse_response(elvoria::testing::raw_request(
            *remote->port(), std::string("POST /remote/rpc/albums ") + c.version + "\r\n" +
                                 c.hosts + "Authorization: Bearer " + token +
                                 "\r\nContent-Type: application/json\r\nContent-Length: "
                                 "2\r\nConnection: close\r\n\r\n[]"));
        EXPECT_EQ(r.status, c.status);
    }
}
