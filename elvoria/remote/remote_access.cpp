/*
 * Runs the phones' HTTP server and decides the fate of each request. Screening looks at a POST's
 * headers before its body counts, then the handler tests client and Host, leaves non-POST requests
 * to the media handler, and sends the rest to pairing or to a remote call. RemoteAccess owns the
 * Pairing and the handler that refers to it, and its start() and stop() create and drop the
 * server. One mutex guards the server pointer, port and last error, while the running flag is
 * atomic and read without it.
 */
#include "elvoria/remote/remote_access.hpp"

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "elvoria/core/config.hpp"
#include "elvoria/core/debuglog.hpp"
#include "elvoria/core/i18n.hpp"
#include "elvoria/remote/addresses.hpp"
#include "elvoria/server/http_core.hpp"
#include "elvoria/server/media_server.hpp"
#include "elvoria/server/net.hpp"
#include "elvoria/server/url.hpp"
#include "elvoria/util/json_parse.hpp"
#include "elvoria/util/text.hpp"

namespace elvoria::remote {
using server::Request;
using server::Response;

namespace {

// The dump escapes non-ASCII characters and replaces invalid UTF-8, which would otherwise make it
// throw. Callers pass `close` when they answer without reading the body, because unread bytes
// would be taken for the next request on a kept connection.
void json_reply(Response& response, int status, const Json& body, bool close = false) {
    server::Headers headers{{"Content-Type", "application/json; charset=utf-8"},
                            {"Cache-Control", "no-store"}};
    if (close) headers.emplace_back("Connection", "close");
    response.send(status, headers, body.dump(-1, ' ', true, Json::error_handler_t::replace));
}

Json error_body(const std::string& message) {
    return Json{{"error", message}};
}

// The announced body length; a malformed header counts as too large, since the body
// cannot then be read as exactly that many bytes.
std::optional<unsigned long long> content_length(const Request& request) {
    auto header = request.header("Content-Length");
    // No header means no body, which is different from the unreadable header refused below.
    if (!header) return 0;
    std::string text = util::trim(*header);
    // Eighteen digits at most stay below 2^64, so strtoull cannot overflow. Signs and inner blanks
    // are refused too, since strtoull would accept "-1" and wrap it to a huge number.
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos ||
        text.size() > 18)
        return std::nullopt;
    return std::strtoull(text.c_str(), nullptr, 10);
}

}  // namespace

class RemoteHandler final : public server::MediaHandler {
  public:
    RemoteHandler(server::MediaServer& media, Pairing& pairing)
        : MediaHandler(media, true), pairing_(pairing) {}

    // Admission and size run on the headers alone, so a refused body is never read.
    bool screen(const Request& request, Response& response) {
        // True means that the answer has been sent and the caller must stop. Other methods return
        // false without a client check, so handle() has to make that check itself.
        if (request.method != "POST") return false;
        if (!server::is_allowed_client(request.client_ip)) {
            json_reply(response, 403, error_body("forbidden"), true);
            return true;
        }
        auto length = content_length(request);
        // The limit is inclusive: 1048576 bytes pass, 1048577 get a 413.
        if (!length || *length > MAX_BODY) {
            json_reply(response, 413, error_body("too large"), true);
            return true;
        }
        return false;
    }

