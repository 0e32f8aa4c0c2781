// Where the program lies tells how it was installed.
#include "elvoria/app/installation.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "elvoria/core/i18n.hpp"
#include "tests/support/temp_dir.hpp"

using namespace elvoria;
using elvoria::testing::TempDir;
using elvoria::testing::write_text;
namespace fs = std::filesystem;

// Each case builds a small tree and passes its own dpkg folder, so the packages installed on the
// test machine play no part.
TEST(Installation, TheProgramsPlaceSaysHowItCame) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& root)> lay_out;
        app::Installation kind;
        bool at_root;  // whether the place names the prefix or the build folder
    } cases[] = {
        {"a build folder", [](const fs::path& r) { write_text(r / "CMakeCache.txt", "x"); },
         app::Installation::build_folder, true},
        {"an installed prefix",
         [](const fs::path& r) { write_text(r / "share/elvoria/installed", ""); },
         app::Installation::prefix, true},
        {"a package",
         [](const fs::path& r) {
             // The marker of an installed prefix is here too, so this case shows that the package
             // list takes precedence over it.
             write_text(r / "share/elvoria/installed", "");
             // One path per line, with the program's own path among the folders around it.
             write_text(r / "dpkg/elvoria.list",
                        "/.\n/usr\n" + (r / "bin" / "elvoria").string() + "\n/usr/share\n");
         },
         app::Installation::package, false},
        {"another package's list only",
         [](const fs::path& r) {
             // This path begins with the program's path, so a plain text search would wrongly
             // match. Only a whole line may count.
             write_text(r / "dpkg/elvoria.list", (r / "bin" / "elvoria-old").string() + "\n");
         },
         app::Installation::unknown, false},
        {"a copied program", [](const fs::path&) {}, app::Installation::unknown, false},
    };
    for (const auto& c : cases) {
        // A new folder for each case, so that no marker from the one before is left to be found.
        TempDir root;
        write_text(root / "bin" / "elvoria", "");
        c.lay_out(root.path());
        auto place = app::installation_of(root / "bin" / "elvoria", root / "dpkg");
        EXPECT_EQ(place.kind, c.kind) << c.name;
        // A package and an unknown origin name no place, so an empty path is expected for them.
        EXPECT_EQ(place.where, c.at_root ? root.path() : fs::path()) << c.name;
    }
}

TEST(Installation, SaidInEitherLanguage) {
    // The language is shared by the whole test program, so it is kept here and put back at the
    // end.
    const char* saved = i18n::LANG.load();
    struct Case {
        app::InstallationPlace place;
        const char* fr;
        const char* en;
    } cases[] = {
        {{app::Installation::package, {}}, "paquet de la distribution", "distribution package"},
        {{app::Installation::prefix, "/opt/e"},
         "installé par cmake --install dans /opt/e",
         "installed by cmake --install in /opt/e"},
        {{app::Installation::build_folder, "/src/build"},
         "lancé depuis son dossier de compilation /src/build",
         "run from its build folder /src/build"},
        {{app::Installation::unknown, {}}, "compilé depuis les sources", "built from source"},
    };
    for (const auto& c : cases) {
        // The same place is put into words twice; only the language changes between the two calls.
        i18n::LANG.store("fr");
        EXPECT_EQ(app::installation_text(c.place), c.fr);
        i18n::LANG.store("en");
        EXPECT_EQ(app::installation_text(c.place), c.en);
    }
    // Reached even when a comparison fails, because EXPECT does not leave the test.
    i18n::LANG.store(saved);
}
