/*
 * Streams audio to AirPlay receivers found over mDNS. A discovery pass merges the two advertised
 * services into one output per receiver, and these outputs share a single event loop thread on
 * which the RTSP connection, the UDP ports and the running stream are worked. Starting a stream
 * fetches a WAV over HTTP, announces a session or takes over the running one, then a 40 ms timer
 * reads, resamples, packs and sends audio against a steady clock while sync packets tell the
 * receiver which frame is due. Callers enter through a blocking hand-over to the loop; the
 * playback state they share with it is kept under a mutex. Failures inside a stream come back
 * later, through its completion callback and the next state query.
 */
#include "elvoria/outputs/airplay/airplay.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cmath>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <random>
#include <set>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <soxr.h>
#include <boost/asio.hpp>

#include "elvoria/core/debuglog.hpp"
#include "elvoria/core/i18n.hpp"
#include "elvoria/outputs/airplay/packets.hpp"
#include "elvoria/outputs/airplay/rtsp.hpp"

namespace elvoria::outputs::airplay {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// The same value is used for the sync packets, for the position shown to the listener and for the
// wait after the last packet, so the three stay in step only while it does not change during a
// stream.
std::chrono::milliseconds AirPlayOutput::latency{2000};
// This bounds each single wait on a socket, not a whole exchange: a reply that arrives in several
// pieces may take longer in total.
std::chrono::milliseconds AirPlayOutput::network_timeout{5000};
// Above the renderer's own limits for its slowest converters.
std::chrono::milliseconds AirPlayOutput::source_timeout{std::chrono::minutes(16)};

namespace {

constexpr double PREBUFFER = 0.25;  // seconds sent ahead of the pacing clock
// The loop waits this long for a source to begin; the receivers' buffers cover it.
constexpr std::chrono::milliseconds FIRST_WAIT{250};
// Receivers play this many frames later than the latency a sync packet names.
constexpr std::uint32_t RECEIVER_OFFSET = 11025;
// Packets kept for receivers that ask again for lost ones: about eight seconds.
constexpr std::size_t RESEND_WINDOW = 1024;
// A PEM public key is a few hundred bytes; anything this large is not one.
constexpr std::size_t MAX_KEY_BYTES = 64 * 1024;

// What went wrong, as the listener is told it; the detail is for the debug log.
enum class Cause { receiver, refused, source, slow, key };

// Carries two things at once: the detail in `what()` for the log, and a cause from which
// `user_text` picks the sentence shown. Without an explicit cause the receiver is held
// responsible.
class Failure : public std::runtime_error {
  public:
    explicit Failure(const std::string& detail, Cause cause = Cause::receiver)
        : std::runtime_error(detail), cause(cause) {}
    Cause cause;
};

// Never an address or a library's text: those stay in the debug log.
std::string user_text(const std::exception& e) {
    // Exceptions of other types, from Asio or the standard library for instance, have no cause and
    // end up with the same sentence as a silent receiver.
    const auto* failure = dynamic_cast<const Failure*>(&e);
    switch (failure ? failure->cause : Cause::receiver) {
        case Cause::refused:
            return tr("l'enceinte a refusé la lecture");
        case Cause::source:
            return tr("ce titre ne peut pas être lu");
        case Cause::slow:
            return tr("la conversion du titre n'a pas abouti à temps");
        case Cause::key:
            return tr("la clé de chiffrement de l'enceinte est illisible");
        case Cause::receiver:
            break;
    }
    return tr("l'enceinte ne répond pas");
}

std::string lower(std::string s) {
    // `tolower` is undefined for negative values other than EOF, which plain `char` gives for
    // bytes above 127, hence the cast.
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Each byte gives two digits, leading zero included, so `random_hex(8)` yields 16 characters. This
// generator serves identifiers; the audio key comes from `RAND_bytes` instead.
std::string random_hex(int bytes) {
    static thread_local std::mt19937_64 gen{std::random_device{}()};
    std::string out;
    for (int i = 0; i < bytes; ++i) out += fmt::format("{:02X}", gen() & 0xff);
    return out;
}

std::uint32_t random_u32() {
    static thread_local std::mt19937 gen{std::random_device{}()};
    return gen();
}

// Packs values of arbitrary width, most significant bit first, into a byte string.
class BitWriter {
  public:
    // At most 7 bits are left over between calls, so 32 more fit easily in the 64-bit accumulator.
    // For example put(1, 3), put(0, 4), put(0, 12) hold 3, 7, then 19 bits: the last call emits
    // 0x20 and 0x00 and keeps 3 bits for the next value.
    void put(std::uint32_t value, int bits) {
        acc_ = (acc_ << bits) | (value & ((1ull << bits) - 1));
        held_ += bits;
        while (held_ >= 8) {
            held_ -= 8;
            out_.push_back(static_cast<char>((acc_ >> held_) & 0xff));
        }
    }
    // Pads the last byte with zero bits on the right and hands the buffer over, so it is meant to
    // be the last call on a writer.
    std::string take() {
        if (held_) out_.push_back(static_cast<char>((acc_ << (8 - held_)) & 0xff));
        held_ = 0;
        return std::move(out_);
    }

  private:
    std::string out_;
    std::uint64_t acc_ = 0;
    int held_ = 0;
};

// A TCP socket with deadlines on every step; blocking, for short exchanges.
class TcpLink {
  public:
    TcpLink(const std::string& host, std::uint16_t port, std::chrono::milliseconds timeout)
        : timeout_(timeout) {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* found = nullptr;
        // The result is restricted to stream sockets of either address family, and only the first
        // address found is tried.
        if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0 || !found)
            throw Failure(fmt::format("adresse introuvable : {}", host));
        std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> guard(found, freeaddrinfo);
        fd_ = ::socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd_ < 0) throw Failure("socket impossible");
        // On a non-blocking socket a connection normally begins with EINPROGRESS. The socket turns
        // writable once the attempt has ended, whether it succeeded or not, and SO_ERROR then
        // tells which.
        if (::connect(fd_, found->ai_addr, found->ai_addrlen) != 0 && errno != EINPROGRESS) {
            int e = errno;
            close();
            throw Failure(fmt::format("connexion refusée par {}:{} ({})", host, port, strerror(e)));
        }
        wait(POLLOUT, "connexion");
        int err = 0;
        socklen_t len = sizeof err;
        getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err != 0) {
            close();
            throw Failure(
                fmt::format("connexion refusée par {}:{} ({})", host, port, strerror(err)));
        }
    }
    ~TcpLink() { close(); }
    TcpLink(const TcpLink&) = delete;
    TcpLink& operator=(const TcpLink&) = delete;

    int fd() const { return fd_; }
    // Can be called repeatedly: the descriptor is reset to -1, which `wait` and
    // `RaopConnection::alive` take as closed.
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    // Handles partial sends by dropping what was accepted and waiting again, with the full
    // time-out for each wait. MSG_NOSIGNAL turns a connection closed by the peer into an error
    // here instead of a SIGPIPE that would end the process.
    void send_all(std::string_view data) {
        while (!data.empty()) {
            wait(POLLOUT, "envoi");
            ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            if (n <= 0) throw Failure("connexion perdue");
            data.remove_prefix(static_cast<std::size_t>(n));
        }
    }
    // Appends what arrives to `buffer`; false at the end of the stream.
    bool receive(std::string& buffer) {
        wait(POLLIN, "réponse");
        return receive_now(buffer) != 0;
    }
    // Without waiting: -1 nothing yet, 0 end of stream, otherwise bytes read.
    ssize_t receive_now(std::string& buffer, std::size_t most = 65536) {
        char chunk[65536];
        ssize_t n = ::recv(fd_, chunk, std::min(most, sizeof chunk), 0);
        // An interrupted call counts as nothing yet, so a caller simply tries again on its next
        // turn.
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) return -1;
        if (n < 0) throw Failure("connexion perdue");
        buffer.append(chunk, static_cast<std::size_t>(n));
        return n;
    }
    // This is the address the system chose for reaching the receiver, in numeric form. It names us
    // in the session URI and the SDP, and its family decides that of the local UDP ports.
    std::string local_address() const {
        sockaddr_storage a{};
        socklen_t len = sizeof a;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        char text[INET6_ADDRSTRLEN] = {};
        if (a.ss_family == AF_INET)
            inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&a)->sin_addr, text, sizeof text);
        else
            inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&a)->sin6_addr, text, sizeof text);
        return text;
    }

  private:
    void wait(short events, const char* what) {
        if (fd_ < 0) throw Failure("connexion fermée");  // poll would just sit out the delay
        pollfd p{fd_, events, 0};
        int n;
        // Interrupted polls start over with the full delay. An error or hang-up on the socket also
        // ends the poll with a positive result; the `send` or `recv` that follows then reports it.
        do n = ::poll(&p, 1, static_cast<int>(timeout_.count()));
        while (n < 0 && errno == EINTR);
        if (n == 0) throw Failure(fmt::format("délai dépassé ({})", what));
        if (n < 0) throw Failure("connexion perdue");
    }
    int fd_ = -1;
    std::chrono::milliseconds timeout_;
};

