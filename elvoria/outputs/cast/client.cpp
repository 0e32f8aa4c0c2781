/*
 * Holds one TLS connection to a Cast device, with a reader thread that takes in the frames while
 * callers send requests and wait. `wait_connected` must succeed first: it starts the reader, asks
 * for the receiver's status and joins a media receiver already running. The reader hands messages
 * to `take`, which updates the status and files replies by `requestId`, then wakes those waiting
 * on `changed_`. `mutex_` guards that shared state, and `connect_mutex_` keeps connecting and
 * closing apart. A dead connection stays dead, its error thrown to later requests, until
 * `wait_connected` makes another.
 */
#include "elvoria/outputs/cast/client.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>

#include "elvoria/outputs/output.hpp"
#include "elvoria/util/json_parse.hpp"

namespace elvoria::outputs::cast {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

// Takes one error from OpenSSL's queue, which is per thread, and empties the rest. The queue may
// well be empty, as after a timeout or a dropped socket, hence the general text.
std::string ssl_error_text() {
    unsigned long e = ERR_get_error();
    ERR_clear_error();
    if (!e) return "connexion interrompue";
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    return buf;
}

// Held at 0 because poll takes a negative timeout as an endless wait.
int remaining_ms(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::max<long long>(0, left));
}

// Any JSON may come from a device: a type that is not a text is no message we know.
std::string type_of(const Json& payload) {
    auto t = payload.find("type");
    return t != payload.end() && t->is_string() ? t->get<std::string>() : "";
}

}  // namespace

// One connection and what it owns. The device, the reader and a caller inside `request` each hold
// a shared pointer, so the socket and the TLS object last until the latest of them lets go.
struct CastDevice::Conn {
    int fd = -1;
    SSL_CTX* ctx = nullptr;
    SSL* ssl = nullptr;
    // Keeps a send and the reader's SSL_read from using the SSL object at once. A sender holds it
    // for its whole frame, so frames do not interleave.
    std::mutex io;
    // Asks the reader to end. It looks between reads, so within about 100 ms on a quiet line.
    std::atomic<bool> stop{false};
    // Written under the device mutex.
    bool alive = true;
    std::string error;

    // Connecting may fail with only some of these made, so each is checked. SSL_set_fd leaves the
    // descriptor for us to close.
    ~Conn() {
        if (ssl) SSL_free(ssl);
        if (ctx) SSL_CTX_free(ctx);
        if (fd >= 0) ::close(fd);
    }

    // Waits on the socket the way OpenSSL asks; false past the deadline.
    bool wait_io(int ssl_result, Clock::time_point deadline) {
        int err = SSL_get_error(ssl, ssl_result);
        short events = err == SSL_ERROR_WANT_WRITE  ? POLLOUT
                       : err == SSL_ERROR_WANT_READ ? POLLIN
                                                    : 0;
        // Other errors cannot be waited out, so the caller gives up at once.
        if (!events) return false;
        pollfd p{fd, events, 0};
        // Sleeps 200 ms at most and returns true even if the socket is not ready: the caller then
        // simply tries its TLS call again.
        return ::poll(&p, 1, std::min(remaining_ms(deadline), 200)) >= 0 && Clock::now() < deadline;
    }

    void send(const CastMessage& m) {
        std::string frame = encode_frame(m);
        std::lock_guard lock(io);
        // Counted once the lock is held, so waiting behind another sender does not use it up.
        auto deadline = Clock::now() + std::chrono::seconds(5);
        std::size_t sent = 0;
        while (sent < frame.size()) {
            // SSL_get_error also looks at the thread's error queue: an old entry left there would
            // make a mere wish to wait look like a failure.
            ERR_clear_error();
            // OpenSSL wants a retried write to pass the same arguments. Pointer and length change
            // only once bytes have been accepted.
            int n = SSL_write(ssl, frame.data() + sent, static_cast<int>(frame.size() - sent));
            if (n > 0) {
                sent += static_cast<std::size_t>(n);
                continue;
            }
            if (!wait_io(n, deadline))
                throw CastError("Chromecast : envoi impossible (" + ssl_error_text() + ")");
        }
    }
};

CastDevice::CastDevice(std::string h, std::uint16_t p) : host(std::move(h)), port(p) {}

CastDevice::~CastDevice() {
    close();
}

