// Albums, artists, tracks, search, favourites, plays and playlists, decorated for the page.
#include <algorithm>

#include "elvoria/api/api.hpp"
#include "elvoria/api/decorate.hpp"
#include "elvoria/core/i18n.hpp"
#include "elvoria/library/library.hpp"
#include "elvoria/server/media_server.hpp"
#include "elvoria/util/text.hpp"

namespace elvoria::api {

namespace {

Json scope_arg(const Args& a, std::size_t i) {
    // The default above covers an argument left out; this covers one sent as an explicit null.
    Json scope = a.get(i, "all");
    return scope.is_null() ? Json("all") : scope;
}

// Order and duplicates are kept as sent. One bad element rejects the whole list, and as the list
// is built before the library is called, a rejected request changes nothing there.
std::vector<std::int64_t> id_list(const Json& values) {
    std::vector<std::int64_t> ids;
    // Null stands for an empty list, so callers can leave the argument out.
    if (values.is_null()) return ids;
    if (!values.is_array()) throw std::invalid_argument(tr("liste d'identifiants attendue"));
    // Checked before the reserve and the loop, so an oversized list is refused before memory is
    // set aside for it.
    if (values.size() > MAX_LIST_ITEMS)
        throw std::invalid_argument(tr("Liste trop longue : {max} éléments au plus",
                                       {{"max", std::to_string(MAX_LIST_ITEMS)}}));
    ids.reserve(values.size());
    for (const auto& v : values) {
        auto n = to_integer(v);
        if (!n)
            throw std::invalid_argument(
                tr("identifiant invalide : {value}", {{"value", v.dump()}}));
        ids.push_back(*n);
    }
    return ids;
}

Json first_cover(const Json& tracks) {
    // Expects decorated tracks, since it reads their "cover". An empty list or a first track
    // without that key gives null.
    return tracks.is_array() && !tracks.empty() ? tracks[0].value("cover", Json()) : Json();
}

}  // namespace

void Api::expose_browsing() {
    // The handlers keep references to these services, not copies, so both must outlive the
    // handlers registered below.
    auto& lib = *services_.library;
    auto& media = *services_.media;

    expose_stream("albums", [&lib, &media](const Args& a, ChunkedText& out) {
        std::string order = a.text(0, "title");
        std::optional<int> limit;
        if (a.has(1) && !a.at(1).is_null()) {
            auto n = to_number(a.at(1));
            if (!n) throw std::invalid_argument(tr("limit : nombre attendu"));
            // Anything below 1 leaves the list unlimited, and 2.7 becomes 2. The cap at 2e9 keeps
            // the value within a 32-bit int, as converting a larger double would be undefined.
            if (*n >= 1) limit = static_cast<int>(std::min(*n, 2e9));
        }
        write_decorated_albums(lib, media, order, limit, scope_arg(a, 2), out);
    });

    expose("album", [&lib, &media](const Args& a) {
        auto album = lib.album(a.integer(0));
        if (!album) return Json{{"error", tr("Album introuvable")}};
        Decorator d(lib, media);
        // The tracks are taken out before the next line moves the album itself away, and are put
        // back into the decorated result afterwards.
        Json tracks = d.tracks(std::move((*album)["tracks"]));
        Json out = d.album(std::move(*album));
        out["tracks"] = std::move(tracks);
        return out;
    });

    expose_stream("artists", [&lib, &media](const Args& a, ChunkedText& out) {
        write_decorated_artists(lib, media, scope_arg(a, 0), out);
    });

    expose("artist", [&lib, &media](const Args& a) {
        Json found = lib.artist(a.text(0), scope_arg(a, 1));
        Decorator d(lib, media);
        Json albums = d.albums(std::move(found["albums"]));
        // Copied from the first album before the list is moved into the answer below; an artist
        // without albums gets a null cover.
        Json cover = albums.empty() ? Json() : albums[0]["cover"];
        return Json{{"name", std::move(found["name"])},
                    {"albums", std::move(albums)},
                    {"tracks", d.tracks(std::move(found["tracks"]))},
                    {"cover", std::move(cover)}};
    });

    // A page that wants the list in parts asks for (scope, offset, limit).
    expose_stream("tracks", [&lib, &media](const Args& a, ChunkedText& out) {
        const long long offset = a.integer(1, 0);
        if (offset < 0) throw std::invalid_argument("offset : entier positif attendu");
        std::optional<std::int64_t> limit;
        // Absent or null means no limit, while a negative value becomes 0. This differs from
        // "albums", where 0 lifts the limit.
        if (a.has(2) && !a.at(2).is_null()) limit = std::max(0LL, a.integer(2));
        write_decorated_tracks(lib, media, scope_arg(a, 0), offset, limit, out);
    });

    expose("search", [&lib, &media](const Args& a) {
        std::string text = a.text(0, "");
        // Blank text is answered with the three empty lists, without a query. Otherwise the text
        // goes to the library untrimmed.
        if (util::trim(text).empty())
            return Json{
                {"tracks", Json::array()}, {"albums", Json::array()}, {"artists", Json::array()}};
        Json found = lib.search(text, 50, scope_arg(a, 1));
        Decorator d(lib, media);
        Json artists = std::move(found["artists"]);
        // Artists are not decorated like tracks and albums: they only receive a cover, found
        // through their album id, or through null when they have none.
        for (auto& artist : artists) artist["cover"] = d.cover(artist.value("album_id", Json()));
        return Json{{"tracks", d.tracks(std::move(found["tracks"]))},
                    {"albums", d.albums(std::move(found["albums"]))},
                    {"artists", std::move(artists)}};
    });

    expose("facets", [&lib](const Args& a) { return lib.facets(scope_arg(a, 0)); });
    expose("codecs", [&lib](const Args& a) {
        Json group = a.get(0, "retro");
        // A group that is not text is treated like one left out.
        return lib.codecs(group.is_string() ? group.get<std::string>() : "retro");
    });

    expose("subsongs", [&lib, &media](const Args& a) {
        return Decorator(lib, media).tracks(lib.subsongs_of(a.integer(0)));
    });

    expose("favorites", [&lib, &media](const Args&) {
        Json found = lib.favorites();
        Json tracks = Decorator(lib, media).tracks(std::move(found["tracks"]));
        // Must follow the decoration, which supplies the cover, and precede the move of the tracks
        // into the answer.
        Json cover = first_cover(tracks);
        return Json{{"tracks", std::move(tracks)},
                    {"missing", std::move(found["missing"])},
                    {"cover", std::move(cover)}};
    });

    expose("toggle_favorite", [&lib](const Args& a) {
        return Json{{"favorite", lib.toggle_favorite(a.integer(0))}};
    });
    expose("played", [&lib](const Args& a) {
        return Json{{"count", lib.record_play(a.integer(0))}};
    });

    expose("most_played", [&lib, &media](const Args& a) {
        // Clamped while still a long long, so a huge value cannot wrap when narrowed to int: 0
        // becomes 1 and 1000 becomes 200. Without an argument the limit is 50.
        auto limit = static_cast<int>(std::clamp<long long>(a.integer(0, 50), 1, 200));
        // The library's temporary result lives until the end of the full expression, so moving its
        // tracks out is valid.
        return Json{
            {"tracks", Decorator(lib, media).tracks(std::move(lib.most_played(limit)["tracks"]))}};
    });
    expose("history", [&lib, &media](const Args& a) {
        // Same clamping as for "most_played", with its own bounds: 0 becomes 1, 1000 becomes 500,
        // and 100 is used when no limit is sent.
        auto limit = static_cast<int>(std::clamp<long long>(a.integer(0, 100), 1, 500));
        return Json{
            {"tracks", Decorator(lib, media).tracks(std::move(lib.history(limit)["tracks"]))}};
    });
}

void Api::expose_playlists() {
    auto& lib = *services_.library;
    auto& media = *services_.media;

    expose("playlists", [&lib, &media](const Args&) {
        Decorator d(lib, media);
        Json out = lib.playlists();
        // The list carries no tracks to take a cover from, so each playlist's cover comes from its
        // album id.
        for (auto& p : out) p["cover"] = d.cover(p.value("album_id", Json()));
        return out;
    });

    expose("playlist", [&lib, &media](const Args& a) {
        auto found = lib.playlist(a.integer(0));
        if (!found) return Json{{"error", tr("Playlist introuvable")}};
        // A reference into the optional, so the next lines change the playlist in place.
        Json& out = *found;
        out["tracks"] = Decorator(lib, media).tracks(std::move(out["tracks"]));
        // Read from the tracks just decorated, so it has to come after them.
        out["cover"] = first_cover(out["tracks"]);
        // As "out" is a reference, a plain return would copy the whole playlist.
        return std::move(out);
    });

    expose("create_playlist", [&lib](const Args& a) {
        // Both arguments may be left out, giving an empty name and no tracks. A bad identifier
        // throws before the playlist is created.
        return Json{{"id", lib.create_playlist(a.text(0, ""), id_list(a.get(1, nullptr)))}};
    });
    expose("rename_playlist", [&lib](const Args& a) {
        lib.rename_playlist(a.integer(0), a.text(1, ""));
        return Json::object();
    });
    expose("delete_playlist", [&lib](const Args& a) {
        lib.delete_playlist(a.integer(0));
        return Json::object();
    });
    expose("add_to_playlist", [&lib](const Args& a) {
        return Json{{"added", lib.add_to_playlist(a.integer(0), id_list(a.get(1, nullptr)))}};
    });
    expose("set_playlist_order", [&lib](const Args& a) {
        // A missing or null list reaches the library as an empty order, not as an error.
        lib.set_playlist_order(a.integer(0), id_list(a.get(1, nullptr)));
        return Json::object();
    });
}

}  // namespace elvoria::api