// The wall clock as a 64-bit NTP timestamp: seconds in the upper half, a binary fraction of a
// second in the lower half.
std::uint64_t ntp_now() {
    using namespace std::chrono;
    auto since = system_clock::now().time_since_epoch();
    auto secs = duration_cast<seconds>(since);
    auto frac = duration_cast<nanoseconds>(since - secs).count();
    // NTP counts from 1900 and the system clock from 1970; the constant is the number of seconds
    // between the two.
    std::uint64_t hi = static_cast<std::uint64_t>(secs.count()) + 2208988800ull;
    // The fraction is scaled to 2^32, so half a second, 500000000 ns, becomes 0x80000000.
    std::uint64_t lo = static_cast<std::uint64_t>((static_cast<double>(frac) / 1e9) * 4294967296.0);
    return (hi << 32) | lo;
}

// Written byte by byte with the highest first, the network order, whatever the order of the host.
void put32(std::string& out, std::uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<char>((v >> s) & 0xff));
}
void put16(std::string& out, std::uint16_t v) {
    out.push_back(static_cast<char>(v >> 8));
    out.push_back(static_cast<char>(v & 0xff));
}
std::uint16_t get16(const char* in) {
    return static_cast<std::uint16_t>((static_cast<unsigned char>(in[0]) << 8) |
                                      static_cast<unsigned char>(in[1]));
}

// One item is a four-character tag, a 32-bit big-endian length and the value: "minm" with "Song"
// takes 4 + 4 + 4 = 12 bytes. `tag` must have at least four characters. A container is made by
// passing joined items as the value, as `metadata` does.
std::string dmap_item(const char* tag, const std::string& value) {
    std::string out(tag, 4);
    put32(out, static_cast<std::uint32_t>(value.size()));
    return out + value;
}

// WAV numbers are little-endian: bytes 44 ac 00 00 give 44100. The top byte is widened to unsigned
// before the shift, since 0x80 or more would not fit a signed int at that place.
std::uint32_t le32(const unsigned char* p) {
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

std::string base64(const unsigned char* data, std::size_t size) {
    // `EVP_EncodeBlock` writes four characters per started group of three bytes plus a closing
    // NUL, hence the extra byte that the resize removes. A 16-byte key gives 24 characters, of
    // which 22 remain once the two padding signs are gone.
    std::string out(4 * ((size + 2) / 3) + 1, '\0');
    int n =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(size));
    out.resize(static_cast<std::size_t>(n));
    while (!out.empty() && out.back() == '=') out.pop_back();  // receivers take it bare
    return out;
}

// The AES key wrapped for the receiver with RSA-OAEP (SHA-1).
std::string wrap_key(const std::string& pem, const unsigned char* key, std::size_t size) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(
        BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> rsa(
        PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
    // Text that is not a public key in PEM form is reported as a key problem, so the listener
    // hears about the key and not about a silent receiver.
    if (!rsa) throw Failure("clé RSA du récepteur illisible", Cause::key);
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
        EVP_PKEY_CTX_new(rsa.get(), nullptr), EVP_PKEY_CTX_free);
    std::size_t length = 0;
    // With no output buffer the encrypt call only reports the largest size it may need. The second
    // call does the work and sets the real length, to which the string is cut.
    if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) <= 0 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) <= 0 ||
        EVP_PKEY_encrypt(ctx.get(), nullptr, &length, key, size) <= 0)
        throw Failure("chiffrement RSA impossible");
    std::string out(length, '\0');
    if (EVP_PKEY_encrypt(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &length, key,
                         size) <= 0)
        throw Failure("chiffrement RSA impossible");
    out.resize(length);
    return base64(reinterpret_cast<const unsigned char*>(out.data()), out.size());
}

}  // namespace

// Looks for the exact entry "1" in the comma-separated "et" list: "0,1" matches, "0,10" does not.
// The key's case is ignored.
bool wants_rsa(const DeviceConfig& config) {
    for (const auto& pair : config.raop_txt)
        if (lower(pair.key) == "et") {
            std::string v = pair.value;
            std::size_t pos = 0;
            // `pos` may equal the size, after a trailing comma for instance; `substr` then gives
            // an empty entry and the loop ends.
            while (pos <= v.size()) {
                std::size_t comma = v.find(',', pos);
                if (v.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos) ==
                    "1")
                    return true;
                if (comma == std::string::npos) break;
                pos = comma + 1;
            }
        }
    return false;
}

// Wraps interleaved stereo samples in an ALAC frame without compressing them. `samples` must hold
// twice `frames` values. The header takes 23 bits, so no sample falls on a byte boundary; with the
// 3 closing bits a full frame of n sample pairs comes to 4n + 4 bytes.
std::string alac_frame(const std::int16_t* samples, int frames) {
    BitWriter w;
    w.put(1, 3);  // a channel pair element
    w.put(0, 4);
    w.put(0, 12);
    // A full frame relies on the length announced in the SDP. Another length, as at the end of a
    // track, has to be flagged and written out as 32 more bits.
    bool partial = frames != FRAMES_PER_PACKET;
    w.put(partial ? 1 : 0, 1);
    w.put(0, 2);
    w.put(1, 1);  // stored without compression
    if (partial) w.put(static_cast<std::uint32_t>(frames), 32);
    for (int i = 0; i < frames * 2; ++i) w.put(static_cast<std::uint16_t>(samples[i]), 16);
    w.put(7, 3);  // end of frame
    return w.take();
}

// ---------------------------------------------------------------------------------------
// The loop.

struct _Loop::Impl {
    asio::io_context context;
    // Without this guard `run()` would return as soon as no work is pending, and the thread would
    // end before the first task is posted.
    asio::executor_work_guard<asio::io_context::executor_type> guard{context.get_executor()};
    std::thread thread;
};

// The thread calls `run()` again after an exception has left a handler, which Asio allows without
// a restart. A normal return means that the loop was stopped.
_Loop::_Loop() : impl_(std::make_unique<Impl>()) {
    impl_->thread = std::thread([impl = impl_.get()] {
        for (;;) {
            try {
                impl->context.run();
                return;
            } catch (...) {
                // A failing handler must not end the loop for every device.
            }
        }
    });
}

// Stopping lets the handler in progress end; tasks still queued are not run.
_Loop::~_Loop() {
    impl_->guard.reset();
    impl_->context.stop();
    if (impl_->thread.get_id() == std::this_thread::get_id())
        impl_->thread.detach();
    else if (impl_->thread.joinable())
        impl_->thread.join();
}

asio::io_context& _Loop::context() {
    return impl_->context;
}
bool _Loop::on_loop() const {
    return impl_->thread.get_id() == std::this_thread::get_id();
}

// Runs a task on the loop thread and passes its exception back to the caller. From the loop itself
// the task runs at once, since waiting there for a queued task would block the very thread that
// has to run it.
void _Loop::run(std::function<void()> task, double timeout) {
    if (on_loop()) {
        task();
        return;
    }
    // Shared with the queued task because the caller may give up first. A time-out ends only the
    // wait: the task stays queued and can still run after this function has thrown.
    auto promise = std::make_shared<std::promise<void>>();
    auto future = promise->get_future();
    asio::post(impl_->context, [task = std::move(task), promise] {
        try {
            task();
            promise->set_value();
        } catch (...) {
            promise->set_exception(std::current_exception());
        }
    });
    if (future.wait_for(std::chrono::duration<double>(timeout)) != std::future_status::ready)
        throw std::runtime_error("délai dépassé");
    future.get();
}

// ---------------------------------------------------------------------------------------
// The RTSP session and its UDP ports.

class RaopConnection {
  public:
    // The UDP sockets are only tied to the loop here; they get their ports in `open`, which has to
    // come before any request.
    RaopConnection(asio::io_context& context, std::string host, std::uint16_t port)
        : context_(context),
          host_(std::move(host)),
          port_(port),
          timing_(context),
          control_(context),
          audio_(context) {}

