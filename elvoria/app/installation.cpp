/*
 * Works out from files on disk how the running executable was put in place, and turns that answer
 * into one translated phrase. The probes run in a fixed order, build folder, package list, then
 * prefix marker, and the first match decides the kind and the folder that the phrase names.
 */
#include "elvoria/app/installation.hpp"

#include <fstream>

#include "elvoria/core/i18n.hpp"
#include "elvoria/util/fs.hpp"

namespace elvoria::app {
namespace fs = std::filesystem;

namespace {

// dpkg's list of the files the package put in place.
bool listed_by_package(const fs::path& executable, const fs::path& dpkg_info) {
    // A list that is missing or cannot be read leaves the stream failed, so the loop does not run
    // and the answer is no.
    std::ifstream list(dpkg_info / "elvoria.list");
    for (std::string line; std::getline(list, line);)
        if (line == executable.string()) return true;
    return false;
}

}  // namespace

InstallationPlace installation_of(const fs::path& executable, const fs::path& dpkg_info) {
    std::error_code ec;
    // The build puts the program in bin/ under the build folder, whose cache lies there.
    const fs::path above = executable.parent_path().parent_path();
    // For /src/build/bin/elvoria, `above` is /src/build. Passing `ec` makes a missing or
    // unreadable path count as no instead of throwing.
    if (fs::is_regular_file(above / "CMakeCache.txt", ec))
        return {Installation::build_folder, above};
    if (listed_by_package(executable, dpkg_info)) return {Installation::package, {}};
    if (fs::is_regular_file(above / "share" / "elvoria" / INSTALLED_MARKER, ec))
        return {Installation::prefix, above};
    return {};
}

std::string installation_text(const InstallationPlace& place) {
    const std::string where = util::display_path(place.where);
    switch (place.kind) {
        case Installation::package:
            return tr("paquet de la distribution");
        case Installation::prefix:
            return tr("installé par cmake --install dans {prefix}", {{"prefix", where}});
        case Installation::build_folder:
            return tr("lancé depuis son dossier de compilation {folder}", {{"folder", where}});
        case Installation::unknown:
            break;
    }
    return tr("compilé depuis les sources");
}

}  // namespace elvoria::app
