/*
 * Translates between DNS packets and the structures the cache works with. parse_message walks a
 * packet with a Reader, which checks bounds on each read, and keeps what it read before any
 * damage. Each record also gets a data_key, a byte string that is equal for equal data and serves
 * the cache to tell a repeat from a change. build_query goes the other way and writes names
 * without compression. The name functions convert between label lists, escaped text and the folded
 * key used for comparison.
 */
#include "elvoria/outputs/mdns/message.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <set>

namespace elvoria::outputs::mdns {

namespace {

// DNS names compare without case for ASCII letters only; tolower would depend on the locale and
// could alter UTF-8 bytes.
char lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Reads within [0, size) only; every accessor fails instead of reading past the end.
class Reader {
  public:
    // Holds a view, not a copy, so the packet must outlive the reader.
    explicit Reader(std::span<const std::uint8_t> p) : p_(p) {}
    std::size_t pos() const { return pos_; }
    std::size_t size() const { return p_.size(); }
    bool u8(std::uint8_t& v) {
        if (pos_ + 1 > p_.size()) return false;
        v = p_[pos_++];
        return true;
    }
    bool u16(std::uint16_t& v) {
        if (pos_ + 2 > p_.size()) return false;
        // Network order puts the high octet first: 0x14 0xE9 gives 5353.
        v = static_cast<std::uint16_t>((p_[pos_] << 8) | p_[pos_ + 1]);
        pos_ += 2;
        return true;
    }
    bool u32(std::uint32_t& v) {
        if (pos_ + 4 > p_.size()) return false;
        // Each octet is widened before the shift, as a set top bit shifted by 24 would not fit a
        // signed int.
        v = (std::uint32_t{p_[pos_]} << 24) | (std::uint32_t{p_[pos_ + 1]} << 16) |
            (std::uint32_t{p_[pos_ + 2]} << 8) | std::uint32_t{p_[pos_ + 3]};
        pos_ += 4;
        return true;
    }
    bool skip(std::size_t n) {
        // Compared with what remains rather than as pos_ + n, which could wrap for a huge n. This
        // relies on pos_ never passing the size.
        if (n > p_.size() - pos_) return false;
        pos_ += n;
        return true;
    }
    bool bytes(std::size_t n, std::string& out) {
        if (n > p_.size() - pos_) return false;
        out.assign(reinterpret_cast<const char*>(p_.data() + pos_), n);
        pos_ += n;
        return true;
    }
    // A name at the current position, following compression pointers. A pointer must lead
    // strictly backwards, to before the label sequence that holds it, so that no chain of
    // pointers can loop; the name may not pass MAX_NAME octets or MAX_LABELS labels.
    bool name(Name& out) {
        out.clear();
        // The walk uses its own position, and pos_ moves only once the whole name has been read.
        std::size_t at = pos_;
        std::size_t wire = 1;  // the root's zero octet
        std::optional<std::size_t> resume;
        std::size_t floor = at;  // pointers must point below this
        for (;;) {
            if (at >= p_.size()) return false;
            std::uint8_t len = p_[at];
            if ((len & 0xC0) == 0xC0) {
                if (at + 1 >= p_.size()) return false;
                // The low 14 bits are an offset from the start of the packet: 0xC0 0x0C points at
                // octet 12, right after the header.
                std::size_t target = (std::size_t{len & 0x3Fu} << 8) | p_[at + 1];
                if (target >= floor) return false;
                // Only the first pointer decides where reading goes on: a name whose pointer sits
                // at octet 40 ends at 42, however many jumps follow.
                if (!resume) resume = at + 2;
                at = target;
                floor = target;
                continue;
            }
            if ((len & 0xC0) != 0) return false;  // extended label types are not used
            if (len == 0) {
                pos_ = resume ? *resume : at + 1;
                return true;
            }
            if (at + 1 + len > p_.size()) return false;
            // Counts the name as it would be uncompressed, length octets included, so pointers
            // cannot build a name beyond the limit: "local." comes to 7.
            wire += std::size_t{len} + 1;
            if (wire > MAX_NAME || out.size() >= MAX_LABELS) return false;
            out.emplace_back(reinterpret_cast<const char*>(p_.data() + at + 1), len);
            at += 1 + std::size_t{len};
        }
    }

