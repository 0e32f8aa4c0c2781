/*
 * One background thread polls a TCP listener, a UDP socket and at most one client connection, and
 * does all the socket work after construction. RTSP bytes gather in a buffer from which answer()
 * takes whole requests: it records them, learns the sender's ports and the AES key, and opens a
 * stream at RECORD or FLUSH. Audio packets are unsealed, decoded and filed in the newest stream,
 * so one that arrives before the first RECORD counts as bad. The test thread reads the results
 * through accessors that copy under the mutex or load atomics, and can change the behaviour while
 * the thread runs.
 */
#pragma once
// A RAOP receiver on loopback for tests: answers RTSP, takes RTP audio on UDP and decodes
// uncompressed ALAC frames back to 16-bit stereo samples. It can refuse nothing (a closed
// port does that) but can drop the connection after a number of audio packets, lose
// packets and ask for them again, and keep a volume of its own. Like shairport-sync, it
// answers a TEARDOWN with "Connection: close" and takes one session per connection: a
// second ANNOUNCE on a connection is refused.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace elvoria::testing {

struct RtspRequest {
    std::string method;
    // A header sent twice keeps its last value.
    std::map<std::string, std::string> headers;  // lower-case names
    std::string body;
};

// Samples of one uncompressed stereo ALAC frame; nothing for anything else.
inline std::optional<std::vector<std::int16_t>> decode_alac(const std::string& data) {
    // The read position is shared by all calls of `get`, which takes bits from the highest of each
    // byte down: a first byte of 0x20 is 001 00000, so get(3) gives 1.
    std::size_t bit = 0;
    auto get = [&](int bits) -> std::optional<std::uint32_t> {
        std::uint32_t v = 0;
        for (int i = 0; i < bits; ++i, ++bit) {
            if (bit / 8 >= data.size()) return std::nullopt;
            v = (v << 1) | ((static_cast<unsigned char>(data[bit / 8]) >> (7 - bit % 8)) & 1u);
        }
        return v;
    };
    // Tag 1 is ALAC's channel pair, the only element accepted here.
    auto tag = get(3);
    if (!tag || *tag != 1) return std::nullopt;
    get(4);
    get(12);
    // The two skipped fields before this need no check of their own: if the data ended inside
    // them, the position stays at the end and this read fails as well.
    auto partial = get(1);
    auto shift = get(2);
    auto escape = get(1);
    // Escape set and no shifted bits means plain 16-bit samples follow, which is what makes a full
    // ALAC decoder unnecessary.
    if (!partial || !shift || !escape || *shift != 0 || *escape != 1) return std::nullopt;
    // A frame without the partial flag has no length field and holds 352 sample pairs. An explicit
    // count is capped at 4096, so garbage from a wrong key cannot ask for a huge loop.
    std::uint32_t frames = 352;
    if (*partial) {
        auto n = get(32);
        if (!n || *n > 4096) return std::nullopt;
        frames = *n;
    }
    std::vector<std::int16_t> out;
    // Left and right alternate, so 352 frames give 704 values.
    for (std::uint32_t i = 0; i < frames * 2; ++i) {
        auto s = get(16);
        if (!s) return std::nullopt;
        out.push_back(static_cast<std::int16_t>(*s));
    }
    // The closing tag 7 must follow the last sample directly; a wrong frame count or damaged data
    // is mostly caught here.
    auto end = get(3);
    if (!end || *end != 7) return std::nullopt;
    return out;
}

