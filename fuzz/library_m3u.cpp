// fuzz-links: elvoria_library
// Playlist files from anywhere: encoding detection, tag lines, piece markers and path
// resolution against a small index. A refused file must leave no playlist behind.
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>

#include "elvoria/library/library.hpp"
#include "elvoria/library/sqlite.hpp"

using namespace elvoria;
namespace fs = std::filesystem;

namespace {

// Imports each input as a playlist, compares the stored tracks with the count the import reported,
// then deletes the playlist. World builds the library once, with three track rows in a temporary
// folder that its destructor removes. Inputs share it, so each must leave the playlist count
// unchanged.
struct World {
    World() {
        root = fs::temp_directory_path() / ("elvoria-fuzz-m3u-" + std::to_string(::getpid()));
        fs::create_directories(root / "music");
        // Library comes first because the insert below needs the tracks table to exist.
        lib = std::make_unique<library::Library>(root / "library.db");
        library::sql::Db db(root / "library.db");
        // t.sid has two rows, subsongs 1 and 2, so a piece marker has something to choose between.
        db.exec(
            "INSERT INTO tracks (path, subsong, mtime, title, artist, album_artist, album, "
            "album_key, added_at) "
            "VALUES ('" +
            (root / "music" / "a.mp3").string() + "', 0, 1, 'A', 'X', 'X', 'Y', 'x', 1), ('" +
            (root / "music" / "t.sid").string() + "', 1, 1, 'T1', 'X', 'X', 'Y', 'x', 1), ('" +
            (root / "music" / "t.sid").string() + "', 2, 1, 'T2', 'X', 'X', 'Y', 'x', 1)");
    }
    ~World() {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    fs::path root;
    std::unique_ptr<library::Library> lib;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static World world;
    const fs::path file = world.root / "in.m3u";
    // The temporary stream closes when this statement ends, before the import reads the file.
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    const auto before = world.lib->playlists().size();
    try {
        auto r = world.lib->import_m3u(file);
        auto list = world.lib->playlist(r.id);
        if (!list || static_cast<std::int64_t>((*list)["tracks"].size()) != r.found)
            __builtin_trap();
        world.lib->delete_playlist(r.id);
    } catch (const std::exception&) {
    }
    // Checked after a deleted import and after a refused one alike.
    if (world.lib->playlists().size() != before) __builtin_trap();
    return 0;
}