  private:
    std::span<const std::uint8_t> p_;
    std::size_t pos_ = 0;
};

bool read_question(Reader& r, Question& q) {
    std::uint16_t cls = 0;
    if (!r.name(q.name) || !r.u16(q.type) || !r.u16(cls)) return false;
    // In mDNS the top bit of a question's class asks for a unicast reply and is not part of the
    // class: 0x8001 is class 1 with that wish.
    q.unicast = (cls & 0x8000) != 0;
    q.qclass = cls & 0x7FFF;
    return true;
}

// The fixed width keeps joined numbers apart in a data_key, and zero octets are kept as ordinary
// characters.
std::string put_u16(std::uint16_t v) {
    return {static_cast<char>(v >> 8), static_cast<char>(v & 0xFF)};
}

bool read_record(Reader& r, Record& rec) {
    std::uint16_t cls = 0, rdlen = 0;
    if (!r.name(rec.name) || !r.u16(rec.type) || !r.u16(cls) || !r.u32(rec.ttl) || !r.u16(rdlen))
        return false;
    // In a record the same top bit means cache flush, so it is split off before the class is
    // compared with CLASS_IN.
    rec.cache_flush = (cls & 0x8000) != 0;
    rec.rclass = cls & 0x7FFF;
    const std::size_t start = r.pos();
    // Checked before the data is read, so that end lies within the packet for every case below.
    if (rdlen > r.size() - start) return false;
    const std::size_t end = start + rdlen;
    switch (rec.type) {
        case TYPE_PTR:
            // The name has to end exactly where the data does. Its pointer may lead to labels
            // outside the data, but the reader comes back to just after the pointer.
            if (!r.name(rec.target) || r.pos() != end) return false;
            rec.data_key = name_key(rec.target);
            return true;
        case TYPE_SRV:
            if (!r.u16(rec.priority) || !r.u16(rec.weight) || !r.u16(rec.port) ||
                !r.name(rec.target) || r.pos() != end)
                return false;
            // All four fields count, so a new port or weight is new data, while a target that
            // differs only in case is the same record.
            rec.data_key = put_u16(rec.priority) + put_u16(rec.weight) + put_u16(rec.port) +
                           name_key(rec.target);
            return true;
        case TYPE_TXT:
            while (r.pos() < end) {
                std::uint8_t len = 0;
                std::string s;
                // The string must fit in this record, not just in the packet, or it would swallow
                // the start of the next one.
                if (!r.u8(len) || r.pos() + len > end || !r.bytes(len, s)) return false;
                // With the length in front, the strings "ab", "c" and "a", "bc" give different
                // keys.
                rec.data_key += static_cast<char>(len);
                rec.data_key += s;
                rec.strings.push_back(std::move(s));
            }
            return true;
        case TYPE_A:
        case TYPE_AAAA: {
            const std::size_t want = rec.type == TYPE_A ? 4 : 16;
            // The exact length matters beyond the format: inet_ntop reads 4 or 16 octets from
            // data_key without being told its size.
            if (rdlen != want || !r.bytes(want, rec.data_key)) return false;
            char text[INET6_ADDRSTRLEN] = {};
            if (!inet_ntop(rec.type == TYPE_A ? AF_INET : AF_INET6, rec.data_key.data(), text,
                           sizeof text))
                return false;
            rec.address = text;
            return true;
        }
        default:
            // Other types are kept as raw octets, which also moves the reader to the start of the
            // next record.
            return r.bytes(rdlen, rec.data_key);
    }
}

void put_name(std::vector<std::uint8_t>& out, const Name& name) {
    for (const auto& label : name) {
        // A length above 63 would set the top two bits, which mark a pointer, so longer labels are
        // cut.
        auto len = std::min<std::size_t>(label.size(), 63);
        out.push_back(static_cast<std::uint8_t>(len));
        out.insert(out.end(), label.begin(), label.begin() + static_cast<std::ptrdiff_t>(len));
    }
    out.push_back(0);
}

void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v & 0xFF));
}

void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    put16(out, static_cast<std::uint16_t>(v >> 16));
    put16(out, static_cast<std::uint16_t>(v & 0xFFFF));
}

}  // namespace

std::string name_text(const Name& name) {
    std::string out;
    for (const auto& label : name) {
        for (char c : label) {
            // A dot inside a label is escaped to keep it apart from a separator: the single label
            // "A.B" followed by "local" becomes "A\.B.local.".
            if (c == '.' || c == '\\') out += '\\';
            out += c;
        }
        out += '.';
    }
    return out.empty() ? "." : out;
}

// Undoes name_text for names read from a packet. Empty labels are dropped, so the final dot is
// optional and "." gives an empty name.
Name parse_name_text(std::string_view text) {
    Name out;
    std::string label;
    bool pending = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '\\' && i + 1 < text.size()) {
            // A backslash and three digits stand for one octet by its decimal value: "\032" is a
            // space. Before anything else the backslash makes the next character literal, and a
            // lone one at the end stands for itself.
            if (i + 3 < text.size() && std::isdigit(static_cast<unsigned char>(text[i + 1])) &&
                std::isdigit(static_cast<unsigned char>(text[i + 2])) &&
                std::isdigit(static_cast<unsigned char>(text[i + 3]))) {
                int v = (text[i + 1] - '0') * 100 + (text[i + 2] - '0') * 10 + (text[i + 3] - '0');
                label += static_cast<char>(v & 0xFF);
                i += 3;
            } else {
                label += text[++i];
            }
            pending = true;
        } else if (c == '.') {
            if (pending || !label.empty()) out.push_back(label);
            label.clear();
            pending = false;
        } else {
            label += c;
            pending = true;
        }
    }
    if (pending || !label.empty()) out.push_back(label);
    return out;
}