// Owns its sockets and its thread, but only borrows the key, which must outlive the receiver.
class FakeRaopReceiver {
  public:
    // Closes the session after this many audio packets (0: never).
    // With `key`, audio is taken as RAOP's AES under the key wrapped in the ANNOUNCE.
    explicit FakeRaopReceiver(int drop_after = 0, EVP_PKEY* key = nullptr)
        : drop_after_(drop_after), key_(key) {
        tcp_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        setsockopt(tcp_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        port_ = bind_loopback(tcp_);
        ::listen(tcp_, 8);
        udp_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        audio_port_ = bind_loopback(udp_);
        // The thread starts last, when both sockets are bound and all members are initialised,
        // because run() uses them at once.
        thread_ = std::thread([this] { run(); });
    }
    ~FakeRaopReceiver() {
        // The thread is joined before any socket is closed, so it cannot poll a closed descriptor.
        // Its poll waits at most 20 ms, which keeps the join short.
        stop_ = true;
        thread_.join();
        ::close(tcp_);
        if (udp_ >= 0) ::close(udp_);
        if (client_ >= 0) ::close(client_);
    }
    FakeRaopReceiver(const FakeRaopReceiver&) = delete;
    FakeRaopReceiver& operator=(const FakeRaopReceiver&) = delete;

    std::uint16_t port() const { return port_; }
    std::vector<RtspRequest> requests() const {
        // The caller gets a copy, so it can walk the list while the thread goes on adding
        // requests.
        std::lock_guard lock(mutex_);
        return requests_;
    }
    std::vector<std::string> methods() const {
        std::vector<std::string> out;
        for (const auto& r : requests()) out.push_back(r.method);
        return out;
    }
    // Samples of each stream (a new stream begins at every RECORD).
    std::vector<std::vector<std::int16_t>> streams() const {
        std::lock_guard lock(mutex_);
        std::vector<std::vector<std::int16_t>> out;
        for (const auto& stream : streams_) {
            // Packets are ordered by their distance from the stream's first one, modulo 65536, so
            // a wrapped sequence stays in order: with first_seq 65534, packet 1 lands at 3. A
            // number received twice keeps the later copy. The pointers into the stream hold
            // because the lock is kept until the samples are copied.
            std::map<std::uint16_t, const std::vector<std::int16_t>*> ordered;
            for (const auto& [seq, samples] : stream.packets)
                ordered[static_cast<std::uint16_t>(seq - stream.first_seq)] = &samples;
            out.emplace_back();
            for (const auto& [at, samples] : ordered)
                out.back().insert(out.back().end(), samples->begin(), samples->end());
        }
        return out;
    }
    int packets() const { return packets_; }
    int connections() const { return connections_; }
    int bad_packets() const { return bad_; }
    int resent_packets() const { return resent_; }

    // Every `n`th audio packet is lost on arrival and asked for again (0: none).
    void lose_every(int n) { lose_every_ = n; }
    // The volume in dB as its own remote would set it; answering GET_PARAMETER or not.
    void set_volume_db(double db) {
        std::lock_guard lock(mutex_);
        volume_db_ = db;
    }
    void answer_volume(bool yes) { answer_volume_ = yes; }
    // Ends the session at this request too, as a receiver that gives way to another sender.
    void close_on(const std::string& method) {
        std::lock_guard lock(mutex_);
        close_on_ = method;
    }

  private:
    // Port 0 lets the kernel pick a free port, and getsockname reads back which one it was, so
    // several receivers can run side by side.
    static std::uint16_t bind_loopback(int fd) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        return ntohs(a.sin_port);
    }

    void run() {
        std::string buffer;
        while (!stop_) {
            // The list is rebuilt each round because the client and the UDP socket come and go.
            std::vector<pollfd> fds{{tcp_, POLLIN, 0}};
            if (udp_ >= 0) fds.push_back({udp_, POLLIN, 0});
            if (client_ >= 0) fds.push_back({client_, POLLIN, 0});
            if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
            // Each entry is compared with the members as they are now, so one whose socket was
            // replaced or closed earlier in the round matches nothing and is skipped.
            for (const auto& p : fds) {
                if (!(p.revents & (POLLIN | POLLHUP))) continue;
                if (p.fd == tcp_) {
                    // A new connection takes the place of the old one. Accepting before closing
                    // gives it a different descriptor number, so the old client's entry in this
                    // round is not mistaken for it.
                    int c = ::accept4(tcp_, nullptr, nullptr, SOCK_CLOEXEC);
                    if (client_ >= 0) ::close(client_);
                    client_ = c;
                    // Half a request from the previous connection must not run into the first one
                    // of the new, and the new connection may ANNOUNCE again.
                    buffer.clear();
                    announced_ = false;
                    ++connections_;
                } else if (p.fd == udp_) {
                    audio();
                } else if (p.fd == client_) {
                    char chunk[8192];
                    ssize_t n = ::recv(client_, chunk, sizeof chunk, 0);
                    if (n <= 0) {
                        ::close(client_);
                        client_ = -1;
                        continue;
                    }
                    buffer.append(chunk, static_cast<std::size_t>(n));
                    // One chunk can hold several requests or only part of one. Each call consumes
                    // one whole request, and false leaves the rest for the next recv.
                    while (answer(buffer)) {
                    }
                }
            }
        }
    }

