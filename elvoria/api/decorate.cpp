/*
 * Turns library rows into the JSON the page receives, along two paths. Decorator edits Json
 * values: it loads favourites and play counts when built, remembers album ids as they are asked
 * for, and swaps a track's path for media addresses. TrackWriter skips the Json values and writes
 * track text straight from SQLite columns, so a change to a track's fields must be made in both.
 * The streaming functions write into a ChunkedText, which passes text on once enough has gathered.
 * They leave the closing bracket in its buffer, so the caller has to flush at the end.
 */
#include "elvoria/api/decorate.hpp"

#include <sqlite3.h>

#include <charconv>
#include <cmath>
#include <stdexcept>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "elvoria/library/library.hpp"
#include "elvoria/server/audio_source.hpp"
#include "elvoria/server/media_server.hpp"
#include "elvoria/server/transcode.hpp"
#include "elvoria/util/fs.hpp"

namespace elvoria::api {

namespace fs = std::filesystem;

namespace {

// A missing key, a null and a value of another type all read as an empty string, so callers test
// for emptiness alone.
std::string text_of(const Json& t, const char* key) {
    auto it = t.find(key);
    return it != t.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// Favourites and play counts are a snapshot taken here: a change made later does not show in the
// rows of this Decorator.
Decorator::Decorator(library::Library& library, const server::MediaServer& media)
    : library_(library),
      media_(media),
      favorites_(library.favorite_keys()),
      plays_(library.play_counts()) {}

// Misses are remembered too: a key without an album is stored as nullopt, so it does not send the
// library searching again.
std::optional<std::int64_t> Decorator::album_id(const std::string& key) {
    auto it = album_ids_.find(key);
    if (it != album_ids_.end()) return it->second;
    auto id = library_.album_id_for_key(key);
    album_ids_.emplace(key, id);
    return id;
}

Json Decorator::track(Json record) {
    // Favourites and plays are keyed by path and piece number together, because several records
    // can come from one file.
    const std::pair<std::string, std::int64_t> piece{text_of(record, "path"),
                                                     library::subsong_of(record)};
    std::optional<std::int64_t> album;
    if (auto key = record.find("album_key"); key != record.end() && key->is_string())
        album = album_id(key->get<std::string>());
    auto cover = media_.track_cover_url(record, album);
    // A hidden lower-quality duplicate plays its better copy.
    std::string url;
    std::optional<std::string> compat;
    auto dup = record.find("dup");
    // Only a positive integer in `dup` marks a duplicate, and only while the library hides them;
    // otherwise the row plays its own file.
    if (library_.hide_dups && dup != record.end() && dup->is_number_integer() &&
        dup->get<std::int64_t>() > 0) {
        // Just the two addresses come from the better copy. The id, cover, favourite flag and play
        // count stay those of the row itself.
        const Json version = library_.best_version(record);
        url = media_.track_url(version);
        compat = media_.compat_url(version);
    } else {
        url = media_.track_url(record);
        compat = media_.compat_url(record);
    }
    // Taken out only now: the piece key was read from the path, and the media and library calls
    // above were given the whole record.
    record.erase("path");
    record["favorite"] = favorites_.count(piece) > 0;
    auto plays = plays_.find(piece);
    record["plays"] = plays == plays_.end() ? 0 : plays->second;
    // Absent values are written as null instead of being left out, so a decorated track has the
    // same added keys whatever was found.
    record["album_id"] = album ? Json(*album) : Json(nullptr);
    record["cover"] = cover ? Json(std::move(*cover)) : Json(nullptr);
    record["url"] = std::move(url);
    record["compat_url"] = compat ? Json(std::move(*compat)) : Json(nullptr);
    return record;
}

Json Decorator::tracks(Json records) {
    Json out = Json::array();
    // Anything other than an array gives an empty array, not an error.
    if (records.is_array()) {
        // Json has no reserve of its own, hence the detour through the underlying array.
        out.get_ref<Json::array_t&>().reserve(records.size());
        for (auto& r : records) out.push_back(track(std::move(r)));
    }
    return out;
}

Json Decorator::cover(const Json& album_id) const {
    if (!album_id.is_number_integer()) return nullptr;
    return media_.cover_url(album_id.get<std::int64_t>());
}

Json Decorator::album(Json row) const {
    // A row without an id passes a null to `cover`, which answers null.
    row["cover"] = cover(row.value("id", Json()));
    return row;
}

Json Decorator::albums(Json rows) const {
    Json out = Json::array();
    if (rows.is_array()) {
        out.get_ref<Json::array_t&>().reserve(rows.size());
        for (auto& r : rows) out.push_back(album(std::move(r)));
        // Counted over the finished list, because the incoming rows have been moved from by now.
        std::map<std::string, int> titles;
        for (const auto& a : out) ++titles[text_of(a, "title")];
        name_folders(out, titles);
    }
    return out;
}

// Albums named after their folder ("C64" in three places) look alike in a list: those
// that share a title say where they lie, as the folder and the one holding it.
void Decorator::name_folders(Json& albums, const std::map<std::string, int>& titles) const {
    // The counts cover the whole answer, not just `albums`: with "C64" counted 3 times, a batch
    // holding one of the three still treats it as shared.
    auto shared = [&titles](const Json& a) {
        auto it = titles.find(text_of(a, "title"));
        return it != titles.end() && it->second > 1;
    };
    // Only albums with a shared title need their path, so the library is asked for those tracks
    // alone, in one query.
    std::vector<std::int64_t> ids;
    for (const auto& a : albums) {
        auto it = a.find("cover_track_id");
        if (shared(a) && it != a.end() && it->is_number_integer())
            ids.push_back(it->get<std::int64_t>());
    }
    if (ids.empty()) return;
    std::unordered_map<std::int64_t, std::string> paths;
    for (const auto& t : library_.tracks_by_ids(ids))
        if (t.is_object() && t.contains("id"))
            paths[t["id"].get<std::int64_t>()] = text_of(t, "path");
    for (auto& a : albums) {
        auto it = a.find("cover_track_id");
        if (it == a.end() || !it->is_number_integer()) continue;
        auto path = paths.find(it->get<std::int64_t>());
        // Albums left out of the query above, and tracks that came back without a path, end here
        // unchanged.
        if (path == paths.end() || path->second.empty()) continue;
        const fs::path folder = fs::path(path->second).parent_path();
        // A title that differs from the folder's name was not taken from it, so the folder is not
        // added.
        if (folder.filename().string() != text_of(a, "title")) continue;
        const fs::path above = folder.parent_path().filename();
        // For /m/disk2/C64/a.sid titled "C64" this joins "disk2" and "C64". For /C64/a.sid the
        // folder above is the root, which has no name, so "C64" stands alone.
        a["folder"] =
            util::display_path(above.empty() ? folder.filename() : above / folder.filename());
    }
}

namespace {

// True when nlohmann would write the string's bytes unchanged: valid UTF-8 (the same
// sequences its decoder accepts) with nothing to escape.
bool plain_text(std::string_view s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const auto* end = p + s.size();
    while (p < end) {
        const unsigned char c = *p;
        if (c < 0x80) {
            // Control characters, quotes and backslashes need escaping. 0x7F passes, as nlohmann
            // writes it unchanged when not restricted to ASCII.
            if (c < 0x20 || c == '"' || c == '\\') return false;
            ++p;
            continue;
        }
        // The length test comes first, so a sequence cut off at the end of the string is refused
        // without reading past it.
        auto cont = [&](std::ptrdiff_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
            return end - p > i && p[i] >= lo && p[i] <= hi;
        };
        // Starts at 0xC2 because 0xC0 and 0xC1 could only begin overlong forms of ASCII
        // characters.
        if (c >= 0xC2 && c <= 0xDF) {
            if (!cont(1)) return false;
            p += 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            // After 0xE0 a second byte below 0xA0 would be overlong; after 0xED one above 0x9F
            // would encode a surrogate. ED A0 80, for example, is refused.
            const unsigned char lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
            if (!cont(1, lo, hi) || !cont(2)) return false;
            p += 3;
        } else if (c >= 0xF0 && c <= 0xF4) {
            // After 0xF0 a second byte below 0x90 would be overlong; after 0xF4 one above 0x8F
            // would pass U+10FFFF.
            const unsigned char lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
            if (!cont(1, lo, hi) || !cont(2) || !cont(3)) return false;
            p += 4;
        } else {
            // Reached by stray continuation bytes, 0xC0, 0xC1 and anything from 0xF5 up.
            return false;
        }
    }
    return true;
}

// Converting NaN or an infinity to an integer is undefined, so those become 0; fractions are cut
// toward zero.
long number_or_zero(double v) {
    return std::isfinite(v) ? static_cast<long>(v) : 0;
}

// Appends one JSON object per row to a string owned by the caller, which must outlive the writer.
// Column positions are learned from the first row and kept, so one writer serves rows of one query
// shape.
class TrackWriter {
  public:
    TrackWriter(library::Library& library, const server::MediaServer& media, std::string& out)
        : library_(library),
          media_(media),
          out_(out),
          serializer_(nlohmann::detail::output_adapter<char>(out), ' ',
                      Json::error_handler_t::replace),
          prefix_(media.media_prefix()),
          demo_(media.covers() && media.covers()->demo_enabled()),
          album_ids_(library.album_ids_by_key()) {
        // The pairs are flattened into single strings once, so a row's lookups need only one key
        // built in a reused buffer.
        for (const auto& [path, subsong] : library.favorite_keys())
            favorites_.insert(piece_key(path, subsong));
        for (const auto& [piece, count] : library.play_counts())
            plays_.emplace(piece_key(piece.first, piece.second), count);
    }

    void row(const library::sql::Statement& st) {
        // Done before anything is appended: a query without an id column throws without leaving
        // half an object.
        if (names_.empty()) learn_columns(st);
        // The count runs on across batches, so the comma between the last row of one batch and the
        // first of the next is written too.
        if (rows_++ > 0) out_ += ',';
        out_ += '{';
        for (std::size_t i = 0; i < names_.size(); ++i) {
            // The path stays out of the answer; it is read below only for the piece key and the
            // addresses.
            if (static_cast<int>(i) == path_) continue;
            out_ += names_[i];
            value(st, static_cast<int>(i));
        }
        const std::string_view path = text_or(st, path_, "");
        // A missing or non-text kind counts as ordinary audio.
        const std::string_view kind = text_or(st, kind_, "audio");
        const std::int64_t id = st.get_int(id_);
        const std::int64_t subsong = integer_or(st, subsong_, 0);

        // Refers to the shared `key_` buffer, so it holds this row's key only until the next call
        // of `piece_key`.
        const std::string& key = piece_key(path, subsong);
        out_ += R"(,"favorite":)";
        out_ += favorites_.count(key) > 0 ? "true" : "false";
        out_ += R"(,"plays":)";
        auto plays = plays_.find(key);
        number(plays == plays_.end() ? 0 : plays->second);

        std::optional<std::int64_t> album;
        if (is_text(st, album_key_)) {
            auto it = album_ids_.find(st.get_view(album_key_));
            if (it != album_ids_.end()) album = it->second;
        }
        out_ += R"(,"album_id":)";
        if (album)
            number(*album);
        else
            out_ += "null";

        out_ += R"(,"cover":)";
        // With demo covers on, a track that is not ordinary audio gets a cover of its own, ahead
        // of any album cover: track 7 of album 3 gives "tcover/7", not "cover/3".
        if (kind != "audio" && demo_)
            text(prefix_ + "tcover/" + std::to_string(id));
        else if (album)
            text(prefix_ + "cover/" + std::to_string(*album));
        else
            out_ += "null";

        // A hidden lower-quality duplicate plays its better copy.
        std::string url;
        std::optional<std::string> compat;
        if (library_.hide_dups && dup_ >= 0 && st.column_type(dup_) == SQLITE_INTEGER &&
            st.get_int(dup_) > 0) {
            // The one place where a row is built as Json, because `best_version` takes a record;
            // other rows avoid that cost.
            const Json version = library_.best_version(st.row());
            url = media_.track_url(version);
            compat = media_.compat_url(version);
        } else {
            // Assembled from columns without a record. It has to agree with what
            // MediaServer::track_url returns, or the same track would get different addresses here
            // and in Decorator.
            url = prefix_ + "track/" + std::to_string(id) + server::served_extension(kind, path);
            if (server::needs_compat(kind, path, number_at(st, sample_rate_), number_at(st, bits_)))
                compat = prefix_ + "compat/" + std::to_string(id) + ".flac";
        }
        out_ += R"(,"url":)";
        text(url);
        out_ += R"(,"compat_url":)";
        if (compat)
            text(*compat);
        else
            out_ += "null";
        out_ += '}';
    }

    std::size_t rows() const { return rows_; }

  private:
    void learn_columns(const library::sql::Statement& st) {
        const int n = st.column_count();
        bool first = true;
        for (int i = 0; i < n; ++i) {
            const std::string name = st.column_name(i);
            if (name == "path") path_ = i;
            if (name == "id") id_ = i;
            if (name == "subsong") subsong_ = i;
            if (name == "kind") kind_ = i;
            if (name == "album_key") album_key_ = i;
            if (name == "dup") dup_ = i;
            if (name == "sample_rate") sample_rate_ = i;
            if (name == "bits") bits_ = i;
            std::string token;
            // The path keeps an empty token so that positions in `names_` match the columns.
            // Columns id, path, title give `"id":`, an empty string and `,"title":`.
            if (name != "path") {
                token = first ? "" : ",";
                token += Json(name).dump(-1, ' ', false, Json::error_handler_t::replace);
                token += ':';
                first = false;
            }
            names_.push_back(std::move(token));
        }
        // The id is the one required column, since the addresses are made from it. The others may
        // be absent and fall back to defaults.
        if (id_ < 0) throw std::invalid_argument("track without id");
    }

    // Whatever is not a number or null counts as text, blobs included, in line with the default
    // case of `value`.
    static bool is_text(const library::sql::Statement& st, int i) {
        if (i < 0) return false;
        const int type = st.column_type(i);
        return type != SQLITE_INTEGER && type != SQLITE_FLOAT && type != SQLITE_NULL;
    }
    static std::string_view text_or(const library::sql::Statement& st, int i,
                                    std::string_view fallback) {
        return is_text(st, i) ? st.get_view(i) : fallback;
    }
    static std::int64_t integer_or(const library::sql::Statement& st, int i,
                                   std::int64_t fallback) {
        // The stored type decides: text that looks like a number gives the fallback and is not
        // converted.
        return i >= 0 && st.column_type(i) == SQLITE_INTEGER ? st.get_int(i) : fallback;
    }
    // As the record's number would be read: integers through a double, text as 0.
    static long number_at(const library::sql::Statement& st, int i) {
        if (i < 0) return 0;
        const int type = st.column_type(i);
        if (type == SQLITE_INTEGER) return number_or_zero(static_cast<double>(st.get_int(i)));
        if (type == SQLITE_FLOAT) return number_or_zero(st.get_double(i));
        return 0;
    }

    void value(const library::sql::Statement& st, int i) {
        switch (st.column_type(i)) {
            case SQLITE_INTEGER:
                number(st.get_int(i));
                return;
            case SQLITE_FLOAT:
                // Left to nlohmann so that the digits equal those of a dumped record; NaN and
                // infinities come out as null.
                serializer_.dump(Json(st.get_double(i)), false, false, 0);
                return;
            case SQLITE_NULL:
                out_ += "null";
                return;
            default:
                text(st.get_view(i));
        }
    }

    void number(std::int64_t v) {
        // The longest value, -9223372036854775808, takes 20 characters, so the conversion cannot
        // run out of room.
        char buf[24];
        auto r = std::to_chars(buf, buf + sizeof buf, v);
        out_.append(buf, r.ptr);
    }

    void text(std::string_view s) {
        if (plain_text(s)) {
            out_ += '"';
            out_ += s;
            out_ += '"';
            return;
        }
        // Reached when something needs escaping or is not valid UTF-8; the serializer replaces bad
        // bytes instead of throwing.
        serializer_.dump(Json(std::string(s)), false, false, 0);
    }

    // The path, a NUL and the piece number: the path may hold anything but the number
    // holds no NUL, so distinct pieces never share a key.
    const std::string& piece_key(std::string_view path, std::int64_t subsong) {
        key_.assign(path);
        key_ += '\0';
        number_into(key_, subsong);
        return key_;
    }
    static void number_into(std::string& s, std::int64_t v) {
        char buf[24];
        auto r = std::to_chars(buf, buf + sizeof buf, v);
        s.append(buf, r.ptr);
    }

    library::Library& library_;
    const server::MediaServer& media_;
    std::string& out_;
    // Appends to the same string as `out_`, so its output lands in order between the direct
    // appends.
    nlohmann::detail::serializer<Json> serializer_;
    const std::string prefix_;
    const bool demo_;
    // The transparent comparison lets `row` search with a string_view, without building a string
    // for the album key.
    const std::map<std::string, std::int64_t, std::less<>> album_ids_;
    std::unordered_set<std::string> favorites_;
    std::unordered_map<std::string, std::int64_t> plays_;
    std::string key_;
    std::vector<std::string> names_;
    // -1 marks a column the query does not return; the helpers test for it before asking SQLite.
    int id_ = -1, path_ = -1, subsong_ = -1, kind_ = -1, album_key_ = -1, dup_ = -1,
        sample_rate_ = -1, bits_ = -1;
    std::size_t rows_ = 0;
};

}  // namespace

// Checked only at the end of a record or batch, so a part can exceed STREAM_CHUNK by whatever was
// written since the last check.
void ChunkedText::end_record() {
    if (buffer_.size() >= STREAM_CHUNK) flush();
}

void ChunkedText::flush() {
    if (buffer_.empty()) return;
    // The sink sees a view of the buffer, which is emptied right after, so it must copy what it
    // wants to keep.
    sink_(buffer_);
    buffer_.clear();
}

namespace {

// Rows read at a time under the library's lock; each batch is handed on after the lock
// is released, so that a slow receiver never holds the library.
constexpr std::size_t BATCH_ROWS = 256;

// For 600 ids `each` receives 256, 256 and 88. `end_record` runs after `each` has returned,
// outside the query it makes. With no ids, nothing is called.
template <class Each>
void in_batches(const std::vector<std::int64_t>& ids, ChunkedText& out, Each&& each) {
    std::vector<std::int64_t> batch;
    for (std::size_t at = 0; at < ids.size(); at += BATCH_ROWS) {
        batch.assign(
            ids.begin() + static_cast<std::ptrdiff_t>(at),
            ids.begin() + static_cast<std::ptrdiff_t>(std::min(ids.size(), at + BATCH_ROWS)));
        each(batch);
        out.end_record();
    }
}

}  // namespace

void write_decorated_tracks(library::Library& library, const server::MediaServer& media,
                            const Json& scope, std::int64_t offset,
                            std::optional<std::int64_t> limit, ChunkedText& out) {
    // The ids are fixed first and the rows read later by batch. If a later batch throws, parts
    // already handed to the sink cannot be taken back, and the array there stays unclosed.
    const auto ids = library.track_ids(scope, offset, limit);
    out.text() += '[';
    // Keeps a reference to the buffer, which a flush empties but does not replace, so the writer
    // can go on after a part has left.
    TrackWriter writer(library, media, out.text());
    in_batches(ids, out, [&](const std::vector<std::int64_t>& batch) {
        library.each_track_of(batch,
                              [&writer](const library::sql::Statement& st) { writer.row(st); });
    });
    out.text() += ']';
}

void write_decorated_albums(library::Library& library, const server::MediaServer& media,
                            const std::string& order, std::optional<int> limit, const Json& scope,
                            ChunkedText& out) {
    std::map<std::string, int> titles;
    // Titles are counted over the full list here, because a single batch may hold only one of
    // several albums that look alike.
    const auto ids = library.album_ids_in_order(order, limit, scope, &titles);
    Decorator d(library, media);
    nlohmann::detail::serializer<Json> serializer(
        nlohmann::detail::output_adapter<char>(out.text()), ' ', Json::error_handler_t::replace);
    out.text() += '[';
    // Kept outside the batches so that commas also fall between them.
    bool first = true;
    std::vector<Json> rows;
    in_batches(ids, out, [&](const std::vector<std::int64_t>& batch) {
        rows.clear();
        library.each_album_of(
            batch, [&rows](const library::sql::Statement& st) { rows.push_back(st.row()); });
        // Decorated outside the lock: a cover address may ask the cover service.
        Json part = Json::array();
        for (auto& row : rows) part.push_back(d.album(std::move(row)));
        d.name_folders(part, titles);
        for (const auto& album : part) {
            if (!first) out.text() += ',';
            first = false;
            serializer.dump(album, false, false, 0);
        }
    });
    out.text() += ']';
}

std::string decorated_tracks_json(library::Library& library, const server::MediaServer& media,
                                  const Json& scope, std::int64_t offset,
                                  std::optional<std::int64_t> limit) {
    std::string out;
    ChunkedText chunks([&out](std::string_view part) { out += part; });
    write_decorated_tracks(library, media, scope, offset, limit, chunks);
    // Without this the last part, closing bracket included, would be missing from the result.
    chunks.flush();
    return out;
}

void write_decorated_artists(library::Library& library, const server::MediaServer& media,
                             const Json& scope, ChunkedText& out) {
    // Kept as bare values, a few dozen bytes an artist, until the lock is released.
    struct Artist {
        Json name, album_count, album_id;
    };
    std::vector<Artist> artists;
    library.each_artist(scope, [&artists](const library::sql::Statement& st) {
        Json row = st.row();
        // A column missing from the row becomes null here, since indexing a Json object adds the
        // key.
        artists.push_back(
            {std::move(row["name"]), std::move(row["album_count"]), std::move(row["album_id"])});
    });
    Decorator d(library, media);
    nlohmann::detail::serializer<Json> serializer(
        nlohmann::detail::output_adapter<char>(out.text()), ' ', Json::error_handler_t::replace);
    out.text() += '[';
    for (std::size_t i = 0; i < artists.size(); ++i) {
        if (i > 0) out.text() += ',';
        Artist& a = artists[i];
        // Asked for before the initializer below moves `album_id` away.
        Json cover = d.cover(a.album_id);
        serializer.dump(Json{{"name", std::move(a.name)},
                             {"album_count", std::move(a.album_count)},
                             {"album_id", std::move(a.album_id)},
                             {"cover", std::move(cover)}},
                        false, false, 0);
        out.end_record();
    }
    out.text() += ']';
}

}  // namespace elvoria::api
