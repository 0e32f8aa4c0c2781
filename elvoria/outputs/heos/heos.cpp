#include "elvoria/outputs/heos/heos.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "elvoria/core/debuglog.hpp"
#include "elvoria/core/i18n.hpp"
#include "elvoria/outputs/dlna/description.hpp"
#include "elvoria/outputs/dlna/ssdp.hpp"
#include "elvoria/outputs/dlna/upnp.hpp"
#include "elvoria/util/json_parse.hpp"
#include "elvoria/util/text.hpp"

namespace elvoria::outputs::heos {
namespace {

constexpr const char* CLOSED = "HEOS : connexion fermée";

// Keeps ASCII letters, digits and a few marks, the comma among them so that an id list such as
// "7,9" stays readable. The rest is escaped byte by byte: "a b&c" gives "a%20b%26c", so a value
// cannot add a parameter. The test against 0 is needed because strchr also matches the terminating
// null.
std::string percent_encode(std::string_view text) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c) && c < 0x80) {
            out += static_cast<char>(c);
        } else if (std::strchr(":/,._-~", c) && c != 0) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// The value 0 to 15 of a hexadecimal digit, or -1 for another character.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Malformed escapes stay as they are: "100%" and "%4G" come out unchanged. The bytes are made
// valid UTF-8 only at the end, since one character may span several escapes.
std::string percent_decode(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out += static_cast<char>(hi * 16 + lo);
                i += 2;
                continue;
            }
        }
        out += text[i];
    }
    return util::to_valid_utf8(out);
}

// Reduces strings and numbers to one text form, so that an id compares equal whether a reply gives
// it as 5 or "5". Other types, null included, give an empty string.
std::string json_text(const Json& v) {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_number_integer()) return std::to_string(v.get<long long>());
    if (v.is_number()) return v.dump();
    return "";
}

// Nothing for a missing, unreadable or non-finite value, so callers can clamp and convert the
// result without meeting NaN.
std::optional<double> number_of(const std::map<std::string, std::string>& m,
                                const std::string& key) {
    auto it = m.find(key);
    if (it == m.end()) return std::nullopt;
    auto n = util::parse_double(util::trim(it->second));
    if (!n || !std::isfinite(*n)) return std::nullopt;
    return n;
}

int level_of(const std::map<std::string, std::string>& m) {
    auto n = number_of(m, "level");
    if (!n) return 0;
    // Clamped before the conversion, which drops the fraction: 37.9 gives 37, and 140 gives 100.
    return static_cast<int>(std::clamp(*n, 0.0, 100.0));
}

// Prefers the decoded "text" field, then the raw message, then a fixed word: "eid=2&text=ID Not
// Valid" reads "HEOS : ID Not Valid".
HeosError failure(const std::map<std::string, std::string>& message, const std::string& raw) {
    auto it = message.find("text");
    if (it != message.end() && !it->second.empty())
        return HeosError(HeosError::Kind::refused, "HEOS : " + it->second);
    return HeosError(HeosError::Kind::refused,
                     "HEOS : " + (raw.empty() ? std::string("échec") : raw));
}

// Starts a non-blocking connect, waits for it with poll, then puts the socket back in blocking
// mode. The caller owns the returned descriptor; it is closed here on each failure after its
// creation.
int connect_with_timeout(const std::string& host, unsigned short port, double timeout) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    // Numeric addresses only: a name lookup would block outside the timeout.
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0 || !found)
        throw HeosUnreachable("HEOS : adresse illisible " + host);
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(found, ::freeaddrinfo);
    int fd = ::socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) throw HeosUnreachable(std::string("HEOS : ") + std::strerror(errno));
    int rc = ::connect(fd, found->ai_addr, found->ai_addrlen);
    if (rc != 0 && errno != EINPROGRESS) {
        // Saved first, because close() may overwrite errno.
        int e = errno;
        ::close(fd);
        throw HeosUnreachable(std::string("HEOS : ") + std::strerror(e));
    }
    // Zero means the connection was made at once, with nothing to wait for.
    if (rc != 0) {
        pollfd p{fd, POLLOUT, 0};
        int n = ::poll(&p, 1, static_cast<int>(timeout * 1000));
        int err = 0;
        socklen_t len = sizeof err;
        if (n <= 0) {
            ::close(fd);
            throw HeosUnreachable("HEOS : délai de connexion dépassé");
        }
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
        // A socket also becomes writable when its connect fails; only SO_ERROR tells the two
        // apart.
        if (err != 0) {
            ::close(fd);
            throw HeosUnreachable(std::string("HEOS : ") + std::strerror(err));
        }
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

}  // namespace

