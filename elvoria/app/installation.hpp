#pragma once
// How the running program came to be where it is: a distribution package, `cmake --install`
// into a prefix, or straight from its build folder. The diagnostic says it.

#include <filesystem>
#include <string>

namespace elvoria::app {

enum class Installation { package, prefix, build_folder, unknown };

struct InstallationPlace {
    Installation kind = Installation::unknown;
    // The prefix or the build folder; empty for a package and an unknown place.
    std::filesystem::path where;
};

// The marker the install rules put under share/elvoria.
inline constexpr const char* INSTALLED_MARKER = "installed";

// `executable` as the system resolved it; `dpkg_info` holds the package manager's file lists.
InstallationPlace installation_of(const std::filesystem::path& executable,
                                  const std::filesystem::path& dpkg_info = "/var/lib/dpkg/info");

// One phrase for the diagnostic's first line, in the current language.
std::string installation_text(const InstallationPlace& place);

}  // namespace elvoria::app