    void audio() {
        char buffer[8192];
        ssize_t n = ::recv(udp_, buffer, sizeof buffer, 0);
        const char* packet = buffer;
        // An RTP header is 12 bytes; this also covers a failed recv, which gives -1.
        if (n < 12) return;
        // The top bit is RTP's marker and not part of the type: 0xe0 and 0x60 are both type 0x60.
        int type = static_cast<unsigned char>(packet[1]) & 0x7f;
        bool resent = type == 0x56;
        if (resent) {  // a lost packet again, behind a four-byte header
            packet += 4;
            n -= 4;
            if (n < 12) return;
            type = static_cast<unsigned char>(packet[1]) & 0x7f;
        }
        if (type != 0x60) return;  // sync
        auto seq = static_cast<std::uint16_t>((static_cast<unsigned char>(packet[2]) << 8) |
                                              static_cast<unsigned char>(packet[3]));
        std::string payload(packet + 12, static_cast<std::size_t>(n) - 12);
        // Decryption has to come before decoding. With no key or a wrong one, the payload goes on
        // as noise and is expected to fail in decode_alac.
        if (key_) unseal(payload);
        auto samples = decode_alac(payload);
        std::lock_guard lock(mutex_);
        if (!samples || streams_.empty()) {
            ++bad_;
            return;
        }
        Stream& stream = streams_.back();
        // The signed 16-bit difference handles wrap-around. With from_seq 10, packet 65530 gives
        // -16 and is dropped, while packet 12 gives 2 and is kept.
        if (stream.from_seq && static_cast<std::int16_t>(seq - *stream.from_seq) < 0)
            return;  // sent before the flush: dropped with what it held
        if (stream.packets.empty() && !resent) stream.first_seq = seq;
        // A resent packet skips the loss counter, so it cannot be lost a second time. With
        // lose_every(3), the 3rd, 6th and 9th first arrivals are lost.
        if (resent) {
            ++resent_;
        } else if (lose_every_ && ++arrived_ % lose_every_ == 0) {
            ask_again(seq);
            return;
        }
        stream.packets.emplace_back(seq, std::move(*samples));
        // The counter is at least 1 here, so drop_after_ 0 never matches. Resent packets count,
        // deliberately lost ones do not. The listener stays open after the drop, and a sender can
        // still connect.
        if (++packets_ == drop_after_) {
            if (client_ >= 0) ::close(client_);
            client_ = -1;
            ::close(udp_);
            udp_ = -1;
        }
    }