    // Connects, checks that the receiver answers, then binds the local timing and control ports,
    // whose numbers `begin` sends in SETUP.
    void open() {
        link_ = std::make_unique<TcpLink>(host_, port_, AirPlayOutput::network_timeout);
        local_ = link_->local_address();
        // The identifiers are set before the first request because `request` puts them in the
        // headers of each one.
        instance_ = random_hex(8);
        active_remote_ = std::to_string(random_u32());
        session_id_ = std::to_string(random_u32());
        auto reply = request("OPTIONS", "*");
        if (reply.status != 200)
            throw Failure(fmt::format("OPTIONS refusé ({})", reply.status), Cause::refused);
        auto any = asio::ip::make_address(local_.find(':') == std::string::npos ? "0.0.0.0" : "::");
        timing_.open(any.is_v4() ? asio::ip::udp::v4() : asio::ip::udp::v6());
        timing_.bind({any, 0});
        control_.open(any.is_v4() ? asio::ip::udp::v4() : asio::ip::udp::v6());
        // Port 0 lets the system pick a free port, so several connections can be open side by
        // side.
        control_.bind({any, 0});
        answer_timing();
        answer_control();
    }
    // Checks without waiting whether the receiver has closed the connection. Finding that out
    // means reading, so bytes that do arrive are added to `pending_`, where the next `request`
    // expects them.
    bool alive() {
        if (!link_ || link_->fd() < 0) return false;
        pollfd p{link_->fd(), POLLIN, 0};
        if (::poll(&p, 1, 0) > 0) {
            std::string junk;
            try {
                if (link_->receive_now(junk) == 0) return false;
            } catch (const std::exception&) {
                return false;
            }
            pending_ += junk;
        }
        return true;
    }

    // Sends one request and blocks until a whole reply has been parsed. Bytes beyond that reply
    // stay in `pending_`. The status is left to the caller, usually to `check`; only connection
    // trouble throws here.
    RtspReply request(const std::string& method, const std::string& uri,
                      const std::vector<std::pair<std::string, std::string>>& headers = {},
                      const std::string& body = "", const std::string& type = "") {
        std::string text = fmt::format("{} {} RTSP/1.0\r\nCSeq: {}\r\n", method, uri, ++cseq_);
        text += "User-Agent: Elvoria/1.0\r\n";
        text += fmt::format("Client-Instance: {}\r\nDACP-ID: {}\r\nActive-Remote: {}\r\n",
                            instance_, instance_, active_remote_);
        // The Session header appears once SETUP has given an identifier; OPTIONS, ANNOUNCE and
        // SETUP go out without it.
        if (!session_.empty()) text += fmt::format("Session: {}\r\n", session_);
        for (const auto& [k, v] : headers) text += fmt::format("{}: {}\r\n", k, v);
        if (!body.empty())
            text += fmt::format("Content-Type: {}\r\nContent-Length: {}\r\n", type, body.size());
        text += "\r\n" + body;
        link_->send_all(text);
        for (;;) {
            if (auto parsed = parse_rtsp_reply(pending_)) {
                pending_.erase(0, parsed->second);
                // The receiver ends the connection with the session: whatever came next
                // on it would be taken for the old session's.
                if (lower(parsed->first.header("Connection").value_or("")) == "close") close();
                return std::move(parsed->first);
            }
            if (!link_->receive(pending_)) throw Failure("le récepteur a fermé la connexion");
        }
    }

    // Used as the target of the session's requests; it stays the same for the life of the
    // connection, since both parts are set once in `open`.
    std::string uri() const { return fmt::format("rtsp://{}/{}", local_, session_id_); }

    // ANNOUNCE, SETUP and RECORD for a new stream starting at `seq`/`rtptime`.
    void begin(std::uint16_t seq, std::uint32_t rtptime) {
        session_.clear();
        // A connection carries a single session, even if the announcement fails later on.
        // `start_stream` looks at `announced` and opens a new connection when this one is used up.
        if (announced_) throw Failure("session déjà annoncée");
        announced_ = true;
        std::string sdp = fmt::format(
            "v=0\r\no=Elvoria {} 0 IN IP4 {}\r\ns=Elvoria\r\nc=IN IP4 {}\r\nt=0 0\r\n"
            "m=audio 0 RTP/AVP 96\r\na=rtpmap:96 AppleLossless\r\n"
            "a=fmtp:96 {} 0 16 40 10 14 2 255 0 0 {}\r\n",
            session_id_, local_, host_, FRAMES_PER_PACKET, SAMPLE_RATE);
        // Decided once per session, so the key lines in the SDP and what `seal` does to the
        // packets agree. Encryption needs both the receiver's request and a key.
        encrypted_ = encrypt_ && !rsa_key.empty();
        if (encrypted_) {
            if (RAND_bytes(aes_key_.data(), 16) != 1 || RAND_bytes(aes_iv_.data(), 16) != 1)
                throw Failure("aléa indisponible");
            sdp += fmt::format("a=rsaaeskey:{}\r\na=aesiv:{}\r\n",
                               wrap_key(rsa_key, aes_key_.data(), 16), base64(aes_iv_.data(), 16));
        }
        // Sequence numbers start anew with each session: a packet kept from an earlier one could
        // otherwise be sent again under a matching number.
        for (auto& kept : sent_) kept.clear();
        check("ANNOUNCE", request("ANNOUNCE", uri(), {}, sdp, "application/sdp"));
        auto setup = request(
            "SETUP", uri(),
            {{"Transport",
              fmt::format("RTP/AVP/UDP;unicast;interleaved=0-1;mode=record;control_port={};"
                          "timing_port={}",
                          control_.local_endpoint().port(), timing_.local_endpoint().port())}});
        check("SETUP", setup);
        auto transport = parse_transport(setup.header("Transport").value_or(""));
        // Gives 0 for a port that is missing, not a number or out of range, for example for
        // "70000". The audio port is required; a missing control port only turns the sync packets
        // off.
        auto port_of = [&](const char* key) -> std::uint16_t {
            auto it = transport.find(key);
            if (it == transport.end()) return 0;
            try {
                int v = std::stoi(it->second);
                return v > 0 && v < 65536 ? static_cast<std::uint16_t>(v) : 0;
            } catch (const std::exception&) {
                return 0;
            }
        };
        std::uint16_t server = port_of("server_port");
        if (!server) throw Failure("SETUP sans port audio");
        remote_control_ = port_of("control_port");
        std::string session = setup.header("Session").value_or("1");
        // Parameters after the identifier are cut off: "1;timeout=60" becomes "1". The fallback
        // "1" keeps `session_` non-empty, which is what `in_session` goes by.
        session_ = session.substr(0, session.find(';'));
        // `make_address` takes numeric addresses only and throws on a host name.
        auto address = asio::ip::make_address(host_);
        if (audio_.is_open()) audio_.close();
        audio_.open(address.is_v4() ? asio::ip::udp::v4() : asio::ip::udp::v6());
        // A connected UDP socket needs no address for each send, and it can report errors the
        // network returns for earlier packets.
        audio_.connect({address, server});
        control_target_ = {address, remote_control_};
        // RECORD comes last, when all ports are known, and names the sequence number and timestamp
        // of the first packet. The stream must begin with exactly these.
        check("RECORD", request("RECORD", uri(),
                                {{"Range", "npt=0-"},
                                 {"RTP-Info", fmt::format("seq={};rtptime={}", seq, rtptime)}}));
    }

    bool in_session() const { return !session_.empty(); }
    bool announced() const { return announced_; }
    // Drops what the receiver holds from `rtptime` on; the session stays for the next stream.
    void flush(std::uint16_t seq, std::uint32_t rtptime) {
        check("FLUSH", request("FLUSH", uri(),
                               {{"RTP-Info", fmt::format("seq={};rtptime={}", seq, rtptime)}}));
    }

    // A session ends with its connection and its ports: receivers keep a session's ports
    // for as long as its connection stands.
    void teardown() {
        // A connection that has only been opened, for a volume command for instance, has no
        // session to end and stays available for the first stream.
        if (!announced_) return;
        try {
            // TEARDOWN is a courtesy: if it fails, closing the connection below ends the session
            // as well.
            if (alive()) request("TEARDOWN", uri());
        } catch (const std::exception&) {
        }
        close();
    }
    // Closing the sockets also completes the pending reads of `answer_timing` and `answer_control`
    // with an abort code, which stops their loops.
    void close() {
        session_.clear();
        if (link_) link_->close();
        boost::system::error_code ec;
        timing_.close(ec);
        control_.close(ec);
        audio_.close(ec);
    }

    // Title, artist and album go out as one "mlit" container, tied by RTP-Info to the frame from
    // which they apply.
    void metadata(const Media& media, std::uint32_t rtptime) {
        std::string items = dmap_item("minm", media.title) + dmap_item("asar", media.artist) +
                            dmap_item("asal", media.album);
        check("SET_PARAMETER",
              request("SET_PARAMETER", uri(), {{"RTP-Info", fmt::format("rtptime={}", rtptime)}},
                      dmap_item("mlit", items), "application/x-dmap-tagged"));
    }

    // The three values are RTP timestamps for the track's start, the current frame and its end.
    // Receivers work with their differences, so they may wrap past 2^32.
    void progress(std::uint32_t start, std::uint32_t now, std::uint32_t end) {
        check("SET_PARAMETER",
              request("SET_PARAMETER", uri(), {},
                      fmt::format("progress: {}/{}/{}\r\n", start, now, end), "text/parameters"));
    }

