/*
 * Cleans, splits, escapes and compares text held as UTF-8 bytes. Where bytes may be malformed,
 * decoding goes through utf8proc one code point at a time, and a byte that cannot be decoded
 * becomes U+FFFD instead of ending the work. Folding is the shared core of fold and
 * compare_folded, so two names compare equal exactly when their folded forms are the same. The
 * ASCII helpers test byte values directly and do not depend on the locale.
 */
#include "elvoria/util/text.hpp"

#include <utf8proc.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>

namespace elvoria::util {

// Only these six ASCII blanks go; a no-break space stays. Text made of blanks alone gives an empty
// string.
std::string trim(std::string_view s) {
    auto blank = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
    };
    std::size_t b = 0, e = s.size();
    while (b < e && blank(s[b])) ++b;
    while (e > b && blank(s[e - 1])) --e;
    return std::string(s.substr(b, e - b));
}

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

// Empty fields are kept, so the result holds at least one part: "a,,b" split at commas gives "a",
// "" and "b", and empty text gives one empty part.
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
        // An error comes back as a negative count; stopping on zero as well keeps the loop from
        // standing still.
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
            // One U+FFFD per bad byte, then on by a single byte, so that decoding recovers at the
            // next good one: E9 followed by "t" gives U+FFFD and an intact "t".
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
            // A Latin-1 byte is its own code point, and two UTF-8 bytes hold it: E9 gives C0|03 =
            // C3, then 80|29 = A9.
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

std::string casefold(std::string_view s) {
    std::string valid = to_valid_utf8(s);
    utf8proc_uint8_t* folded = nullptr;
    // utf8proc_map fails on malformed input, hence the repair before it. The buffer it allocates
    // is ours to free, once copied. Accents survive here, unlike in fold.
    utf8proc_ssize_t n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(valid.data()),
                                      static_cast<utf8proc_ssize_t>(valid.size()), &folded,
                                      static_cast<utf8proc_option_t>(UTF8PROC_CASEFOLD));
    if (n < 0 || !folded) {
        std::free(folded);
        return lower_ascii(valid);
    }
    std::string out(reinterpret_cast<char*>(folded), static_cast<std::size_t>(n));
    std::free(folded);
    return out;
}

namespace {

// Decomposing turns é into e and a combining accent, which STRIPMARK then drops.
constexpr auto FOLD_OPTIONS =
    static_cast<utf8proc_option_t>(UTF8PROC_DECOMPOSE | UTF8PROC_CASEFOLD | UTF8PROC_STRIPMARK);
// Longer than any folded decomposition of one code point.
constexpr int FOLD_ROOM = 32;

// Letters with a stroke or a ligature, as people type them on a plain keyboard.
int spell_out(utf8proc_int32_t cp, utf8proc_int32_t* out) {
    // These letters have no decomposition into a plain one, so stripping marks leaves them whole.
    // Lower-case forms suffice because utf8proc has folded the case by now. Up to two code points
    // are written, and the caller must have room for both.
    switch (cp) {
        case 0x00F8:  // ø
            out[0] = 'o';
            return 1;
        case 0x0153:  // œ
            out[0] = 'o';
            out[1] = 'e';
            return 2;
        case 0x00E6:  // æ
            out[0] = 'a';
            out[1] = 'e';
            return 2;
        case 0x0142:  // ł
            out[0] = 'l';
            return 1;
        case 0x0111:  // đ
            out[0] = 'd';
            return 1;
        default:
            out[0] = cp;
            return 1;
    }
}

// The folded code points of a text, one source character at a time: comparing two
// names needs no copy of either, and stops at their first difference.
class Folding {
  public:
    // Keeps pointers into the text, which must outlive this object.
    explicit Folding(std::string_view s)
        : p_(reinterpret_cast<const utf8proc_uint8_t*>(s.data())), end_(p_ + s.size()) {}

    // The next folded code point, or -1 at the end.
    utf8proc_int32_t next() {
        // A loop, since a lone combining mark folds to nothing and leaves the buffer empty;
        // reading goes on until a code point comes out or the text ends.
        while (at_ == count_) {
            if (p_ == end_) return -1;
            refill();
        }
        return out_[at_++];
    }

  private:
    void refill() {
        at_ = 0;
        // Shortcut for ASCII; it must give what the utf8proc path below would give.
        if (*p_ < 0x80) {
            utf8proc_int32_t c = *p_++;
            out_[0] = c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c;
            count_ = 1;
            return;
        }
        utf8proc_int32_t cp;
        utf8proc_ssize_t n = utf8proc_iterate(p_, end_ - p_, &cp);
        if (n <= 0) {
            cp = 0xFFFD;
            n = 1;
        }
        p_ += n;
        utf8proc_int32_t parts[FOLD_ROOM];
        int boundary = 0;
        utf8proc_ssize_t k = utf8proc_decompose_char(cp, parts, FOLD_ROOM, FOLD_OPTIONS, &boundary);
        // The count is negative on an error and above FOLD_ROOM when the parts did not fit; either
        // way the code point stands for itself.
        if (k < 0 || k > FOLD_ROOM) {
            parts[0] = cp;
            k = 1;
        }
        count_ = 0;
        for (utf8proc_ssize_t i = 0; i < k; ++i) count_ += spell_out(parts[i], out_ + count_);
    }

