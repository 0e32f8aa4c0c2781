/*
 * Carries out one maintenance action on the data folder from the command line and turns its result
 * into an exit status and a line of text. The arguments are scanned for a switch and its file
 * name, then the matching branch does the work and returns by itself. A restore is staged without
 * opening the library, while the other actions open library.db. Nothing is printed here: success
 * fills `out` with status 0, failure fills `error` with status 1.
 */
#include "elvoria/app/backup_switches.hpp"

#include <fmt/format.h>

#include "elvoria/core/i18n.hpp"
#include "elvoria/library/backup.hpp"
#include "elvoria/library/library.hpp"
#include "elvoria/util/fs.hpp"

namespace elvoria::app {
namespace fs = std::filesystem;

std::optional<int> run_backup_switch(const std::vector<std::string>& args, const fs::path& data,
                                     const fs::path& cwd, std::string& out, std::string& error,
                                     const std::function<void()>& set_language) {
    std::string name;
    std::optional<fs::path> file;
    // The first switch found ends the scan, and the argument right after it is the file. Joining
    // with cwd resolves a relative name: "b.zip" under /home/a gives /home/a/b.zip, while an
    // absolute path stays as given.
    for (std::size_t i = 0; i < args.size() && name.empty(); ++i)
        for (const char* s : BACKUP_SWITCHES)
            if (args[i] == s) {
                name = s;
                if (i + 1 < args.size() && !args[i + 1].empty()) file = cwd / args[i + 1];
            }
    if (name.empty()) return std::nullopt;
    // Must come before the first tr below, or the messages would be in the wrong language.
    set_language();
    if (!file) {
        error = tr("l'option {name} demande un nom de fichier", {{"name", name}});
        return 1;
    }
    try {
        const std::string shown = util::display_path(*file);
        // A mistyped name is not a damaged file: say which one is missing.
        std::error_code ec;
        if ((name == "--restore" || name == "--import-plays") &&
            fs::status(*file, ec).type() == fs::file_type::not_found) {
            error = tr("Fichier introuvable : {path}", {{"path", shown}});
            return 1;
        }
        if (name == "--restore") {
            Json s = library::stage_import(*file, data);
            out =
                tr("Sauvegarde vérifiée et prête ({covers} pochettes) : elle sera appliquée au "
                   "prochain démarrage",
                   {{"covers", s["covers"].dump()}});
            return 0;
        }
        // SQLite creates a missing database file but not its folder.
        fs::create_directories(data);
        if (name == "--import-plays") {
            // Read first: a refused file must not create a library.
            auto rows = library::read_plays(*file);
            library::Library lib(data / "library.db");
            auto updated = lib.merge_plays(rows);
            out = tr("{read} écoutes lues dans {path}, {updated} mises à jour",
                     {{"read", std::to_string(rows.size())},
                      {"path", shown},
                      {"updated", std::to_string(updated)}});
            return 0;
        }
        library::Library lib(data / "library.db");
        if (name == "--export-plays") {
            auto count = library::export_plays(lib.all_plays(), *file);
            out = tr("{count} écoutes exportées dans {path}",
                     {{"count", std::to_string(count)}, {"path", shown}});
            return 0;
        }
        // The remaining switch is --backup. The lock goes to export_backup with the connection it
        // belongs to.
        auto [db, lock] = lib.backup_db();
        Json s = library::export_backup(data, db, lock, *file);
        out = tr("Sauvegarde écrite dans {path} ({covers} pochettes, {size} octets)",
                 {{"path", shown}, {"covers", s["covers"].dump()}, {"size", s["size"].dump()}});
        return 0;
    } catch (const std::exception& e) {
        error = e.what();
        return 1;
    }
}

}  // namespace elvoria::app
