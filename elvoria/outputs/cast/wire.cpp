/*
 * Converts between CastMessage and the length-prefixed protobuf bytes on the wire, and reads the
 * two JSON status payloads. On the way out, encode_frame calls encode_message and puts the length
 * in front. On the way in, frame_length checks the header first, and that many bytes then go to
 * decode_message. The status readers take payloads already parsed as JSON. Malformed messages
 * raise CastError, while a status number of the wrong type counts as absent. Nothing is kept
 * between calls.
 */
#include "elvoria/outputs/cast/wire.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>

namespace elvoria::outputs::cast {

namespace {

// Base 128, lowest seven bits first, with the high bit set on every byte but the last. 300 becomes
// 0xAC 0x02: its low seven bits are 0x2C, plus 0x80, and 300 >> 7 leaves 2.
void put_varint(std::string& out, std::uint64_t v) {
    while (v >= 0x80) {
        out.push_back(static_cast<char>((v & 0x7F) | 0x80));
        v >>= 7;
    }
    out.push_back(static_cast<char>(v));
}

// The key holds the field number above three bits of wire type, here 2 for length-delimited: field
// 6 gives 0x32.
void put_bytes(std::string& out, int field, std::string_view bytes) {
    put_varint(out, (static_cast<std::uint64_t>(field) << 3) | 2);
    put_varint(out, bytes.size());
    out.append(bytes);
}

void put_enum(std::string& out, int field, std::uint64_t value) {
    put_varint(out, static_cast<std::uint64_t>(field) << 3);
    put_varint(out, value);
}

// A cursor over a borrowed buffer, which must outlive it and the views bytes() returns. `at` never
// passes in.size(), because each advance is checked first; the subtractions in.size() - at would
// wrap around otherwise.
struct Reader {
    std::string_view in;
    std::size_t at = 0;
    bool done() const { return at >= in.size(); }
    std::uint64_t varint() {
        std::uint64_t v = 0;
        // Shifts 0 to 63 allow ten bytes, enough for 64 bits; a continuation bit still set on the
        // tenth is refused.
        for (int shift = 0; shift < 64; shift += 7) {
            if (at >= in.size()) throw CastError("Chromecast : message tronqué");
            auto byte = static_cast<unsigned char>(in[at++]);
            v |= static_cast<std::uint64_t>(byte & 0x7F) << shift;
            if (!(byte & 0x80)) return v;
        }
        throw CastError("Chromecast : entier trop long");
    }
    std::string_view bytes() {
        std::uint64_t n = varint();
        // Compared with what remains, not as at + n > size: a length near 2^64 would make that sum
        // wrap and pass the test.
        if (n > in.size() - at) throw CastError("Chromecast : champ hors du message");
        auto out = in.substr(at, static_cast<std::size_t>(n));
        at += static_cast<std::size_t>(n);
        return out;
    }
    // Steps over a field this code does not read, so that a message with extra fields still
    // decodes. The wire type alone tells how long the value is, which is why an unknown one has to
    // end the decoding.
    void skip(unsigned wire) {
        switch (wire) {
            case 0:
                varint();
                return;
            case 1:
                fixed(8);
                return;
            case 2:
                bytes();
                return;
            case 5:
                fixed(4);
                return;
            default:
                throw CastError("Chromecast : type de champ inconnu");
        }
    }
    void fixed(std::size_t n) {
        if (n > in.size() - at) throw CastError("Chromecast : message tronqué");
        at += n;
    }
};

std::string upper(std::string s) {
    // The lambda takes unsigned char because toupper is undefined for negative values, which bytes
    // above 0x7F have where char is signed.
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return s;
}

// Absent, non-numeric and non-finite values all give nullopt, so callers can compare and clamp
// without meeting a NaN.
std::optional<double> finite_number(const Json& j, const char* key) {
    auto it = j.find(key);
    if (it == j.end() || !it->is_number()) return std::nullopt;
    double v = it->get<double>();
    if (!std::isfinite(v)) return std::nullopt;
    return v;
}

std::string text(const Json& j, const char* key) {
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::string encode_message(const CastMessage& m) {
    std::string out;
    put_enum(out, 1, 0);  // CASTV2_1_0
    put_bytes(out, 2, m.source);
    put_bytes(out, 3, m.destination);
    put_bytes(out, 4, m.name_space);
    // Field 5 and the field carrying the payload must agree: 0 with text in field 6, 1 with bytes
    // in field 7.
    put_enum(out, 5, m.binary ? 1 : 0);
    put_bytes(out, m.binary ? 7 : 6, m.payload);
    return out;
}

std::string encode_frame(const CastMessage& m) {
    std::string body = encode_message(m);
    // Tested before the narrowing to 32 bits, and against the same limit as frame_length, so a
    // frame built here is one that frame_length accepts.
    if (body.size() > MAX_MESSAGE) throw CastError("Chromecast : message trop long");
    auto n = static_cast<std::uint32_t>(body.size());
    // Most significant byte first: a body of 300 bytes gets the header 00 00 01 2C.
    std::string out{static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                    static_cast<char>(n >> 8), static_cast<char>(n)};
    return out + body;
}

CastMessage decode_message(std::string_view body) {
    Reader r{body};
    CastMessage m;
    // A new CastMessage carries the sender's default ids; they are cleared so that a message
    // lacking these fields does not seem to have them.
    m.source.clear();
    m.destination.clear();
    bool has_ns = false, has_payload = false;
    std::uint64_t payload_type = 0;
    while (!r.done()) {
        std::uint64_t tag = r.varint();
        auto field = tag >> 3;
        auto wire = static_cast<unsigned>(tag & 7);
        if (field == 0) throw CastError("Chromecast : champ 0");
        bool is_bytes = field >= 2 && field <= 7 && field != 5;
        // Wire types of the known fields are settled before the switch, whose cases then read
        // without checking. The key 0x32, for instance, splits into field 6 and wire type 2.
        if (is_bytes && wire != 2) throw CastError("Chromecast : champ mal typé");
        if ((field == 1 || field == 5) && wire != 0) throw CastError("Chromecast : champ mal typé");
        // Fields may come in any order, and a repeated one replaces the earlier value.
        switch (field) {
            case 1:
                r.varint();
                break;
            case 2:
                m.source = std::string(r.bytes());
                break;
            case 3:
                m.destination = std::string(r.bytes());
                break;
            case 4:
                m.name_space = std::string(r.bytes());
                has_ns = true;
                break;
            case 5:
                payload_type = r.varint();
                break;
            case 6:
                m.payload = std::string(r.bytes());
                has_payload = true;
                break;
            case 7:
                m.payload = std::string(r.bytes());
                has_payload = true;
                break;
            default:
                r.skip(wire);
        }
    }
    // Checked after the loop because field 5 may follow the payload. `binary` depends on field 5
    // alone, and a message without it counts as text.
    if (!has_ns || !has_payload) throw CastError("Chromecast : message incomplet");
    if (payload_type > 1) throw CastError("Chromecast : type de contenu inconnu");
    m.binary = payload_type == 1;
    return m;
}

std::uint32_t frame_length(const unsigned char header[4]) {
    // Widened before shifting: a bare byte would be promoted to signed int, and 0x80 or more
    // shifted by 24 would reach the sign bit.
    std::uint32_t n = (std::uint32_t{header[0]} << 24) | (std::uint32_t{header[1]} << 16) |
                      (std::uint32_t{header[2]} << 8) | std::uint32_t{header[3]};
    if (n > MAX_MESSAGE) throw CastError("Chromecast : longueur de message démesurée");
    return n;
}

std::optional<MediaStatus> read_media_status(const Json& payload) {
    if (!payload.is_object() || text(payload, "type") != "MEDIA_STATUS")
        throw CastError("Chromecast : statut de lecture illisible");
    auto list = payload.find("status");
    if (list == payload.end() || !list->is_array() || list->empty()) return std::nullopt;
    const Json& s = list->front();
    if (!s.is_object()) throw CastError("Chromecast : statut de lecture illisible");
    MediaStatus out;
    // The upper bound keeps the conversion within long long, since an out-of-range cast from
    // double is undefined. An id outside the range leaves session at 0.
    if (auto id = finite_number(s, "mediaSessionId"); id && *id >= 0 && *id < 9.0e15)
        out.session = static_cast<long long>(*id);
    out.player_state = upper(text(s, "playerState"));
    out.idle_reason = upper(text(s, "idleReason"));
    // A missing or negative time becomes 0, whereas a missing or negative duration below stays
    // empty.
    out.current_time = std::max(0.0, finite_number(s, "currentTime").value_or(0));
    auto media = s.find("media");
    if (media != s.end() && media->is_object())
        if (auto d = finite_number(*media, "duration"); d && *d >= 0) out.duration = d;
    return out;
}

ReceiverStatus read_receiver_status(const Json& payload) {
    if (!payload.is_object() || text(payload, "type") != "RECEIVER_STATUS")
        throw CastError("Chromecast : statut du récepteur illisible");
    ReceiverStatus out;
    auto status = payload.find("status");
    // A missing status is not an error: the result simply has no volume and empty ids.
    if (status == payload.end() || !status->is_object()) return out;
    auto volume = status->find("volume");
    if (volume != status->end() && volume->is_object())
        if (auto level = finite_number(*volume, "level")) out.volume = std::clamp(*level, 0.0, 1.0);
    // The first matching application with a transportId is taken; one without it is passed over,
    // so a non-empty transport_id is the sign that the receiver can be addressed.
    auto apps = status->find("applications");
    if (apps != status->end() && apps->is_array())
        for (const auto& app : *apps)
            if (app.is_object() && text(app, "appId") == DEFAULT_MEDIA_RECEIVER &&
                !text(app, "transportId").empty()) {
                out.transport_id = text(app, "transportId");
                out.session_id = text(app, "sessionId");
                break;
            }
    return out;
}

}  // namespace elvoria::outputs::cast
