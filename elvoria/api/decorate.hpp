#pragma once
// Library rows as the page uses them: media addresses, favourite flag, play count and
// album id added, the file path taken out. One Decorator serves one call: it reads the
// favourites and play counts once and looks each album key up once.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "elvoria/util/json.hpp"

namespace elvoria::library {
class Library;
}
namespace elvoria::server {
class MediaServer;
}

namespace elvoria::api {

class Decorator {
  public:
    Decorator(library::Library& library, const server::MediaServer& media);

    // By value: callers hand over rows they no longer need, and nothing is copied.
    Json track(Json record);
    Json tracks(Json records);
    Json album(Json row) const;
    Json albums(Json rows) const;
    // Albums named after their folder that share their title with others (`titles`
    // counts them over the whole answer) get the folder they lie in.
    void name_folders(Json& albums, const std::map<std::string, int>& titles) const;
    // The cover address of an album id, null for none.
    Json cover(const Json& album_id) const;
    std::optional<std::int64_t> album_id(const std::string& key);

  private:

    library::Library& library_;
    const server::MediaServer& media_;
    std::set<std::pair<std::string, std::int64_t>> favorites_;
    std::map<std::pair<std::string, std::int64_t>, std::int64_t> plays_;
    std::map<std::string, std::optional<std::int64_t>> album_ids_;
};

// How much answer text gathers before it is handed on: a long list goes out in parts of
// about this size instead of being held whole.
inline constexpr std::size_t STREAM_CHUNK = 64 * 1024;

// Answer text written record by record and handed to a sink in parts of about
// STREAM_CHUNK bytes. A part always ends between records, so a sink may edit each part
// on its own (the remote server rewrites the media addresses).
class ChunkedText {
  public:
    using Sink = std::function<void(std::string_view)>;
    explicit ChunkedText(Sink sink) : sink_(std::move(sink)) { buffer_.reserve(STREAM_CHUNK); }
    std::string& text() { return buffer_; }
    // A record is complete: hands the text on once enough has gathered.
    void end_record();
    // Hands on whatever is left.
    void flush();

  private:
    Sink sink_;
    std::string buffer_;
};

// The decorated list of Library::all_tracks as JSON text, written row by row straight
// from the query: the same text as dumping Decorator::tracks of those records, without
// building them. Favourites, plays and album ids are read once in bulk.
std::string decorated_tracks_json(library::Library& library, const server::MediaServer& media,
                                  const Json& scope, std::int64_t offset = 0,
                                  std::optional<std::int64_t> limit = std::nullopt);
// The same text into `out`, part by part.
void write_decorated_tracks(library::Library& library, const server::MediaServer& media,
                            const Json& scope, std::int64_t offset,
                            std::optional<std::int64_t> limit, ChunkedText& out);
// The decorated list of Library::albums, written the same way.
void write_decorated_albums(library::Library& library, const server::MediaServer& media,
                            const std::string& order, std::optional<int> limit, const Json& scope,
                            ChunkedText& out);
// The artists of Library::artists with their covers, written the same way.
void write_decorated_artists(library::Library& library, const server::MediaServer& media,
                             const Json& scope, ChunkedText& out);

}  // namespace elvoria::api