// The caller gets its own reference, so it can send without `mutex_` while the device closes or
// reconnects. Throws the recorded reason when the connection is dead.
std::shared_ptr<CastDevice::Conn> CastDevice::live() const {
    std::lock_guard lock(mutex_);
    if (!conn_ || !conn_->alive)
        throw CastError(conn_ && !conn_->error.empty() ? conn_->error
                                                       : "Chromecast : non connecté");
    return conn_;
}

bool CastDevice::connected() const {
    std::lock_guard lock(mutex_);
    return conn_ && conn_->alive;
}

void CastDevice::close() {
    std::lock_guard connecting(connect_mutex_);
    std::shared_ptr<Conn> conn;
    {
        std::lock_guard lock(mutex_);
        conn = conn_;
    }
    // Stopped and joined without `mutex_`: the reader needs that lock to handle a message and to
    // finish, so holding it here would deadlock.
    if (conn) conn->stop = true;
    if (reader_.joinable()) reader_.join();
    std::lock_guard lock(mutex_);
    if (conn_) {
        conn_->alive = false;
        // A reason the reader has already recorded is kept.
        if (conn_->error.empty()) conn_->error = "Chromecast : connexion fermée";
    }
    changed_.notify_all();
}

// Returns with a live connection or throws. `connect_mutex_` is held throughout, so of two callers
// the second finds the connection made and returns. The deadline is set only after that wait and
// after the old reader has been joined.
void CastDevice::wait_connected(milliseconds timeout) {
    std::lock_guard connecting(connect_mutex_);
    {
        std::lock_guard lock(mutex_);
        if (conn_ && conn_->alive) return;
    }
    // A connection that died: its reader has ended or is ending.
    if (reader_.joinable()) {
        {
            std::lock_guard lock(mutex_);
            if (conn_) conn_->stop = true;
        }
        // Needed before `reader_` is assigned below: assigning over a thread that is still
        // joinable ends the program.
        reader_.join();
    }
    const auto deadline = Clock::now() + timeout;
    const std::string where = host + ":" + std::to_string(port);
    ::signal(SIGPIPE, SIG_IGN);

    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // Numeric addresses only, so no name lookup can block past the deadline.
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0 || !found)
        throw CastError("Chromecast : adresse invalide " + host);
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(found, ::freeaddrinfo);

    // Owns the socket and the TLS objects as they are made, so a throw below releases them. No
    // other thread sees it before it becomes `conn_`.
    auto conn = std::make_shared<Conn>();
    // Non-blocking, so that connecting, the handshake and later writes can be bounded through
    // poll.
    conn->fd = ::socket(found->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (conn->fd < 0) throw CastError(std::string("Chromecast : socket : ") + std::strerror(errno));
    // Messages are small and often follow one another unanswered (CONNECT, then a
    // request): held back until the first is acknowledged, each pair waited for the
    // device's delayed acknowledgement.
    int one = 1;
    ::setsockopt(conn->fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (::connect(conn->fd, found->ai_addr, found->ai_addrlen) != 0) {
        if (errno != EINPROGRESS)
            throw CastUnreachable("Chromecast : connexion à " + where + " impossible (" +
                                  std::strerror(errno) + ")");
        pollfd p{conn->fd, POLLOUT, 0};
        if (::poll(&p, 1, remaining_ms(deadline)) <= 0)
            throw CastUnreachable("Chromecast : " + where + " ne répond pas");
        // A writable socket means only that the attempt is over; SO_ERROR tells whether it
        // succeeded.
        int err = 0;
        socklen_t len = sizeof err;
        ::getsockopt(conn->fd, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err)
            throw CastUnreachable("Chromecast : connexion à " + where + " impossible (" +
                                  std::strerror(err) + ")");
    }

    conn->ctx = SSL_CTX_new(TLS_client_method());
    if (!conn->ctx) throw CastError("Chromecast : TLS indisponible (" + ssl_error_text() + ")");
    SSL_CTX_set_min_proto_version(conn->ctx, TLS1_2_VERSION);
    // The devices sign their own certificates: trusted only on the household's network.
    if (is_local(host)) {
        SSL_CTX_set_verify(conn->ctx, SSL_VERIFY_NONE, nullptr);
    } else {
        SSL_CTX_set_verify(conn->ctx, SSL_VERIFY_PEER, nullptr);
        SSL_CTX_set_default_verify_paths(conn->ctx);
    }
    conn->ssl = SSL_new(conn->ctx);
    if (!conn->ssl || SSL_set_fd(conn->ssl, conn->fd) != 1)
        throw CastError("Chromecast : TLS indisponible (" + ssl_error_text() + ")");
    for (;;) {
        ERR_clear_error();
        int r = SSL_connect(conn->ssl);
        if (r == 1) break;
        int kind = SSL_get_error(conn->ssl, r);
        if (kind != SSL_ERROR_WANT_READ && kind != SSL_ERROR_WANT_WRITE)
            throw CastError("Chromecast : échec de la négociation TLS avec " + where + " (" +
                            ssl_error_text() + ")");
        if (!conn->wait_io(r, deadline))
            throw CastError("Chromecast : négociation TLS trop longue avec " + where);
    }

    CastMessage hello;
    hello.name_space = NS_CONNECTION;
    hello.payload = R"({"type":"CONNECT"})";
    // Cast wants a CONNECT to a destination before any request to it.
    conn->send(hello);
    {
        // A transport or an uncollected reply from the last connection means nothing on this one.
        // `next_id_` is not reset, so ids are not used twice across connections.
        std::lock_guard lock(mutex_);
        conn_ = conn;
        transport_.clear();
        app_session_.clear();
        replies_.clear();
        join_.clear();
        unawaited_.clear();
    }
    // Captures `conn` by value to keep it alive for the thread. It must be running before the
    // request below, as only the reader files replies.
    reader_ = std::thread([this, conn] { reader(conn); });
    // The receiver status tells the volume and whether the media receiver already runs.
    Json ask{{"type", "GET_STATUS"}};
    try {
        request(NS_RECEIVER, "receiver-0", ask,
                std::max(milliseconds(1), milliseconds(remaining_ms(deadline))));
    } catch (const std::exception& e) {
        // A device that does not answer is no connection: the next use tries afresh.
        conn->stop = true;
        // The ending reader may record a general reason. Once it is joined, the real cause
        // replaces that text.
        reader_.join();
        std::lock_guard lock(mutex_);
        conn->alive = false;
        conn->error = e.what();
        throw;
    }
    // A media receiver already running (ours before a drop, or another sender's) pushes
    // its statuses only to the senders connected to it: joined here, its session is
    // known and followed without asking again.
    std::string transport;
    {
        std::lock_guard lock(mutex_);
        transport = transport_;
        // Keeps the reader from following the same transport too, unless it has already picked it
        // up.
        join_.clear();
    }
    if (transport.empty()) return;
    CastMessage join;
    join.destination = transport;
    join.name_space = NS_CONNECTION;
    join.payload = R"({"type":"CONNECT"})";
    // Waits for the answer, so that a running session is normally known on return, within
    // `reply_wait` and what is left of the deadline.
    try {
        conn->send(join);
        request(
            NS_MEDIA, transport, Json{{"type", "GET_STATUS"}},
            std::max(milliseconds(1), std::min(reply_wait, milliseconds(remaining_ms(deadline)))));
    } catch (const CastError&) {
        // The connection stands: the session is learnt from the next load.
    }
}

// Runs on its own thread until `stop`, a failure or too long a silence, then marks the connection
// dead and wakes those waiting. Replies are filed here and nowhere else, so nothing on this thread
// may call `request`: it would wait for itself.
void CastDevice::reader(std::shared_ptr<Conn> conn) {
    std::string buffer;
    auto last_heard = Clock::now();
    auto last_ping = Clock::now();
    std::string failure;
    while (!conn->stop) {
        auto now = Clock::now();
        // Any bytes count as a sign of life, answers to our pings included. If `ping_every` were 5
        // s, the device would be given up after 15 s of silence.
        if (now - last_heard > 3 * ping_every) {
            failure = "Chromecast : l'appareil ne répond plus";
            break;
        }
        try {
            if (now - last_ping >= ping_every) {
                CastMessage ping;
                ping.name_space = NS_HEARTBEAT;
                ping.payload = R"({"type":"PING"})";
                conn->send(ping);
                last_ping = now;
            }
        } catch (const std::exception& e) {
            failure = e.what();
            break;
        }
        char chunk[16384];
        int got = 0;
        bool closed = false;
        {
            std::unique_lock io(conn->io, std::defer_lock);
            // Bytes that OpenSSL has already taken off the socket no longer wake poll, so they are
            // read without waiting. The lock is taken only after the poll, which leaves senders
            // free meanwhile.
            if (SSL_pending(conn->ssl) == 0) {
                pollfd p{conn->fd, POLLIN, 0};
                if (::poll(&p, 1, 100) <= 0) continue;
            }
            io.lock();
            ERR_clear_error();
            got = SSL_read(conn->ssl, chunk, sizeof chunk);
            if (got <= 0) {
                int kind = SSL_get_error(conn->ssl, got);
                // No whole TLS record yet: the loop starts again, and leaving the block releases
                // the lock.
                if (kind == SSL_ERROR_WANT_READ || kind == SSL_ERROR_WANT_WRITE) continue;
                closed = true;
                failure = kind == SSL_ERROR_ZERO_RETURN
                              ? "Chromecast : connexion fermée par l'appareil"
                              : "Chromecast : connexion perdue (" + ssl_error_text() + ")";
            }
        }
        if (closed) break;
        last_heard = Clock::now();
        buffer.append(chunk, static_cast<std::size_t>(got));
        try {
            // One read may bring several frames or a part of one. A frame is four bytes of length,
            // then the message: with a length of 100, nothing is taken until 104 bytes are there,
            // and what follows them stays for the next turn.
            while (buffer.size() >= 4) {
                auto n = frame_length(reinterpret_cast<const unsigned char*>(buffer.data()));
                if (buffer.size() < 4 + std::size_t{n}) break;
                CastMessage m = decode_message(std::string_view(buffer).substr(4, n));
                buffer.erase(0, 4 + std::size_t{n});
                // Sent once `take` has let go of `mutex_`, so a slow send does not hold up callers
                // reading the status.
                if (auto answer = take(m)) conn->send(*answer);
                std::string join;
                {
                    std::lock_guard lock(mutex_);
                    // Taken out under the lock but followed outside it, because `follow` locks
                    // `mutex_` itself.
                    join.swap(join_);
                }
                if (!join.empty()) follow(*conn, join);
            }
        } catch (const std::exception& e) {
            // A message that cannot be read or an answer that cannot be sent ends the connection,
            // not just that message.
            failure = e.what();
            break;
        }
    }
    std::lock_guard lock(mutex_);
    // Changed under the lock that `request` holds when it tests it, so no waiting caller misses
    // the wake-up.
    conn->alive = false;
    if (conn->error.empty())
        conn->error = failure.empty() ? "Chromecast : connexion fermée" : failure;
    changed_.notify_all();
}

// Connects to a new media receiver and asks for its status without waiting, since it runs on the
// reader thread. The answer comes in as an ordinary message; its id is set aside so that `take`
// does not keep a reply nobody will collect.
void CastDevice::follow(Conn& conn, const std::string& transport) {
    CastMessage hello;
    hello.destination = transport;
    hello.name_space = NS_CONNECTION;
    hello.payload = R"({"type":"CONNECT"})";
    conn.send(hello);
    long long id;
    {
        std::lock_guard lock(mutex_);
        id = next_id_++;
        unawaited_.insert(id);
        // A receiver that never answers them leaves no more than a few behind.
        while (unawaited_.size() > 16) unawaited_.erase(unawaited_.begin());
    }
    CastMessage ask;
    ask.destination = transport;
    ask.name_space = NS_MEDIA;
    ask.payload = Json{{"type", "GET_STATUS"}, {"requestId", id}}.dump();
    conn.send(ask);
}

// Applies one message to the shared state. Only a PING yields a message to send back, with source
// and destination swapped; the sending is left to the reader.
std::optional<CastMessage> CastDevice::take(const CastMessage& m) {
    if (m.binary) return std::nullopt;
    auto parsed = util::parse_outside_json(m.payload);
    if (!parsed || !parsed->is_object())
        throw CastError("Chromecast : message illisible dans " + m.name_space);
    Json payload = std::move(*parsed);
    std::string type = type_of(payload);
    if (m.name_space == NS_HEARTBEAT) {
        if (type == "PING") {
            CastMessage pong;
            pong.source = m.destination;
            pong.destination = m.source;
            pong.name_space = NS_HEARTBEAT;
            pong.payload = R"({"type":"PONG"})";
            return pong;
        }
        return std::nullopt;
    }
    std::lock_guard lock(mutex_);
    if (m.name_space == NS_CONNECTION && type == "CLOSE") {
        // A CLOSE from another source, such as a receiver already replaced, leaves the current
        // session alone.
        if (m.source == transport_) {
            transport_.clear();
            app_session_.clear();
            media_.reset();
        }
    } else if (m.name_space == NS_RECEIVER && type == "RECEIVER_STATUS") {
        ReceiverStatus r = read_receiver_status(payload);
        // A status without a volume keeps the last one heard.
        if (r.volume) volume_ = r.volume;
        if (r.transport_id != transport_) {
            // Another run of the media receiver (another sender's, or ours anew): the
            // session heard of is gone, and the new one is followed.
            transport_ = r.transport_id;
            app_session_ = r.session_id;
            media_.reset();
            // Empty when no media receiver runs, and the reader then follows nothing.
            join_ = transport_;
        }
    } else if (m.name_space == NS_MEDIA && type == "MEDIA_STATUS") {
        auto status = read_media_status(payload);
        // Receivers send the media object with a session's first status only: a later one
        // without it still has that duration.
        if (status && !status->duration && media_ && media_->session == status->session)
            status->duration = media_->duration;
        // Receivers drop a finished session from their statuses soon after: its end,
        // once heard, stays until the next track.
        bool keep_end = !status && media_ && media_->player_state == "IDLE";
        // With the last status IDLE, a message without a session changes nothing; in the middle of
        // a track, it clears the status.
        if (!keep_end) {
            media_ = std::move(status);
            // The moment `adjusted_time` counts from.
            media_at_ = Clock::now();
        }
    }
    auto id = payload.find("requestId");
    if (id != payload.end() && id->is_number_integer()) {
        long long n = id->get<long long>();
        // Kept only if the id is one we gave out and a caller may be waiting for it. The bound of
        // 64 limits what callers that timed out can leave behind.
        if (unawaited_.erase(n) == 0 && n > 0 && n < next_id_ && replies_.size() < 64)
            replies_[n] = std::move(payload);
    }
    // Callers wait for different things, be it a reply, a transport or a session, so all are
    // woken. The status was updated before the reply was filed: whoever finds the reply sees its
    // effect too.
    changed_.notify_all();
    return std::nullopt;
}

// Sends a numbered request, then sleeps until the reader files the reply, the connection dies or
// the time is up. A refusal throws CastRefused, silence or a loss CastError. It must not be called
// with `mutex_` held, since it locks it itself.
Json CastDevice::request(const std::string& ns, const std::string& destination, Json payload,
                         milliseconds timeout) {
    auto conn = live();
    long long id;
    {
        std::lock_guard lock(mutex_);
        id = next_id_++;
    }
    payload["requestId"] = id;
    CastMessage m;
    m.destination = destination;
    m.name_space = ns;
    m.payload = payload.dump();
    conn->send(m);
    std::unique_lock lock(mutex_);
    bool answered =
        changed_.wait_for(lock, timeout, [&] { return replies_.count(id) || !conn->alive; });
    // Looked for before `alive`, so a reply that came just ahead of a loss still counts.
    if (replies_.count(id)) {
        Json reply = std::move(replies_[id]);
        replies_.erase(id);
        std::string type = type_of(reply);
        if (type == "LAUNCH_ERROR" || type == "LOAD_FAILED" || type == "LOAD_CANCELLED" ||
            type == "INVALID_REQUEST" || type == "INVALID_PLAYER_STATE")
            throw CastRefused(type, "Chromecast : " + type +
                                        (reply.contains("reason") && reply["reason"].is_string()
                                             ? " (" + reply["reason"].get<std::string>() + ")"
                                             : std::string()));
        return reply;
    }
    if (!answered || conn->alive)
        throw CastError("Chromecast : pas de réponse à " + payload.value("type", ""));
    throw CastError(conn->error);
}

void CastDevice::ensure_app(milliseconds timeout) {
    std::string transport;
    {
        std::lock_guard lock(mutex_);
        transport = transport_;
    }
    if (transport.empty()) {
        // The LAUNCH reply and the wait for the transport share this deadline.
        auto deadline = Clock::now() + timeout;
        request(NS_RECEIVER, "receiver-0", Json{{"type", "LAUNCH"}, {"appId", app_id}}, timeout);
        std::unique_lock lock(mutex_);
        // The reply may come before the status that names the session.
        changed_.wait_until(lock, deadline, [&] { return !transport_.empty(); });
        if (transport_.empty())
            throw CastError("Chromecast : le récepteur multimédia n'a pas démarré");
        transport = transport_;
    }
    CastMessage hello;
    hello.destination = transport;
    hello.name_space = NS_CONNECTION;
    hello.payload = R"({"type":"CONNECT"})";
    // Sent on each call, even to a receiver joined earlier, so that the LOAD to come has its
    // connection.
    live()->send(hello);
}

void CastDevice::load(const LoadRequest& r, milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    ensure_app(timeout);
    Json media{{"contentId", r.url},
               {"contentType", r.content_type},
               {"streamType", "BUFFERED"},
               {"metadata", r.metadata}};
    // The metadata passed in wins: title and thumbnail only fill what it lacks.
    if (!r.metadata.contains("title")) media["metadata"]["title"] = r.title;
    if (r.thumbnail && !media["metadata"].contains("images"))
        media["metadata"]["images"] = Json::array({Json{{"url", *r.thumbnail}}});
    Json load{{"type", "LOAD"}, {"media", media}, {"autoplay", true}};
    if (r.start_time) load["currentTime"] = *r.start_time;
    std::string transport;
    {
        std::lock_guard lock(mutex_);
        transport = transport_;
        // Cleared before the LOAD goes out, so that the last track's status cannot satisfy the
        // wait below.
        media_.reset();
    }
    request(NS_MEDIA, transport, load, milliseconds(std::max(1, remaining_ms(deadline))));
    std::unique_lock lock(mutex_);
    // The reply alone is not enough, as later commands need a session id. Any state but IDLE will
    // do, BUFFERING included.
    bool active = changed_.wait_until(lock, deadline, [&] {
        return media_ && media_->session && media_->player_state != "IDLE";
    });
    if (!active) throw CastError("Chromecast : la session de lecture n'a pas démarré");
}

void CastDevice::media_command(const std::string& type) {
    std::string transport;
    long long session = 0;
    {
        std::lock_guard lock(mutex_);
        transport = transport_;
        if (media_) session = media_->session;
    }
    // A session of 0 stands for none, so a command with nothing loaded fails here without being
    // sent.
    if (transport.empty() || !session) throw CastError("Chromecast : aucune lecture en cours");
    request(NS_MEDIA, transport, Json{{"type", type}, {"mediaSessionId", session}}, reply_wait);
}

void CastDevice::seek(double seconds) {
    std::string transport;
    long long session = 0;
    {
        std::lock_guard lock(mutex_);
        transport = transport_;
        if (media_) session = media_->session;
    }
    if (transport.empty() || !session) throw CastError("Chromecast : aucune lecture en cours");
    request(NS_MEDIA, transport,
            Json{{"type", "SEEK"}, {"mediaSessionId", session}, {"currentTime", seconds}},
            reply_wait);
}

// Addressed to the receiver and not to a media session, so it works with nothing playing.
// `volume_` changes only when the device reports its new status.
void CastDevice::set_volume(double level) {
    request(NS_RECEIVER, "receiver-0", Json{{"type", "SET_VOLUME"}, {"volume", {{"level", level}}}},
            reply_wait);
}

void CastDevice::refresh_status() {
    std::string transport;
    {
        std::lock_guard lock(mutex_);
        transport = transport_;
    }
    // When the reply is in, `take` has already stored the status it carried. With no media
    // receiver known, nothing is asked.
    if (!transport.empty()) request(NS_MEDIA, transport, Json{{"type", "GET_STATUS"}}, reply_wait);
}

std::optional<MediaStatus> CastDevice::media_status() const {
    std::lock_guard lock(mutex_);
    return media_;
}

// The device does not report each second, so the time is counted on: 60 s heard 4 s ago reads 64
// while PLAYING and 60 otherwise, held at the duration when one is known.
std::optional<double> CastDevice::adjusted_time() const {
    std::lock_guard lock(mutex_);
    if (!media_) return std::nullopt;
    double t = media_->current_time;
    if (media_->player_state == "PLAYING")
        t += std::chrono::duration<double>(Clock::now() - media_at_).count();
    if (media_->duration && *media_->duration > 0) t = std::min(t, *media_->duration);
    return t;
}

std::optional<double> CastDevice::volume() const {
    std::lock_guard lock(mutex_);
    return volume_;
}

}  // namespace elvoria::outputs::cast