    void handle(const Request& request, Response& response) override {
        // This covers the GETs that screen() lets through. A POST is refused in JSON, other
        // methods with the media handler's own error answer.
        if (!server::is_allowed_client(request.client_ip)) {
            if (request.method == "POST") return json_reply(response, 403, error_body("forbidden"));
            return error(response, 403);
        }
        // A request with no Host header passes; only a host that is present and not recognised
        // gets the 421.
        if (auto host = request.header("Host"); host && !server::is_own_host(*host)) {
            if (request.method == "POST")
                return json_reply(response, 421, error_body("misdirected"));
            return error(response, 421);
        }
        // The whole target is compared, so "/?a=1" is not redirected and goes on to the media
        // handler.
        if (request.method == "GET" && (request.target == "/" || request.target == "/index.html"))
            return response.send(302, {{"Location", "/ui/index.html"}}, {});
        if (request.method != "POST") return MediaHandler::handle(request, response);
        if (screen(request, response)) return;

        // An empty body stays JSON null: the pairing route then does not match and ends in the
        // 404, while a remote call receives null as its arguments.
        Json body = nullptr;
        if (!request.body.empty()) {
            auto parsed = util::parse_outside_json(request.body);
            if (!parsed) return json_reply(response, 400, error_body("bad request"));
            body = std::move(*parsed);
        }
        const auto seg = server::split_path(request.target);
        // The object test must come before body.value(), which throws on any other JSON type.
        // Absent fields reach pair() as null.
        if (seg.size() == 2 && seg[0] == "remote" && seg[1] == "pair" && body.is_object()) {
            std::optional<std::string> token;
            try {
                token = pairing_.pair(body.value("code", Json()), body.value("name", Json()),
                                      request.client_ip);
            } catch (const StoreFailure& e) {
                return json_reply(response, 500, error_body(e.what()));
            }
            if (!token)
                return json_reply(
                    response, 403,
                    error_body(
                        tr("Code incorrect ou expiré : demandez un nouveau code sur le PC")));
            return json_reply(response, 200, Json{{"token", *token}});
        }
        if (seg.size() == 3 && seg[0] == "remote" && seg[1] == "rpc") {
            const std::string& method = seg[2];
            // A missing header, or one that does not start with exactly "Bearer ", leaves the
            // token empty, and check() decides on that.
            std::string token;
            if (auto auth = request.header("Authorization"); auth && auth->rfind("Bearer ", 0) == 0)
                token = util::trim(auth->substr(7));
            if (!pairing_.check(token)) {
                // The method name is text from the phone, hence log_safe before it enters the log.
                debuglog::log.info("Appel {} refusé depuis {} : appareil non jumelé",
                                   log_safe(method, 60), request.client_ip);
                return json_reply(response, 401, error_body(tr("Appareil non jumelé")));
            }
            const server::Headers headers{{"Content-Type", "application/json; charset=utf-8"},
                                          {"Cache-Control", "no-store"}};
            // A short answer goes out sized as one part; a long list goes out chunked as
            // its parts come, so that it is never held whole.
            std::string first;
            // With one part, `first` is sent below with its size. With three, the first is held,
            // the second starts the chunked answer and is written after the held one, and the
            // third is written directly.
            bool have_first = false, chunked = false;
            try {
                // The call runs under the token's digest, the form in which the token is stored,
                // rather than the token itself.
                api::as_caller(token_hash(token), [&] {
                    pairing_.call_stream(method, body, [&](std::string_view part) {
                        if (!have_first) {
                            first.assign(part);
                            have_first = true;
                            return;
                        }
                        if (!chunked) {
                            response.start_chunked(200, headers);
                            chunked = true;
                            response.write(first);
                            // Assigning a new string lets go of the held buffer, which clear()
                            // would normally keep for the rest of the stream.
                            first = std::string();
                        }
                        response.write(part);
                    });
                });
            } catch (const BadArguments&) {
                // Once chunks have started, the 200 is already out and cannot become a 400, so the
                // answer is abandoned instead of finished as if complete.
                if (chunked) return response.abandon();
                return json_reply(response, 400, error_body("bad arguments"));
            } catch (const api::StreamBroken& e) {
                if (chunked) return response.abandon();
                // Only the first part was made: nothing went out, the error mapping can.
                first =
                    Json{{"error", e.what()}}.dump(-1, ' ', false, Json::error_handler_t::replace);
            }
            // If the call handed on no part at all, `first` is still empty and the answer is a 200
            // without a body.
            if (chunked) return response.finish();
            return response.send(200, headers, first);
        }
        return json_reply(response, 404, error_body("not found"));
    }

  private:
    Pairing& pairing_;
};