    // Only within a session: the receiver forgets a volume with the session it belongs to.
    void set_volume(int volume) {
        // Maps 1 to 100 linearly onto -30 to 0 dB, with 50 giving -15 dB. Zero jumps to -144,
        // which receivers take as mute, and not to the -30 dB the formula would give.
        double db = volume <= 0 ? -144.0 : -30.0 + 30.0 * volume / 100.0;
        if (session_.empty()) return;
        check("SET_PARAMETER", request("SET_PARAMETER", uri(), {},
                                       fmt::format("volume: {:.6f}\r\n", db), "text/parameters"));
    }
    // The receiver's own volume, 0 to 100; none when it cannot say.
    std::optional<int> volume() {
        if (session_.empty()) return std::nullopt;
        auto reply = request("GET_PARAMETER", uri(), {}, "volume\r\n", "text/parameters");
        if (reply.status != 200) return std::nullopt;
        return volume_from_body(reply.body);
    }

    // false when the receiver no longer takes audio.
    bool send_audio(std::uint16_t seq, const std::string& packet) {
        sent_[seq % RESEND_WINDOW] = packet;
        boost::system::error_code ec;
        audio_.send(asio::buffer(packet), 0, ec);
        return !ec;
    }
    // Timing questions answered so far: receivers ignore syncs that come before the first.
    int timing_answers() const { return timing_answers_; }
    // Ties the frame `now` to the present wall-clock time and says which frame should be heard at
    // that moment. The clock here is the one behind the answers to timing questions, so the
    // receiver can compare the two. A failed send is ignored, as another sync follows.
    void send_sync(std::uint32_t now_minus_latency, std::uint32_t now, bool first) {
        if (!remote_control_) return;
        std::string p;
        p.push_back(static_cast<char>(first ? 0x90 : 0x80));
        p.push_back(static_cast<char>(0xd4));
        put16(p, 7);
        put32(p, now_minus_latency);
        std::uint64_t ntp = ntp_now();
        put32(p, static_cast<std::uint32_t>(ntp >> 32));
        put32(p, static_cast<std::uint32_t>(ntp));
        put32(p, now);
        boost::system::error_code ec;
        control_.send_to(asio::buffer(p), control_target_, 0, ec);
    }

  private:
    // Turns any status other than 200 into a refusal, which the listener is told apart from a
    // receiver that does not answer.
    static void check(const char* what, const RtspReply& reply) {
        if (reply.status != 200)
            throw Failure(fmt::format("{} refusé ({} {})", what, reply.status, reply.reason),
                          Cause::refused);
    }
    // Receivers ask for our clock to set their playout; each question gets our time.
    void answer_timing() {
        timing_.async_receive_from(
            asio::buffer(timing_in_), timing_from_,
            [this](boost::system::error_code ec, std::size_t n) {
                // The abort code is tested before any member is read, because the connection may
                // already be gone when a cancelled read completes. Other errors fall through to
                // the next read.
                if (ec == asio::error::operation_aborted || !timing_.is_open()) return;
                auto p = ec ? std::nullopt
                            : timing_answer(std::string_view(timing_in_.data(), n), ntp_now);
                if (p) {
                    boost::system::error_code ignored;
                    timing_.send_to(asio::buffer(*p), timing_from_, 0, ignored);
                    // `Stream::step` watches this count to learn when the receiver has our clock.
                    ++timing_answers_;
                }
                answer_timing();
            });
    }
    // Receivers ask again for packets that UDP lost; those we still hold go out once more,
    // on the control port, behind a four-byte header.
    void answer_control() {
        control_.async_receive_from(
            asio::buffer(control_in_), control_from_,
            [this](boost::system::error_code ec, std::size_t n) {
                if (ec == asio::error::operation_aborted || !control_.is_open()) return;
                auto asked =
                    ec ? std::nullopt
                       : resend_request(std::string_view(control_in_.data(), n), RESEND_WINDOW);
                if (asked) {
                    for (std::size_t i = 0; i < asked->count; ++i) {
                        // The cast lets a requested range run past the wrap: after 65535 comes 0.
                        auto seq = static_cast<std::uint16_t>(asked->first + i);
                        const std::string& kept = sent_[seq % RESEND_WINDOW];
                        // A slot may be empty or already hold a later packet. If 5 is asked for
                        // and slot 5 now holds 1029, the number in bytes 2 and 3 of the RTP header
                        // does not match and nothing is sent.
                        if (kept.size() < 12 || get16(kept.data() + 2) != seq) continue;
                        std::string p;
                        p.push_back(static_cast<char>(0x80));
                        p.push_back(static_cast<char>(0xd6));
                        put16(p, seq);
                        p += kept;
                        boost::system::error_code ignored;
                        control_.send_to(asio::buffer(p), control_target_, 0, ignored);
                    }
                }
                answer_control();
            });
    }

  public:
    ~RaopConnection() { close(); }

  private:
    asio::io_context& context_;
    std::string host_;
    std::uint16_t port_;
    std::unique_ptr<TcpLink> link_;
    // Bytes received but not yet parsed as a reply, filled by `request` and `alive`.
    std::string pending_;
    std::string local_;
    std::string instance_;
    std::string active_remote_;
    std::string session_id_;
    // Empty when there is no session; volume calls and `in_session` rely on that.
    std::string session_;
    bool announced_ = false;  // one session per connection
    int cseq_ = 0;
    asio::ip::udp::socket timing_;
    asio::ip::udp::socket control_;
    asio::ip::udp::socket audio_;
    asio::ip::udp::endpoint control_target_;
    // Zero when the receiver named no control port.
    std::uint16_t remote_control_ = 0;
    std::array<char, 128> timing_in_{};
    asio::ip::udp::endpoint timing_from_;
    int timing_answers_ = 0;
    std::array<char, 64> control_in_{};
    asio::ip::udp::endpoint control_from_;
    // Indexed by sequence number modulo the window, each slot holding the packet as it was sent,
    // encryption included.
    std::array<std::string, RESEND_WINDOW> sent_;

  public:
    bool encrypt_ = false;  // the receiver asks for it
    std::string rsa_key;    // PEM; without one the audio goes in clear

    // AES-128-CBC over the whole 16-byte blocks of a payload, the IV anew for each packet;
    // the tail stays in clear.
    void seal(std::string& payload, std::size_t from) const {
        if (!encrypted_) return;
        std::size_t length = (payload.size() - from) / 16 * 16;
        if (!length) return;
        std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                            EVP_CIPHER_CTX_free);
        int out = 0;
        auto* p = reinterpret_cast<unsigned char*>(payload.data() + from);
        if (!ctx ||
            EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, aes_key_.data(),
                               aes_iv_.data()) != 1 ||
            EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
            EVP_EncryptUpdate(ctx.get(), p, &out, p, static_cast<int>(length)) != 1)
            throw Failure("chiffrement AES impossible");
    }

  private:
    bool encrypted_ = false;
    std::array<unsigned char, 16> aes_key_{};
    std::array<unsigned char, 16> aes_iv_{};
};

// ---------------------------------------------------------------------------------------
// One stream: decoded audio from the media server, paced out as RTP packets.

struct Stream : std::enable_shared_from_this<Stream> {
    // Owned through a `shared_ptr`: each timer handler holds a reference, so the stream lives at
    // least as long as its next turn is pending.
    Stream(asio::io_context& context, std::shared_ptr<RaopConnection> connection)
        : timer(context), connection(std::move(connection)) {}
    ~Stream() {
        if (resampler) soxr_delete(resampler);
    }
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;

    asio::steady_timer timer;
    std::shared_ptr<RaopConnection> connection;
    std::function<std::optional<int>()> volume;  // the listener's, when known
    std::unique_ptr<TcpLink> http;
    std::string raw;  // the server's answer until its WAV format is known
    Clock::time_point source_asked;
    std::function<void(const std::string&)> on_done;
    std::function<void()> on_begun;  // the session carries the stream: the listener hears it
    std::string incoming;            // bytes from the server, at the source's rate
    std::string pcm;                 // frames at the receiver's rate, not yet sent
    std::uint64_t left = 0;          // data bytes still to come from the server
    int channels = 2;
    bool server_done = false;
    bool pcm_done = false;  // nothing more will reach `pcm`
    // Only for sources at another rate than the receiver's.
    soxr_t resampler = nullptr;
    std::uint32_t source_rate = SAMPLE_RATE;
    bool done = false;
    // Also a condition for handing the session over: before this is set, the receiver has nothing
    // of this stream to continue from.
    bool begun = false;        // the receiver's session carries this stream
    bool handed_over = false;  // the next stream goes on in the same session
    bool cancelled = false;
    // Sequence number of the next packet; it wraps at 65536.
    std::uint16_t seq = 0;
    std::uint32_t first_rtptime = 0;
    std::uint64_t sent_frames = 0;
    // Zero point of the pacing clock, set once the session is ready.
    Clock::time_point t0;
    Clock::time_point last_sync;
    int answers_at_begin = -1;  // timing answers the connection had given before us
    bool resynced = false;      // the sync after the first answer of this stream went out
    bool first_packet = true;
    // The default value means that audio is still to be sent; otherwise this is the moment the
    // receiver will have played its last frame.
    Clock::time_point end_at{};

