#include "elvoria/api/decorate.hpp"

#include "elvoria/library/library.hpp"
#include "elvoria/server/media_server.hpp"

namespace elvoria::api {

namespace {

std::string text_of(const Json& t, const char* key) {
    auto it = t.find(key);
    return it != t.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

Decorator::Decorator(library::Library& library, const server::MediaServer& media)
    : library_(library),
      media_(media),
      favorites_(library.favorite_keys()),
      plays_(library.play_counts()) {}

std::optional<std::int64_t> Decorator::album_id(const std::string& key) {
    auto it = album_ids_.find(key);
    if (it != album_ids_.end()) return it->second;
    auto id = library_.album_id_for_key(key);
    album_ids_.emplace(key, id);
    return id;
}

Json Decorator::track(Json record) {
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
    if (library_.hide_dups && dup != record.end() && dup->is_number_integer() &&
        dup->get<std::int64_t>() > 0) {
        const Json version = library_.best_version(record);
        url = media_.track_url(version);
        compat = media_.compat_url(version);
    } else {
        url = media_.track_url(record);
        compat = media_.compat_url(record);
    }
    record.erase("path");
    record["favorite"] = favorites_.count(piece) > 0;
    auto plays = plays_.find(piece);
    record["plays"] = plays == plays_.end() ? 0 : plays->second;
    record["album_id"] = album ? Json(*album) : Json(nullptr);
    record["cover"] = cover ? Json(std::move(*cover)) : Json(nullptr);
    record["url"] = std::move(url);
    record["compat_url"] = compat ? Json(std::move(*compat)) : Json(nullptr);
    return record;
}

Json Decorator::tracks(Json records) {
    Json out = Json::array();
    if (records.is_array()) {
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
    row["cover"] = cover(row.value("id", Json()));
    return row;
}

Json Decorator::albums(Json rows) const {
    Json out = Json::array();
    if (rows.is_array()) {
        out.get_ref<Json::array_t&>().reserve(rows.size());
        for (auto& r : rows) out.push_back(album(std::move(r)));
    }
    return out;
}

}  // namespace elvoria::api
