/*
 * Gathers a plain-text diagnosis of the installation: program, compiler and system, converters,
 * audio libraries and output devices. The small helpers each format their part, diagnostic_lines
 * puts them in order, and check writes the result to the data folder. The retro and output parts
 * probe the real services, so a call can take noticeable time.
 */
#include "elvoria/app/check.hpp"

#include <sndfile.h>
#include <soxr.h>
#include <sys/utsname.h>

#include <fmt/format.h>

#include "elvoria/app/installation.hpp"
#include "elvoria/app/output_families.hpp"
#include "elvoria/app/startup.hpp"
#include "elvoria/app/uade_trial.hpp"
#include "elvoria/retro/formats.hpp"
#include "elvoria/retro/uade.hpp"
#include "elvoria/util/fs.hpp"
#include "elvoria/util/paths.hpp"

namespace elvoria::app {
namespace {

// The division keeps the year of the language standard: 202002 / 100 prints as 2020. When uname
// fails, the platform stays "inconnue" and the line is still produced.
std::string runtime_line() {
    std::string runtime = fmt::format("C++ {} (GCC {}.{}.{})", __cplusplus / 100, __GNUC__,
                                      __GNUC_MINOR__, __GNUC_PATCHLEVEL__);
    struct utsname u {};
    std::string platform = "inconnue";
    if (uname(&u) == 0)
        platform = fmt::format("{}-{}-{}", u.sysname, u.release, u.machine);
    return runtime + " - " + platform;
}

std::string audio_line() {
    try {
        std::string soxr = soxr_version();
        // rfind with position 0 tests the prefix alone: "libsoxr-0.1.3" becomes "0.1.3", and a
        // version without the prefix is shown whole.
        if (soxr.rfind("libsoxr-", 0) == 0) soxr = soxr.substr(8);
        return fmt::format("Audio : {} / soxr {}", sf_version_string(), soxr);
    } catch (const std::exception& e) {
        return fmt::format("Audio : ERREUR {}", e.what());
    }
}

// fmt would print a bool as "true" or "false"; the report uses capitals.
const char* boolean(bool b) { return b ? "True" : "False"; }

// The converters and UADE, as the program will find them.
void retro_lines(const std::filesystem::path& data_folder, std::vector<std::string>& lines) {
    auto tools_dir = util::default_tools_dir();
    retro::Formats formats(retro::Tools::locate(tools_dir), nullptr);
    retro::UadeBridge uade(retro::UadeOptions::from_environment(tools_dir, data_folder));
    // Both probes start programs: the emulator's runs while openmpt123 lists its formats.
    uade.warm_up();
    lines.push_back(fmt::format("Outils : {}", util::display_path(tools_dir)));
    lines.push_back(fmt::format("Modules (openmpt123) : {} - {} formats", boolean(formats.tools().has_openmpt()),
                                formats.module_extensions().size()));
    lines.push_back(fmt::format("SID C64 (sidplayfp) : {}", boolean(formats.tools().has_sidplay())));
    lines.push_back(fmt::format("Formats Amiga (UADE, {}) : {}", uade.mode(), boolean(uade.available())));
}

}  // namespace

std::vector<std::string> diagnostic_lines(const std::filesystem::path& data_folder) {
    std::vector<std::string> lines;
    lines.push_back(fmt::format("{} {} ({})", APP_NAME, VERSION,
                                installation_text(installation_of(util::executable_path()))));
    lines.push_back(runtime_line());
    retro_lines(data_folder, lines);
    lines.push_back(audio_line());
    if (auto trial = uade_trial_line(data_folder)) lines.push_back(*trial);
    // Last: it waits for the whole discovery.
    lines.push_back(outputs_line(output_families()));
    return lines;
}

std::filesystem::path check(const std::filesystem::path& data_folder) {
    // The whole text is built before the file is touched, so a throw while gathering the lines
    // leaves an earlier diagnostic.txt as it was.
    std::string text;
    for (const auto& line : diagnostic_lines(data_folder)) text += line + "\n";
    auto path = data_folder / "diagnostic.txt";
    util::write_file_atomic(path, text);
    return path;
}

}  // namespace elvoria::app