    // Takes one request off the front of the buffer, records it and replies. Returns false, with
    // the buffer untouched, while the head or the body is still incomplete.
    bool answer(std::string& buffer) {
        std::size_t end = buffer.find("\r\n\r\n");
        if (end == std::string::npos) return false;
        RtspRequest r;
        std::string head = buffer.substr(0, end);
        r.method = head.substr(0, head.find(' '));
        std::size_t pos = head.find("\r\n");
        // `pos` stands on the line break before the header to be read, which also steps over the
        // request line. A head without headers has no break and skips the loop.
        while (pos != std::string::npos && pos < head.size()) {
            std::size_t next = head.find("\r\n", pos + 2);
            std::string line = head.substr(
                pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
            std::size_t colon = line.find(':');
            if (colon != std::string::npos) {
                std::string name = line.substr(0, colon);
                for (auto& c : name) c = static_cast<char>(std::tolower(c));
                r.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
            }
            pos = next;
        }
        std::size_t length =
            r.headers.count("content-length") ? std::stoul(r.headers["content-length"]) : 0;
        // Nothing has been consumed yet, so the request is parsed again from its start once more
        // bytes are in.
        if (buffer.size() < end + 4 + length) return false;
        r.body = buffer.substr(end + 4, length);
        buffer.erase(0, end + 4 + length);
        std::string extra;
        if (r.method == "SETUP") {
            std::string transport = r.headers["transport"];
            // 13 and 12 are the lengths of the two names with their equals sign, and stoi stops at
            // the next semicolon: "control_port=6001;timing_port=6002" gives 6001 and 6002.
            std::size_t at = transport.find("control_port=");
            if (at != std::string::npos) sender_control_ = std::stoi(transport.substr(at + 13));
            at = transport.find("timing_port=");
            if (at != std::string::npos) sender_timing_ = std::stoi(transport.substr(at + 12));
        }
        std::string body;
        std::string status = "200 OK";
        if (r.method == "ANNOUNCE") {
            if (announced_) status = "455 Method Not Valid in This State";
            announced_ = true;
        }
        {
            // Only the header announces the end. The socket itself stays open until the sender
            // closes it, another connection replaces it or the packet limit is reached.
            std::lock_guard lock(mutex_);
            if (r.method == "TEARDOWN" || r.method == close_on_) extra += "Connection: close\r\n";
        }
        if (r.method == "GET_PARAMETER" && r.body == "volume\r\n") {
            if (answer_volume_) {
                std::lock_guard lock(mutex_);
                char text[64];
                // The default volume is sent as "volume: -15.000000".
                std::snprintf(text, sizeof text, "volume: %.6f\r\n", volume_db_);
                body = text;
                extra += "Content-Type: text/parameters\r\nContent-Length: " +
                         std::to_string(body.size()) + "\r\n";
            } else {
                status = "501 Not Implemented";
            }
        }
        // The sender's own setting is kept, so a later GET_PARAMETER returns it; 8 is the length
        // of "volume: ".
        if (r.method == "SET_PARAMETER" && r.body.rfind("volume: ", 0) == 0) {
            std::lock_guard lock(mutex_);
            volume_db_ = std::stod(r.body.substr(8));
        }
        // One UDP port serves as server, control and timing port, so sync, resent and timing
        // packets arrive among the audio and are told apart by type in audio().
        if (r.method == "SETUP")
            extra += "Transport: RTP/AVP/UDP;unicast;mode=record;server_port=" +
                     std::to_string(audio_port_) + ";control_port=" + std::to_string(audio_port_) +
                     ";timing_port=" + std::to_string(audio_port_) + "\r\nSession: 1\r\n";
        {
            std::lock_guard lock(mutex_);
            // A FLUSH opens a new stream just as RECORD does, so what was sent before and after a
            // seek stays apart.
            if (r.method == "RECORD" || r.method == "FLUSH") streams_.emplace_back();
            std::size_t at = r.headers["rtp-info"].find("seq=");
            // For "seq=1234;rtptime=0" stoul stops at the semicolon and gives 1234; packets before
            // that number are then dropped.
            if (r.method == "FLUSH" && at != std::string::npos)
                streams_.back().from_seq =
                    static_cast<std::uint16_t>(std::stoul(r.headers["rtp-info"].substr(at + 4)));
            // A refused ANNOUNCE leaves the current session's key in place.
            if (r.method == "ANNOUNCE" && status == "200 OK") take_key(r.body);
            // Recorded before the reply goes out, so a test whose sender has seen the reply finds
            // the request in the list.
            requests_.push_back(r);
        }
        std::string reply = "RTSP/1.0 " + status + "\r\nCSeq: " + r.headers["cseq"] + "\r\n" +
                            extra + "Audio-Jack-Status: connected\r\n\r\n" + body;
        ::send(client_, reply.data(), reply.size(), MSG_NOSIGNAL);
        // A receiver asks for the sender's clock once it records.
        if (r.method == "RECORD") ask_time();
        return true;
    }

    void ask_time() {
        // Zero until a SETUP has named the sender's timing port.
        if (!sender_timing_) return;
        // 0xd2 is the marker bit plus type 0x52. It is sent from the shared UDP socket, so the
        // answer comes back to audio(), which passes over types other than audio.
        unsigned char p[32] = {0x80, 0xd2, 0, 7};
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(static_cast<std::uint16_t>(sender_timing_));
        ::sendto(udp_, p, sizeof p, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }

    // A retransmit request for one packet, to the sender's control port.
    void ask_again(std::uint16_t seq) {
        // With no control port known, the packet simply stays lost.
        if (!sender_control_) return;
        // The sequence number goes high byte first, followed by a count of one packet: 0x1234 is
        // sent as 0x12, 0x34, 0, 1.
        unsigned char p[8] = {0x80,
                              0xd5,
                              0,
                              1,
                              static_cast<unsigned char>(seq >> 8),
                              static_cast<unsigned char>(seq & 0xff),
                              0,
                              1};
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(static_cast<std::uint16_t>(sender_control_));
        ::sendto(udp_, p, sizeof p, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }

    static std::string unbase64(std::string text) {
        while (text.size() % 4) text += '=';
        // EVP_DecodeBlock needs groups of four and counts padding as decoded zero bytes, so those
        // are cut off again. A 16-byte value sent as 22 characters is padded to 24, decodes to 18
        // and is cut by 2 to 16.
        std::string out(text.size() / 4 * 3, '\0');
        int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
        if (n < 0) return "";
        std::size_t pad = 0;
        for (std::size_t i = text.size(); i > 0 && text[i - 1] == '='; --i) ++pad;
        out.resize(static_cast<std::size_t>(n) - pad);
        return out;
    }
    static std::string sdp_value(const std::string& sdp, const std::string& name) {
        std::size_t at = sdp.find("a=" + name + ":");
        if (at == std::string::npos) return "";
        // The 3 covers "a=" and the colon. Without a closing line break the value runs to the end
        // of the text.
        at += name.size() + 3;
        return sdp.substr(at, sdp.find("\r\n", at) - at);
    }
    void take_key(const std::string& sdp) {
        // Cleared first, so a failed unwrap leaves no key instead of the previous session's.
        aes_key_.clear();
        if (!key_) return;
        std::string wrapped = unbase64(sdp_value(sdp, "rsaaeskey"));
        aes_iv_ = unbase64(sdp_value(sdp, "aesiv"));
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key_, nullptr);
        // Goes in as the room in `out` and comes back as the number of bytes written; 256 bytes
        // fit a 2048-bit key.
        std::size_t length = 256;
        std::string out(length, '\0');
        if (ctx && EVP_PKEY_decrypt_init(ctx) > 0 &&
            EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING) > 0 &&
            EVP_PKEY_decrypt(ctx, reinterpret_cast<unsigned char*>(out.data()), &length,
                             reinterpret_cast<const unsigned char*>(wrapped.data()),
                             wrapped.size()) > 0 &&
            length == 16)
            aes_key_ = out.substr(0, 16);
        EVP_PKEY_CTX_free(ctx);
    }
    // Without the key nothing decodes: such packets count as bad.
    void unseal(std::string& payload) const {
        if (aes_key_.size() != 16 || aes_iv_.size() != 16) return;
        // Only whole blocks are encrypted and the tail travels in clear: of a 1412-byte payload,
        // 1408 bytes are decrypted and 4 left alone.
        std::size_t length = payload.size() / 16 * 16;
        EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
        int out = 0;
        auto* p = reinterpret_cast<unsigned char*>(payload.data());
        // The IV starts afresh for each packet, so a lost or reordered one does not spoil the
        // next.
        EVP_DecryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr,
                           reinterpret_cast<const unsigned char*>(aes_key_.data()),
                           reinterpret_cast<const unsigned char*>(aes_iv_.data()));
        // With padding on, OpenSSL would hold back the last block for a final call; off, the
        // update below yields the full length in place.
        EVP_CIPHER_CTX_set_padding(ctx, 0);
        EVP_DecryptUpdate(ctx, p, &out, p, static_cast<int>(length));
        EVP_CIPHER_CTX_free(ctx);
    }