// Splits before decoding, so an escaped "&" or "=" stays inside its value. Parts without "=" are
// dropped, only the first "=" of a part separates, and a repeated name keeps its last value.
// "pid=5&state=play&x" gives pid and state.
std::map<std::string, std::string> heos_message(std::optional<std::string_view> text) {
    std::map<std::string, std::string> out;
    if (!text) return out;
    for (const auto& part : util::split(*text, '&')) {
        auto eq = part.find('=');
        if (eq == std::string::npos) continue;
        out[percent_decode(part.substr(0, eq))] = percent_decode(part.substr(eq + 1));
    }
    return out;
}

std::string heos_line(const std::string& command, const Attrs& attrs) {
    std::string line = "heos://" + command;
    for (std::size_t i = 0; i < attrs.size(); ++i) {
        line += i == 0 ? '?' : '&';
        line += attrs[i].first + "=" + percent_encode(attrs[i].second);
    }
    return line + "\r\n";
}

// Callers may rely on getting an object: invalid JSON and other JSON types throw.
Json heos_parse(std::string_view line) {
    auto j = util::parse_outside_json(line);
    if (!j || !j->is_object())
        throw HeosError(HeosError::Kind::unreadable, "HEOS : réponse illisible");
    return std::move(*j);
}

// ---------------------------------------------------------------------------------------

HeosConnection::HeosConnection(const std::string& host, unsigned short port, double timeout) {
    fd_ = connect_with_timeout(host, port, timeout);
    // Commands are short lines; without this the system could hold one back to merge it with later
    // data.
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    set_timeout(timeout);
}

HeosConnection::~HeosConnection() {
    // The exchange leaves -1 behind, so the descriptor is closed once.
    int fd = fd_.exchange(-1);
    if (fd >= 0) ::close(fd);
}

// Sets the limit of each single receive or send, not of a whole reply. 2.5 becomes 2 s and 500000
// µs, while 0 means no limit, which the event thread relies on.
void HeosConnection::set_timeout(double seconds) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(seconds);
    tv.tv_usec = static_cast<suseconds_t>((seconds - std::floor(seconds)) * 1e6);
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

void HeosConnection::send(const std::string& command, const Attrs& attrs) {
    std::string line = heos_line(command, attrs);
    std::size_t done = 0;
    // The kernel may accept part of the line, so the loop goes on from the first unsent byte.
    while (done < line.size()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE,
        // which by default ends the process.
        ssize_t n = ::send(fd_, line.data() + done, line.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // On a blocking socket this error means that the send timeout ran out.
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                throw HeosUnreachable("HEOS : délai dépassé");
            throw HeosUnreachable(CLOSED);
        }
        done += static_cast<std::size_t>(n);
    }
}

// Removes one complete line from the front of the buffer and leaves the rest for the next call.
// Blank lines are skipped, and nothing is returned while the last line still lacks its newline, so
// a partial reply stays whole in the buffer.
std::optional<std::string> heos_take_line(std::string& buffer) {
    while (true) {
        auto nl = buffer.find('\n');
        if (nl == std::string::npos) return std::nullopt;
        std::string line = buffer.substr(0, nl);
        buffer.erase(0, nl + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!util::trim(line).empty()) return line;
    }
}

Json HeosConnection::read() {
    while (true) {
        // Lines already buffered are served before the socket is read again: one receive may bring
        // several, and waiting for more data could block with an answer in hand.
        if (auto line = heos_take_line(buffer_)) return heos_parse(*line);
        // No newline is left in the buffer here, so this bounds a single unfinished line.
        if (buffer_.size() > dlna::MAX_XML)
            throw HeosError(HeosError::Kind::oversize, "HEOS : réponse trop longue");
        char chunk[8192];
        ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            throw HeosUnreachable("HEOS : délai dépassé");
        // Zero is an orderly close by the device; it is reported like a broken connection.
        if (n <= 0) throw HeosUnreachable(CLOSED);
        buffer_.append(chunk, static_cast<std::size_t>(n));
    }
}