    // Timestamp of the next frame to send, counted modulo 2^32: 4294967000 plus 352 frames gives
    // 56.
    std::uint32_t rtptime() const {
        return first_rtptime + static_cast<std::uint32_t>(sent_frames);
    }

    // The single way a stream ends, whether by itself, on an error or on request. `done` is set
    // first, so later calls and a timer turn already queued do nothing. "stopped" is passed on as
    // an empty text, which stands for no error.
    void finish(const std::string& error) {
        if (done) return;
        done = true;
        boost::system::error_code ec;
        timer.cancel(ec);
        if (http) http->close();
        // After a failure the session may still stand (the media server refused, say).
        if (connection && !handed_over) connection->teardown();
        if (on_done) on_done(error == "stopped" ? "" : error);
    }

    // GET of the WAV; the answer is read by `source_ready` without waiting for it.
    void request_source(const std::string& url) {
        static const std::string prefix = "http://";
        if (url.compare(0, prefix.size(), prefix) != 0)
            throw Failure("adresse de flux inattendue", Cause::source);
        std::string rest = url.substr(prefix.size());
        std::size_t slash = rest.find('/');
        std::string hostport = rest.substr(0, slash);
        std::string path = slash == std::string::npos ? "/" : rest.substr(slash);
        std::string host = hostport;
        std::uint16_t port = 80;
        if (std::size_t colon = hostport.rfind(':');
            colon != std::string::npos && hostport.find(']') == std::string::npos) {
            host = hostport.substr(0, colon);
            port = static_cast<std::uint16_t>(std::stoi(hostport.substr(colon + 1)));
        }
        try {
            http = std::make_unique<TcpLink>(host, port, AirPlayOutput::network_timeout);
            http->send_all(fmt::format("GET {} HTTP/1.1\r\nHost: {}\r\nConnection: close\r\n\r\n",
                                       path, hostport));
        } catch (const Failure& e) {
            // `TcpLink` blames the receiver by default. Here the other end is the media server, so
            // the cause is replaced to give the listener the right sentence.
            throw Failure(e.what(), Cause::source);
        }
        ::fcntl(http->fd(), F_SETFL, ::fcntl(http->fd(), F_GETFL) | O_NONBLOCK);
        source_asked = Clock::now();
    }

    // True once the head and the WAV's format chunk are in. The media server answers a
    // tune it is still converting only when the conversion is done: that is waited for,
    // up to the source time-out, without holding up the loop.
    bool source_ready() {
        // Takes in whatever has arrived and tries to parse after each piece. It leaves the loop
        // when nothing more is waiting and only then looks at the deadline.
        for (;;) {
            ssize_t n;
            try {
                n = http->receive_now(raw, 16384);
            } catch (const Failure& e) {
                throw Failure(e.what(), Cause::source);
            }
            if (n < 0) break;
            if (n == 0) {
                // A short file can be complete by the time the server closes, so the end of the
                // stream is an error only if the header is still missing.
                if (parse_source()) return true;
                throw Failure("le serveur média a fermé la connexion", Cause::source);
            }
            if (parse_source()) return true;
        }
        if (Clock::now() - source_asked > AirPlayOutput::source_timeout)
            throw Failure("le serveur média n'a pas répondu à temps", Cause::slow);
        return false;
    }

    // The head and the chunks up to "data" out of `raw`, once they are all there.
    bool parse_source() {
        std::size_t head_end = raw.find("\r\n\r\n");
        if (head_end == std::string::npos) {
            // Limits how much is buffered when the end of the HTTP head never comes.
            if (raw.size() > MAX_HEAD)
                throw Failure("réponse du serveur média illisible", Cause::source);
            return false;
        }
        int status = 0;
        if (raw.compare(0, 5, "HTTP/") != 0 || raw.find(' ') > head_end ||
            std::sscanf(raw.c_str() + raw.find(' '), " %d", &status) != 1)
            throw Failure("réponse du serveur média illisible", Cause::source);
        if (status != 200)
            throw Failure(fmt::format("le serveur média a répondu {}", status), Cause::source);
        // Chunk sizes would be mixed in with the samples, because the body is read as plain WAV
        // bytes from here on.
        if (lower(raw.substr(0, head_end)).find("transfer-encoding: chunked") != std::string::npos)
            throw Failure("réponse du serveur média inattendue (chunked)", Cause::source);
        const std::size_t body = head_end + 4;
        auto have = [&](std::size_t n) { return raw.size() >= body + n; };
        if (!have(12)) return false;
        if (raw.compare(body, 4, "RIFF") != 0 || raw.compare(body + 8, 4, "WAVE") != 0)
            throw Failure("le serveur média n'a pas envoyé de WAV", Cause::source);
        // Offsets count from the start of the body, after the 12 bytes of RIFF and WAVE. In a
        // plain file "fmt " sits at 12 with 16 bytes, "data" follows at 36 and the samples start
        // at 44.
        std::size_t pos = 12;
        bool format_seen = false;
        std::uint32_t rate = SAMPLE_RATE;
        int chans = 2;
        for (;;) {
            if (!have(pos + 8)) return false;
            auto* p = reinterpret_cast<const unsigned char*>(raw.data() + body + pos);
            std::uint32_t size = le32(p + 4);
            std::string id = raw.substr(body + pos, 4);
            if (id == "data") {
                if (!format_seen) throw Failure("fichier WAV sans format", Cause::source);
                // The declared size, not the end of the connection, decides when the source is
                // complete. The samples themselves need not have arrived yet.
                left = size;
                pos += 8;
                break;
            }
            // Chunks before the data must be held in memory as a whole, so their size is limited
            // to 1 MiB.
            if (size > 1 << 20) throw Failure("fichier WAV illisible", Cause::source);
            if (!have(pos + 8 + size)) return false;
            if (id == "fmt ") {
                if (size < 16) throw Failure("fichier WAV illisible", Cause::source);
                auto* f = p + 8;
                int tag = f[0] | (f[1] << 8);
                chans = f[2] | (f[3] << 8);
                rate = le32(f + 4);
                int bits = f[14] | (f[15] << 8);
                // Accepts plain 16-bit PCM in mono or stereo. Other rates are converted, but
                // `step` has no conversion for other sample formats.
                if (tag != 1 || bits != 16 || (chans != 1 && chans != 2) || rate < 8000 ||
                    rate > 384000)
                    throw Failure(
                        fmt::format("format audio non pris en charge ({} Hz, {} canaux, {} bits)",
                                    rate, chans, bits),
                        Cause::source);
                format_seen = true;
            }
            // RIFF chunks are padded to an even length: one of 5 bytes takes 6, and the next
            // header would be misread without the extra byte.
            pos += 8 + size + (size & 1);
        }
        channels = chans;
        source_rate = rate;
        // A source that already has the receiver's rate goes without a resampler, and `feed`
        // passes its bytes straight through.
        if (rate != SAMPLE_RATE) {
            soxr_error_t error = nullptr;
            soxr_io_spec_t io = soxr_io_spec(SOXR_INT16_I, SOXR_INT16_I);
            soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
            resampler = soxr_create(rate, SAMPLE_RATE, static_cast<unsigned>(channels), &error, &io,
                                    &quality, nullptr);
            if (error)
                throw Failure(fmt::format("rééchantillonnage impossible : {}", error),
                              Cause::source);
        }
        // The last read usually brought samples along with the header. They become the first
        // input, but no more than the data chunk holds, so trailing chunks are not played as
        // sound.
        std::size_t keep =
            static_cast<std::size_t>(std::min<std::uint64_t>(raw.size() - body - pos, left));
        incoming = raw.substr(body + pos, keep);
        raw.clear();
        raw.shrink_to_fit();
        left -= keep;
        server_done = left == 0;
        feed();
        return true;
    }

    // Waits for the source, then starts the session (`begin`) and the pacing. An ordinary
    // file answers at once and starts in the first turn; a slow one is polled from the loop.
    void wait_source(std::function<void()> begin, bool first = true) {
        if (done) return;
        try {
            bool ready = source_ready();
            // Only the first turn may block the loop, and only up to FIRST_WAIT after the request.
            // Later turns check once and return to the timer, so other outputs keep being served.
            for (auto until = source_asked + FIRST_WAIT; first && !ready && Clock::now() < until;) {
                pollfd p{http->fd(), POLLIN, 0};
                auto rest =
                    std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
                ::poll(&p, 1, static_cast<int>(std::max<long>(1, rest.count())));
                ready = source_ready();
            }
            if (!ready) {
                timer.expires_after(std::chrono::milliseconds(40));
                timer.async_wait([self = shared_from_this(),
                                  begin = std::move(begin)](boost::system::error_code ec) mutable {
                    if (!ec) self->wait_source(std::move(begin), false);
                });
                return;
            }
            begin();
        } catch (const std::exception& e) {
            fail(e);
            return;
        }
        pump();
    }

