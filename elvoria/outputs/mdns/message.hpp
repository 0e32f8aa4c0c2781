#pragma once
// DNS messages as mDNS carries them: names, questions and the record types a service
// browser needs. The reader trusts nothing in the packet.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace elvoria::outputs::mdns {

inline constexpr std::uint16_t TYPE_A = 1;
inline constexpr std::uint16_t TYPE_PTR = 12;
inline constexpr std::uint16_t TYPE_TXT = 16;
inline constexpr std::uint16_t TYPE_AAAA = 28;
inline constexpr std::uint16_t TYPE_SRV = 33;
inline constexpr std::uint16_t TYPE_ANY = 255;
inline constexpr std::uint16_t CLASS_IN = 1;

inline constexpr std::size_t MAX_NAME = 255;  // octets on the wire
inline constexpr std::size_t MAX_LABELS = 127;

// A domain name as its labels. A label may hold any byte, dots included (instance names
// such as "Living Room 2.0" do).
using Name = std::vector<std::string>;

// Presentation form: labels joined by dots with "." and "\" escaped, a trailing dot.
std::string name_text(const Name& name);
// The reverse; "\." and "\\" (and "\DDD") are undone. A missing trailing dot is accepted.
Name parse_name_text(std::string_view text);
// For comparisons: names match without regard to ASCII case.
std::string name_key(const Name& name);
Name parent(const Name& name);

struct Question {
    Name name;
    std::uint16_t type = 0;
    std::uint16_t qclass = CLASS_IN;
    bool unicast = false;  // the top bit of the class: the querier asks for a unicast reply
};

enum class Section { answer, authority, additional };

struct Record {
    Name name;
    std::uint16_t type = 0;
    std::uint16_t rclass = CLASS_IN;  // without the cache-flush bit
    bool cache_flush = false;
    std::uint32_t ttl = 0;
    Section section = Section::answer;
    // What the record says, by type.
    Name target;                                       // PTR, SRV
    std::uint16_t priority = 0, weight = 0, port = 0;  // SRV
    std::vector<std::string> strings;                  // TXT
    std::string address;                               // A, AAAA as text
    // The decoded data in a canonical form: two records are the same when their name,
    // type, class and this agree.
    std::string data_key;
};

struct Message {
    std::uint16_t id = 0;
    std::uint16_t flags = 0;
    std::vector<Question> questions;
    std::vector<Record> records;  // answers, authority and additional records in order
    // Set when the packet broke off or lied about itself; what was read before the fault
    // is kept, each record whole.
    bool damaged = false;
    bool response() const { return (flags & 0x8000) != 0; }
    int opcode() const { return (flags >> 11) & 0xF; }
    int rcode() const { return flags & 0xF; }
    bool truncated() const { return (flags & 0x0200) != 0; }
};

// Never throws on packet contents: a fault stops the reading and sets `damaged`.
Message parse_message(std::span<const std::uint8_t> packet);

// A query with the given questions and known answers (PTR records only, which is what a
// browser knows), names uncompressed, at most `max_size` bytes: known answers that do
// not fit are left out.
std::vector<std::uint8_t> build_query(const std::vector<Question>& questions,
                                      const std::vector<Record>& known_answers,
                                      std::uint16_t id = 0, std::size_t max_size = 1460);

// Key/value pairs of TXT strings: keys are matched without case and the first one wins;
// a string without "=" is a key with an empty value; empty keys are ignored.
struct TxtPair {
    std::string key;  // as sent
    std::string value;
};
std::vector<TxtPair> txt_pairs(const std::vector<std::string>& strings);

}  // namespace elvoria::outputs::mdns
