// A large valid backup archive for the backup harness, made by the program's own export
// so that it stays valid as the format changes: a database of many plays, settings and
// covers, grown until the archive nears the size asked for.
// Usage: fuzz_seed_backup <archive> <bytes>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "elvoria/library/backup.hpp"
#include "elvoria/library/library.hpp"

namespace fs = std::filesystem;
using namespace elvoria;

namespace {

void write(const fs::path& file, const std::string& bytes) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary | std::ios::trunc)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string cover_name(int n) {
    char hex[41];
    std::snprintf(hex, sizeof hex, "%040x", n + 1);
    return std::string(hex) + (n % 2 ? ".demo.img" : ".img");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <archive> <bytes>\n", argv[0]);
        return 2;
    }
    const fs::path archive = argv[1];
    const std::uintmax_t wanted = std::strtoull(argv[2], nullptr, 10);
    std::string pattern = (fs::temp_directory_path() / "elvoria-seed-backup-XXXXXX").string();
    if (!mkdtemp(pattern.data())) return 1;
    const fs::path data = pattern;

    write(data / "config.json", R"({"music_folders": ["/music"], "language": "fr"})");
    // Covers are stored as they are: incompressible bytes make up most of the size.
    std::mt19937 random(7);
    for (int n = 0; n < 8; ++n) {
        std::string bytes(static_cast<std::size_t>(wanted / 10), '\0');
        for (auto& b : bytes) b = static_cast<char>(random());
        write(data / "covers" / cover_name(n), bytes);
    }
    {
        library::Library lib(data / "library.db");
        std::vector<library::Library::PlayRow> rows;
        for (int n = 0; n < 4000; ++n)
            rows.push_back({"/music/Artist " + std::to_string(n % 97) + "/Album " +
                                std::to_string(n % 13) + "/" + std::to_string(n) + " Title.flac",
                            n % 3, 1 + n % 50, 1.7e9 + n});
        lib.merge_plays(rows);
        auto [db, lock] = lib.backup_db();
        library::export_backup(data, db, lock, archive);
    }
    fs::remove_all(data);
    std::printf("%ju\n", static_cast<std::uintmax_t>(fs::file_size(archive)));
    return 0;
}