// The escapes stay in the key, so a label holding a dot does not collide with two separate labels.
std::string name_key(const Name& name) {
    std::string out = name_text(name);
    std::transform(out.begin(), out.end(), out.begin(), lower);
    return out;
}

Name parent(const Name& name) {
    // The test matters because begin() + 1 on an empty list would be out of range.
    return name.empty() ? Name{} : Name(name.begin() + 1, name.end());
}

// Does not throw on malformed input: the caller gets the questions and records read so far, with
// damaged set. A record that fails midway is not added.
Message parse_message(std::span<const std::uint8_t> packet) {
    Message m;
    Reader r(packet);
    std::uint16_t counts[4] = {};
    if (!r.u16(m.id) || !r.u16(m.flags) || !r.u16(counts[0]) || !r.u16(counts[1]) ||
        !r.u16(counts[2]) || !r.u16(counts[3])) {
        m.damaged = true;
        return m;
    }
    // Each question takes at least 5 octets and each record 11: counts that cannot fit in
    // the packet are a lie, and reading stops where the bytes run out.
    for (std::uint16_t i = 0; i < counts[0]; ++i) {
        Question q;
        if (!read_question(r, q)) {
            m.damaged = true;
            return m;
        }
        m.questions.push_back(std::move(q));
    }
    const Section sections[3] = {Section::answer, Section::authority, Section::additional};
    for (int s = 0; s < 3; ++s)
        for (std::uint16_t i = 0; i < counts[s + 1]; ++i) {
            Record rec;
            if (!read_record(r, rec)) {
                m.damaged = true;
                return m;
            }
            rec.section = sections[s];
            m.records.push_back(std::move(rec));
        }
    return m;
}

std::vector<std::uint8_t> build_query(const std::vector<Question>& questions,
                                      const std::vector<Record>& known_answers, std::uint16_t id,
                                      std::size_t max_size) {
    std::vector<std::uint8_t> out;
    put16(out, id);
    put16(out, 0);  // a standard query
    put16(out, static_cast<std::uint16_t>(questions.size()));
    // The answer count is not known yet; this zero holds its place until the end.
    put16(out, 0);
    put16(out, 0);
    put16(out, 0);
    for (const auto& q : questions) {
        put_name(out, q.name);
        put16(out, q.type);
        put16(out, static_cast<std::uint16_t>(q.qclass | (q.unicast ? 0x8000 : 0)));
    }
    std::uint16_t answers = 0;
    for (const auto& a : known_answers) {
        if (a.type != TYPE_PTR) continue;
        // Built apart from the packet so that its size is known before anything is appended and no
        // record is written in part.
        std::vector<std::uint8_t> rec;
        put_name(rec, a.name);
        put16(rec, TYPE_PTR);
        put16(rec, a.rclass);
        put32(rec, a.ttl);
        std::vector<std::uint8_t> data;
        put_name(data, a.target);
        put16(rec, static_cast<std::uint16_t>(data.size()));
        rec.insert(rec.end(), data.begin(), data.end());
        // The limit applies to known answers only; the questions are written whatever their size.
        // Leaving answers out does no harm beyond responders repeating what is already known.
        if (out.size() + rec.size() > max_size) break;
        out.insert(out.end(), rec.begin(), rec.end());
        ++answers;
    }
    // The header holds id, flags and question count in octets 0 to 5, so the answer count sits in
    // 6 and 7, high octet first.
    out[6] = static_cast<std::uint8_t>(answers >> 8);
    out[7] = static_cast<std::uint8_t>(answers & 0xFF);
    return out;
}

std::vector<TxtPair> txt_pairs(const std::vector<std::string>& strings) {
    std::vector<TxtPair> out;
    std::set<std::string> seen;
    for (const auto& s : strings) {
        // Only the first "=" separates, so "path=a=b" gives the key "path" and the value "a=b".
        auto eq = s.find('=');
        std::string key = s.substr(0, eq);
        // Drops the empty string that an otherwise empty TXT record carries, as well as strings
        // such as "=x" that have no key.
        if (key.empty()) continue;
        std::string folded = key;
        std::transform(folded.begin(), folded.end(), folded.begin(), lower);
        // The first of several equal keys wins, whatever their case: after "Vers=1" a later
        // "vers=2" is ignored, and the key keeps the spelling "Vers".
        if (!seen.insert(folded).second) continue;
        out.push_back({key, eq == std::string::npos ? std::string{} : s.substr(eq + 1)});
    }
    return out;
}

}  // namespace elvoria::outputs::mdns