// Initialisation follows the declaration order in the class: `options` is moved first, so the
// clocks are read from `options_`, and `pairing_` must exist before the handler takes a reference
// to it. The media port is asked through a lambda at each use, not fixed here.
RemoteAccess::RemoteAccess(Config& config, api::Api& api, server::MediaServer& media,
                           RemoteOptions options)
    : config_(config),
      media_(media),
      options_(std::move(options)),
      pairing_(
          config, api, [&media] { return media.port(); }, options_.monotonic, options_.wall),
      handler_(std::make_shared<RemoteHandler>(media, pairing_)) {}

void RemoteAccess::handle(const Request& request, Response& response) {
    if (!handler_->screen(request, response)) handler_->handle(request, response);
}

// Besides ending the server before the members go, stop() releases keep_awake, which destroying
// `http_` alone would not do.
RemoteAccess::~RemoteAccess() {
    stop();
}

// Does nothing when a server already exists, even if another port is wanted. An absent port or 0
// means the configured one.
void RemoteAccess::start(std::optional<int> wanted) {
    std::lock_guard lock(mutex_);
    if (http_) return;
    int port = wanted.value_or(0);
    if (port == 0) port = server::port_setting(config_.get("remote_port"), DEFAULT_PORT);
    // The server's callbacks hold their own shared pointer, so the handler lives as long as they
    // do.
    auto handler = handler_;
    server::HttpLimits limits;
    limits.post = true;
    limits.body_bytes = MAX_BODY;
    limits.screen = [handler](const Request& r, Response& w) { return handler->screen(r, w); };
    limits.admit = server::is_allowed_client;
    limits.refusal_headers = {{"Content-Type", "application/json; charset=utf-8"},
                              {"Cache-Control", "no-store"}};
    limits.refusal_body = error_body("forbidden").dump();
    try {
        // Checked before the cast to 16 bits, which would turn 65537 into port 1. Throwing a
        // system_error sends a bad number down the same path as a port that cannot be opened.
        if (port < 0 || port > 65535) throw std::system_error(EINVAL, std::generic_category());
        http_ = std::make_unique<server::HttpServer>(
            [handler](const Request& r, Response& w) { handler->handle(r, w); }, options_.host,
            static_cast<std::uint16_t>(port), limits);
    } catch (const std::system_error& e) {
        // The message is kept for status() as well as thrown, and stays until a later start
        // succeeds in opening its port.
        error_ = tr("Port {port} indisponible : {msg}",
                    {{"port", std::to_string(port)}, {"msg", e.code().message()}});
        throw std::runtime_error(error_);
    }
    port_ = http_->port();
    error_.clear();
    http_->start();
    running_ = true;
    keep_awake(true);
}

// `port_` is kept, so port() and status() go on giving the last port used; calling this twice is
// harmless.
void RemoteAccess::stop() {
    std::lock_guard lock(mutex_);
    if (!http_) return;
    http_->stop();
    http_.reset();
    running_ = false;
    keep_awake(false);
}

std::optional<int> RemoteAccess::port() const {
    std::lock_guard lock(mutex_);
    return port_;
}

Json RemoteAccess::status() {
    std::optional<int> port;
    std::string error;
    {
        // Both values are copied under one lock, which is released before the settings, addresses
        // and devices are gathered, so that start() and stop() need not wait for those.
        std::lock_guard lock(mutex_);
        port = port_;
        error = error_;
    }
    // Until a first start has succeeded there is no real port, so the configured one is shown.
    if (!port) port = server::port_setting(config_.get("remote_port"), DEFAULT_PORT);
    Json addresses = Json::array();
    for (auto& a : local_addresses(options_.towards_internet)) addresses.push_back(a);
    return Json{{"enabled", config_.get_bool("remote_enabled", false)},
                {"running", running()},
                {"port", *port},
                {"addresses", addresses},
                {"devices", pairing_.devices()},
                {"error", error}};
}

}  // namespace elvoria::remote