// Folds one line into the table. Lines that are not events, such as the reply to the registration,
// are ignored. The caller holds the lock that guards the table.
void heos_apply_event(std::map<std::string, PlayerStatus>& status, const Json& line) {
    if (!line.contains("heos") || !line["heos"].is_object()) return;
    const Json& h = line["heos"];
    std::string command = json_text(h.value("command", Json()));
    if (command.rfind("event/", 0) != 0) return;
    auto m = heos_message(h.contains("message") && h["message"].is_string()
                              ? std::optional<std::string>(h["message"].get<std::string>())
                              : std::nullopt);
    if (command == "event/group_volume_changed") {
        auto gid = m.find("gid");
        // Filed under the group id. An output for a group uses that id as its pid, so its status
        // lookup finds the entry.
        if (gid != m.end()) status[gid->second].group_volume = level_of(m);
        return;
    }
    auto pid = m.find("pid");
    if (pid == m.end()) return;
    if (command == "event/player_now_playing_progress") {
        auto& s = status[pid->second];
        // The device counts in milliseconds: 83500 becomes 83.5 seconds. A missing field becomes
        // 0.
        s.position = number_of(m, "cur_pos").value_or(0) / 1000.0;
        s.duration = number_of(m, "duration").value_or(0) / 1000.0;
    } else if (command == "event/player_state_changed") {
        auto it = m.find("state");
        // An event without a state stores an empty text, which still counts as told; an unset
        // state would make the next read ask the device.
        status[pid->second].state = it == m.end() ? "" : it->second;
    } else if (command == "event/player_volume_changed") {
        status[pid->second].volume = level_of(m);
    } else if (command == "event/player_playback_error") {
        auto it = m.find("error");
        // Kept until take_error() collects it; an empty text gets a default so that the error is
        // still seen.
        status[pid->second].error =
            it == m.end() || it->second.empty() ? "erreur de lecture" : it->second;
    }
}

void HeosConnection::close() {
    // Shuts the socket down without closing the descriptor. A thread blocked in recv wakes up, and
    // the number cannot be reused under it; the destructor closes it.
    int fd = fd_.load();
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

// ---------------------------------------------------------------------------------------

std::chrono::milliseconds HeosSystem::event_retry{5000};
// Read each time a command connection is opened, so a change leaves an open one as it was.
std::atomic<double> HeosSystem::command_timeout{HEOS_TIMEOUT};

// What the system and its detached event thread have in common. Both hold it by shared_ptr, so the
// thread can outlive the system. The host and port are set before the thread starts and not
// changed after; the mutex guards the rest.
struct HeosSystem::Shared {
    std::string host;
    unsigned short port = HEOS_PORT;
    mutable std::mutex mutex;
    std::condition_variable cv;
    bool closed = false;
    // True between a registration and the loss of its connection: only then can the stored states
    // be trusted to follow the device.
    bool ready = false;
    // Published so that HeosSystem::close() can interrupt the thread's read.
    std::shared_ptr<HeosConnection> events;
    std::map<std::string, PlayerStatus> status;

    void apply(const Json& line) {
        std::lock_guard lock(mutex);
        heos_apply_event(status, line);
    }

    // Connects, registers and applies events until something throws, then waits and starts over.
    // Each failure, a refused connect or an unreadable line alike, takes this same path; only
    // `closed` ends the loop.
    static void run(std::shared_ptr<Shared> self) {
        while (true) {
            {
                std::lock_guard lock(self->mutex);
                if (self->closed) return;
            }
            try {
                auto c = std::make_shared<HeosConnection>(self->host, self->port, HEOS_TIMEOUT);
                // Events may be far apart, so a quiet device must not look like a lost one.
                c->set_timeout(0);
                {
                    std::lock_guard lock(self->mutex);
                    // close() may have come during the connect, when there was no connection for
                    // it to shut down. Without this second look the thread would block in read()
                    // after the system closed.
                    if (self->closed) return;
                    self->events = c;
                }
                c->send("system/register_for_change_events", {{"enable", "on"}});
                {
                    std::lock_guard lock(self->mutex);
                    self->ready = true;
                }
                while (true) self->apply(c->read());
            } catch (const std::exception&) {
            }
            std::unique_lock lock(self->mutex);
            // The last error has already unwound the local pointer, so this normally closes the
            // socket.
            self->events.reset();
            self->ready = false;
            // Changes go unheard until the next registration: states are asked again.
            for (auto& entry : self->status) entry.second.state.reset();
            // close() notifies under the same mutex, so the wait ends early and the check at the
            // top of the loop returns.
            self->cv.wait_for(lock, event_retry, [&] { return self->closed; });
        }
    }
};

HeosSystem::HeosSystem(std::string host_, unsigned short port_)
    : host(std::move(host_)), port(port_), shared_(std::make_shared<Shared>()) {
    // Connecting comes first: if it throws, no thread has been started and the constructor fails
    // cleanly for discovery to try another host.
    connection_ = std::make_unique<HeosConnection>(host, port, command_timeout.load());
    shared_->host = host;
    shared_->port = port;
    // The thread gets its own shared_ptr and no pointer to this object, which may be destroyed
    // while it runs.
    std::thread(Shared::run, shared_).detach();
}

HeosSystem::~HeosSystem() {
    close();
}

void HeosSystem::close() {
    std::shared_ptr<HeosConnection> events;
    {
        std::lock_guard lock(shared_->mutex);
        shared_->closed = true;
        // Copied so that the shutdown happens outside the lock, with the connection kept alive
        // meanwhile.
        events = shared_->events;
        shared_->cv.notify_all();
    }
    // The event thread ends at once instead of at its next event.
    if (events) events->close();
    // Waits for a command in progress: the pointer may be replaced while that mutex is held.
    std::lock_guard lock(command_mutex_);
    if (connection_) connection_->close();
}

bool HeosSystem::closed() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->closed;
}

