#include "elvoria/app/command_line.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "elvoria/core/i18n.hpp"
#include "elvoria/core/version.hpp"

namespace elvoria::app {

namespace {

constexpr std::array<const char*, 4> SWITCHES = {"--check", "--nogui", "--help", "--version"};

}  // namespace

std::string help_text() {
    std::string out = tr("Utilisation : elvoria [--check | --nogui] [FICHIER…]") + "\n\n";
    const std::pair<const char*, const char*> lines[] = {
        {"--check", "écrit diagnostic.txt dans le dossier de données et se termine"},
        {"--nogui", "fonctionne sans fenêtre, comme service de télécommande pour les téléphones"},
        {"--help", "affiche cette aide et se termine"},
        {"--version", "affiche la version et se termine"},
    };
    for (const auto& [name, text] : lines) out += fmt::format("  {:<10} {}\n", name, tr(text));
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

std::vector<std::string> unknown_switches(const std::vector<std::string>& args) {
    std::vector<std::string> out;
    for (const auto& a : args)
        if (a.size() > 2 && a.rfind("--", 0) == 0 &&
            std::find(SWITCHES.begin(), SWITCHES.end(), a) == SWITCHES.end())
            out.push_back(a);
    return out;
}

}  // namespace elvoria::app
