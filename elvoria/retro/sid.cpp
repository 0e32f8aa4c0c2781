/*
 * Reads a bounded start of a file and extracts what SID files, song-length tables, free texts and
 * folder names say about a tune. The functions share no state: the file-based ones pass the bytes
 * from read_prefix to a parser that works on a string_view, so the parsers can be used on bytes
 * from elsewhere. Bad SID headers raise std::invalid_argument, while the other lookups answer a
 * failure with an empty value. Song-length keys are lower-cased and md5_hex writes lower-case
 * digits, so the two can be compared directly.
 */
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fstream>
#include <stdexcept>
#include <system_error>

#include "elvoria/retro/formats.hpp"
#include "elvoria/retro/tags.hpp"
#include "elvoria/util/text.hpp"

namespace elvoria::retro {
namespace fs = std::filesystem;

std::optional<std::string> read_prefix(const fs::path& path, std::size_t limit) {
    // Only regular files: a FIFO or a device named like music would block or never end.
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return std::nullopt;
    }
    std::string data;
    // One byte more than the file size lets the end of the file be seen without growing the
    // buffer. A 1000-byte file under a large limit gets 1001 bytes: the first read can fill 1000,
    // the next asks for one and returns 0.
    data.resize(
        std::min<std::size_t>(limit, static_cast<std::size_t>(std::max<off_t>(st.st_size, 0)) + 1));
    std::size_t got = 0;
    bool failed = false;
    while (got < limit) {
        // Reached when the file holds more than fstat reported, for example because it is growing.
        // A reported size of 0 starts with 1 byte and grows to 1 * 2 + 4096 = 4098, still capped
        // by limit.
        if (got == data.size()) data.resize(std::min(limit, data.size() * 2 + 4096));
        ssize_t n = ::read(fd, data.data() + got, data.size() - got);
        if (n < 0) {
            // A signal that interrupts the read is no failure; the same read is tried again.
            if (errno == EINTR) continue;
            failed = true;
            break;
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    // A read error discards the bytes already received, so callers do not mistake a broken read
    // for a short file.
    if (failed) return std::nullopt;
    data.resize(got);
    return data;
}

namespace {

// Reads two bytes, high byte first, without a bounds check: the caller must ensure that at + 1
// lies inside d. The unsigned char casts keep bytes above 127 from turning negative.
unsigned be16(std::string_view d, std::size_t at) {
    return (static_cast<unsigned char>(d[at]) << 8) | static_cast<unsigned char>(d[at + 1]);
}

// The text fields are 32 bytes wide and padded with NUL; a text that fills its field has no NUL,
// and then the whole field counts.
std::string sid_text(std::string_view d, std::size_t at) {
    std::string_view field = d.substr(at, 32);
    auto nul = field.find('\0');
    if (nul != std::string_view::npos) field = field.substr(0, nul);
    return util::trim(util::latin1_to_utf8(field));
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

}  // namespace

SidHeader read_sid_header(std::string_view data) {
    // The last text field starts at 86 and is 32 bytes wide, so 118 bytes cover the fixed reads
    // below; only the flags need more and are tested on their own.
    if (data.size() < 118) throw std::invalid_argument("en-tête SID trop court");
    auto magic = data.substr(0, 4);
    if (magic != "PSID" && magic != "RSID") throw std::invalid_argument("pas un fichier SID");
    SidHeader h;
    h.rsid = magic == "RSID";
    h.version = static_cast<int>(be16(data, 4));
    h.data_offset = static_cast<int>(be16(data, 6));
    h.load_address = static_cast<int>(be16(data, 8));
    // A zero load address means that the real one is stored in the first two bytes at data_offset,
    // low byte first, unlike the header: bytes 00 10 give 0x1000. If these bytes are not in data,
    // the field stays 0.
    if (h.load_address == 0 && static_cast<std::size_t>(h.data_offset) + 2 <= data.size()) {
        h.load_address = static_cast<unsigned char>(data[h.data_offset]) |
                         (static_cast<unsigned char>(data[h.data_offset + 1]) << 8);
    }
    h.init_address = static_cast<int>(be16(data, 10));
    h.play_address = static_cast<int>(be16(data, 12));
    h.songs = static_cast<int>(be16(data, 14));
    h.start_song = static_cast<int>(be16(data, 16));
    if (h.start_song == 0) h.start_song = 1;
    h.title = sid_text(data, 22);
    h.author = sid_text(data, 54);
    h.released = sid_text(data, 86);
    // The flags occupy bytes 118 and 119, hence the separate test for 120 bytes. A version 1 file
    // has no such field and keeps 0.
    if (h.version >= 2 && data.size() >= 120) h.flags = static_cast<int>(be16(data, 118));
    return h;
}

SidHeader read_sid_header_file(const fs::path& path) {
    auto data = read_prefix(path, 124);
    if (!data) throw std::invalid_argument("fichier illisible");
    return read_sid_header(std::string_view(*data));
}

// Turns "hash=time time ..." lines into a table whose vectors follow subsong order. Blank lines,
// ";" comments, "[" section headings and lines without "=" are skipped.
Songlengths parse_songlengths(std::string_view text) {
    Songlengths out;
    for (auto line : util::split(text, '\n')) {
        auto t = util::trim(line);
        if (t.empty() || t[0] == ';' || t[0] == '[') continue;
        auto eq = t.find('=');
        if (eq == std::string::npos) continue;
        std::string key = util::lower_ascii(util::trim(t.substr(0, eq)));
        std::vector<double> times;
        std::string list = t.substr(eq + 1);
        for (char& c : list)
            if (c == '\t' || c == '\r') c = ' ';
        for (const auto& word : util::split(list, ' ')) {
            if (word.empty()) continue;
            std::string time = word;
            auto paren = time.find('(');
            // A suffix in parentheses is cut off, so "3:25(G)" is parsed as "3:25".
            if (paren != std::string::npos) time = time.substr(0, paren);
            time = util::trim(time);
            if (time.empty()) continue;
            // An unreadable time still holds its subsong's place.
            times.push_back(_parse_time(time));
        }
        // If a hash occurs twice, the later line replaces the earlier one.
        out[key] = std::move(times);
    }
    return out;
}

Songlengths load_songlengths(const fs::path& path) {
    // The real database is about 30 MB; anything far beyond is not one.
    auto data = read_prefix(path, 256u << 20);
    if (!data) return {};
    return parse_songlengths(*data);
}

std::optional<fs::path> find_songlengths(const fs::path& folder, int max_levels) {
    std::error_code ec;
    // The climb below needs an absolute path, since a relative one would run out of parents early.
    // If it cannot be made absolute, the folder is used as given.
    fs::path dir = fs::absolute(folder, ec);
    if (ec) dir = folder;
    // max_levels counts the folder itself: with 8, it and at most seven parents are searched, the
    // nearest first.
    for (int level = 0; level < max_levels; ++level) {
        for (const auto& candidate :
             {dir / "DOCUMENTS" / "Songlengths.md5", dir / "Songlengths.md5"}) {
            std::error_code e;
            if (fs::is_regular_file(candidate, e)) return candidate;
        }
        if (!dir.has_relative_path() || dir.parent_path() == dir) break;
        dir = dir.parent_path();
    }
    return std::nullopt;
}

std::string md5_hex(std::string_view data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), digest, &len, EVP_md5(), nullptr);
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < len; ++i) {
        // The high half of the byte comes first: 0x3f is written "3f", and the 16 bytes of an MD5
        // give 32 characters.
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 15];
    }
    return out;
}

