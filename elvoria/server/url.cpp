/*
 * Turns the text of a request target into path segments and numbers, and makes and compares
 * tokens. split_path relies on percent_decode, while the number parsers take one piece of text and
 * return nullopt unless the whole of it fits. The functions share no state, and malformed text is
 * kept or refused without an exception of their own.
 */
#include "elvoria/server/url.hpp"

#include "elvoria/util/crypto.hpp"

namespace elvoria::server {

namespace {
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
bool all_digits(std::string_view s) {
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}
}  // namespace

std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Both digits must exist: "%41" becomes "A", while "%4" at the end is copied as it is.
        // Decoded text is not read again, so "%2541" gives "%41".
        if (text[i] == '%' && i + 2 < text.size()) {
            int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    return out;
}

std::vector<std::string> split_path(std::string_view target) {
    // The cut comes before decoding, so an escaped "?" stays in the path. The split comes after
    // it, so an escaped slash separates too: "/a%2Fb//c?x" gives a, b and c.
    auto cut = target.find_first_of("?#");
    std::string path = percent_decode(target.substr(0, cut));
    std::vector<std::string> segments;
    std::size_t start = 0;
    while (start <= path.size()) {
        auto slash = path.find('/', start);
        if (slash == std::string::npos) slash = path.size();
        if (slash > start) segments.emplace_back(path.substr(start, slash - start));
        start = slash + 1;
    }
    return segments;
}

std::optional<std::int64_t> parse_id(std::string_view text) {
    bool negative = !text.empty() && text[0] == '-';
    std::string_view digits = negative ? text.substr(1) : text;
    // Twelve digits fit easily in 64 bits, so the sum below cannot overflow. A lone "-" leaves no
    // digits and is refused.
    if (digits.empty() || digits.size() > 12 || !all_digits(digits)) return std::nullopt;
    std::int64_t v = 0;
    for (char c : digits) v = v * 10 + (c - '0');
    return negative ? -v : v;
}

std::optional<std::int64_t> parse_count(std::string_view text, std::size_t max_digits,
                                        std::string_view suffix) {
    // Text no longer than the suffix has no room for a digit; this also keeps the subtraction from
    // wrapping.
    if (text.size() <= suffix.size() || text.substr(text.size() - suffix.size()) != suffix)
        return std::nullopt;
    std::string_view digits = text.substr(0, text.size() - suffix.size());
    if (digits.empty() || digits.size() > max_digits || !all_digits(digits)) return std::nullopt;
    std::int64_t v = 0;
    for (char c : digits) v = v * 10 + (c - '0');
    return v;
}

std::string_view strip_extension(std::string_view segment) {
    auto dot = segment.rfind('.');
    return dot == std::string_view::npos ? segment : segment.substr(0, dot);
}

bool equal_constant_time(std::string_view a, std::string_view b) {
    return util::constant_time_equal(a, b);
}

std::string random_token() { return util::base64url(util::random_bytes(16)); }

}  // namespace elvoria::server