bool HeosSystem::events_ready() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->ready;
}

// Sends one command and reads until its own reply. The mutex covers the whole exchange, because
// replies are matched by command name alone and two callers reading at once could take each
// other's.
Reply HeosSystem::command(const std::string& command, const Attrs& attrs) {
    Json reply;
    {
        std::lock_guard lock(command_mutex_);
        try {
            // Empty only when reopening failed after an earlier error.
            if (!connection_)
                connection_ = std::make_unique<HeosConnection>(host, port, command_timeout.load());
            connection_->send(command, attrs);
            while (true) {
                Json line = connection_->read();
                if (!line.contains("heos") || !line["heos"].is_object()) continue;
                const Json& h = line["heos"];
                // Skips a line that answers another command.
                if (json_text(h.value("command", Json())) != command) continue;
                // An interim notice carries the same command name as the final reply, so it must
                // be passed over or it would be taken for the result.
                if (json_text(h.value("message", Json())).find("command under process") !=
                    std::string::npos)
                    continue;
                reply = std::move(line);
                break;
            }
        } catch (const std::exception&) {
            // The next command starts on a fresh connection; a failure to open it is
            // tried again then.
            connection_.reset();
            // If this throws, its error replaces the first one and connection_ stays empty for the
            // next call to fill.
            connection_ = std::make_unique<HeosConnection>(host, port, command_timeout.load());
            throw;
        }
    }
    // Outside the try block: a refusal is a complete answer, so it throws without dropping a
    // working connection.
    return heos_reply(reply);
}

// Needs a line whose "heos" is an object, as command() ensures. A result other than "success"
// throws, a missing one included.
Reply heos_reply(const Json& reply) {
    const Json& h = reply["heos"];
    std::string raw = json_text(h.value("message", Json()));
    auto message = heos_message(raw);
    if (json_text(h.value("result", Json())) != "success") throw failure(message, raw);
    Reply r;
    r.message = std::move(message);
    if (reply.contains("payload")) r.payload = reply["payload"];
    return r;
}

std::optional<PlayerStatus> HeosSystem::status(const std::string& pid) const {
    std::lock_guard lock(shared_->mutex);
    auto it = shared_->status.find(pid);
    if (it == shared_->status.end()) return std::nullopt;
    return it->second;
}

// Unsets the state only, so position, volume and error survive. The next state read asks the
// device unless an event comes first.
void HeosSystem::forget_state(const std::string& pid) {
    std::lock_guard lock(shared_->mutex);
    auto it = shared_->status.find(pid);
    if (it != shared_->status.end()) it->second.state.reset();
}

// Nothing when events are not being received, when the player is unknown or when its state was
// forgotten. In each case the caller must ask.
std::optional<std::string> HeosSystem::pushed_state(const std::string& pid) const {
    std::lock_guard lock(shared_->mutex);
    auto it = shared_->status.find(pid);
    if (!shared_->ready || it == shared_->status.end()) return std::nullopt;
    return it->second.state;
}

void HeosSystem::reset_status(const std::string& pid) {
    std::lock_guard lock(shared_->mutex);
    // Replaces the whole entry, so an error or position from the previous stream cannot be read as
    // the new one's. It also creates the entry that forget_state() and store_volume() need to act
    // on.
    shared_->status[pid] = PlayerStatus{};
}

std::optional<std::string> HeosSystem::take_error(const std::string& pid) {
    std::lock_guard lock(shared_->mutex);
    auto it = shared_->status.find(pid);
    if (it == shared_->status.end() || !it->second.error) return std::nullopt;
    // Handed out once: the next state read no longer sees this error.
    auto e = std::move(it->second.error);
    it->second.error.reset();
    return e;
}

