// fuzz-links: elvoria_library
// Backup archives and plays files from anywhere: the archive checks, the entry names
// and the manifest. A refused archive stages nothing, an accepted one stages only
// the names it may hold, and nothing is ever written outside the data folder.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "elvoria/library/backup.hpp"

using namespace elvoria;
namespace fs = std::filesystem;

namespace {

struct World {
    fs::path root;
    World() {
        std::string pattern = (fs::temp_directory_path() / "elvoria-fuzz-backup-XXXXXX").string();
        if (!mkdtemp(pattern.data())) std::abort();
        root = pattern;
    }
};

void check_tree(const fs::path& data) {
    for (const auto& e : fs::recursive_directory_iterator(data)) {
        const auto rel = fs::relative(e.path(), data).string();
        if (rel == "import-pending" || rel == "import-pending/covers") continue;
        if (rel.rfind("import-pending/", 0) != 0) std::abort();
        if (!library::is_valid_entry_name(rel.substr(15))) std::abort();
        if (e.is_symlink()) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    static World world;
    const std::string text(reinterpret_cast<const char*>(bytes), size);

    // Names: no accepted name climbs or is absolute.
    if (library::is_valid_entry_name(text) &&
        (text.find("..") != std::string::npos || text.empty() || text[0] == '/' ||
         text.find('\0') != std::string::npos))
        std::abort();
    try {
        library::check_manifest(text);
    } catch (const library::BackupError&) {
    }
    try {
        for (const auto& row : library::parse_plays(text))
            if (row.path.empty() || row.count <= 0) std::abort();
    } catch (const library::BackupError&) {
    }

    const fs::path archive = world.root / "in.zip";
    const fs::path data = world.root / "data";
    fs::remove_all(data);
    fs::create_directories(data);
    std::ofstream(archive, std::ios::binary | std::ios::trunc)
        .write(text.data(), static_cast<std::streamsize>(size));
    bool staged = false;
    try {
        library::stage_import(archive, data);
        staged = true;
    } catch (const library::BackupError&) {
    }
    if (!staged && fs::exists(data / library::PENDING)) std::abort();
    if (staged && !fs::is_regular_file(data / library::PENDING / "library.db")) std::abort();
    check_tree(data);
    return 0;
}
