/*
 * Extracts tags and play lengths from game-music files and turns the text printed by outside tools
 * into maps, rows or JSON. The functions work on bytes already in memory, share no state and can
 * be called in any order. Input they cannot use gives an empty result, a zero length or JSON null,
 * except that a module type of unexpected shape comes back trimmed. Offsets are checked by the
 * public functions before the small helpers read from them.
 */
#include <zlib.h>

#include <cstdint>

#include "elvoria/retro/tags.hpp"
#include "elvoria/util/json_parse.hpp"
#include "elvoria/util/text.hpp"

namespace elvoria::retro {

namespace {

// Reads from the highest byte down: 44 AC 00 00 gives 0xAC44, or 44100. There is no bounds check,
// so the caller must ensure that at + 4 bytes exist. The unsigned cast keeps bytes above 0x7F from
// being sign-extended.
std::uint32_t le32(std::string_view d, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i)
        v = (v << 8) | static_cast<unsigned char>(d[at + static_cast<std::size_t>(i)]);
    return v;
}

bool spc_text_byte(char c) {
    return (c >= '0' && c <= '9') || c == '\0' || c == ' ';
}

// Digits only after NULs and blanks are trimmed; empty is 0; nothing when unreadable.
std::optional<std::uint64_t> spc_number(std::string_view field) {
    std::size_t a = 0, b = field.size();
    while (a < b && (field[a] == '\0' || field[a] == ' ')) ++a;
    while (b > a && (field[b - 1] == '\0' || field[b - 1] == ' ')) --b;
    // A blank or NUL between digits makes the field unreadable. The callers pass at most five
    // characters, so the sum cannot overflow.
    std::uint64_t v = 0;
    for (std::size_t i = a; i < b; ++i) {
        if (field[i] < '0' || field[i] > '9') return std::nullopt;
        v = v * 10 + static_cast<std::uint64_t>(field[i] - '0');
    }
    return v;
}

// The first `want` bytes of a gzip stream, never more: a ".vgz" may be a bomb.
std::optional<std::string> gunzip_head(std::string_view data, std::size_t want) {
    z_stream z{};
    // Adding 16 to the window bits makes zlib expect a gzip wrapper instead of a zlib one.
    if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return std::nullopt;
    std::string out(want, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    // zlib counts input in a 32-bit type, so the size is capped before the cast; the head needs
    // far less.
    z.avail_in = static_cast<uInt>(std::min<std::size_t>(data.size(), 1u << 30));
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(want);
    int rc = Z_OK;
    while (z.avail_out > 0 && rc == Z_OK) rc = inflate(&z, Z_NO_FLUSH);
    std::size_t got = want - z.avail_out;
    inflateEnd(&z);
    // A full output buffer leaves Z_OK and a short but complete stream leaves Z_STREAM_END. Input
    // that breaks off before `want` bytes ends in Z_BUF_ERROR and is refused.
    if (rc != Z_OK && rc != Z_STREAM_END) return std::nullopt;
    out.resize(got);
    return out;
}

}  // namespace

std::map<std::string, std::string> psf_tags(std::string_view data) {
    std::map<std::string, std::string> tags;
    if (data.size() < 16 || data.substr(0, 3) != "PSF") return tags;
    // The tags follow the 16-byte header and two areas whose sizes stand at offsets 4 and 8: sizes
    // 0 and 1000 put them at 1016. The sum is made in 64 bits because two 32-bit sizes could wrap.
    std::uint64_t start = 16ull + le32(data, 4) + le32(data, 8);
    // The size test must come first, as substr throws when the start lies past the end.
    if (start > data.size() || data.substr(start, 5) != "[TAG]") return tags;
    std::string_view block = data.substr(start + 5, PSF_TAG_LIMIT);
    // The marker may stand anywhere in the block, so the encoding is settled before the lines are
    // split.
    std::string text = block.find("utf8=1") != std::string_view::npos ? util::to_valid_utf8(block)
                                                                      : util::latin1_to_utf8(block);
    for (const auto& line : util::split(text, '\n')) {
        auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::string key = util::lower_ascii(util::trim(line.substr(0, eq)));
        std::string value = util::trim(line.substr(eq + 1));
        // A repeated key adds a line to its value: "comment=a" and "Comment=b" give "a\nb" under
        // "comment".
        auto [it, fresh] = tags.emplace(key, value);
        if (!fresh) it->second += "\n" + value;
    }
    return tags;
}

// Length plus fade in seconds, from eight bytes at 169 that hold either text or binary numbers. As
// text, "180" and "10000" give 180 + 10 = 190. As binary, B4 00 00 and 10 27 00 00 give the same,
// and B4 alone is enough to rule out text.
double spc_length(std::string_view data) {
    if (data.size() < 177 || data[35] != 26) return 0;
    std::string_view fields = data.substr(169, 8);
    bool text = true;
    for (char c : fields) text = text && spc_text_byte(c);
    if (text) {
        auto length = spc_number(fields.substr(0, 3));
        auto fade = spc_number(fields.substr(3, 5));
        if (!length || !fade) return 0;
        return static_cast<double>(*length) + static_cast<double>(*fade) / 1000.0;
    }
    // The binary length has three bytes, so le32 would take in the first byte of the fade.
    std::uint32_t length = static_cast<unsigned char>(data[169]) |
                           (static_cast<unsigned char>(data[170]) << 8) |
                           (static_cast<unsigned char>(data[171]) << 16);
    return static_cast<double>(length) + static_cast<double>(le32(data, 172)) / 1000.0;
}

// Total and loop sample counts are added at 44100 samples a second: 4410000 and 1323000 give 100 +
// 30 = 130 seconds, one extra pass of the loop.
double vgm_length(std::string_view data) {
    // Declared outside the block because `data` becomes a view of it and is read after the block
    // ends.
    std::string inflated;
    if (data.size() >= 2 && static_cast<unsigned char>(data[0]) == 0x1F &&
        static_cast<unsigned char>(data[1]) == 0x8B) {
        auto head = gunzip_head(data, 64);
        if (!head) return 0;
        inflated = std::move(*head);
        data = inflated;
    }
    if (data.size() < 36 || data.substr(0, 4) != "Vgm ") return 0;
    return (static_cast<double>(le32(data, 24)) + static_cast<double>(le32(data, 32))) / 44100.0;
}

std::vector<ZxRow> parse_zxtune_index(std::string_view csv) {
    // CSV with "|" between fields and optional double-quoted fields.
    std::vector<std::vector<std::string>> rows;
    std::vector<std::string> row;
    std::string field;
    // `at_start` lets a quote open a quoted field only as its first character. `any` records that
    // the row has content, so blank lines and the second half of a CR LF pair add no row.
    bool quoted = false, at_start = true, any = false;
    auto end_field = [&] {
        row.push_back(std::move(field));
        field.clear();
        at_start = true;
    };
    auto end_row = [&] {
        if (any || !row.empty()) {
            end_field();
            rows.push_back(std::move(row));
        }
        row.clear();
        field.clear();
        at_start = true;
        any = false;
    };
    for (std::size_t i = 0; i < csv.size(); ++i) {
        char c = csv[i];
        // Inside quotes, separators and line breaks are plain text and a doubled quote stands for
        // one: "a|""b""" is read as a|"b".
        if (quoted) {
            if (c == '"') {
                if (i + 1 < csv.size() && csv[i + 1] == '"') {
                    field += '"';
                    ++i;
                } else {
                    quoted = false;
                }
            } else {
                field += c;
            }
            continue;
        }
        if (c == '"' && at_start) {
            quoted = true;
            at_start = false;
            any = true;
        } else if (c == '|') {
            end_field();
            any = true;
        } else if (c == '\n' || c == '\r') {
            end_row();
        } else {
            field += c;
            at_start = false;
            any = true;
        }
    }
    // Stores a last row that has no line break after it.
    end_row();

    std::vector<ZxRow> out;
    // Row 0 holds the column names. Rows with fewer than five fields are dropped, and fields after
    // the fifth are ignored.
    for (std::size_t r = 1; r < rows.size(); ++r) {
        const auto& f = rows[r];
        if (f.size() < 5) continue;
        out.push_back({util::trim(f[0]), util::trim(f[1]), util::trim(f[2]), util::trim(f[3]),
                       util::trim(f[4])});
    }
    return out;
}

Json parse_stream_info(std::string_view output) {
    // Anything the tool prints before its JSON is skipped up to the first brace.
    auto brace = output.find('{');
    if (brace == std::string_view::npos) return nullptr;
    auto j = util::parse_outside_json(output.substr(brace));
    if (!j || !j->is_object()) return nullptr;
    return std::move(*j);
}

std::map<std::string, std::string> parse_module_info(std::string_view output) {
    std::map<std::string, std::string> entries;
    for (const auto& line : util::split(output, '\n')) {
        // The first colon splits the line, so "Title...: A: B" gives "title" with the value "A:
        // B". Lines without a dot before the colon are passed over.
        auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string_view head(line.data(), colon);
        if (head.find('.') == std::string_view::npos) continue;
        std::size_t a = 0, b = head.size();
        auto blank_or_dot = [](char c) { return c == ' ' || c == '\t' || c == '.'; };
        while (a < b && blank_or_dot(head[a])) ++a;
        while (b > a && blank_or_dot(head[b - 1])) --b;
        std::string key = util::lower_ascii(head.substr(a, b - a));
        // Unlike in psf_tags, a repeated key replaces the earlier value.
        entries[key] = util::to_valid_utf8(util::trim(line.substr(colon + 1)));
    }
    return entries;
}

// Takes the long name from the parentheses: in "xm (FastTracker 2)" the word ends at 2, the
// parenthesis is at 3, and the 13 characters from 4 are returned. Without a leading word or a
// closing parenthesis at the very end, the trimmed text is returned whole; empty parentheses give
// an empty name.
std::string module_type_name(std::string_view type) {
    std::string t = util::trim(type);
    std::size_t i = 0;
    auto word = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '_';
    };
    while (i < t.size() && word(t[i])) ++i;
    if (i == 0) return t;
    std::size_t j = i;
    while (j < t.size() && (t[j] == ' ' || t[j] == '\t')) ++j;
    if (j >= t.size() || t[j] != '(' || t.back() != ')' || t.size() < j + 2) return t;
    return t.substr(j + 1, t.size() - j - 2);
}

}  // namespace elvoria::retro