void HeosSystem::store_volume(const std::string& pid, int volume, bool group) {
    std::lock_guard lock(shared_->mutex);
    auto it = shared_->status.find(pid);
    // Only an existing entry is updated; an unknown pid does not create one.
    if (it != shared_->status.end()) (group ? it->second.group_volume : it->second.volume) = volume;
}

// ---------------------------------------------------------------------------------------

std::vector<Player> heos_players(const Json& payload) {
    // Items that are not objects or have no pid are dropped, since a player without an id cannot
    // be commanded. The other fields may be empty.
    std::vector<Player> out;
    if (!payload.is_array()) return out;
    for (const auto& p : payload) {
        if (!p.is_object()) continue;
        Player player{json_text(p.value("pid", Json())), json_text(p.value("name", Json())),
                      json_text(p.value("model", Json())), json_text(p.value("ip", Json()))};
        if (!player.pid.empty()) out.push_back(std::move(player));
    }
    return out;
}

std::vector<Group> heos_groups(const Json& payload) {
    std::vector<Group> out;
    if (!payload.is_array()) return out;
    for (const auto& g : payload) {
        if (!g.is_object()) continue;
        Group group{json_text(g.value("gid", Json())), json_text(g.value("name", Json())), {}};
        if (g.contains("players") && g["players"].is_array())
            for (const auto& p : g["players"])
                if (p.is_object())
                    group.players.emplace_back(json_text(p.value("pid", Json())),
                                               json_text(p.value("name", Json())));
        // A group without an id is dropped, but one without players is kept.
        if (!group.gid.empty()) out.push_back(std::move(group));
    }
    return out;
}

namespace {

std::vector<Player> list_players(HeosSystem& system) {
    return heos_players(system.command("player/get_players").payload);
}

std::vector<Group> list_groups(HeosSystem& system) {
    return heos_groups(system.command("group/get_groups").payload);
}

// Turns "heos:12" into "12", the id the device knows; a text without a colon is returned whole.
std::string id_part(const std::string& uid) {
    auto colon = uid.find(':');
    return colon == std::string::npos ? uid : uid.substr(colon + 1);
}

// Both items need a "name" string, as get() throws on another type.
bool by_folded_name(const Json& a, const Json& b) {
    return util::casefold(a["name"].get<std::string>()) <
           util::casefold(b["name"].get<std::string>());
}

// Kept as the untranslated sentence: speaking() translates it with the speaker's name when an
// error occurs.
constexpr const char* REFUSED = i18n::french("{name} a refusé la commande");
constexpr const char* NOT_PLAYED = i18n::french("{name} n'a pas pu lire ce titre");

// The socket's and the device's own words go to the debug log; the listener reads one
// sentence naming the speaker. `refusal`: what the device turning this request down means.
template <class F>
auto speaking(const std::string& name, const char* refusal, F&& f) -> decltype(f()) {
    try {
        return f();
    } catch (const HeosError& e) {
        // Logged before rewording, as the exception thrown below no longer carries the device's
        // text.
        debuglog::log.warning("HEOS {} : {}", name, e.what());
        const i18n::Values who{{"name", name}};
        switch (e.kind) {
            case HeosError::Kind::unreachable:
                throw UnreachableError(tr("Enceinte {name} injoignable", who));
            case HeosError::Kind::unreadable:
                throw SaidError(tr("Réponse illisible de l'enceinte {name}", who));
            case HeosError::Kind::oversize:
                throw SaidError(tr("Réponse trop volumineuse de l'enceinte {name}", who));
            case HeosError::Kind::refused:
                // Leaves the switch for the throw below, where the sentence depends on what was
                // being asked.
                break;
        }
        throw SaidError(tr(refusal, who));
    }
}

}  // namespace

// The base class is initialised before the members, so pid_ is read for the "heos:" id before it
// is moved from.
HeosOutput::HeosOutput(std::string pid_, std::string name, std::string host, std::string model,
                       std::vector<std::string> members, std::shared_ptr<HeosSystem> system)
    : Output("heos:" + pid_, std::move(name), std::move(host), std::move(model)),
      pid(std::move(pid_)),
      members_(std::move(members)),
      system_(std::move(system)) {}

std::vector<std::string> HeosOutput::members() const {
    // Returned as a copy, since refresh_from() may replace the list from another thread.
    std::lock_guard lock(mutex_);
    return members_;
}

std::shared_ptr<HeosSystem> HeosOutput::system() const {
    // The copied pointer keeps the system alive for the whole of a call, even if refresh_from()
    // swaps it meanwhile.
    std::lock_guard lock(mutex_);
    return system_;
}

