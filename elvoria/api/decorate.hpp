#pragma once
// Library rows as the page uses them: media addresses, favourite flag, play count and
// album id added, the file path taken out. One Decorator serves one call: it reads the
// favourites and play counts once and looks each album key up once.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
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
    // The cover address of an album id, null for none.
    Json cover(const Json& album_id) const;
    std::optional<std::int64_t> album_id(const std::string& key);

  private:
    void name_folders(Json& albums) const;

    library::Library& library_;
    const server::MediaServer& media_;
    std::set<std::pair<std::string, std::int64_t>> favorites_;
    std::map<std::pair<std::string, std::int64_t>, std::int64_t> plays_;
    std::map<std::string, std::optional<std::int64_t>> album_ids_;
};

// The decorated list of Library::all_tracks as JSON text, written row by row straight
// from the query: the same text as dumping Decorator::tracks of those records, without
// building them. Favourites, plays and album ids are read once in bulk.
std::string decorated_tracks_json(library::Library& library, const server::MediaServer& media,
                                  const Json& scope, std::int64_t offset = 0,
                                  std::optional<std::int64_t> limit = std::nullopt);

}  // namespace elvoria::api
