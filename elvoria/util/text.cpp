/*
 * String helpers that check, repair, cut, fold and escape text, with utf8proc doing the Unicode
 * work. They share no state. casefold() and one_line() pass their input through to_valid_utf8()
 * first and so take any bytes, while cut_chars() finds characters by their lead bytes and counts
 * correctly only on valid UTF-8.
 */
#include "elvoria/util/text.hpp"

#include <utf8proc.h>

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace elvoria::util {

std::string trim(std::string_view s) {
    auto blank = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
    };
    std::size_t b = 0, e = s.size();
    while (b < e && blank(s[b])) ++b;
    while (e > b && blank(s[e - 1])) --e;
    return std::string(s.substr(b, e - b));
}

// Bytes above 0x7F pass unchanged, so UTF-8 sequences stay whole, but `É` is not lowered.
std::string lower_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool starts_with_nocase(std::string_view s, std::string_view prefix) {
    if (s.size() < prefix.size()) return false;
    return lower_ascii(s.substr(0, prefix.size())) == lower_ascii(prefix);
}

// Empty parts are kept: `a,,b` gives three parts, and empty text gives one empty part, so the
// result has at least one element.
std::vector<std::string> split(std::string_view s, char sep) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        auto pos = s.find(sep, start);
        if (pos == std::string_view::npos) {
            parts.emplace_back(s.substr(start));
            return parts;
        }
        parts.emplace_back(s.substr(start, pos - start));
        start = pos + 1;
    }
}

bool is_valid_utf8(std::string_view s) {
    const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
    utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(s.size());
    while (left > 0) {
        utf8proc_int32_t cp;
        utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
        if (n <= 0) return false;
        p += n;
        left -= n;
    }
    return true;
}

std::string to_valid_utf8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
    utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(s.size());
    while (left > 0) {
        utf8proc_int32_t cp;
        utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
        if (n <= 0) {
            // Each bad byte gets its own replacement character and reading resumes at the next
            // byte. The cut-off sequence E2 82 therefore gives two of them.
            out += "\xEF\xBF\xBD";
            ++p;
            --left;
            continue;
        }
        out.append(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n));
        p += n;
        left -= n;
    }
    return out;
}

std::string latin1_to_utf8(std::string_view s) {
    std::string out;
    out.reserve(s.size() * 2);
    for (unsigned char c : s) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else {
            // For `é`, 0xE9, the two bytes are 0xC0 | 3 = 0xC3 and 0x80 | 0x29 = 0xA9.
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// Gives a key for comparing, not text to display: `ß` becomes `ss`, so the length can change.
std::string casefold(std::string_view s) {
    std::string valid = to_valid_utf8(s);
    utf8proc_uint8_t* folded = nullptr;
    utf8proc_ssize_t n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(valid.data()),
                                      static_cast<utf8proc_ssize_t>(valid.size()), &folded,
                                      static_cast<utf8proc_option_t>(UTF8PROC_CASEFOLD));
    // utf8proc_map allocates its result with malloc, hence the free on both ways out.
    if (n < 0 || !folded) {
        std::free(folded);
        return lower_ascii(valid);
    }
    std::string out(reinterpret_cast<char*>(folded), static_cast<std::size_t>(n));
    std::free(folded);
    return out;
}

// Bytes of the form 10xxxxxx continue a character, so the cut never falls inside one: `été` cut to
// 2 gives `ét`, three bytes. A separate combining accent counts as a character of its own.
std::string cut_chars(std::string_view s, std::size_t n) {
    std::size_t i = 0;
    for (std::size_t k = 0; k < n && i < s.size(); ++k) {
        ++i;
        while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
    }
    return std::string(s.substr(0, i));
}

std::string one_line(std::string_view text, std::size_t n) {
    // The repair comes before the cut, which relies on whole sequences.
    std::string clean = cut_chars(to_valid_utf8(text), n);
    for (auto& c : clean)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
    return clean;
}

std::string fill_placeholders(std::string_view text,
                              const std::vector<std::pair<std::string, std::string>>& values) {
    // An unknown name or a `{` without its closer is copied as it stands, and inserted values are
    // not scanned again. With a=1, `{a} {b}` gives `1 {b}`. When a name is listed twice, the later
    // value wins.
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] == '{') {
            auto close = text.find('}', i + 1);
            if (close != std::string_view::npos) {
                std::string_view name = text.substr(i + 1, close - i - 1);
                const std::string* value = nullptr;
                for (const auto& [k, v] : values)
                    if (k == name) value = &v;
                if (value) {
                    out += *value;
                    i = close + 1;
                    continue;
                }
            }
        }
        out += text[i++];
    }
    return out;
}

std::optional<double> parse_double(std::string_view text) {
    // from_chars never looks at the locale; it takes no sign "+" and no hex prefix.
    if (!text.empty() && text.front() == '+') {
        // `+1.5` gives 1.5, but `+-1.5` has to be refused here, since from_chars would accept the
        // `-1.5` that remains.
        text.remove_prefix(1);
        if (!text.empty() && (text.front() == '-' || text.front() == '+')) return std::nullopt;
    }
    if (text.empty()) return std::nullopt;
    double value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text must be used up, so `1.5x` and `1.5` followed by a space fail. from_chars
    // also reads `inf` and `nan`, which the last test refuses.
    if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value))
        return std::nullopt;
    return value;
}

// Both quote marks are escaped, so the result fits element text as well as attributes in either
// kind of quotes.
std::string xml_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&apos;";
                break;
            default:
                // Control characters other than tab and line breaks are not allowed in XML 1.0.
                if (static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n' && c != '\r')
                    out += ' ';
                else
                    out += c;
        }
    }
    return out;
}

}  // namespace elvoria::util