Json HeosOutput::describe() const {
    Json d = Output::describe();
    d["groups"] = true;
    d["members"] = members();
    return d;
}

void HeosOutput::refresh_from(const Output& found) {
    Output::refresh_from(found);
    if (const auto* h = dynamic_cast<const HeosOutput*>(&found)) {
        // Read from the other output before this one's lock is taken, so two output mutexes are
        // not held together. The media and offset of the current stream are kept.
        auto members = h->members();
        auto system = h->system();
        std::lock_guard lock(mutex_);
        members_ = std::move(members);
        system_ = std::move(system);
    }
}

void HeosOutput::start_stream(const std::string& url, double offset) {
    auto sys = system();
    // The watch, offset and status are all reset before the command: its events may arrive before
    // its reply, and resetting later would erase them.
    watch_.reset();
    {
        std::lock_guard lock(mutex_);
        // The device counts from the start of the stream it was given. For a stream cut at 90 s, a
        // reported 5 s is position 95.
        offset_ = offset;
    }
    sys->reset_status(pid);
    sys->command("browse/play_stream", {{"pid", pid}, {"url", url}});
}

void HeosOutput::play(const Media& media) {
    speaking(name(), NOT_PLAYED, [&] { play_now(media); });
}

void HeosOutput::play_now(const Media& media) {
    {
        std::lock_guard lock(mutex_);
        // Kept for later: seeking needs url_at, and state reads need the track's length.
        media_ = media;
    }
    // A start within the first second uses the plain URL, as does media that cannot build a URL
    // for a position.
    if (media.position > 1 && media.url_at)
        start_stream(media.url_at(media.position), media.position);
    else
        start_stream(media.url.value_or(""), 0);
}

void HeosOutput::command(const std::string& cmd, const Json& value) {
    speaking(name(), REFUSED, [&] { command_now(cmd, value); });
}

void HeosOutput::command_now(const std::string& cmd, const Json& value) {
    auto sys = system();
    // The state told before a command is forgotten; the device tells the new one, often
    // before its reply.
    if (cmd == "play" || cmd == "pause") {
        sys->forget_state(pid);
        sys->command("player/set_play_state", {{"pid", pid}, {"state", cmd}});
    } else if (cmd == "stop") {
        // Marked before the command is sent, so that the stop it causes is not counted as the end
        // of the track.
        watch_.user_stopped();
        sys->forget_state(pid);
        sys->command("player/set_play_state", {{"pid", pid}, {"state", "stop"}});
    } else if (cmd == "seek") {
        // Copied under the lock and called after it, so the mutex is not held while the device is
        // asked to play.
        std::function<std::string(double)> url_at;
        {
            std::lock_guard lock(mutex_);
            if (media_) url_at = media_->url_at;
        }
        if (!url_at)
            throw SaidError(tr("{name} ne peut pas avancer dans ce titre", {{"name", name()}}));
        // Seeking starts a new stream cut at the wanted second; a negative target becomes 0.
        double at = std::max(0.0, command_seconds(value));
        start_stream(url_at(at), at);
    } else if (cmd == "volume") {
        std::string level = std::to_string(command_volume(value));
        // With more than one member, the pid is also the group's id, so it serves as gid here.
        if (members().size() > 1)
            sys->command("group/set_volume", {{"gid", pid}, {"level", level}});
        else
            sys->command("player/set_volume", {{"pid", pid}, {"level", level}});
    } else {
        unknown_command(cmd);
    }
}

Json HeosOutput::state() {
    return speaking(name(), REFUSED, [&] { return state_now(); });
}