    // The technical detail goes to the log and the listener's sentence to the completion callback.
    void fail(const std::exception& e) {
        debuglog::log.warning("AirPlay : {}", e.what());
        finish(user_text(e));
    }

    // Moves what came from the server into `pcm`, at the receiver's rate.
    void feed() {
        const std::size_t frame_bytes = static_cast<std::size_t>(channels) * 2;
        if (!resampler) {
            pcm += incoming;
            incoming.clear();
            pcm_done = server_done;
            return;
        }
        const std::size_t in_frames = incoming.size() / frame_bytes;
        // In mid-stream an empty input must not reach soxr, which takes it as the end of the
        // audio. It is passed only once the server is done, and no longer after the drain is
        // complete.
        if (in_frames == 0 && (!server_done || pcm_done)) return;
        // An empty input once the server is done drains the filter.
        const std::size_t room = in_frames * SAMPLE_RATE / source_rate + 4096;
        std::string out(room * frame_bytes, '\0');
        std::size_t used = 0, made = 0;
        if (soxr_error_t error = soxr_process(resampler, in_frames ? incoming.data() : nullptr,
                                              in_frames, &used, out.data(), room, &made))
            throw Failure(fmt::format("rééchantillonnage impossible : {}", error), Cause::source);
        incoming.erase(0, used * frame_bytes);
        pcm.append(out.data(), made * frame_bytes);
        // The drain may take several calls; an empty input that yields nothing marks its end.
        if (server_done && in_frames == 0 && made == 0) pcm_done = true;
    }

    // A receiver may still set up its player when the session's volume comes, and then
    // start at its default: once it has our clock it plays, and takes the volume again.
    void resend_volume() {
        auto v = volume ? volume() : std::nullopt;
        if (!v) return;
        try {
            connection->set_volume(*v);
        } catch (const std::exception&) {
            // The sound goes on at the volume the receiver has.
        }
    }

    // One turn of the pacing loop, which re-arms itself every 40 ms. The interval need not be
    // exact, because `step` works out from the clock how much is due and catches up after a late
    // turn.
    void pump() {
        if (done) return;
        try {
            step();
        } catch (const std::exception& e) {
            fail(e);
            return;
        }
        if (done) return;
        timer.expires_after(std::chrono::milliseconds(40));
        timer.async_wait([self = shared_from_this()](boost::system::error_code ec) {
            if (!ec) self->pump();
        });
    }

    void step() {
        const std::size_t frame_bytes = static_cast<std::size_t>(channels) * 2;
        const std::size_t packet_bytes = FRAMES_PER_PACKET * frame_bytes;
        if (!connection->alive()) throw Failure("le récepteur a fermé la connexion");
        // Read what the server has, keeping about a second in hand.
        while (!server_done && pcm.size() + incoming.size() < packet_bytes * 128) {
            ssize_t n = http->receive_now(
                incoming, static_cast<std::size_t>(std::min<std::uint64_t>(left, 65536)));
            if (n < 0) break;
            if (n == 0) throw Failure("le serveur média a interrompu le flux", Cause::source);
            left -= static_cast<std::uint64_t>(n);
            server_done = left == 0;
        }
        feed();
        auto now = Clock::now();
        // The first sync goes before the first audio, then one a second, and one more as
        // soon as the receiver has our clock: it drops syncs that came before, and a short
        // track would otherwise end before the next one and never play. Syncs go on while
        // the receiver plays out what it holds. A sync names the frame due now on the pacing
        // clock, not the last one sent ahead of it.
        double elapsed = std::chrono::duration<double>(now - t0).count();
        int answers = connection->timing_answers();
        // The count belongs to the connection and goes on across streams that share a session. If
        // it stood at 3 when this stream began, the step that sees 4 sends the extra sync and
        // repeats the volume.
        if (answers_at_begin < 0) answers_at_begin = answers;
        bool answered = !resynced && answers > answers_at_begin;
        if (answered) resend_volume();
        if (now - last_sync >= std::chrono::seconds(1) || answered) {
            auto latency_frames =
                static_cast<std::uint32_t>(AirPlayOutput::latency.count() * SAMPLE_RATE / 1000);
            // With 44100 Hz and a latency of 2 s, after 3 s the frame due is 132300 and the sync
            // names 44100 as the one to be heard. Unsigned arithmetic keeps this right when the
            // timestamp wraps or the latency reaches back before the first frame.
            auto due_now = first_rtptime + static_cast<std::uint32_t>(elapsed * SAMPLE_RATE);
            connection->send_sync(due_now - latency_frames, due_now,
                                  last_sync == Clock::time_point{});
            last_sync = now;
            resynced = resynced || answered;
        }
        // Checked after the sync, so syncs and the check on the connection go on while the
        // receiver plays out its buffer, but no more audio is looked for.
        if (end_at != Clock::time_point{}) {
            if (now >= end_at) finish("");
            return;
        }
        // The total number of frames that should have left by now. At the start, with 44100 Hz and
        // 352 frames a packet, 11025 are due and 31 packets, 10912 frames, go out at once. Later
        // turns send only what the clock has added.
        auto due = static_cast<std::uint64_t>((elapsed + PREBUFFER) * SAMPLE_RATE);
        while (sent_frames + FRAMES_PER_PACKET <= due || (pcm_done && sent_frames < due)) {
            std::size_t take = std::min(packet_bytes, pcm.size());
            // A packet is filled completely while more audio may come; only the end of the track
            // may give a short one.
            if (take < packet_bytes && !pcm_done) break;
            take -= take % frame_bytes;
            if (take == 0) break;
            int frames = static_cast<int>(take / frame_bytes);
            std::vector<std::int16_t> samples(static_cast<std::size_t>(frames) * 2);
            for (int i = 0; i < frames; ++i)
                for (int c = 0; c < 2; ++c) {
                    // For a mono source both output channels read the same two bytes, since
                    // `alac_frame` takes stereo only.
                    std::size_t at = static_cast<std::size_t>(i) * frame_bytes +
                                     (channels == 2 ? static_cast<std::size_t>(c) * 2 : 0);
                    samples[static_cast<std::size_t>(i * 2 + c)] =
                        static_cast<std::int16_t>(static_cast<unsigned char>(pcm[at]) |
                                                  (static_cast<unsigned char>(pcm[at + 1]) << 8));
                }
            pcm.erase(0, take);
            std::string packet;
            packet.push_back(static_cast<char>(0x80));
            // The low seven bits, 0x60, are payload type 96 as announced in the SDP. The high bit
            // is the RTP marker, set on the first packet of the stream.
            packet.push_back(static_cast<char>(first_packet ? 0xe0 : 0x60));
            put16(packet, seq++);
            // Read before `sent_frames` grows, so the timestamp is that of the packet's first
            // frame.
            put32(packet, rtptime());
            put32(packet, 0x454c5631u);  // "ELV1" as our source id
            packet += alac_frame(samples.data(), frames);
            // The 12 bytes of the RTP header stay readable: the receiver needs the sequence number
            // and timestamp to place the packet.
            connection->seal(packet, 12);
            if (!connection->send_audio(static_cast<std::uint16_t>(seq - 1), packet))
                throw Failure("le récepteur ne prend plus l'audio");
            first_packet = false;
            sent_frames += static_cast<std::uint64_t>(frames);
        }
        // Less than one frame left counts as nothing, so a stray last byte cannot keep the stream
        // open.
        if (pcm_done && pcm.size() < frame_bytes) {
            // Everything is out: the receiver plays what it holds, then we are done.
            double ahead = static_cast<double>(sent_frames) / SAMPLE_RATE - elapsed;
            // The remaining time is the lead over the clock plus the receiver's offset and
            // latency. With 0.25 s of lead, 0.25 s of offset and 2 s of latency the stream ends
            // 2.5 s later; ending earlier would tear the session down and cut the last seconds.
            end_at = now +
                     std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                         std::max(0.0, ahead) + double(RECEIVER_OFFSET) / SAMPLE_RATE)) +
                     AirPlayOutput::latency;
        }
    }
};

// ---------------------------------------------------------------------------------------
// Discovery.

namespace {

// Both services have to give the same identifier to be merged: a RAOP instance "AABBCC@Salon" and
// a "deviceid" of "aa:bb:cc" both become "AABBCC". If neither form is present, the instance name
// in lower case stands in.
std::string identifier_of(const mdns::Service& s, bool raop) {
    std::string id;
    if (raop) {
        std::size_t at = s.instance.find('@');
        if (at != std::string::npos) id = s.instance.substr(0, at);
    } else if (auto d = s.property("deviceid")) {
        id = *d;
    }
    std::string out;
    for (char c : id)
        if (c != ':') out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out.empty() ? lower(s.instance) : out;
}

}  // namespace