namespace {
// The length test runs first and protects the four accesses after it. The characters around the
// four digits are not examined, so "1987-88" matches at 0.
bool year_at(std::string_view t, std::size_t i) {
    return i + 4 <= t.size() &&
           ((t[i] == '1' && t[i + 1] == '9') || (t[i] == '2' && t[i + 1] == '0')) &&
           is_digit(t[i + 2]) && is_digit(t[i + 3]);
}
}  // namespace

std::string leading_year(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    return year_at(text, i) ? std::string(text.substr(i, 4)) : std::string();
}

std::string any_year(std::string_view text) {
    // Writing the bound as i + 4 avoids the unsigned wrap that size() - 4 would cause on texts
    // shorter than four characters.
    for (std::size_t i = 0; i + 4 <= text.size(); ++i)
        if (year_at(text, i)) return std::string(text.substr(i, 4));
    return {};
}

// With .../modules/Format/Artist/Album/x.mod the result is (Artist, Album). Without the album
// level, the format folder's name serves as the album. The file name itself is not looked at.
std::optional<std::pair<std::string, std::string>> modland_parts(const fs::path& path) {
    std::vector<std::string> parts;
    for (const auto& p : path.parent_path()) {
        auto s = p.string();
        if (s.empty() || s == "/") continue;
        parts.push_back(s);
    }
    // The deepest folder called "modules", in whatever case, wins, so a parent of the same name
    // higher up does no harm.
    std::optional<std::size_t> last;
    for (std::size_t i = 0; i < parts.size(); ++i)
        if (util::lower_ascii(parts[i]) == "modules") last = i;
    if (!last) return std::nullopt;
    std::vector<std::string> after(parts.begin() + static_cast<long>(*last) + 1, parts.end());
    if (after.size() < 2) return std::nullopt;
    std::string artist = util::to_valid_utf8(after[1]);
    std::string album = util::to_valid_utf8(after.size() >= 3 ? after[2] : after[0]);
    return std::make_pair(artist, album);
}

}  // namespace elvoria::retro