Json HeosOutput::state_now() {
    auto sys = system();
    // A copy taken before the error is collected. Whether it exists also decides below if a volume
    // read is worth storing.
    auto entry = sys->status(pid);
    // Collecting clears the error, so one playback failure raises one exception, not one for each
    // later read.
    if (auto error = sys->take_error(pid)) {
        debuglog::log.warning("HEOS {} : {}", name(), *error);
        throw SaidError(tr(NOT_PLAYED, {{"name", name()}}));
    }
    PlayerStatus s = entry.value_or(PlayerStatus{});
    // The device tells every change of state on the event connection; it is asked only
    // when no change was told since the stream began, a command, or a lost connection.
    std::string st;
    if (auto pushed = sys->pushed_state(pid)) {
        st = *pushed;
    } else {
        auto m = sys->command("player/get_play_state", {{"pid", pid}}).message;
        auto it = m.find("state");
        if (it != m.end()) st = it->second;
    }
    int volume = 0;
    bool group = members().size() > 1;
    // Group and player volumes are separate fields, so a change of grouping does not reuse the
    // wrong one.
    if (auto known = group ? s.group_volume : s.volume) {
        volume = *known;
    } else {
        Reply r = group ? sys->command("group/get_volume", {{"gid", pid}})
                        : sys->command("player/get_volume", {{"pid", pid}});
        volume = level_of(r.message);
        // Remembered so that later reads need no command, until an event or the next stream
        // changes it.
        if (entry) sys->store_volume(pid, volume, group);
    }
    double offset, duration;
    {
        std::lock_guard lock(mutex_);
        offset = offset_;
        duration = media_ ? media_->duration : 0;
    }
    // Without a known length, the stream's own is used. It covers only the part after the cut: 180
    // s reported for a stream cut at 60 gives 240.
    if (duration == 0) duration = s.duration.value_or(0) + offset;
    // The watch advances only here, so the end of a track is noticed by a state read. It is told
    // of a stop only for "stop", whereas an unknown or empty state merely reads as "stopped" in
    // the result.
    bool ended = watch_.update(st == "play", st == "stop");
    std::string text = st == "play" ? "playing" : st == "pause" ? "paused" : "stopped";
    return Json{{"state", text},
                {"position", offset + s.position.value_or(0)},
                {"duration", duration},
                {"volume", volume},
                {"ended", ended}};
}

Json HeosOutput::players() {
    return speaking(name(), REFUSED, [&] { return players_now(); });
}

Json HeosOutput::players_now() {
    auto sys = system();
    auto players = list_players(*sys);
    auto groups = list_groups(*sys);
    Json out = Json::array();
    for (const auto& p : players) {
        // A player outside the groups forms its own, under its own uid; a grouped one gets the uid
        // built from the group id. Both match the ids that outputs() gives.
        std::string group = "heos:" + p.pid;
        for (const auto& g : groups)
            for (const auto& [member, name] : g.players)
                if (member == p.pid) group = "heos:" + g.gid;
        out.push_back(Json{{"uid", "heos:" + p.pid}, {"name", p.name}, {"group", group}});
    }
    std::stable_sort(out.begin(), out.end(), by_folded_name);
    return out;
}

void HeosOutput::set_group(const std::vector<std::string>& member_uids) {
    // This output's id goes first, and its own uid is skipped in the list. For pid 7, members
    // "heos:7" and "heos:9" give "7,9"; with no other member, "7" is sent alone.
    std::string ids = pid;
    for (const auto& uid : member_uids) {
        std::string part = id_part(uid);
        if (uid == id || part.empty()) continue;
        ids += "," + part;
    }
    speaking(name(), REFUSED, [&] { system()->command("group/set_group", {{"pid", ids}}); });
}

Json HeosOutput::volumes() {
    return speaking(name(), REFUSED, [&] { return volumes_now(); });
}

Json HeosOutput::volumes_now() {
    auto sys = system();
    Json members = Json::array();
    for (const auto& p : players_now()) {
        // Keeps the players of this output's group; an ungrouped player matches itself.
        if (p["group"] != id) continue;
        std::string member = id_part(p["uid"].get<std::string>());
        // Asked of the device for each member, not read from the event table.
        int level = level_of(sys->command("player/get_volume", {{"pid", member}}).message);
        members.push_back(Json{{"uid", p["uid"]}, {"name", p["name"]}, {"volume", level}});
    }
    std::stable_sort(members.begin(), members.end(), [&](const Json& a, const Json& b) {
        // This output's own player comes first and the others follow by name. Testing inequality
        // first keeps the ordering consistent when both or neither are its own.
        bool a_own = a["uid"] == id, b_own = b["uid"] == id;
        if (a_own != b_own) return a_own;
        return by_folded_name(a, b);
    });
    int group = 0;
    // A lone player has no group to ask about, so its own level stands for the group; with no
    // member found the level stays 0.
    if (members.size() > 1)
        group = level_of(sys->command("group/get_volume", {{"gid", pid}}).message);
    else if (members.size() == 1)
        group = members[0]["volume"].get<int>();
    return Json{{"group", group}, {"members", members}};
}

void HeosOutput::set_member_volume(const std::string& member_uid, int volume) {
    speaking(name(), REFUSED, [&] {
        system()->command(
            "player/set_volume",
            {{"pid", id_part(member_uid)}, {"level", std::to_string(std::clamp(volume, 0, 100))}});
    });
}

// ---------------------------------------------------------------------------------------

