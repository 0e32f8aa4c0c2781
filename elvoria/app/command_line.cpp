/*
 * Builds the texts for --help and --version and picks out mistyped switches. The functions return
 * strings or lists and print nothing, so the caller decides where they go. They keep no state, but
 * the translated texts depend on the language in force at the call, which must therefore be set
 * first.
 */
#include "elvoria/app/command_line.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "elvoria/app/backup_switches.hpp"
#include "elvoria/core/i18n.hpp"
#include "elvoria/core/version.hpp"

namespace elvoria::app {

namespace {

// A new switch goes here and in the table of help_text, and the 12 must follow: a count too large
// would leave null pointers at the end, which unknown_switches would then compare with a string.
constexpr std::array<const char*, 12> SWITCHES = {
    "--check",  "--nogui",        "--help",         "--version",       "--backup",  "--restore",
    "--export-plays", "--import-plays", "--pair", "--add-folder", "--remove-folder", "--folders"};

}  // namespace

std::string help_text() {
    std::string out = tr("Utilisation : elvoria [--check | --nogui] [FICHIER…]") + "\n\n";
    const std::pair<const char*, const char*> lines[] = {
        {"--check", i18n::french("écrit diagnostic.txt dans le dossier de données et se termine")},
        {"--nogui",
         i18n::french(
             "fonctionne sans fenêtre, comme service de télécommande pour les téléphones")},
        {"--help", i18n::french("affiche cette aide et se termine")},
        {"--version", i18n::french("affiche la version et se termine")},
        {"--backup",
         i18n::french("écrit la sauvegarde complète du dossier de données dans FICHIER et se "
                      "termine, même quand Elvoria tourne")},
        {"--restore",
         i18n::french("vérifie la sauvegarde FICHIER et la prépare pour le prochain démarrage")},
        {"--export-plays", i18n::french("écrit les écoutes dans FICHIER et se termine")},
        {"--import-plays",
         i18n::french(
             "ajoute les écoutes de FICHIER (le plus grand compte l'emporte) et se termine")},
        {"--pair",
         i18n::french("demande à l'instance en cours un code de jumelage pour un téléphone")},
        {"--add-folder",
         i18n::french("ajoute le dossier DOSSIER à la musique, à l'instance en cours ou "
                      "aux réglages, et se termine")},
        {"--remove-folder", i18n::french("retire le dossier DOSSIER de la musique et se termine")},
        {"--folders", i18n::french("affiche les dossiers de musique, un par ligne, et se termine")},
    };
    for (const auto& [name, text] : lines) {
        // The switches that take a file do not fit the column: their text goes below.
        const std::string_view n = name;
        // Names are padded to 10 characters, so descriptions start after 13: two spaces, the name,
        // one space. "--import-plays" alone has 14, so its text goes on the next line behind an
        // empty padded name, which keeps the column aligned.
        if (std::any_of(std::begin(BACKUP_SWITCHES), std::end(BACKUP_SWITCHES),
                        [&](const char* s) { return n == s; }))
            out += fmt::format("  {} {}\n  {:<10} {}\n", name, tr("FICHIER"), "", tr(text));
        else if (n == "--add-folder" || n == "--remove-folder")
            out += fmt::format("  {} {}\n  {:<10} {}\n", name, tr("DOSSIER"), "", tr(text));
        else
            out += fmt::format("  {:<10} {}\n", name, tr(text));
    }
    out +=
        "\n" +
        tr("Les fichiers donnés sont ouverts comme morceaux temporaires et le premier est joué.") +
        "\n";
    return out;
}

std::string version_text() {
    return fmt::format("{} {}\n{} GCC {}.{}.{}, C++ {}\n", core::APP_NAME, core::VERSION,
                       tr("Compilé avec"), __GNUC__, __GNUC_MINOR__, __GNUC_PATCHLEVEL__,
                       __cplusplus / 100);
}

// Matching is exact, so "--Check" and "--check=1" are both reported. A bare "--", a single-dash
// argument and a file name are not. Order and repeats are kept.
std::vector<std::string> unknown_switches(const std::vector<std::string>& args) {
    std::vector<std::string> out;
    for (const auto& a : args)
        if (a.size() > 2 && a.rfind("--", 0) == 0 &&
            std::find(SWITCHES.begin(), SWITCHES.end(), a) == SWITCHES.end())
            out.push_back(a);
    return out;
}

}  // namespace elvoria::app
