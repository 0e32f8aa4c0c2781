#include "elvoria/app/check.hpp"

#include <sndfile.h>
#include <soxr.h>
#include <sys/utsname.h>

#include <fmt/format.h>

#include "elvoria/app/startup.hpp"
#include "elvoria/util/fs.hpp"
#include "elvoria/util/paths.hpp"

namespace elvoria::app {
namespace {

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
        if (soxr.rfind("libsoxr-", 0) == 0) soxr = soxr.substr(8);
        return fmt::format("Audio : {} / soxr {}", sf_version_string(), soxr);
    } catch (const std::exception& e) {
        return fmt::format("Audio : ERREUR {}", e.what());
    }
}

}  // namespace

std::vector<std::string> diagnostic_lines(const std::filesystem::path&) {
    std::vector<std::string> lines;
    lines.push_back(fmt::format("{} {} ({})", APP_NAME, VERSION, "compilé depuis les sources"));
    lines.push_back(runtime_line());
    lines.push_back(audio_line());
    return lines;
}

std::filesystem::path check(const std::filesystem::path& data_folder) {
    std::string text;
    for (const auto& line : diagnostic_lines(data_folder)) text += line + "\n";
    auto path = data_folder / "diagnostic.txt";
    util::write_file_atomic(path, text);
    return path;
}

}  // namespace elvoria::app