std::vector<std::string> heos_hosts(double timeout) {
    std::vector<std::string> hosts;
    for (const auto& location : dlna::ssdp_search(HEOS_ST, timeout)) {
        std::string host = dlna::url_host(location);
        if (host.empty() || !is_local(host)) continue;
        // Several locations may name one host; it is kept once, in order of first answer, which is
        // the order in which discovery tries them.
        if (std::find(hosts.begin(), hosts.end(), host) == hosts.end()) hosts.push_back(host);
    }
    return hosts;
}

// An empty function selects the network search; a given one replaces it.
HeosDiscovery::HeosDiscovery(Search search, unsigned short port)
    : search_(search ? std::move(search) : Search(heos_hosts)), port_(port) {}

std::shared_ptr<HeosSystem> HeosDiscovery::current() const {
    std::lock_guard lock(mutex_);
    return system_;
}

Devices HeosDiscovery::discover(double timeout) {
    auto hosts = search_(timeout);
    // The heartbeat tests a system kept from an earlier call. Any failure, a refusal included,
    // closes it so that a new one is opened below.
    if (auto sys = current()) {
        try {
            sys->command("system/heart_beat");
        } catch (const std::exception&) {
            sys->close();
            std::lock_guard lock(mutex_);
            // Cleared only if it is still the one that failed, as another thread may have put a
            // new one in place during the command.
            if (system_ == sys) system_.reset();
        }
    }
    if (!current()) {
        // One connected host is enough, since that system lists the players and groups. The
        // constructor throws when it cannot connect, and the next host is tried.
        for (const auto& host : hosts) {
            try {
                auto sys = std::make_shared<HeosSystem>(host, port_);
                std::lock_guard lock(mutex_);
                system_ = sys;
                break;
            } catch (const std::exception&) {
            }
        }
    }
    if (!current()) return {};
    // The system may be stopped between the two looks, hence the fallback to an empty list.
    return outputs().value_or(Devices{});
}

// Nothing means there is no system to ask; an empty list means it answered and has no players.
// Errors from the two commands pass to the caller.
std::optional<Devices> HeosDiscovery::outputs() {
    auto sys = current();
    if (!sys) return std::nullopt;
    auto players = list_players(*sys);
    auto groups = list_groups(*sys);
    Devices out;
    std::set<std::string> grouped;
    for (const auto& g : groups) {
        // The player whose pid equals the group id. It supplies the address and model, and the
        // name when the group has none; without it they stay empty.
        const Player* leader = nullptr;
        for (const auto& p : players)
            if (p.pid == g.gid) leader = &p;
        std::string name = !g.name.empty() ? g.name : leader ? leader->name : "";
        std::vector<std::string> members;
        for (const auto& [pid, pname] : g.players) {
            members.push_back(pname);
            // Remembered so that the second loop does not list a grouped player again on its own.
            grouped.insert(pid);
        }
        // The group id is passed as the pid, which is why later commands use one field for both.
        out.push_back(std::make_shared<HeosOutput>(g.gid, name, leader ? leader->ip : "",
                                                   leader ? leader->model : "", members, sys));
    }
    for (const auto& p : players) {
        if (grouped.count(p.pid)) continue;
        out.push_back(std::make_shared<HeosOutput>(p.pid, p.name, p.ip, p.model,
                                                   std::vector<std::string>{p.name}, sys));
    }
    return out;
}

std::vector<std::string> HeosDiscovery::player_hosts() {
    std::vector<std::string> out;
    auto sys = current();
    if (!sys) return out;
    for (const auto& p : list_players(*sys))
        if (!p.ip.empty()) out.push_back(p.ip);
    return out;
}

void HeosDiscovery::stop() {
    std::shared_ptr<HeosSystem> sys;
    {
        std::lock_guard lock(mutex_);
        // Moving empties system_, so current() finds none from here on. The close is done after
        // unlocking because it may wait for a running command.
        sys = std::move(system_);
    }
    if (sys) sys->close();
}

Family heos_family(std::shared_ptr<HeosDiscovery> discovery) {
    if (!discovery) discovery = std::make_shared<HeosDiscovery>();
    Family family;
    family.key = "heos";
    // Each callback holds its own shared_ptr, so the discovery lives as long as any copy of the
    // family's functions.
    family.discover = [discovery](double timeout) { return discovery->discover(timeout); };
    family.native = true;
    family.native_hosts = [discovery] { return discovery->player_hosts(); };
    family.relist = [discovery] { return discovery->outputs(); };
    family.shutdown = [discovery] { discovery->stop(); };
    return family;
}

}  // namespace elvoria::outputs::heos