    const utf8proc_uint8_t* p_;
    const utf8proc_uint8_t* end_;
    // Twice FOLD_ROOM, because spell_out may make two code points of each part.
    utf8proc_int32_t out_[2 * FOLD_ROOM];
    int at_ = 0;
    int count_ = 0;
};

}  // namespace

// "Œuvre Été" becomes "oeuvre ete".
std::string fold(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    Folding f(s);
    utf8proc_uint8_t bytes[4];
    for (utf8proc_int32_t cp; (cp = f.next()) >= 0;) {
        utf8proc_ssize_t n = utf8proc_encode_char(cp, bytes);
        out.append(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(n));
    }
    return out;
}

int compare_folded(std::string_view a, std::string_view b) {
    // Folding goes one code point at a time and looks at no neighbour, so whatever both
    // names share, byte for byte up to a code point's start, folds alike; and names are
    // mostly ASCII, where folding is lower-casing a byte. The rest is folded from the
    // first code point that differs and is not ASCII.
    auto inside = [](std::string_view s, std::size_t k) {
        // Continuation bytes have the form 10xxxxxx. The end of the text counts as a boundary.
        return k < s.size() && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80;
    };
    const std::size_t n = std::min(a.size(), b.size());
    std::size_t i = 0;
    for (;;) {
        while (i < n && a[i] == b[i]) ++i;
        if (i == n && a.size() == b.size()) return 0;
        // é (C3 A9) and è (C3 A8) first differ at their second byte; stepping back to C3 lets both
        // be decoded whole. The bytes stepped over are the same in both names, so one index still
        // serves the two.
        if (inside(a, i) || inside(b, i)) {
            while (i > 0 && (inside(a, i) || inside(b, i))) --i;
            break;
        }
        if (i == n) break;
        auto ca = static_cast<unsigned char>(a[i]), cb = static_cast<unsigned char>(b[i]);
        // A non-ASCII letter can still equal plain ones, as œ equals "oe", so bytes cannot settle
        // it.
        if ((ca | cb) & 0x80) break;
        if (ca >= 'A' && ca <= 'Z') ca = static_cast<unsigned char>(ca - 'A' + 'a');
        if (cb >= 'A' && cb <= 'Z') cb = static_cast<unsigned char>(cb - 'A' + 'a');
        if (ca != cb) return ca < cb ? -1 : 1;
        ++i;
    }
    Folding x(a.substr(i)), y(b.substr(i));
    for (;;) {
        // The end reads as -1, below every code point, so a name that is the beginning of another
        // sorts before it.
        utf8proc_int32_t ca = x.next(), cb = y.next();
        if (ca != cb) return ca < cb ? -1 : 1;
        if (ca < 0) return 0;
    }
}

// Counts code points and never cuts inside one: 2 of "été" keeps the three bytes C3 A9 74. A
// combining mark counts as a character of its own.
std::string cut_chars(std::string_view s, std::size_t n) {
    std::size_t i = 0;
    for (std::size_t k = 0; k < n && i < s.size(); ++k) {
        ++i;
        while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
    }
    return std::string(s.substr(0, i));
}

std::string one_line(std::string_view text, std::size_t n) {
    // Repair comes before the cut, so each bad byte counts as one character. Blanking single bytes
    // afterwards cannot harm a longer sequence, whose bytes are all 0x80 or above.
    std::string clean = cut_chars(to_valid_utf8(text), n);
    for (auto& c : clean)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
    return clean;
}

std::string fill_placeholders(std::string_view text,
                              const std::vector<std::pair<std::string, std::string>>& values) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    // A single pass: inserted values are not searched again, so a value holding "{b}" appears as
    // it is. When a name is unknown only its "{" is copied and the search resumes right behind it;
    // "{{a}" with a = 1 gives "{1".
    while (i < text.size()) {
        if (text[i] == '{') {
            auto close = text.find('}', i + 1);
            if (close != std::string_view::npos) {
                std::string_view name = text.substr(i + 1, close - i - 1);
                const std::string* value = nullptr;
                // With duplicate names the last value wins.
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
        // A second sign is refused here, otherwise "+-1" would read as -1.
        text.remove_prefix(1);
        if (!text.empty() && (text.front() == '-' || text.front() == '+')) return std::nullopt;
    }
    if (text.empty()) return std::nullopt;
    double value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text must be a number, so "1.5s" fails; "inf" and "nan" do parse, and the finite
    // test turns them away.
    if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value))
        return std::nullopt;
    return value;
}

// Both kinds of quote are escaped, so the result fits element text and attributes in either
// quoting. Bytes from 0x80 up pass unchanged: malformed UTF-8 is not repaired here.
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