bool is_sonos_airplay(const DeviceConfig& config) {
    for (const auto& pair : config.airplay_txt)
        if (lower(pair.key) == "manufacturer" &&
            lower(pair.value).find("sonos") != std::string::npos)
            return true;
    return false;
}

// Builds one entry per receiver from both services, in whatever order they come. Port and
// encryption settings come from the RAOP side; name and model from the AirPlay side win when
// present.
std::vector<DeviceConfig> receivers_from(const std::vector<mdns::Service>& services) {
    std::vector<DeviceConfig> out;
    // Finds or creates an entry. The reference points into `out` and is valid only until the next
    // entry is added, so it is fetched anew for each service.
    auto entry = [&](const std::string& id) -> DeviceConfig& {
        for (auto& d : out)
            if (d.identifier == id) return d;
        out.emplace_back();
        out.back().identifier = id;
        return out.back();
    };
    for (const auto& s : services) {
        bool raop = lower(s.type) == RAOP_SERVICE;
        bool airplay = lower(s.type) == AIRPLAY_SERVICE;
        if (!raop && !airplay) continue;
        DeviceConfig& d = entry(identifier_of(s, raop));
        std::string address;
        // Takes the first local IPv4 address. The address found with the RAOP service replaces an
        // earlier one, since the port belongs to that service; the other service only fills a gap.
        for (const auto& a : s.addresses)
            if (a.find(':') == std::string::npos && is_local(a)) {
                address = a;
                break;
            }
        if (raop) {
            d.has_raop = true;
            d.raop_txt = s.txt;
            d.port = s.port;
            if (!address.empty()) d.address = address;
            std::size_t at = s.instance.find('@');
            // The name after the '@' is used only while the AirPlay service has not supplied its
            // own.
            if (d.name.empty() || !d.has_airplay)
                d.name = at == std::string::npos ? s.instance : s.instance.substr(at + 1);
            if (d.model.empty()) d.model = s.property("am").value_or("");
        } else {
            d.has_airplay = true;
            d.airplay_txt = s.txt;
            d.name = s.instance;
            if (d.address.empty()) d.address = address;
            if (auto m = s.property("model")) d.model = *m;
        }
    }
    return out;
}

// ---------------------------------------------------------------------------------------
// The device.

AirPlayOutput::AirPlayOutput(DeviceConfig c, std::shared_ptr<_Loop> loop, KeySource key)
    : Output("airplay:" + c.identifier, c.name, c.address, c.model),
      config(std::move(c)),
      loop_(std::move(loop)),
      key_(std::move(key)) {}

// The time from the first packet until it is heard: the latency named in the syncs plus the frames
// receivers add on top.
Clock::duration AirPlayOutput::playout_delay() {
    return std::chrono::duration_cast<Clock::duration>(
        latency + std::chrono::duration<double>(double(RECEIVER_OFFSET) / SAMPLE_RATE));
}

KeySource key_file(std::string path) {
    // Without a path there is no key source at all, and `start_stream` then leaves the key empty
    // and the audio in clear.
    if (path.empty()) return {};
    // The file is read each time the function is called, so a replaced key applies to the next new
    // session.
    return [path] {
        std::ifstream in(path, std::ios::binary);
        std::string text;
        if (in) {
            // One byte more than allowed is requested, so an oversized file shows itself by
            // filling the extra byte without being read in full.
            text.resize(MAX_KEY_BYTES + 1);
            in.read(text.data(), static_cast<std::streamsize>(text.size()));
            text.resize(static_cast<std::size_t>(in.gcount()));
        }
        // A file shorter than the buffer also puts the stream in a failed state, but with the
        // end-of-file flag set. A file that cannot be opened or read lacks that flag.
        if (!in && !in.eof())
            throw Failure(fmt::format("clé RSA illisible : {}", path), Cause::key);
        if (text.empty() || text.size() > MAX_KEY_BYTES)
            throw Failure(fmt::format("clé RSA illisible : {}", path), Cause::key);
        return text;
    };
}

AirPlayOutput::~AirPlayOutput() {
    // An output that was never used has nothing to release and need not wait for the loop.
    if (!stream_ && !connection_) return;
    // Sockets belong to the loop: they are closed and released there.
    auto held =
        std::make_shared<std::pair<std::shared_ptr<Stream>, std::shared_ptr<RaopConnection>>>(
            std::move(stream_), std::move(connection_));
    try {
        loop_->run(
            [held] {
                if (held->first) {
                    // The callback is removed first, as nothing should be reported to an output
                    // that is being destroyed.
                    held->first->on_done = nullptr;
                    held->first->finish("stopped");
                }
                held->first.reset();
                held->second.reset();
            },
            5);
    } catch (const std::exception&) {
    }
}

// The caller must hold `mutex_`. If a stream began at 30 s, the listener hears it 2.25 s later; 5
// s after the start the position is 30 + 2.75 = 32.75 s.
double AirPlayOutput::position_locked() const {
    // Nothing is heard before the source has begun.
    if (paused_ || !stream_ || !sounding_) return offset_;
    // The listener hears a stream the receiver's latency after it starts: until then the
    // position stays where the stream began, so that a pause resumes at what was heard.
    return offset_ + std::max(0.0, std::chrono::duration<double>(Clock::now() - started_).count());
}

void AirPlayOutput::stop_receiver() {
    if (!connection_) return;
    std::shared_ptr<Stream> stream;
    {
        std::lock_guard lock(mutex_);
        // The lock is released before `finish` is called, because that leads through `on_done` to
        // `finished`, which takes the same mutex.
        stream = stream_;
    }
    if (stream && !stream->done) stream->finish("stopped");
}

// Called through `on_done` for each stream that ends. Ends of a replaced stream or of one stopped
// by a pause are ignored; only the current one may mark the track as ended or leave an error for
// `state` to report.
void AirPlayOutput::finished(const std::shared_ptr<Stream>& stream, const std::string& error) {
    std::lock_guard lock(mutex_);
    if (stream != stream_ || paused_ || stream->cancelled) return;
    if (!error.empty())
        error_ = error;
    else
        ended_ = true;
}

std::string AirPlayOutput::failure(const std::string& text) const {
    return tr("AirPlay {name} : {msg}", {{"name", name()}, {"msg", text}});
}

void AirPlayOutput::connect() {
    // The old connection is let go first and the new one stored only after `open` succeeds, so a
    // failure leaves none and the next attempt starts afresh.
    connection_.reset();
    auto connection =
        std::make_shared<RaopConnection>(loop_->context(), config.address, config.port);
    connection->encrypt_ = wants_rsa(config);
    connection->open();
    connection_ = connection;
}

