/*
 * Builds a file's entity tag and modification date from its inode, size and modification time, and
 * judges If-None-Match and If-Range headers against them. file_validators renders the date with
 * http_date, while if_range_holds reads a client's date back with parse_http_date and compares
 * whole seconds, so the two must keep to one format. No function keeps state between calls.
 */
#include "elvoria/server/validators.hpp"

#include <ctime>

#include <fmt/format.h>

#include "elvoria/server/audio_source.hpp"

namespace elvoria::server {

namespace {

constexpr const char* DAYS[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Digits only, so a sign or a space gives nothing. The callers pass two or four characters, which
// keeps v far from overflow.
std::optional<int> number(std::string_view s) {
    if (s.empty()) return std::nullopt;
    int v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + (c - '0');
    }
    return v;
}

std::string_view trimmed(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

std::string_view opaque(std::string_view tag) {
    if (tag.substr(0, 2) == "W/") tag.remove_prefix(2);
    return tag;
}

}  // namespace

Validators file_validators(const OpenFile& file) {
    Validators v;
    v.etag = fmt::format("\"{:x}-{:x}-{:x}\"", file.inode, file.size,
                         static_cast<std::uint64_t>(file.mtime_ns));
    v.modified = file.mtime_ns / 1000000000;
    // Division truncates towards zero, so times before 1970 need one more step down: -1500000000
    // ns gives -1, then -2.
    if (file.mtime_ns < 0 && file.mtime_ns % 1000000000 != 0) --v.modified;
    v.last_modified = http_date(v.modified);
    return v;
}

std::string http_date(std::int64_t unix_seconds) {
    std::tm tm{};
    const auto t = static_cast<std::time_t>(unix_seconds);
    ::gmtime_r(&t, &tm);
    return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", DAYS[tm.tm_wday], tm.tm_mday,
                       MONTHS[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::optional<std::int64_t> parse_http_date(std::string_view text) {
    // The length test that follows must come first: on shorter text the later substr calls could
    // throw std::out_of_range.
    text = trimmed(text);
    // "Sun, 06 Nov 1994 08:49:37 GMT": fixed widths throughout.
    if (text.size() != 29 || text.substr(3, 2) != ", " || text[7] != ' ' || text[11] != ' ' ||
        text[16] != ' ' || text[19] != ':' || text[22] != ':' || text.substr(25) != " GMT")
        return std::nullopt;
    int month = -1;
    for (int i = 0; i < 12; ++i)
        if (text.substr(8, 3) == MONTHS[i]) month = i;
    auto day = number(text.substr(5, 2)), year = number(text.substr(12, 4)),
         hour = number(text.substr(17, 2)), minute = number(text.substr(20, 2)),
         second = number(text.substr(23, 2));
    // Second 60 is accepted as a leap second; timegm carries it into the next minute.
    if (month < 0 || !day || !year || !hour || !minute || !second || *day < 1 || *day > 31 ||
        *hour > 23 || *minute > 59 || *second > 60)
        return std::nullopt;
    std::tm tm{};
    tm.tm_year = *year - 1900;
    tm.tm_mon = month;
    tm.tm_mday = *day;
    tm.tm_hour = *hour;
    tm.tm_min = *minute;
    tm.tm_sec = *second;
    return static_cast<std::int64_t>(::timegm(&tm));
}

bool none_match_hits(std::string_view header, std::string_view etag) {
    header = trimmed(header);
    if (header == "*") return true;
    while (!header.empty()) {
        auto comma = header.find(',');
        auto item = trimmed(header.substr(0, comma));
        // Weak comparison drops "W/" from both sides, so W/"a" matches "a". Empty items, as in a
        // doubled comma, are skipped.
        if (!item.empty() && opaque(item) == opaque(etag)) return true;
        if (comma == std::string_view::npos) break;
        header.remove_prefix(comma + 1);
    }
    return false;
}

bool if_range_holds(std::string_view header, const Validators& v) {
    header = trimmed(header);
    if (header.empty()) return false;
    // A weak tag enters this branch only to be refused, even if its quoted part equals the file's
    // tag.
    if (header.front() == '"' || header.substr(0, 2) == "W/")
        return header.front() == '"' && header == v.etag;
    auto date = parse_http_date(header);
    return date && *date == v.modified;
}

}  // namespace elvoria::server
