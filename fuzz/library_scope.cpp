// fuzz-links: elvoria_library elvoria_retro
// View scopes as the interface sends them (any JSON), against a small index: the
// values reach the database only as data, so no query may fail.
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "elvoria/library/library.hpp"
#include "elvoria/library/sqlite.hpp"

namespace {
namespace fs = std::filesystem;
using elvoria::Json;
using elvoria::library::Library;

Library& library() {
    static Library* lib = [] {
        std::string pattern = (fs::temp_directory_path() / "elvoria-fuzz-XXXXXX").string();
        if (!mkdtemp(pattern.data())) abort();
        fs::path path = fs::path(pattern) / "library.db";
        auto* l = new Library(path);
        {
            elvoria::library::sql::Db db(path);
            db.exec(
                "INSERT INTO tracks (path, mtime, title, artist, album_artist, album, album_key, "
                "year, genre, added_at, kind, codec) VALUES "
                "('/m/a.mp3', 1, 'A', 'X', 'X', 'Al', 'x' || char(31) || 'al', '1987', 'Rock', 1, "
                "'audio', 'MP3'), ('/m/b.sid', 1, 'B', 'Y', 'Y', 'C', 'y' || char(31) || 'c', "
                "NULL, NULL, 1, 'sid', 'PSID')");
        }
        l->rebuild_albums();
        return l;
    }();
    return *lib;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    Json scope = Json::parse(text, nullptr, false);
    if (scope.is_discarded()) scope = text;  // a plain scope text
    Library& lib = library();
    std::size_t all = lib.all_tracks("all").size();
    if (lib.all_tracks(scope).size() > all) abort();
    (void)lib.albums("title", std::nullopt, scope);
    (void)lib.artists(scope);
    (void)lib.facets(scope);
    (void)lib.search(text, 5, scope);
    if (lib.stats()["tracks"] != 2) abort();
    return 0;
}