    int drop_after_;
    EVP_PKEY* key_;
    std::string aes_key_;
    std::string aes_iv_;
    // For the three descriptors, -1 means there is no such socket.
    int tcp_ = -1;
    int udp_ = -1;
    int client_ = -1;
    std::uint16_t port_ = 0;
    std::uint16_t audio_port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    // Guards requests_, streams_, volume_db_ and close_on_, which both threads touch.
    mutable std::mutex mutex_;
    std::vector<RtspRequest> requests_;
    struct Stream {
        std::uint16_t first_seq = 0;
        std::optional<std::uint16_t> from_seq;  // a flush's first packet
        // In order of arrival; streams() sorts them.
        std::vector<std::pair<std::uint16_t, std::vector<std::int16_t>>> packets;
    };
    std::vector<Stream> streams_;
    std::atomic<int> packets_{0};
    std::atomic<int> bad_{0};
    std::atomic<int> resent_{0};
    std::atomic<int> lose_every_{0};
    // Used by the receiver thread alone, so it needs neither lock nor atomic.
    int arrived_ = 0;
    bool announced_ = false;  // on the current connection
    std::string close_on_;
    std::atomic<int> connections_{0};
    int sender_control_ = 0;
    int sender_timing_ = 0;
    double volume_db_ = -15.0;
    std::atomic<bool> answer_volume_{true};
};

}  // namespace elvoria::testing
