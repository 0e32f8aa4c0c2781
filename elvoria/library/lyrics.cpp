/*
 * Finds the lyrics of one track and returns them as a small JSON record. get_lyrics goes from the
 * nearest source to the farthest: from_file for the side-car and the tags, lyrics_cache for an
 * earlier answer, then from_lrclib, whose result save_lyrics stores. LRC text from a side-car, a
 * tag or the service passes through read_lrc, which bounds what it may grow to, and lyrics_result
 * gives new results their shape. The two table functions take the library's lock themselves and
 * release it before returning, so it is not held here during a network request.
 */
#include "elvoria/library/lyrics.hpp"

#include <taglib/fileref.h>
#include <taglib/id3v2tag.h>
#include <taglib/mp4file.h>
#include <taglib/mp4tag.h>
#include <taglib/mpegfile.h>
#include <taglib/synchronizedlyricsframe.h>
#include <taglib/tpropertymap.h>
#include <taglib/unsynchronizedlyricsframe.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <fstream>

#include "elvoria/core/version.hpp"
#include "elvoria/library/library.hpp"
#include "elvoria/util/clock.hpp"
#include "elvoria/util/http_client.hpp"
#include "elvoria/util/json_parse.hpp"
#include "elvoria/util/text.hpp"

namespace elvoria::library {
namespace fs = std::filesystem;

namespace {

// Temporary tracks are told from library rows by their negative id; a record without a numeric id
// counts as indexed and gets the stricter side-car check.
bool is_temporary(const Json& track) {
    auto it = track.find("id");
    return it != track.end() && it->is_number() && it->get<double>() < 0;
}

// At most `limit` bytes of the side-car; nothing when it cannot be read or, with
// `real_folders`, when the file it leads to lies outside them.
std::optional<std::string> read_sidecar(const fs::path& sidecar,
                                        const std::optional<std::vector<fs::path>>& real_folders,
                                        std::size_t limit) {
    // The buffer is allocated at the full limit, then cut to the bytes really read, so a longer
    // file is truncated and not refused.
    std::string raw(limit, '\0');
    if (!real_folders) {
        std::ifstream in(sidecar, std::ios::binary);
        std::error_code ec;
        // Opening a directory as a stream can succeed on Linux, so a folder named like the
        // side-car is ruled out explicitly.
        if (!in || fs::is_directory(sidecar, ec)) return std::nullopt;
        in.read(raw.data(), static_cast<std::streamsize>(raw.size()));
        raw.resize(static_cast<size_t>(in.gcount()));
        return raw;
    }
    int fd = util::open_regular_within(sidecar, *real_folders);
    if (fd < 0) return std::nullopt;
    std::size_t got = 0;
    while (got < raw.size()) {
        ssize_t n = ::read(fd, raw.data() + got, raw.size() - got);
        // A read interrupted by a signal is repeated; end of file or a real error ends the loop
        // and keeps the bytes already read.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    raw.resize(got);
    return raw;
}

bool digit(char c) {
    return c >= '0' && c <= '9';
}

// The length of a time tag at `s[i]`, 0 when there is none; its value in `seconds`.
size_t time_tag(std::string_view s, size_t i, double& seconds) {
    // Reads one to three minute digits, one or two second digits and an optional fraction after
    // '.' or ','. "[01:23.45]" gives 1 * 60 + 23 + 45 / 100 = 83.45 seconds and the length 10.
    // Seconds are not held below 60, so "[0:75]" gives 75. The caller must pass an index inside
    // the text.
    if (s[i] != '[') return 0;
    size_t j = i + 1, start = j;
    while (j < s.size() && digit(s[j]) && j - start < 4) ++j;
    // Each digit loop accepts one digit more than is allowed, so that an overlong number is seen
    // and refused here instead of being split. It also keeps the text given to stoi far from
    // overflow.
    size_t minute_digits = j - start;
    if (minute_digits < 1 || minute_digits > 3 || j >= s.size() || s[j] != ':') return 0;
    int minutes = std::stoi(std::string(s.substr(start, minute_digits)));
    ++j;
    start = j;
    while (j < s.size() && digit(s[j]) && j - start < 3) ++j;
    size_t second_digits = j - start;
    if (second_digits < 1 || second_digits > 2) return 0;
    double secs = std::stoi(std::string(s.substr(start, second_digits)));
    if (j < s.size() && (s[j] == '.' || s[j] == ',')) {
        size_t f = j + 1, fstart = f;
        while (f < s.size() && digit(s[f]) && f - fstart < 4) ++f;
        size_t frac_digits = f - fstart;
        // With no digit or more than three, j stays on the separator, so the check for ']' below
        // refuses the whole tag.
        if (frac_digits >= 1 && frac_digits <= 3) {
            secs +=
                std::stoi(std::string(s.substr(fstart, frac_digits))) / std::pow(10.0, frac_digits);
            j = f;
        }
    }
    if (j >= s.size() || s[j] != ']') return 0;
    seconds = minutes * 60 + secs;
    return j + 1 - i;
}

std::string text_of(const Json& record, const char* key) {
    auto it = record.find(key);
    return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
}

Json not_found(const std::string& source) {
    return Json{{"found", false}, {"synced", nullptr}, {"plain", ""}, {"source", source}};
}

// Invalid bytes are repaired at this point because the text ends up in JSON, which must be valid
// UTF-8.
std::string to_text(const TagLib::String& s) {
    return util::to_valid_utf8(s.to8Bit(true));
}

std::optional<Json> from_tags(const fs::path& path) {
    // The false skips reading the audio properties, such as length and bit rate, which are not
    // needed here.
    TagLib::FileRef ref(path.c_str(), false);
    if (ref.isNull() || !ref.file() || !ref.file()->isValid()) return std::nullopt;
    std::vector<std::string> texts;
    if (auto* mpeg = dynamic_cast<TagLib::MPEG::File*>(ref.file())) {
        // The false asks for the existing tag without creating one, hence the null check. An MPEG
        // file without an ID3v2 tag ends the search here.
        auto* id3 = mpeg->ID3v2Tag(false);
        if (!id3) return std::nullopt;
        for (auto* frame : id3->frameList("SYLT")) {
            auto* sylt = dynamic_cast<TagLib::ID3v2::SynchronizedLyricsFrame*>(frame);
            // The other timestamp format counts MPEG frames, which cannot be divided into seconds
            // like milliseconds, so such frames are passed over.
            if (!sylt || sylt->timestampFormat() !=
                             TagLib::ID3v2::SynchronizedLyricsFrame::AbsoluteMilliseconds)
                continue;
            std::vector<LyricLine> lines;
            for (const auto& entry : sylt->synchedText())
                lines.emplace_back(entry.time / 1000.0, util::trim(to_text(entry.text)));
            // The first SYLT frame in milliseconds settles the result; the untimed USLT frames
            // below are read when there is none.
            return lyrics_result(lines, "", "tags");
        }
        for (auto* frame : id3->frameList("USLT"))
            if (auto* uslt = dynamic_cast<TagLib::ID3v2::UnsynchronizedLyricsFrame*>(frame))
                texts.push_back(to_text(uslt->text()));
    } else {
        TagLib::PropertyMap props = ref.file()->properties();
        // The first key with values wins, so the same lyrics stored under two names are not joined
        // twice.
        for (const char* key : {"LYRICS", "lyrics", "UNSYNCEDLYRICS", "unsyncedlyrics"}) {
            auto it = props.find(key);
            if (it != props.end() && !it->second.isEmpty()) {
                for (const auto& v : it->second) texts.push_back(to_text(v));
                break;
            }
        }
        if (texts.empty())
            if (auto* mp4 = dynamic_cast<TagLib::MP4::File*>(ref.file()); mp4 && mp4->tag()) {
                auto item = mp4->tag()->item("\251lyr");
                if (item.isValid())
                    for (const auto& v : item.toStringList()) texts.push_back(to_text(v));
            }
    }
    std::string joined;
    for (const auto& t : texts) {
        if (util::trim(t).empty()) continue;
        if (!joined.empty()) joined += '\n';
        joined += t;
    }
    if (joined.empty()) return std::nullopt;
    // Untimed fields often hold LRC text, so the joined text is parsed first. It is kept as plain
    // text when no time tag was found; otherwise lyrics_result builds the plain text from the
    // lines, without their tags.
    auto lines = read_lrc(joined);
    if (!lines) return std::nullopt;
    return lyrics_result(*lines, lines->empty() ? joined : "", "tags");
}

Json fetch_json(const std::string& url) {
    util::HttpOptions o;
    o.accept = "application/json";
    o.user_agent = lyrics_user_agent();
    // Both limits have the same value, so a request made of several steps still has to end within
    // LYRICS_TIMEOUT seconds.
    o.step_timeout = std::chrono::seconds(LYRICS_TIMEOUT);
    o.deadline = std::chrono::seconds(LYRICS_TIMEOUT);
    return util::parse_json_limited(util::http_get(url, o));
}

std::string lrclib_api() {
    const char* v = std::getenv("ELVORIA_LRCLIB_URL");
    // An unset or empty variable means the public service. Final slashes are dropped below so that
    // adding "/api" does not double them.
    std::string base = v && *v ? v : "https://lrclib.net";
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base + "/api";
}

// A missing, null or non-text field reads as empty, which callers take to mean that the entry has
// no such lyrics.
std::string nonempty_text(const Json& entry, const char* key) {
    auto it = entry.find(key);
    return it != entry.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A missing or non-numeric value reads as 0, which from_lrclib treats as an unknown duration for
// the track.
double number_of(const Json& entry, const char* key) {
    auto it = entry.find(key);
    return it != entry.end() && it->is_number() ? it->get<double>() : 0.0;
}

}  // namespace

std::string lyrics_user_agent() {
    return std::string(core::APP_NAME) + "/" + core::VERSION + " (https://elvoria.org)";
}

// Splits the text at CR, LF or CRLF and gives the words of a line to each of its time tags:
// "[00:10][00:50]Chorus" yields two pairs. Lines without a time tag are dropped, including headers
// such as "[ar:...]", which time_tag does not accept. Empty text gives an empty list, whereas
// nothing at all means that a bound was passed; from_file and from_tags depend on that difference.
std::optional<std::vector<LyricLine>> read_lrc(std::string_view text) {
    std::vector<LyricLine> pairs;
    size_t bytes = 0;
    size_t pos = 0;
    while (pos <= text.size()) {
        size_t end = text.find_first_of("\r\n", pos);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(pos, end - pos);
        std::vector<double> times;
        std::string words;
        for (size_t i = 0; i < line.size();) {
            double seconds = 0;
            size_t n = time_tag(line, i, seconds);
            if (n) {
                if (times.size() == LRC_MAX_TAGS) return std::nullopt;
                times.push_back(seconds);
                i += n;
            } else {
                // A character that starts no tag belongs to the words, wherever it stands:
                // "[00:01]a[00:02]b" gives "ab" at both times.
                words += line[i++];
            }
        }
        if (!times.empty()) {
            std::string w = util::trim(words);
            // Counted before anything is copied.
            if (times.size() > LRC_MAX_LINES - pairs.size() ||
                w.size() * times.size() > LRC_MAX_BYTES - bytes)
                return std::nullopt;
            bytes += w.size() * times.size();
            for (double t : times) pairs.emplace_back(t, w);
        }
        if (end >= text.size()) break;
        // CRLF is skipped as one line end.
        pos = end + (text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n' ? 2 : 1);
    }
    // A repeated chorus puts later times on early lines, so file order is not time order. The
    // stable sort keeps lines with equal times, such as a text and its translation, in file order.
    std::stable_sort(pairs.begin(), pairs.end(),
                     [](const LyricLine& a, const LyricLine& b) { return a.first < b.first; });
    return pairs;
}

std::vector<LyricLine> parse_lrc(std::string_view text) {
    auto pairs = read_lrc(text);
    return pairs ? std::move(*pairs) : std::vector<LyricLine>();
}

Json lyrics_result(const std::vector<LyricLine>& lines, const std::string& plain_in,
                   const std::string& source) {
    // The trimmed text is what decides: plain text of nothing but spaces counts as empty and is
    // replaced by the lines' words.
    std::string plain = util::trim(plain_in);
    if (plain.empty() && !lines.empty()) {
        for (size_t i = 0; i < lines.size(); ++i) {
            if (i) plain += '\n';
            plain += lines[i].second;
        }
    }
    Json synced = nullptr;
    if (!lines.empty()) {
        synced = Json::array();
        for (const auto& [t, w] : lines) synced.push_back(Json::array({t, w}));
    }
    return Json{{"found", !lines.empty() || !plain.empty()},
                {"synced", std::move(synced)},
                {"plain", plain},
                {"source", source}};
}

std::optional<Json> from_file(const fs::path& path,
                              const std::optional<std::vector<fs::path>>& real_folders) {
    fs::path sidecar = path;
    // Replaces the extension, so "song.flac" looks for "song.lrc"; two files that differ only by
    // extension share one side-car.
    sidecar.replace_extension(".lrc");
    // Enough bytes for the character limit in any UTF-8 text.
    if (auto read = read_sidecar(sidecar, real_folders, SIDECAR_LIMIT * 4)) {
        std::string raw = std::move(*read);
        // The byte order mark has to go first: read_lrc would otherwise take it as part of the
        // first line's words.
        if (raw.compare(0, 3, "\xEF\xBB\xBF") == 0) raw.erase(0, 3);
        std::string text = util::cut_chars(util::to_valid_utf8(raw), SIDECAR_LIMIT);
        // A file beyond the bounds counts as unreadable: the tags come next.
        if (auto lines = read_lrc(text))
            return lyrics_result(*lines, lines->empty() ? text : "", "lrc");
    }
    try {
        return from_tags(path);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

Json from_lrclib(const Json& track) {
    std::string artist = text_of(track, "artist"), title = text_of(track, "title");
    // The service is searched by artist and title, so without both no request is made.
    if (util::trim(artist).empty() || util::trim(title).empty()) return not_found("lrclib");
    double duration = number_of(track, "duration");
    std::string api = lrclib_api();
    Json answer;
    bool have = false;
    if (duration > 0) {
        std::string url =
            api + "/get?" +
            util::form_encode(
                {{"artist_name", artist},
                 {"track_name", title},
                 {"album_name", text_of(track, "album")},
                 {"duration", std::to_string(static_cast<long long>(std::nearbyint(duration)))}});
        try {
            answer = fetch_json(url);
            // This is not an HttpError, so it skips the handler below and leaves the function;
            // get_lyrics then reports "error" and stores nothing.
            if (!answer.is_object()) throw std::runtime_error("réponse illisible");
            have = true;
        } catch (const util::HttpError& e) {
            // A 404 means that the service has no exact match and leads on to the search; any
            // other status is a failure for the caller.
            if (e.status != 404) throw;
        }
    }
    if (!have) {
        std::string url =
            api + "/search?" + util::form_encode({{"artist_name", artist}, {"track_name", title}});
        Json list;
        try {
            list = fetch_json(url);
        } catch (const util::HttpError& e) {
            // After a 404 the list stays null, which the array check below turns into no entries.
            if (e.status != 404) throw;
        }
        std::vector<Json> entries;
        if (list.is_array())
            for (const auto& e : list)
                if (e.is_object() && (!nonempty_text(e, "syncedLyrics").empty() ||
                                      !nonempty_text(e, "plainLyrics").empty()))
                    entries.push_back(e);
        if (duration > 0) {
            std::vector<Json> close;
            for (auto& e : entries)
                if (std::fabs(number_of(e, "duration") - duration) <= DURATION_TOLERANCE)
                    close.push_back(e);
            // Timed lyrics come before a closer length. For a track of 200 seconds, a plain entry
            // at 200 and timed ones at 207 and 197 sort as 197, 207, 200, while one at 212 was
            // already dropped. Without a known duration the service's own order stands.
            std::stable_sort(close.begin(), close.end(), [&](const Json& a, const Json& b) {
                bool sa = !nonempty_text(a, "syncedLyrics").empty(),
                     sb = !nonempty_text(b, "syncedLyrics").empty();
                if (sa != sb) return sa;
                return std::fabs(number_of(a, "duration") - duration) <
                       std::fabs(number_of(b, "duration") - duration);
            });
            entries = std::move(close);
        }
        if (!entries.empty()) {
            answer = entries.front();
            have = true;
        }
    }
    // The JSON default lets a null or odd value compare as not true instead of throwing on a type
    // mismatch.
    if (!have || answer.value("instrumental", Json(false)) == true) return not_found("lrclib");
    // Lines beyond the bounds are no lyrics from the service, kept as such so that the
    // same answer is not fetched again at every opening of the panel.
    auto lines = read_lrc(nonempty_text(answer, "syncedLyrics"));
    if (!lines) return not_found("lrclib");
    return lyrics_result(*lines, nonempty_text(answer, "plainLyrics"), "lrclib");
}

Json get_lyrics(Library& library, const Json& track, bool online,
                const util::FolderReader& music_folders) {
    // A record that has no kind at all is treated as audio and goes on.
    if (text_of(track, "kind") != "audio" && track.contains("kind")) return not_found("legacy");
    std::string path = text_of(track, "path");
    std::int64_t subsong = subsong_of(track);
    // A file opened from outside the folders keeps the side-car beside it.
    std::optional<std::vector<fs::path>> within;
    if (music_folders && !is_temporary(track)) within = util::resolve_folders(music_folders());
    // A local result without lyrics does not end the search.
    if (auto local = from_file(path, within); local && local->value("found", false)) return *local;
    if (auto cached = lyrics_cache(library, path, subsong)) {
        // Found lyrics do not expire here. A stored "not found" holds for LYRICS_RETRY_MISSING,
        // 2592000 seconds or 30 days, and is then asked again. This comes before the online check,
        // so stored answers also serve offline.
        if (cached->value("found", false) ||
            util::unix_now() - cached->value("fetched_at", 0.0) < LYRICS_RETRY_MISSING)
            return *cached;
    }
    if (!online) return not_found("off");
    Json result;
    try {
        result = from_lrclib(track);
    } catch (const std::exception&) {
        // A failure is not stored, so the next call tries the service again instead of waiting out
        // the retry delay.
        return not_found("error");
    }
    save_lyrics(library, path, subsong, result);
    return result;
}

std::optional<Json> lyrics_cache(Library& library, const std::string& path, std::int64_t subsong) {
    auto [db, mutex] = library.backup_db();
    // The connection is shared by all threads, so the lock has to cover everything from preparing
    // the statement to reading its rows.
    std::lock_guard lock(mutex);
    auto st = db.prepare(
        "SELECT found, synced, plain, fetched_at FROM lyrics WHERE path = ? AND subsong = ?");
    st.bind(1, path).bind(2, subsong);
    Json rows = st.rows();
    if (rows.empty()) return std::nullopt;
    const Json& r = rows[0];
    Json synced = nullptr;
    if (r["synced"].is_string()) {
        // The table may come from a restored archive.
        auto parsed = util::parse_outside_json(r["synced"].get<std::string>());
        // Text that is not a JSON array leaves synced null, and the plain lyrics are still
        // returned.
        if (parsed && parsed->is_array()) synced = std::move(*parsed);
    }
    return Json{{"found", r["found"].is_number() && r["found"].get<std::int64_t>() != 0},
                {"synced", synced},
                {"plain", r["plain"].is_string() ? r["plain"].get<std::string>() : std::string()},
                {"source", "lrclib"},
                {"fetched_at", r["fetched_at"].is_number() ? r["fetched_at"].get<double>() : 0.0}};
}

void save_lyrics(Library& library, const std::string& path, std::int64_t subsong,
                 const Json& result) {
    auto [db, mutex] = library.backup_db();
    std::lock_guard lock(mutex);
    sql::Value synced = nullptr;
    const Json& lines = result.value("synced", Json());
    if (lines.is_array() && !lines.empty())
        synced = lines.dump(-1, ' ', false, Json::error_handler_t::replace);
    auto st = db.prepare(
        "INSERT OR REPLACE INTO lyrics (path, subsong, found, synced, plain, fetched_at) VALUES "
        "(?, ?, ?, ?, ?, ?)");
    st.bind(1, path)
        .bind(2, subsong)
        .bind(3, std::int64_t(result.value("found", false) ? 1 : 0))
        .bind(4, synced)
        .bind(5, result.value("plain", std::string()))
        .bind(6, util::unix_now())
        .run();
}

}  // namespace elvoria::library