// Runs on the loop. It returns once the stream is queued, before the source has answered: errors
// in connecting go to the caller, while later ones come back through `finished`.
void AirPlayOutput::start_stream(double position) {
    // A stream that runs hands its session over: the receiver drops what it holds and the
    // new audio follows on, without a new session and the wait for a new clock.
    std::shared_ptr<Stream> previous;
    {
        std::lock_guard lock(mutex_);
        previous = stream_;
    }
    std::optional<std::pair<std::uint16_t, std::uint32_t>> follow;
    if (previous && !previous->done && previous->begun && connection_ &&
        previous->connection == connection_ && connection_->alive() && connection_->in_session()) {
        // Set before `finish`, which would otherwise tear down the session that is to be reused.
        previous->handed_over = true;
        previous->finish("stopped");
        // The new stream continues at the first frame not yet sent. After 10 packets of 352 frames
        // from sequence 100 and timestamp 1000, it goes on at 110 and 4520.
        follow.emplace(previous->seq, previous->rtptime());
        try {
            connection_->flush(follow->first, follow->second);
        } catch (const std::exception&) {
            // A receiver that refuses the flush gets a new session instead: the teardown closes
            // the connection, so the check below opens another.
            follow.reset();
            connection_->teardown();
        }
    } else {
        stop_receiver();
    }
    // Every other session gets a connection of its own.
    if (!follow) {
        // A connection that is alive and has not announced anything, for example one opened by a
        // volume command, is used as it is.
        if (!connection_ || !connection_->alive() || connection_->announced()) connect();
        connection_->rsa_key = connection_->encrypt_ && key_ ? key_() : std::string();
    }
    std::function<std::string(double)> url_at;
    Media media;
    auto stream = std::make_shared<Stream>(loop_->context(), connection_);
    {
        std::lock_guard lock(mutex_);
        offset_ = position;
        sounding_ = false;
        paused_ = false;
        // Finishing the previous stream above may have marked the track as ended; that has to be
        // undone before the new stream is visible.
        ended_ = false;
        error_.clear();
        url_at = url_at_;
        media = media_;
        stream_ = stream;
    }
    // The stream's callbacks hold only weak references. A strong one to the stream inside its own
    // callback would keep it alive for good, and one to the output would delay its destruction.
    std::weak_ptr<AirPlayOutput> self = weak_from_this();
    stream->on_done = [self, weak = std::weak_ptr<Stream>(stream)](const std::string& error) {
        auto me = self.lock();
        auto s = weak.lock();
        if (me && s) me->finished(s, error);
    };
    stream->on_begun = [self, weak = std::weak_ptr<Stream>(stream)] {
        auto me = self.lock();
        auto s = weak.lock();
        if (!me || !s) return;
        std::lock_guard lock(me->mutex_);
        // Another stream may have taken over since, and its position must not be moved by this
        // one.
        if (s != me->stream_) return;
        me->sounding_ = true;
        me->started_ = Clock::now() + playout_delay();
    };
    // The task proper: it reports its own failure through its completion.
    stream->volume = [self]() -> std::optional<int> {
        auto me = self.lock();
        return me ? me->volume_ : std::nullopt;
    };
    // Queued rather than run here, so that the caller does not wait for the media server. The
    // stream may have been stopped by the time its turn comes.
    asio::post(loop_->context(), [stream, url = url_at(position), media, position, follow] {
        if (stream->done) return;
        try {
            stream->request_source(url);
        } catch (const std::exception& e) {
            stream->fail(e);
            return;
        }
        stream->wait_source([stream, media, position, follow] {
            if (follow && stream->connection->in_session()) {
                stream->seq = follow->first;
                stream->first_rtptime = follow->second;
            } else {
                // A new session starts at random numbers, as RTP recommends; a handed-over one
                // keeps counting.
                stream->seq = static_cast<std::uint16_t>(random_u32());
                stream->first_rtptime = random_u32();
                stream->connection->begin(stream->seq, stream->first_rtptime);
            }
            stream->begun = true;
            if (auto v = stream->volume()) stream->connection->set_volume(*v);
            stream->connection->metadata(media, stream->first_rtptime);
            if (media.duration > 0) {
                // The track's start is placed before the first frame sent. At position 30 s and
                // 44100 Hz it lies 1323000 frames earlier, which may wrap below zero without harm
                // to the differences.
                auto at = static_cast<std::uint32_t>(position * SAMPLE_RATE);
                stream->connection->progress(
                    stream->first_rtptime - at, stream->first_rtptime,
                    stream->first_rtptime - at +
                        static_cast<std::uint32_t>(media.duration * SAMPLE_RATE));
            }
            // Taken after the RTSP exchanges: their duration would otherwise count as playing
            // time, and the first turn would send a burst to catch up.
            stream->t0 = Clock::now();
            if (stream->on_begun) stream->on_begun();
        });
    });
}

void AirPlayOutput::play(const Media& media) {
    {
        std::lock_guard lock(mutex_);
        url_at_ = media.url_at;
        media_ = media;
        duration_ = media.duration > 0 ? media.duration : 0;
        // Remembers whether there is a stream to start. Without one, later play and seek commands
        // have nothing to begin and return quietly.
        known_ = static_cast<bool>(media.url_at);
    }
    if (!media.url_at) throw SaidError(failure(tr("ce titre ne peut pas être lu")));
    try {
        loop_->run([this, position = media.position] { start_stream(position); }, 30);
    } catch (const std::exception& e) {
        debuglog::log.warning("AirPlay : {}", e.what());
        throw SaidError(failure(user_text(e)));
    }
}

void AirPlayOutput::command(const std::string& cmd, const Json& value) {
    // Runs a command on the loop and turns any failure into a log entry with the detail and a
    // message fit for the listener.
    auto wrap = [&](std::function<void()> task) {
        try {
            loop_->run(std::move(task), 30);
        } catch (const std::exception& e) {
            debuglog::log.warning("AirPlay : {}", e.what());
            throw SaidError(failure(user_text(e)));
        }
    };
    if (cmd == "pause") {
        wrap([this] {
            {
                std::lock_guard lock(mutex_);
                // The position is computed before `paused_` is set, because a paused output
                // reports the stored offset. `paused_` in turn precedes the stop, so that
                // `finished` does not take the pause for the end of the track.
                offset_ = position_locked();
                if (duration_ > 0) offset_ = std::min(offset_, duration_);
                paused_ = true;
            }
            stop_receiver();
        });
    } else if (cmd == "play") {
        wrap([this] {
            double at;
            {
                std::lock_guard lock(mutex_);
                // Only resumes: if nothing is paused, or no media was ever given, the command has
                // no effect.
                if (!paused_ || !known_) return;
                at = offset_;
            }
            start_stream(at);
        });
    } else if (cmd == "stop") {
        wrap([this] {
            {
                std::lock_guard lock(mutex_);
                // Unlike a pause this leaves `offset_` alone, so a later play begins where the
                // stopped stream had begun.
                paused_ = true;
            }
            stop_receiver();
        });
    } else if (cmd == "seek") {
        double to = std::max(0.0, command_seconds(value));
        wrap([this, to] {
            {
                std::lock_guard lock(mutex_);
                // While paused a seek only records the target, and the next play starts there.
                // Otherwise a new stream starts at once, in the same session where possible.
                if (paused_) {
                    offset_ = to;
                    return;
                }
                if (!known_) return;
            }
            start_stream(to);
        });
    } else if (cmd == "volume") {
        int volume = std::clamp(command_volume(value), 0, 100);
        wrap([this, volume] {
            if (!connection_ || !connection_->alive()) connect();
            // Kept even when no session is running: `set_volume` then sends nothing, and the next
            // stream applies this value when it begins.
            volume_ = volume;
            connection_->set_volume(volume);
        });
    } else {
        unknown_command(cmd);
    }
}

Json AirPlayOutput::state() {
    // Asked of the receiver each time: its own remote or another sender may have moved it.
    std::optional<int> volume;
    try {
        loop_->run([this, &volume] {
            // Outside a session the receiver only knows its default: ours stands.
            if (!connection_ || !connection_->alive() || !connection_->in_session()) {
                volume = volume_;
                return;
            }
            volume = connection_->volume();
            // A value set on the receiver itself is adopted, so that the next session starts with
            // it and not with an older one.
            if (volume) volume_ = volume;
        });
    } catch (const std::exception&) {
        volume.reset();
    }
    std::lock_guard lock(mutex_);
    if (!error_.empty()) {
        // An error is reported once: it is taken out before throwing, and the next call gives the
        // ordinary state again.
        std::string error = std::move(error_);
        error_.clear();
        throw SaidError(failure(error));
    }
    bool running = stream_ && !stream_->done;
    double position = position_locked();
    if (duration_ > 0) position = std::min(position, duration_);
    Json out = Json::object();
    // Pause takes precedence over the rest. "loading" covers the time in which a stream exists but
    // its source or session has not begun.
    out["state"] = paused_ ? "paused" : !running ? "stopped" : sounding_ ? "playing" : "loading";
    out["position"] = position;
    out["duration"] = duration_;
    // Null means that the volume is not known, which is different from 0.
    out["volume"] = volume ? Json(*volume) : Json(nullptr);
    out["ended"] = ended_;
    return out;
}

AirPlayDiscovery::AirPlayDiscovery(mdns::BrowseOptions options, KeySource key)
    : options_(std::move(options)), key_(std::move(key)) {}

Devices AirPlayDiscovery::discover(double timeout) {
    std::shared_ptr<_Loop> loop;
    {
        std::lock_guard lock(mutex_);
        // Created on the first scan and then shared by all outputs, each of which holds a
        // reference, so the loop outlives this object as long as an output needs it.
        if (!loop_) loop_ = std::make_shared<_Loop>();
        loop = loop_;
    }
    // The browser keeps its own thread; the scan's deadline is the loop's rule.
    auto services = std::make_shared<std::vector<mdns::Service>>();
    auto started = Clock::now();
    *services = mdns::browse({RAOP_SERVICE, AIRPLAY_SERVICE},
                             std::chrono::milliseconds(static_cast<long>(timeout * 1000)),
                             std::chrono::seconds(3), options_);
    if (Clock::now() - started > std::chrono::duration<double>(timeout + 15))
        throw std::runtime_error("délai dépassé");
    Devices out;
    for (auto& config : receivers_from(*services)) {
        // Playback needs the RAOP service with its address and port; a receiver seen only through
        // the other service is left out.
        if (!config.has_raop || config.address.empty() || !config.port) continue;
        if (is_sonos_airplay(config)) continue;
        out.push_back(std::make_shared<AirPlayOutput>(std::move(config), loop, key_));
    }
    return out;
}

Family airplay_family(mdns::BrowseOptions options, KeySource key) {
    auto discovery = std::make_shared<AirPlayDiscovery>(std::move(options), std::move(key));
    Family family;
    family.key = "airplay";
    // The captured pointer keeps the discovery object, and with it the shared loop, alive between
    // scans.
    family.discover = [discovery](double timeout) { return discovery->discover(timeout); };
    return family;
}

}  // namespace elvoria::outputs::airplay
